#include "app/status_snapshot.h"

#include <time.h>

#include <algorithm>
#include <utility>

#include "core/core.h"
#include "events/call_thread_pool.h"
#include "pt/clock.h"

namespace {

std::string Utf8(const wxString& text) {
  const wxScopedCharBuffer bytes = text.utf8_str();
  return std::string(bytes.data(), bytes.length());
}

// How long the dispatcher has been in the call `seen`, from the scheduler's
// first look at it; 0 when the scheduler has not looked at it yet.
int64_t CallMillis(const MonitorFigures& figures, const CallInProgress::Seen& seen) {
  for (int look = 0; look < 3; ++look) {
    const uintptr_t seq = figures.callSeq.load(std::memory_order_acquire);
    const int64_t since = figures.callSince.load(std::memory_order_relaxed);
    if (figures.callSeq.load(std::memory_order_acquire) != seq) continue;
    if (seq != seen.seq) return 0;
    const int64_t lasted = pt::MonotonicMillis() - since;
    return lasted > 0 ? lasted : 0;
  }
  return 0;
}

}  // namespace

StatusSnapshot TakeStatusSnapshot(Core& core, const ServiceIdentity& identity) {
  StatusSnapshot s;
  s.identity = identity;
  s.nowSeconds = static_cast<int64_t>(time(nullptr));

  const MonitorFigures& monitor = core.Monitor();
  s.watching = monitor.watching.load(std::memory_order_relaxed);
  s.throttled = core.VideoThrottled();
  s.throttledSince = monitor.throttledSince.load(std::memory_order_relaxed);
  s.heapKnown = monitor.heapKnown.load(std::memory_order_relaxed);
  s.heapBytes = monitor.heapBytes.load(std::memory_order_relaxed);
  s.heapLimit = monitor.heapLimit.load(std::memory_order_relaxed);

  const EventQueue::Figures held = core.QueueHeld();
  s.queueEvents = held.events;
  s.queueBytes = held.bytes;
  const EventQueue::Figures bound = core.QueueBound();
  s.queueBoundEvents = bound.events;
  s.queueBoundBytes = bound.bytes;
  s.queueRefusals = core.QueueRefusals();

  CallInProgress::Seen seen;
  bool looked = false;
  for (int look = 0; look < 3 && !looked; ++look) looked = core.DispatcherCall().Look(&seen);
  if (looked && seen.row != nullptr) {
    // Rows stay allocated until the Core is destroyed.
    s.inCall = true;
    s.plugin = Utf8(seen.row->fileName);
    s.call = seen.call != nullptr ? seen.call : "";
    s.callMillis = CallMillis(monitor, seen);
    s.stalled = s.callMillis > identity.stallMillis;
  }

  CallThreadPool& pool = CallThreadPool::Instance();
  s.callsInFlight = pool.InFlight();
  s.callCap = pool.Cap();
  s.callShare = pool.Share();
  s.callThreads = pool.Threads();
  s.blockedHandles = core.BlockedHandles();

  const PluginTable::Rows& rows = core.Plugins();
  std::vector<std::pair<uint32_t, uint64_t>> holds;
  holds.reserve(rows.size());
  for (const PluginEntry* row : rows) holds.emplace_back(row->info.pluginId, 0);
  std::sort(holds.begin(), holds.end());
  holds.erase(std::unique(holds.begin(), holds.end()), holds.end());
  core.Holders().CountHolds(holds.data(), holds.size());

  s.plugins.reserve(rows.size());
  for (const PluginEntry* row : rows) {
    const PluginFigures& f = row->figures;
    PluginStatus p;
    p.file = Utf8(row->fileName);
    p.id = row->info.pluginId;
    p.opened = row->Open != nullptr;
    p.openCode = row->openResult;
    p.loadMillis = row->loadDuration;
    p.openMillis = row->openDuration;
    p.queuedPosts = f.queuedPosts.Read();
    p.broadcastPosts = f.broadcastPosts.load(std::memory_order_relaxed);
    p.refusedPosts = f.refusedPosts.load(std::memory_order_relaxed);
    p.writes = f.writes.Read();
    p.writeMillis = f.writeMillis.load(std::memory_order_relaxed);
    p.longestWriteMillis = f.longestWriteMillis.load(std::memory_order_relaxed);
    p.readsMade = f.readsMade.load(std::memory_order_relaxed);
    p.readsSkipped = f.readsSkipped.load(std::memory_order_relaxed);
    const auto at = std::lower_bound(holds.begin(), holds.end(),
                                     std::make_pair(row->info.pluginId, uint64_t{0}));
    if (at != holds.end() && at->first == row->info.pluginId) p.kept = at->second;
    p.callsInFlight = row->calls.InFlight();
    p.broadcastCalls = row->calls.Broadcasts();
    s.plugins.push_back(std::move(p));
  }
  return s;
}
