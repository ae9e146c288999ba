// Core: the plugin host. One object for the life of the process: constructed
// by the process entry, started once, stopped once, destroyed at exit.
//
// Its operations are grouped by the folder that implements them:
//   core/     constructor, Start, Stop, the plugin table, loading, closing and
//             unloading (core.cc, plugin_loader.cc)
//   events/   posting and routing, holders, the queue and its dispatcher,
//             call threads and thread slots
//   monitor/  scheduler thread, memory throttling and core.xml, the open
//             pass, the status document and PostDocument
//
// Threads
//   main        constructor, Start, Stop, destructor; loads, opens, closes
//               and unloads plugins
//   dispatcher  one EventHandlerThread: delivers queued events (Write, IOCTL)
//   scheduler   one SchedulerThread: clock jumps, heap readings, throttling
//   call        PluginThreads of the process's pool (events/call_thread_pool.h),
//               each making one Read or post-load IOCTL call at a time
//   plugins'    any thread of a plugin may post through CoreCallback
//
// Lock rules. The core has two mutexes: the holders' own lock (inside
// HolderMap) and slotLock. They are leaves: each is taken alone and released
// before the other is taken, and neither is held while a plugin's entry point
// is called. A function that calls a plugin copies what it needs under the
// lock, unlocks, then calls. (The primitives' own internal mutexes are
// below both and never call out; so is the lock of the process's call
// thread pool, events/call_thread_pool.h, which is taken alone.) The queue
// between posters and the dispatcher takes no lock, and neither does the
// dispatcher's sleep and wake-up on it (events/event_queue.h).
//
// Lifecycle:
//   Constructed -Start()-> Starting (plugins loaded and opened,
//   events queue but are not delivered) -> Running (dispatcher and scheduler
//   run) -Stop()-> Stopping (scheduler ended; the dispatcher takes its last
//   batch, which closes the queue and lets go of every stream waiting for
//   its previous payload, delivers it within kFinalDrainMillis and ends;
//   plugins closed, calls drained, unloaded) -> Stopped (empty table
//   and queue; posts are refused) -> destroyed, unless a call was
//   left inside a plugin (LeftLoaded()): such a core lives until the process
//   ends.
#ifndef KORVID_CORE_CORE_H_
#define KORVID_CORE_CORE_H_

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <set>
#include <vector>

#include <wx/filename.h>
#include <wx/string.h>

#include "core/call_in_progress.h"
#include "core/plugin_interface.h"
#include "core/plugin_table.h"
#include "events/any_thread_log.h"
#include "events/event_queue.h"
#include "events/holder_map.h"
#include "events/thread_slot.h"
#include "monitor/monitor_figures.h"
#include "pt/mutex.h"
#include "pt/thread_annotations.h"

class EventHandlerThread;
class SchedulerThread;
class PluginIndex;
class PluginThread;
class SystemProbe;
class TiXmlDocument;
struct CallRequest;
struct CallReply;

// The version shown in the status document.
constexpr int kCoreVersion[4] = {8, 2, 1, 107318};

class Core {
 public:
  // Sets the process-wide pointer that CoreCallback uses; starts nothing.
  explicit Core(const wxFileName& executable);
  // Releases the members; Stop() must have run if Start() did.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Main thread, once. Opens the queue, loads, opens, publishes
  // the status document, reads core.xml, starts the dispatcher and the
  // scheduler. False when the plugin folder cannot be listed or is refused;
  // Stop() is still safe afterwards.
  [[nodiscard]] bool Start();
  // Main thread, once, after Start(). Stops the scheduler, then the
  // dispatcher (which delivers its last batch, bounded), closes every plugin,
  // waits (bounded) for call threads still inside plugins, unloads.
  void Stop();
  // Main thread, after Stop(): true when a call was still inside a plugin
  // when the stop gave up waiting. That call may go on using the core (its
  // rows, gates, locks and slot map) for as long as it runs, so the core
  // must then never be destroyed.
  bool LeftLoaded() const { return !leftLoaded.empty(); }

