// Placeholder start and stop until the plugin host lands.
#include "core/core.h"

#include "events/event_handler_thread.h"
#include "monitor/scheduler_thread.h"
#include "monitor/system_probe.h"

void SetCallbackCore(Core* core);

Core::Core(const wxFileName& executable)
    : executableName(executable), systemProbe(&RealSystemProbe()) {
  SetCallbackCore(this);
}

Core::~Core() = default;

bool Core::Start() {
  triggerStorage = std::make_unique<pt::trigger>(true, false);
  wakeTrigger.store(triggerStorage.get());
  {
    pt::mutexlock lock(queueLock);
    acceptingEvents = true;
  }
  bool listed = LoadPlugins();
  OpenPlugins();
  PublishStatusDocument();
  dispatcherThread = std::make_unique<EventHandlerThread>(this);
  dispatcherThread->start();
  schedulerThread = std::make_unique<SchedulerThread>(this);
  schedulerThread->start();
  return listed;
}

void Core::Stop() {
  if (schedulerThread) {
    schedulerThread->signal();
    schedulerThread.reset();
  }
  if (dispatcherThread) {
    dispatcherThread->signal();
    WakeDispatcher();
    dispatcherThread.reset();
  }
  ClosePlugins();
  UnloadPlugins();
  wakeTrigger.store(nullptr);
}

void Core::StopSchedulerThread() {}
void Core::StopEventHandlerThread() {}
void Core::DrainCallThreads() {}
