// The core's start and stop sequences.
#include "core/core.h"

#include <wx/log.h>

#include "core/plugin_index.h"
#include "core/plugin_loader.h"
#include "core/stop_watchdog.h"
#include "events/any_thread_log.h"
#include "events/call_thread_pool.h"
#include "events/event_handler_thread.h"
#include "monitor/scheduler_thread.h"
#include "monitor/system_probe.h"
#include "pt/thread.h"

void SetCallbackCore(Core* core);

namespace {

// Polling steps of the stop: long-lived threads, then call threads.
constexpr int kThreadPollMillis = 100;
constexpr int kCallPollMillis = 10;

// Waits until a signalled long-lived thread has finished, then deletes it,
// which joins it. The flag is looked at once before the first sleep.
template <typename Thread>
void WaitFinished(std::unique_ptr<Thread>& thread) {
  while (!thread->get_finished()) pt::msleep(kThreadPollMillis);
  thread.reset();
}

}  // namespace

Core::Core(const wxFileName& executable)
    : executableName(executable), systemProbe(&RealSystemProbe()) {
  SetCallbackCore(this);
}

Core::~Core() {
  // A call thread may still run inside these plugins: their code stays
  // mapped for the rest of the process.
  for (PluginEntry* row : leftLoaded) {
    if (row->library) row->library->Detach();
  }
}

bool Core::Start() {
  // Threads of the core log through it without waiting for the main thread.
  SetAnyThreadLogTarget(wxLog::GetActiveTarget());
  // The pool's maker thread starts every call thread, which gets its
  // scheduling, affinity and signal mask: made here, on the main thread
  // before any plugin runs, those are the core's own.
  CallThreadPool::Instance().StartMaker();
  eventQueue.SetBound(queueBound);
  eventQueue.Open();

  if (!LoadPlugins()) {
    // LoadPlugins said why. Nothing was loaded and no thread runs, so
    // closing the event window again leaves a core that Stop() or the
    // destructor can take down at once.
    CloseQueue();
    return false;
  }
  // Every plugin is in the table now: its posts can be told apart from here.
  pluginIndex = std::make_unique<PluginIndex>(plugins.Snapshot());
  publishedIndex.store(pluginIndex.get(), std::memory_order_release);
  OpenPlugins();
  PublishStatusDocument();
  // Here rather than on the scheduler thread, which posts the setting: what
  // is wrong with the file is then in the log before the start is reported.
  watchMemory = LoadThrottlingSetting();

  dispatcherThread = std::make_unique<EventHandlerThread>(this);
  dispatcherThread->start();
  schedulerThread = std::make_unique<SchedulerThread>(this);
  schedulerThread->start();
  return true;
}

void Core::Stop() {
  {
    // Warns while the stop waits on a plugin; ends before the queue is
    // drained, since nothing after the unload calls into a plugin.
    StopWatchdog watchdog(&delivery, &mainCall, stopWarnFirstMillis, stopWarnRepeatMillis);
    StopSchedulerThread();
    // Closes the queue: from the dispatcher's last batch on, queued posts
    // are refused, and what that batch held is delivered or retired by the
    // time the dispatcher has ended. Nothing queued is left behind for a
    // streaming Read call to wait on while the plugins close.
    StopEventHandlerThread();
    ClosePlugins();
    DrainCallThreads();
    UnloadPlugins();
  }
  // The gates are closed: no call thread is asked for any more.
  CallThreadPool::Instance().StopMaker();
  // A core whose dispatcher never ran (its start failed, or it never
  // started) closes the queue here; otherwise it is closed and empty.
  CloseQueue();
  // What unloaded plugins still held can never be released now, so the core
  // frees it. A plugin left loaded (still inside a call) may still use what
  // it holds; then nothing is freed.
  if (leftLoaded.empty()) {
    while (void* payload = holders.TakeAnyPayload()) RetirePayload(payload);
  }
  stopped.store(true);
}

void Core::StopSchedulerThread() {
  if (!schedulerThread) return;
  schedulerThread->signal();
  WaitFinished(schedulerThread);
}

void Core::StopEventHandlerThread() {
  if (!dispatcherThread) return;
  dispatcherThread->signal();
  // A dispatcher asleep on the queue wakes, delivers what is queued and
  // sees the signal (EventHandlerThread::execute).
  eventQueue.Wake();
  WaitFinished(dispatcherThread);
}

void Core::DrainCallThreads() {
  const PluginTable::Rows& rows = plugins.Snapshot();
  for (PluginEntry* row : rows) row->calls.Close();

  auto busy = [&rows] {
    for (const PluginEntry* row : rows) {
      if (row->calls.InFlight() != 0) return true;
    }
    return false;
  };
  for (int waited = 0; busy(); waited += kCallPollMillis) {
    if (waited >= kCallDrainMillis) {
      for (PluginEntry* row : rows) {
        if (row->calls.InFlight() == 0) continue;
        wxLogWarning(wxT("plugin %s is still in a call; its library stays loaded"), row->fileName);
        leftLoaded.push_back(row);
      }
      return;
    }
    pt::msleep(kCallPollMillis);
  }
}

size_t Core::RetireQueued() {
  size_t count = 0;
  while (const EventRecord* record = eventQueue.WaitFront()) {
    RetirePayload(record->payload);  // null for an event without payload: nothing
    eventQueue.Pop();
    ++count;
  }
  return count;
}

void Core::CloseQueue() {
  (void)eventQueue.Close();
  ReleaseStreams();
  RetireQueued();
  // The copies the dispatcher left in the queue for posters to free: no
  // post writes the queue any more.
  eventQueue.FreeLeftCopies();
}