  // ---- Posting (events/post_event.cc); any thread ----
  // The four paths: release request, queued event, block request, immediate
  // broadcast. Writes reply->result; always returns 0. Queued events are
  // taken only while the queue is open, from Start until the dispatcher takes
  // its last batch at the stop; outside that window they are refused with
  // KORVID_POST_NO_MEMORY and nothing is kept. Once Stop() has returned,
  // every post but a release request is refused so.
  int PostEvent(const EventRecord* event, EventReply* reply);
  // Counts a post that a plugin made through CoreCallback, from whose code
  // the call came (caller, a return address) and what it was answered
  // (PluginFigures, core/plugin_entry.h). The posting thread, after the post.
  void CountPost(const EventRecord& event, int32_t result, const void* caller);
  // Posts text as a queued message from the core (flags 0x40, code 0x1000002).
  void PostText(const wxString& text);
  // Frees a payload copy and wakes the call thread whose slot waits for it.
  void RetirePayload(void* payload);
  // RetirePayload but for the free: the dispatcher's copies nobody holds go
  // back to the queue instead (EventQueue::Pop), which frees them later.
  void WakeSlotWaitingFor(void* payload);

  // ---- Dispatcher (events/event_handler_thread.cc); dispatcher thread ----
  // Delivers queued events, a batch at a time, until the queue is empty or
  // *stopping (the dispatcher's stop signal) is set; in the second case what
  // is left of the batch in hand stays for DeliverLastBatch.
  void DispatchQueuedEvents(const std::atomic<int>* stopping);
  // The dispatcher's last act. Takes the last batch, which closes the queue,
  // so that posters that keep posting (from their own threads, or from
  // inside these deliveries) cannot hold up the stop and learn that their
  // events were not taken. Delivers that batch and the rest of the one in
  // hand, warning every finalDrainWarnMillis with the counts; what is still
  // undelivered after finalDrainMillis is retired, with a warning giving the
  // number.
  void DeliverLastBatch();
  // Counts a taken event for the plugin whose identifier is its source.
  void CountQueued(uint32_t source);

  // ---- Call threads (events/plugin_thread.cc) ----
  // Each hands one call to a call thread and returns at once; none of them
  // starts a call once the row's call gate is closed. A broadcast Read call
  // that cannot be made (the plugin already has its share of the call
  // threads in flight, the pool its cap, no thread, no memory) is skipped
  // with a rate-limited warning naming the plugin that holds the calls. The
  // post-load IOCTL and start-up Read calls are outside the share and the
  // cap; one that cannot be made now (no thread, no memory) is delayed with
  // a warning and tried again by RetryDelayedCalls until it is made.
  void StartPostLoadIoctlCall(PluginEntry& row);  // main thread, LoadPlugins
  void StartStartupReadCall(PluginEntry& row);    // scheduler thread
  // Posting thread. False when the call was skipped; true when it was made,
  // or when there was nothing to call (no Read export, gate closed).
  [[nodiscard]] bool StartBroadcastReadCall(PluginEntry& row, const EventRecord& event);
  // Scheduler thread, every cycle: starts the delayed calls again.
  void RetryDelayedCalls();
  // The count of rows' delayed calls, kept by the start operations; any
  // thread. RetryDelayedCalls looks at no row while it is 0.
  void CountDelayedCall(int change) { delayedCalls.fetch_add(change); }
  // Called by a Read call thread for its own slot, for the length of one call
  // with a non-zero handle; the slot is also the thread's CurrentThreadSlot().
  void AddThreadSlot(ThreadSlot* slot) PT_EXCLUDES(slotLock);
  void RemoveThreadSlot(ThreadSlot* slot) PT_EXCLUDES(slotLock);

  // ---- Plugin loading (core/plugin_loader.cc); main thread ----
  // True when the plugin folder could be listed.
  bool LoadPlugins();
  void ClosePlugins();
  void UnloadPlugins();

  // ---- Open pass and XML messages (monitor/status_document.cc) ----
  void OpenPlugins();            // main thread, Start
  void PublishStatusDocument();  // main thread, Start
  // Prints the document compactly and posts it as a queued core message
  // (code 0x1000010) with the given flags. Any thread.
  void PostDocument(const TiXmlDocument& document, uint32_t flags);

  // ---- Memory throttling and core.xml (monitor/) ----
  // Main thread, in Start (and tests): reads core.xml, logs what is wrong
  // with it, rewrites it when its bytes differ from the fixed form; true
  // when memory is to be watched. Posts nothing.
  bool LoadThrottlingSetting();
  // Scheduler thread, below.
  void PostSettingsDocument(bool enabled);
  void PostThrottlingNotice(int32_t time);
  void UpdateThrottling(bool over, int32_t now);
  // Each cycle: where the dispatcher is (MonitorFigures), and the sampled
  // Write times of the plugin it is in (monitor/dispatcher_watch.cc).
  // nowMillis on the monotonic clock.
  void WatchDispatcher(int64_t nowMillis);

