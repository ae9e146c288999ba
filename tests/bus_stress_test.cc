// Many threads on the bus at once, across the core's start and stop: queued
// events with and without payloads, kept and released payloads, broadcasts
// whose Read calls stream events back under flow control, block requests.
// At the end every event that was accepted, before the stop or during it, was
// delivered exactly once and each poster's in the order it posted them, no
// refused event was delivered, and every payload copy was freed: also those
// that a plugin released from inside its own Write while its reply kept them.
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/core.h"
#include "tests/alloc_watch.h"
#include "tests/bus_fixture.h"
#include "pt/thread.h"
#include "tests/support/plugin_sandbox.h"
#include "tests/support/scoped_core_stop.h"

namespace {

constexpr uint32_t kKeeper = 0x7001, kCounter = 0x7002, kReader = 0x7003, kSelfish = 0x7004;
constexpr int kPosters = 6;
constexpr int kTargetDeliveries = 3000;  // counted at the counter before the stop
// Bounds that keep the load steady on slow (sanitizer) builds: posters slow
// down while this many of their events are queued and undelivered, and start
// no broadcast while this many streaming Read calls run.
constexpr int kMaxOutstanding = 256;
constexpr int kMaxStreams = 8;
constexpr size_t kMinPayload = 1000, kMaxPayload = 2999;

uint8_t ByteOf(uint64_t id, size_t i) { return static_cast<uint8_t>(id * 31 + i); }

std::string PayloadFor(uint64_t id, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(ByteOf(id, i));
  return bytes;
}

uint64_t IdOf(const uint8_t* detail) {
  uint64_t id;
  memcpy(&id, detail, sizeof id);
  return id;
}

EventRecord Tagged(uint32_t source, uint32_t flags, uint64_t id, const std::string& payload,
                   uint32_t handle) {
  EventRecord event = Event(source, flags, 0, payload, handle);
  memcpy(event.detail, &id, sizeof id);
  return event;
}

// What was posted: per event, its result and whether the post returned
// before the stop began.
struct Ledger {
  std::mutex mu;
  std::map<uint64_t, std::pair<int32_t, bool>> posted;
  void Note(uint64_t id, int32_t result, bool beforeStop) {
    std::lock_guard<std::mutex> lock(mu);
    posted[id] = {result, beforeStop};
  }
};

TEST(BusStress, ManyPostersAcrossStartAndStop) {
  PluginSandbox box;
  Ledger ledger;
  std::atomic<bool> started{false}, stopping{false}, postersDone{false}, releaserDone{false};
  std::atomic<int> deliveries{0};
  std::atomic<int> outstanding{0};  // queued by posters, not yet at the counter
  std::atomic<int> streams{0};      // broadcasts started, their Read not yet done
  std::atomic<int> badPayloads{0};
  std::mutex mu;
  std::map<uint64_t, int> delivered;     // guarded by mu: counter deliveries per id
  std::map<uint64_t, uint64_t> lastSeq;  // guarded by mu: per poster, at the counter
  int outOfOrder = 0;                    // guarded by mu
  std::vector<void*> kept;               // guarded by mu: copies the keeper holds
  std::atomic<uint64_t> readerIds{uint64_t{0xFFFF} << 48};
  std::atomic<int> streamedBeforeStop{0};  // events the streams got accepted

  Probe& keeper = box.AddProbe("keeper.so", Subscriber(kKeeper, kAllCodes, true, false, 1));
  Probe& counter = box.AddProbe("counter.so", Subscriber(kCounter, kAllCodes, true, false));
  Probe& reader = box.AddProbe("reader.so", Subscriber(kReader, kAllCodes, false, true));
  // Keeps every payload by its reply, but lets go of it during the call.
  Probe& selfish = box.AddProbe("selfish.so", Subscriber(kSelfish, kAllCodes, true, false, 1));
  selfish.onCall = [&](int entry, void* request, void*) {
    if (entry != PROBE_WRITE) return;
    void* payload = static_cast<WriteRequest*>(request)->payload;
    if (payload != nullptr) {
      EXPECT_EQ(0, Release(kSelfish, payload));
    }
  };
  keeper.onCall = [&](int entry, void* request, void*) {
    void* payload = nullptr;
    if (entry == PROBE_WRITE) payload = static_cast<WriteRequest*>(request)->payload;
    if (entry == PROBE_IOCTL) payload = static_cast<IoctlRequest*>(request)->buffer.data;
    if (payload == nullptr) return;
    std::lock_guard<std::mutex> lock(mu);
    kept.push_back(payload);
  };
  counter.onCall = [&](int entry, void* request, void*) {
    if (entry != PROBE_WRITE && entry != PROBE_IOCTL) return;
    // IOCTL requests carry no detail; routed events repeat their id in the
    // payload's first bytes.
    uint64_t id;
    const uint8_t* payload;
    uint32_t length;
    if (entry == PROBE_WRITE) {
      auto* w = static_cast<WriteRequest*>(request);
      if (w->source == KORVID_CORE_ID) return;
      id = IdOf(w->detail);
      payload = static_cast<const uint8_t*>(w->payload);
      length = w->length;
    } else {
      auto* io = static_cast<IoctlRequest*>(request);
      payload = static_cast<const uint8_t*>(io->buffer.data);
      length = io->buffer.length;
      if (length < sizeof id || memcmp(payload, "<?xml", 5) == 0) return;  // core messages
      memcpy(&id, payload, sizeof id);
    }
    for (uint32_t i = entry == PROBE_IOCTL ? sizeof id : 0; i < length; ++i) {
      if (payload[i] != ByteOf(id, i)) {
        badPayloads.fetch_add(1);
        break;
      }
    }
    std::lock_guard<std::mutex> lock(mu);
    ++delivered[id];
    deliveries.fetch_add(1);
    // One queue, one order: a poster's events arrive in its sequence.
    if ((id >> 48) != 0xFFFF) {
      auto [last, first] = lastSeq.try_emplace(id >> 32, id & 0xFFFFFFFFu);
      if (!first) {
        if ((id & 0xFFFFFFFFu) <= last->second) ++outOfOrder;
        last->second = id & 0xFFFFFFFFu;
      }
    }
    if ((id >> 48) != 0xFFFF) outstanding.fetch_sub(1);
  };
  // A broadcast Read call with a handle streams three payload events and one
  // without payload back through its slot.
  reader.onCall = [&](int entry, void* request, void*) {
    auto* r = static_cast<ReadRequest*>(request);
    if (entry != PROBE_READ || r->handle == 0) return;
    for (int i = 0; i < 4; ++i) {
      const uint64_t id = readerIds.fetch_add(1);
      const std::string payload = i < 3 ? PayloadFor(id, 1200) : std::string();
      const int32_t result = Post(Tagged(kReader, 0x2, id, payload, r->handle));
      const bool beforeStop = !stopping.load();
      ledger.Note(id, result, beforeStop);
      if (result == KORVID_POST_OK && beforeStop) streamedBeforeStop.fetch_add(1);
    }
    streams.fetch_sub(1);
  };

  AllocWatch watch(kMinPayload, kMaxPayload);
  Core core(box.Executable());

  auto poster = [&](int t) {
    for (uint64_t seq = 0; !postersDone.load(); ++seq) {
      // Over the bound (always so once the dispatcher has ended), post one
      // event per millisecond: the stop's later steps still see posts.
      if (outstanding.load() > kMaxOutstanding) pt::msleep(1);
      const uint64_t id = (uint64_t(t) << 32) | seq;
      const uint32_t handle = 1000 + t * 100000 + static_cast<uint32_t>(seq % 100000);
      int32_t result;
      switch (seq % 10) {
        case 6: {  // routed to every row; the id leads the payload
          std::string payload = PayloadFor(id, kMinPayload + id % 1000);
          memcpy(&payload[0], &id, sizeof id);
          result = Post(Tagged(0x7100 + t, KORVID_ROUTE_ALL | 0x2, id, payload, 0));
          break;
        }
        case 7:  // a broadcast: the reader streams back under this handle
          // Before the start the table is empty and no Read call would
          // give the count back (nor once the stop closes the call gates,
          // when it no longer matters).
          if (!started.load()) {
            Post(Tagged(0, 0x2, id, PayloadFor(id, 1500), handle));
          } else if (streams.fetch_add(1) < kMaxStreams) {
            Post(Tagged(0, 0x2, id, PayloadFor(id, 1500), handle));
          } else {
            streams.fetch_sub(1);
          }
          continue;
        case 8:  // block the handle of the last broadcast, maybe mid-stream
          Post(Tagged(0, KORVID_BLOCK_REQUEST, id, "", handle - 1));
          continue;
        case 9:
          Release(0x7100 + t, nullptr);
          continue;
        default:
          result = Post(Tagged(0x7100 + t, 0x2, id,
                               seq % 2 ? PayloadFor(id, kMinPayload + id % 1000) : "", 0));
      }
      // (The delivery may be counted first: the figure is only a bound.)
      if (result == KORVID_POST_OK) outstanding.fetch_add(1);
      ledger.Note(id, result, !stopping.load());
    }
  };
  // Lets go of what the keeper keeps, from another thread, until the end.
  auto releaser = [&] {
    for (;;) {
      std::vector<void*> batch;
      {
        std::lock_guard<std::mutex> lock(mu);
        batch.swap(kept);
      }
      for (void* p : batch) EXPECT_EQ(0, Release(kKeeper, p));
      if (batch.empty()) {
        if (releaserDone.load()) return;
        std::this_thread::yield();
      }
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kPosters; ++t) threads.emplace_back(poster, t);
  std::thread releasing(releaser);
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());
  started = true;
  // Also until some stream got an event in: on a loaded machine the Read
  // call threads may get no turn before the deliveries are counted. (After
  // 60 s the stop goes ahead, and the check of the streams below fails.)
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((deliveries.load() < kTargetDeliveries || streamedBeforeStop.load() == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  stopping = true;
  stop.Stop();
  postersDone = true;
  for (std::thread& t : threads) t.join();
  // Stop has ended the dispatcher and waited for the call threads, so
  // nothing new is kept now; the releaser empties the rest.
  releaserDone = true;
  releasing.join();

  EXPECT_EQ(0, badPayloads.load());
  EXPECT_EQ(0, outOfOrder);
  size_t accepted = 0, streamed = 0;
  for (const auto& [id, entry] : ledger.posted) {
    const auto [result, beforeStop] = entry;
    const int times = delivered.count(id) ? delivered[id] : 0;
    if (result != KORVID_POST_OK) {
      EXPECT_EQ(0, times) << "refused event " << id << " was delivered";
      continue;
    }
    EXPECT_EQ(1, times) << "event " << id << " accepted " << (beforeStop ? "before" : "during")
                        << " the stop";
    if (beforeStop) {
      ++accepted;
      streamed += (id >> 48) == 0xFFFF;
    }
  }
  for (const auto& [id, times] : delivered) {
    EXPECT_EQ(1u, ledger.posted.count(id)) << "delivered event " << id << " was never posted";
  }
  EXPECT_GE(accepted, static_cast<size_t>(kTargetDeliveries) / 2);
  EXPECT_GT(streamed, 0u);  // the flow control was exercised
  EXPECT_EQ(0u, core.Holders().PayloadCount());
  EXPECT_GT(watch.Allocated(), 0);
  EXPECT_EQ(watch.Allocated(), watch.Freed());
}

}  // namespace