  // ---- Read access for the other parts and for tests ----
  const PluginTable::Rows& Plugins() const { return plugins.Snapshot(); }
  const wxFileName& ExecutableName() const { return executableName; }
  bool VideoThrottled() const { return videoThrottled.load(std::memory_order_relaxed); }
  int32_t LastLowMemoryTime() const { return lastLowMemoryTime; }
  // The figures the scheduler keeps; any thread.
  const MonitorFigures& Monitor() const { return monitorFigures; }
  // The blocked handles, in order; any thread (takes slotLock).
  std::vector<uint32_t> BlockedHandles() PT_EXCLUDES(slotLock);
  HolderMap& Holders() { return holders; }
  // The dispatcher's call in progress (Write or IOCTL), for any thread to
  // look at; the crash report reads it from a signal handler.
  const CallInProgress& DispatcherCall() const { return delivery; }
  // True while the thread owns a thread slot (events/plugin_thread.cc).
  bool HasThreadSlot(pthread_t thread) PT_EXCLUDES(slotLock);

  // The clock and heap seam of the monitor; RealSystemProbe() unless a test
  // sets another before Start(). Not owned.
  void SetSystemProbe(SystemProbe* probe) { systemProbe = probe; }
  SystemProbe& Probe() const { return *systemProbe; }

  // How long Stop() waits for call threads still inside plugins before it
  // leaves their libraries loaded.
  static constexpr int kCallDrainMillis = 5000;

  // A stop that waits on a plugin (the dispatcher inside Write or IOCTL, the
  // main thread inside Close or Unload) warns after this long, naming the
  // plugin and the call, and again at the slow interval (core/stop_watchdog.h).
  static constexpr int kStopWarnFirstMillis = 5000;
  static constexpr int kStopWarnRepeatMillis = 30000;
  // Tests shorten both; call before Stop().
  void SetStopWarningMillis(int first, int repeat) {
    stopWarnFirstMillis = first;
    stopWarnRepeatMillis = repeat;
  }

  // The stop's last batch is delivered for at most this long, with a warning
  // of the counts at the shorter interval; tests shorten both. Call before
  // Start().
  static constexpr int kFinalDrainMillis = 30000;
  static constexpr int kFinalDrainWarnMillis = 5000;
  void SetFinalDrainMillis(int bound, int warnEvery) {
    finalDrainMillis = bound;
    finalDrainWarnMillis = warnEvery;
  }

  // Posting warns, at most once per interval, while the events waiting to be
  // taken by the dispatcher and their payloads take more than the high-water
  // mark, naming the plugin the dispatcher is inside; the figures in the
  // warning add what the dispatcher holds. Nothing is refused for it. Once
  // the queue has drained after holding that much, and stayed drained for
  // kBacklogCalmMillis (bursts that come back sooner find their pages still
  // there instead of faulting them in again), the scheduler thread gives the
  // heap's free memory back to the system (SystemProbe). Tests lower all
  // three; call before Start().
  static constexpr size_t kQueueHighWaterBytes = size_t{64} << 20;
  static constexpr int kQueueWarnIntervalMillis = 10000;
  static constexpr int kBacklogCalmMillis = 5000;
  void SetQueueWarning(size_t highWaterBytes, int intervalMillis,
                       int calmMillis = kBacklogCalmMillis) {
    queueHighWaterBytes = highWaterBytes;
    queueWarning = std::make_unique<RateLimitedLog>(intervalMillis);
    backlogCalmMillis = calmMillis;
  }

  // The most the queue holds, in events and in bytes (each event's 184-byte
  // record and its payload, rounded up to 8 bytes, as in the warnings); a
  // queued post beyond either is refused with KORVID_POST_NO_MEMORY and a
  // warning, at most once per interval, naming the plugin the dispatcher is
  // inside. The figures keep the queue far from the heap's and the address
  // space's limits (the 32-bit build has 4 GiB of address space, the heap
  // limit of memory throttling is 2 or 3 GiB, and the allocator does not
  // survive exhaustion): filled to the bound with 16- to 1,024-byte
  // payloads, the 32-bit core's resident set grew by 220 to 270 MiB and its
  // address space by 240 to 290 MiB, the 64-bit core's by 430 to 530 and 460
  // to 560 MiB (bench/flood_bench). Tests lower them; call before Start().
  static constexpr size_t kQueueBoundEvents = size_t{1} << (sizeof(void*) == 8 ? 21 : 20);
  static constexpr size_t kQueueBoundBytes = size_t{1} << (sizeof(void*) == 8 ? 29 : 28);
  static constexpr int kQueueFullWarnIntervalMillis = 10000;
  void SetQueueBound(size_t events, size_t bytes,
                     int warnIntervalMillis = kQueueFullWarnIntervalMillis) {
    queueBound.events = events;
    queueBound.bytes = bytes;
    queueFullWarning = std::make_unique<RateLimitedLog>(warnIntervalMillis);
  }

  // ---- Queue figures; any thread, lock-free, for reports ----
  // The bound above.
  EventQueue::Figures QueueBound() const { return queueBound; }
  // What the queue holds now, as the dispatcher last published its place
  // (every 64 events, and whenever it goes idle); zero before Start and from
  // the stop's last batch on. The events count places, so the places of the
  // few posts refused at the bound count until the dispatcher steps over
  // them.
  EventQueue::Figures QueueHeld() const { return eventQueue.HeldNow(); }
  // Queued posts refused for the bound since the core was constructed.
  uint64_t QueueRefusals() const { return queueRefusals.load(std::memory_order_relaxed); }

  // Scheduler thread, each cycle: true once after the queue held more than
  // the high-water mark and has since held less than a 64th of it for the
  // calm time without a break.
  bool TakeDrainedBacklog(int64_t nowMillis) {
    if (!queueBacklog.load(std::memory_order_relaxed)) return false;
    if (QueueHeld().bytes >= queueHighWaterBytes / 64) {
      backlogCalmSince = -1;
      return false;
    }
    if (backlogCalmSince < 0) backlogCalmSince = nowMillis;
    if (nowMillis - backlogCalmSince < backlogCalmMillis) return false;
    backlogCalmSince = -1;
    queueBacklog.store(false, std::memory_order_relaxed);
    return true;
  }

 private:
  friend class EventHandlerThread;
  friend class SchedulerThread;
  friend class PluginThread;

  void StopSchedulerThread();
  void StopEventHandlerThread();
  // Closes every row's call gate and waits up to kCallDrainMillis for the
  // calls in flight; rows still busy are left loaded by UnloadPlugins.
  void DrainCallThreads();
  // On the queue's consumer thread, once the queue is closed: retires the
  // payload of every record still to be taken, delivering none. Returns how
  // many there were. Takes the slot lock per payload, so no lock may be held.
  size_t RetireQueued();
  // Closes the queue and retires what is left in it.
  void CloseQueue();
  // Once the queue is closed, flow control protects nothing: wakes every
  // call waiting in a post for its stream's previous payload, and no post
  // waits from then on, so each such post is refused and its call can
  // return. Takes slotLock; once per core, later calls do nothing.
  void ReleaseStreams() PT_EXCLUDES(slotLock);
  // The queued and broadcast paths of PostEvent (events/post_event.cc).
  int32_t PostQueuedEvent(const EventRecord& event);
  // KORVID_POST_NO_MEMORY when some matching plugin's Read call was skipped.
  int32_t PostBroadcast(const EventRecord& event);
  // The high-water warning, for a post that left the queue holding *held.
  void WarnQueueHigh(const EventQueue::Held& held);
  // The warning of a queued post refused for the bound.
  void WarnQueueFull();

  // Set once Stop() has returned; posting refuses all but release requests.
  std::atomic<bool> stopped{false};
  // Set once the queue has closed (ReleaseStreams): a post with a handle no
  // longer waits for its stream's previous payload.
  std::atomic<bool> streamsReleased{false};
  // Delayed post-load IOCTL and start-up Read calls (CountDelayedCall).
  std::atomic<int> delayedCalls{0};
  // Set before Start, then read-only. Read by every post, so kept among the
  // fields that nobody writes while the core runs.
  size_t queueHighWaterBytes = kQueueHighWaterBytes;
  std::unique_ptr<RateLimitedLog> queueWarning =
      std::make_unique<RateLimitedLog>(kQueueWarnIntervalMillis);
  EventQueue::Figures queueBound{kQueueBoundEvents, kQueueBoundBytes};
  std::unique_ptr<RateLimitedLog> queueFullWarning =
      std::make_unique<RateLimitedLog>(kQueueFullWarnIntervalMillis);

  // Written by posters only while the queue is past its high-water mark or
  // its bound, so off the lines that every post reads. Relaxed: a count and
  // a flag that order no other data.
  alignas(64) std::atomic<uint64_t> queueRefusals{0};
  // Set by a post that found the queue past its high-water mark, cleared by
  // the scheduler thread once it has drained (TakeDrainedBacklog).
  std::atomic<bool> queueBacklog{false};
  int backlogCalmMillis = kBacklogCalmMillis;
  int finalDrainMillis = kFinalDrainMillis;
  int finalDrainWarnMillis = kFinalDrainWarnMillis;

  // Rows are added only by LoadPlugins and removed only by UnloadPlugins;
  // readers on any thread take a snapshot (core/plugin_table.h).
  PluginTable plugins;

  // Main thread only.
  std::unique_ptr<EventHandlerThread> dispatcherThread;
  std::unique_ptr<SchedulerThread> schedulerThread;
  // Main thread only: rows that a call thread was still inside when the stop
  // gave up waiting. Their libraries are never unloaded (~Core detaches them).
  std::vector<PluginEntry*> leftLoaded;

  // The queue between the posters and the dispatcher; thread-safe itself.
  // Open from Start step 1 until the dispatcher takes its last batch (closes
  // it): queued posts outside that window are refused, so nothing is queued
  // that no one will deliver or free. Its consumer is the dispatcher thread,
  // or the main thread while none runs.
  EventQueue eventQueue;

  // Payload holders, with their own lock.
  HolderMap holders;

  // The call the dispatcher thread is inside (written by it), and the Close
  // or Unload call the main thread is inside (written by it); read by the
  // stop's watchdog thread.
  // Written for every delivery: on cache lines of their own (posters read
  // fields nearby on every post).
  alignas(64) CallInProgress delivery;
  alignas(64) CallInProgress mainCall;
  // Main thread only.
  int stopWarnFirstMillis = kStopWarnFirstMillis;
  int stopWarnRepeatMillis = kStopWarnRepeatMillis;

  // Guards blockedHandles and threadSlots.
  pt::mutex slotLock;
  std::set<uint32_t> blockedHandles PT_GUARDED_BY(slotLock);
  ThreadSlotList threadSlots PT_GUARDED_BY(slotLock);
  // Written under slotLock, read without it by RetirePayload: never less than
  // the number of slots whose pendingPayload is set, so a retire that reads 0
  // knows that no slot waits for its payload and skips slotLock. (A set that
  // a retire must see happened before that payload was queued.)
  std::atomic<size_t> pendingSlotPayloads{0};

  // Set at construction, then read-only.
  const wxFileName executableName;

  // Written only by the scheduler thread; read by posting threads. Relaxed
  // order is enough: a post racing with a change may see either value, and
  // the flag orders no other data.
  std::atomic<bool> videoThrottled{false};
  // Scheduler thread only.
  int32_t lastLowMemoryTime = 0;
  // Scheduler thread only: since when (monotonic ms) the queue has been
  // drained after a backlog; -1 while it is not.
  int64_t backlogCalmSince = -1;
  // Whether memory is watched: written by Start before it starts the
  // scheduler thread (which the thread's start orders before its reads),
  // then read by that thread only.
  bool watchMemory = true;
  uintptr_t watchedSeq = 0;      // the dispatcher's call it looked at last
  int64_t watchedSince = 0;      // when it first saw that call
  int64_t lastWatchMillis = -1;  // its previous look; -1 before the first
  // Written by the scheduler thread; read by any thread.
  MonitorFigures monitorFigures;

  // The rows by identifier and code, built by Start once loading is done
  // and kept until destruction; published (release) for posting threads,
  // which may run while Start builds it. Posts made before it exists count
  // for no plugin.
  std::unique_ptr<PluginIndex> pluginIndex;
  std::atomic<const PluginIndex*> publishedIndex{nullptr};
  // Dispatcher thread only: the source of the event it took last and its
  // row, so that a stream of events from one plugin costs one comparison
  // each to count. A queued event never has source 0 (PostEvent sends those
  // down the broadcast path), so 0 means none was taken yet.
  uint32_t countedSource = 0;
  PluginEntry* countedRow = nullptr;

  // Set before Start, then read-only.
  SystemProbe* systemProbe;
};

// The function handed to every plugin in LoadParams: posts on the process's
// one Core. Always returns 0; the outcome is reply->result.
extern "C" int CoreCallback(EventRecord* event, EventReply* reply);

// The Core that CoreCallback posts to; set by the Core constructor and never
// cleared.
Core* TheCore();

#endif  // KORVID_CORE_CORE_H_
