// The event bus end to end: real probe plugins loaded by a real Core, posts
// through the real callback, deliveries made by the real dispatcher thread.
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/core.h"
#include "events/event_queue.h"
#include "tests/alloc_watch.h"
#include "tests/bus_fixture.h"
#include "tests/support/plugin_sandbox.h"
#include "tests/support/scoped_core_stop.h"

namespace {

constexpr uint32_t kStranger = 0x9999;  // a source that is no plugin

class EventBus : public BusFixture {};

// Which probes a tagged event reached, by entry point.
std::set<std::string> Receivers(const std::vector<ProbeCall>& calls, const std::string& tag,
                                int entry) {
  std::set<std::string> names;
  for (const ProbeCall& c : calls) {
    if (c.entry == entry && c.payload == tag) names.insert(c.plugin);
  }
  return names;
}

TEST_F(EventBus, MatchKeysDifferBetweenQueuedAndBroadcastPaths) {
  ProbeConfig hi = Subscriber(0x1001, 0, true, true);
  hi.masks[6] = 0x2000002;  // class 0x40: the queued key of 0x1000002
  ProbeConfig lo = Subscriber(0x1002, 0, true, true);
  lo.masks[6] = 0x800002;  // class 0x40: the broadcast key of 0x1000002
  box_.AddProbe("hi.so", hi);
  box_.AddProbe("lo.so", lo);
  box_.AddProbe("zero.so", Subscriber(0x1003, 0, true, true));
  box_.AddProbe("ones.so", Subscriber(0x1004, kAllCodes, true, true));
  box_.AddProbe("deaf.so", Subscriber(0x1005, kAllCodes, false, false));  // neither flag
  auto running = StartCore();

  struct Case {
    bool broadcast;
    uint32_t flags, code;
    std::set<std::string> expected;
  } cases[] = {
      {false, 0x40, 0x1000002, {"hi.so", "ones.so"}},
      {true, 0x40, 0x1000002, {"lo.so", "ones.so"}},
      {false, 0x40, 0, {"hi.so", "lo.so", "zero.so", "ones.so"}},
      {true, 0x40, 0, {"hi.so", "lo.so", "zero.so", "ones.so"}},
      {false, 0x2, 0x2, {"ones.so"}},                  // class 0x2: hi and lo have no mask there
      {false, 0x40, 0x80000001, {"ones.so"}},          // queued key 0x1
      {false, 0x400, 0x2, {"ones.so"}},                // the ninth class's mask
      {false, 0x42, 0x1000002, {"hi.so", "ones.so"}},  // two classes: either mask
      {false, 0, 0, {}},                               // no class bit matches nobody
      {true, 0x200, 0, {}},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    ASSERT_EQ(
        0, Post(Event(c.broadcast ? 0 : kStranger, c.flags, c.code, "case" + std::to_string(i))));
  }
  Flush();
  WaitCallsDone();
  const std::vector<ProbeCall> calls = OurCalls();
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    const std::string tag = "case" + std::to_string(i);
    EXPECT_EQ(c.expected, Receivers(calls, tag, c.broadcast ? PROBE_READ : PROBE_WRITE));
    EXPECT_EQ(std::set<std::string>{},
              Receivers(calls, tag, c.broadcast ? PROBE_WRITE : PROBE_READ));
  }
}

TEST_F(EventBus, WritesAreSequentialInQueueOrderThenTableOrder) {
  std::atomic<int> inside{0}, overlaps{0};
  const std::pair<const char*, uint32_t> probes[] = {
      {"a.so", 0x1101}, {"b.so", 0x1102}, {"c.so", 0x1103}};
  for (const auto& [name, id] : probes) {
    Probe& p = box_.AddProbe(name, Subscriber(id, kAllCodes, true, false));
    p.onCall = [&](int entry, void*, void*) {
      if (entry != PROBE_WRITE) return;
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      std::this_thread::yield();
      inside.fetch_sub(1);
    };
  }
  auto running = StartCore();
  // Two posting threads: each one's events keep their order.
  auto poster = [](char thread) {
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(0, Post(Event(kStranger, 0x2, 7, std::string(1, thread) + std::to_string(i))));
    }
  };
  std::thread t1(poster, 'x'), t2(poster, 'y');
  t1.join();
  t2.join();
  Flush();

  const std::vector<std::string> order = TableOrder();
  std::vector<ProbeCall> writes;
  for (const ProbeCall& c : OurCalls()) {
    if (c.entry == PROBE_WRITE) writes.push_back(c);
  }
  ASSERT_EQ(600u, writes.size());
  EXPECT_EQ(0, overlaps.load());
  // Every event goes to the rows in table order, before the next event.
  std::map<char, int> next;
  for (size_t i = 0; i < writes.size(); i += 3) {
    for (size_t r = 0; r < 3; ++r) {
      EXPECT_EQ(order[r], writes[i + r].plugin);
      EXPECT_EQ(writes[i].payload, writes[i + r].payload);
    }
    const std::string& tag = writes[i].payload;
    EXPECT_EQ(tag.substr(1), std::to_string(next[tag[0]]++)) << tag;
  }
}

TEST_F(EventBus, DeliveryRecordsCarryTheEvent) {
  std::mutex mu;
  std::map<std::string, std::string> replies;  // payload -> reply bytes as the core built them
  Probe& p = box_.AddProbe("p.so", Subscriber(0x1201, kAllCodes, true, false));
  p.onCall = [&](int entry, void* request, void* reply) {
    const void* data = nullptr;
    uint32_t length = 0;
    if (entry == PROBE_WRITE) {
      data = static_cast<WriteRequest*>(request)->payload;
      length = static_cast<WriteRequest*>(request)->length;
    } else if (entry == PROBE_IOCTL) {
      data = static_cast<IoctlRequest*>(request)->buffer.data;
      length = static_cast<IoctlRequest*>(request)->buffer.length;
    }
    if (data == nullptr) return;
    const auto* head = static_cast<const RecordHeader*>(reply);
    std::lock_guard<std::mutex> lock(mu);
    replies[std::string(static_cast<const char*>(data), length)] =
        std::string(static_cast<const char*>(reply), head->size);
  };
  auto running = StartCore();

  const std::string payload = "the payload";
  EventRecord event = Event(kStranger, 0x2, 0x123, payload, 0);
  for (int i = 0; i < KORVID_DETAIL_SIZE; ++i) event.detail[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(0, Post(event));
  ASSERT_EQ(0, Post(Event(kStranger, KORVID_ROUTE_ALL, 0, "routed")));
  Flush();

  std::vector<ProbeCall> calls = OurCalls();
  ASSERT_EQ(2u, calls.size());
  // Write: head {size, 1, kind 0, onCallThread 0}, then the record from
  // `length` on, with the core's payload copy in place of the poster's.
  const ProbeCall& write = calls[0];
  ASSERT_EQ(PROBE_WRITE, write.entry);
  ASSERT_EQ(sizeof(WriteRequest), write.request.size());
  WriteRequest w;
  memcpy(&w, write.request.data(), sizeof w);
  EXPECT_EQ(1u, w.version);
  EXPECT_EQ(0u, w.kind);
  EXPECT_EQ(0, w.onCallThread);
  EXPECT_EQ(0, w.reserved13[0] | w.reserved13[1] | w.reserved13[2]);
  EXPECT_EQ(payload.size(), w.length);
  EXPECT_NE(event.payload, w.payload);
  EXPECT_EQ(payload, write.payload);
  EXPECT_EQ(kStranger, w.source);
  EXPECT_EQ(0x2u, w.flags);
  EXPECT_EQ(0x123u, w.code);
  EXPECT_EQ(0, memcmp(event.detail, w.detail, KORVID_DETAIL_SIZE));

  const ProbeCall& ioctl = calls[1];
  ASSERT_EQ(PROBE_IOCTL, ioctl.entry);
  ASSERT_EQ(sizeof(IoctlRequest), ioctl.request.size());
  IoctlRequest io;
  memcpy(&io, ioctl.request.data(), sizeof io);
  EXPECT_EQ(1u, io.version);
  EXPECT_EQ(KORVID_IOCTL_ROUTE_ALL, io.kind);
  EXPECT_EQ(sizeof(BufferRecord), io.buffer.size);
  EXPECT_EQ(1u, io.buffer.version);
  EXPECT_EQ(6u, io.buffer.length);
  EXPECT_EQ("routed", ioctl.payload);

  std::lock_guard<std::mutex> lock(mu);
  WriteReply expectedWrite;
  memset(&expectedWrite, 0, sizeof expectedWrite);
  expectedWrite.size = sizeof(WriteReply);
  expectedWrite.version = 1;
  IoctlReply expectedIoctl;
  memset(&expectedIoctl, 0, sizeof expectedIoctl);
  expectedIoctl.size = sizeof(IoctlReply);
  expectedIoctl.version = 1;
  expectedIoctl.kind = KORVID_IOCTL_ROUTE_ALL;
  expectedIoctl.nested = {sizeof(RecordHeader), 1};
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&expectedWrite), sizeof expectedWrite),
            replies[payload]);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&expectedIoctl), sizeof expectedIoctl),
            replies["routed"]);
}

TEST_F(EventBus, RoutingFlagsTakePrecedenceOverSubscriptions) {
  // p posts; q subscribes to nothing and takes no Write; r subscribes.
  box_.AddProbe("p.so", Subscriber(0x2001, kAllCodes, true, false));
  box_.AddProbe("q.so", Subscriber(0x2002, 0, false, false));
  box_.AddProbe("r.so", Subscriber(0x2003, kAllCodes, true, false));
  auto running = StartCore();
  using Got = std::map<std::string, std::pair<int, uint32_t>>;  // probe -> (entry, kind)
  const std::pair<int, uint32_t> write{PROBE_WRITE, 0}, none{-1, 0};
  const std::pair<int, uint32_t> others{PROBE_IOCTL, 2}, all{PROBE_IOCTL, 3};
  struct Case {
    uint32_t flags;
    Got expected;
  } cases[] = {
      {0x2, {{"p.so", write}, {"q.so", none}, {"r.so", write}}},
      {0x102, {{"p.so", write}, {"q.so", others}, {"r.so", others}}},
      {0x802, {{"p.so", all}, {"q.so", all}, {"r.so", all}}},
      {0x902, {{"p.so", all}, {"q.so", others}, {"r.so", others}}},
      {0x100, {{"p.so", none}, {"q.so", others}, {"r.so", others}}},  // no class bit
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    ASSERT_EQ(0, Post(Event(0x2001, cases[i].flags, 5, "route" + std::to_string(i))));
  }
  Flush();
  const std::vector<ProbeCall> calls = OurCalls();
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE("flags " + std::to_string(cases[i].flags));
    Got got = {{"p.so", none}, {"q.so", none}, {"r.so", none}};
    for (const ProbeCall& c : calls) {
      if (c.payload != "route" + std::to_string(i)) continue;
      EXPECT_EQ(none, got[c.plugin]) << c.plugin << " got the event twice";
      got[c.plugin] = {c.entry, c.entry == PROBE_IOCTL ? c.kind : 0};
    }
    EXPECT_EQ(cases[i].expected, got);
  }
}

TEST_F(EventBus, KeptPayloadLivesUntilItsHolderReleasesIt) {
  constexpr size_t kSize = 4321;  // a size nothing else in the core allocates
  box_.AddProbe("keeper.so", Subscriber(0x3001, kAllCodes, true, false, 1)).onCall = KeepNoIoctl;
  box_.AddProbe("other.so", Subscriber(0x3002, kAllCodes, true, false, 0));
  auto running = StartCore();
  AllocWatch watch(kSize, kSize);
  const std::string payload(kSize, 'k');
  ASSERT_EQ(0, Post(Event(kStranger, 0x2, 0, payload)));
  Flush();

  const std::vector<ProbeCall> writes = box_.CallsOf("keeper.so", PROBE_WRITE);
  ASSERT_FALSE(writes.empty());
  void* copy = writes.back().payloadPointer;
  HolderMap& holders = core_->Holders();
  EXPECT_TRUE(holders.Holds(copy, 0x3001));
  EXPECT_FALSE(holders.Holds(copy, 0x3002));
  EXPECT_FALSE(holders.Holds(copy, KORVID_CORE_ID));
  EXPECT_EQ(1, watch.Live());
  EXPECT_EQ(0, memcmp(copy, payload.data(), kSize));  // still the keeper's to read

  EXPECT_EQ(0, Release(0x3002, copy));  // not a holder: nothing changes
  EXPECT_EQ(0, Release(0x3001, nullptr));
  EXPECT_EQ(1, watch.Live());
  EXPECT_EQ(0, Release(0x3001, copy));
  EXPECT_FALSE(holders.Holds(copy, 0x3001));
  EXPECT_EQ(1, watch.Freed());
  EXPECT_EQ(0, Release(0x3001, copy));  // a second release changes nothing
  EXPECT_EQ(1, watch.Allocated());
  EXPECT_EQ(1, watch.Freed());
}

TEST_F(EventBus, ReleaseFromInsideOwnWriteFreesAfterTheLaterRows) {
  constexpr size_t kSize = 4322;
  // The front identifier puts the releasing plugin first in the table.
  Probe& first = box_.AddProbe("first.so", Subscriber(KORVID_FRONT_ID, kAllCodes, true, false, 1));
  box_.AddProbe("later.so", Subscriber(0x3102, kAllCodes, true, false, 0));
  std::atomic<int> releaseResult{99};
  first.onCall = [&](int entry, void* request, void* reply) {
    KeepNoIoctl(entry, request, reply);
    auto* w = static_cast<WriteRequest*>(request);
    if (entry == PROBE_WRITE && w->length == kSize) {
      releaseResult = Release(KORVID_FRONT_ID, w->payload);
    }
  };
  auto running = StartCore();
  ASSERT_EQ("first.so", TableOrder().front());
  AllocWatch watch(kSize, kSize);
  const std::string payload(kSize, 'r');
  ASSERT_EQ(0, Post(Event(kStranger, 0x2, 0, payload)));
  Flush();
  EXPECT_EQ(0, releaseResult.load());
  // The later row still read the whole payload (the core held it).
  const std::vector<ProbeCall> later = box_.CallsOf("later.so", PROBE_WRITE);
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(payload, later.back().payload);
  EXPECT_FALSE(core_->Holders().Holds(later.back().payloadPointer, KORVID_FRONT_ID));
  EXPECT_EQ(1, watch.Allocated());
  EXPECT_EQ(1, watch.Freed());
}

TEST_F(EventBus, PayloadWithZeroLengthIsQueuedWithoutPayload) {
  box_.AddProbe("w.so", Subscriber(0x3201, kAllCodes, true, false));
  auto running = StartCore();
  char bytes[4] = {'z', 'z', 'z', 'z'};
  EventRecord event = Event(kStranger, 0x2, 0x321);
  event.payload = bytes;
  event.length = 0;
  ASSERT_EQ(0, Post(event));
  Flush();
  std::vector<ProbeCall> writes = OurCalls();
  ASSERT_EQ(1u, writes.size());
  EXPECT_EQ(0x321u, writes[0].code);
  EXPECT_EQ(nullptr, writes[0].payloadPointer);
  EXPECT_EQ(0u, writes[0].length);
}

// The four paths are told apart by flags and source alone.
TEST_F(EventBus, FlagsAndSourceSelectThePath) {
  box_.AddProbe("r.so", Subscriber(0x3301, kAllCodes, false, true));
  auto running = StartCore();
  char unregistered[8] = {};
  // flags 4096 with a source is a queued event: its handle then needs a
  // thread slot, which the test thread lacks (a block request would be 0).
  EXPECT_EQ(KORVID_POST_REFUSED, Post(Event(kStranger, KORVID_BLOCK_REQUEST, 0, "", 7)));
  // flags 512 with source 0 is a release request, not a broadcast.
  EventRecord release = Event(0, KORVID_RELEASE_REQUEST, 0, "", 0);
  release.payload = unregistered;
  EXPECT_EQ(0, Post(release));
  // Any other flags with source 0 is a broadcast, also flags 4096 | 0x2.
  EXPECT_EQ(0, Post(Event(0, KORVID_BLOCK_REQUEST | 0x2, 0, "broadcast")));
  WaitCallsDone();
  std::vector<ProbeCall> reads;
  for (const ProbeCall& c : OurCalls()) {
    if (c.entry == PROBE_READ) reads.push_back(c);
  }
  ASSERT_EQ(1u, reads.size());
  EXPECT_EQ("broadcast", reads[0].payload);
}

TEST_F(EventBus, BroadcastGivesEveryReadCallItsOwnCopy) {
  constexpr size_t kSize = 3333;
  // The three calls meet inside the plugins before any returns: three live
  // threads at once, each with its copy alive (ids and addresses of ended
  // threads and freed copies could be reused).
  std::mutex mu;
  std::condition_variable met;
  int inside = 0;
  bool allMet = false;
  auto meet = [&](int entry, void* request, void*) {
    if (entry != PROBE_READ || static_cast<ReadRequest*>(request)->payload == nullptr) return;
    std::unique_lock<std::mutex> lock(mu);
    if (++inside == 3) met.notify_all();
    allMet = met.wait_for(lock, std::chrono::seconds(5), [&] { return inside == 3; });
  };
  box_.AddProbe("a.so", Subscriber(0x4001, kAllCodes, false, true)).onCall = meet;
  box_.AddProbe("b.so", Subscriber(0x4002, kAllCodes, false, true)).onCall = meet;
  box_.AddProbe("c.so", Subscriber(0x4003, kAllCodes, false, true)).onCall = meet;
  auto running = StartCore();
  AllocWatch watch(kSize, kSize);
  std::string payload(kSize, 'b');
  ASSERT_EQ(0, Post(Event(0, 0x2, 0, payload, 0)));
  // The copies exist once the post returns: the poster may reuse its bytes.
  const void* original = payload.data();
  payload.assign(kSize, 'X');
  WaitCallsDone();

  std::set<pthread_t> threads;
  std::set<void*> copies;
  for (const ProbeCall& c : OurCalls()) {
    ASSERT_EQ(PROBE_READ, c.entry);
    EXPECT_EQ(std::string(kSize, 'b'), c.payload);
    EXPECT_EQ(1, c.onCallThread);
    threads.insert(c.thread);
    copies.insert(c.payloadPointer);
  }
  EXPECT_TRUE(allMet);
  EXPECT_EQ(3u, threads.size());
  EXPECT_EQ(3u, copies.size());
  EXPECT_EQ(0u, copies.count(const_cast<void*>(original)));
  EXPECT_EQ(3, watch.Allocated());
  EXPECT_EQ(3, watch.Freed());
}

// A Read call with handle 7 streams two payload events back: the second post
// waits until the first copy has been released by its keeper.
TEST_F(EventBus, FlowControlHoldsOneStreamedPayloadInFlight) {
  Probe& reader = box_.AddProbe("reader.so", Subscriber(0x4101, kAllCodes, false, true));
  box_.AddProbe("keeper.so", Subscriber(0x4102, kAllCodes, true, false, 1)).onCall = KeepNoIoctl;
  std::atomic<int> firstResult{99}, secondResult{99};
  std::atomic<bool> secondReturned{false};
  std::atomic<pthread_t> readThread{};
  reader.onCall = [&](int entry, void* request, void*) {
    auto* r = static_cast<ReadRequest*>(request);
    if (entry != PROBE_READ || r->handle != 7) return;
    readThread = pthread_self();
    firstResult = Post(Event(0x4101, 0x2, 1, "first", 7));
    secondResult = Post(Event(0x4101, 0x2, 2, "second", 7));
    secondReturned = true;
  };
  auto running = StartCore();
  ASSERT_EQ(0, Post(Event(0, 0x2, 0, "go", 7)));

  auto keptWrite = [&](const std::string& tag) {
    void* copy = nullptr;
    EXPECT_TRUE(box_.WaitFor([&](const std::vector<ProbeCall>& calls) {
      for (const ProbeCall& c : calls) {
        if (c.entry == PROBE_WRITE && c.payload == tag) copy = c.payloadPointer;
      }
      return copy != nullptr;
    })) << tag;
    return copy;
  };
  void* first = keptWrite("first");
  ASSERT_NE(nullptr, first);
  // The delivery may be recorded before the Read call has stored the post's
  // result.
  for (int waited = 0; waited < 5000 && firstResult.load() == 99; ++waited) pt::msleep(1);
  EXPECT_EQ(0, firstResult.load());
  // The first copy is still kept, so the second post cannot have returned.
  EXPECT_FALSE(secondReturned.load());
  EXPECT_TRUE(core_->HasThreadSlot(readThread.load()));

  EXPECT_EQ(0, Release(0x4102, first));
  void* second = keptWrite("second");
  EXPECT_EQ(0, Release(0x4102, second));
  // The second post returned once the first copy was gone; its delivery may
  // come before the Read call thread got on, so look once the call is done.
  WaitCallsDone();
  EXPECT_TRUE(secondReturned.load());
  EXPECT_EQ(0, secondResult.load());
  EXPECT_FALSE(core_->HasThreadSlot(readThread.load()));  // the slot ends with the call
  EXPECT_FALSE(core_->Holders().Holds(first, 0x4102));
  EXPECT_FALSE(core_->Holders().Holds(second, 0x4102));
}

// A post with a handle needs the calling thread's own slot and a handle that
// is not blocked; an immediate broadcast with the handle unblocks it.
TEST_F(EventBus, HandlesNeedAThreadSlotAndAnUnblockedHandle) {
  Probe& reader = box_.AddProbe("reader.so", Subscriber(0x4201, kAllCodes, false, true));
  std::mutex mu;
  std::map<std::string, int32_t> results;  // broadcast tag -> result of the post inside it
  reader.onCall = [&](int entry, void* request, void*) {
    auto* r = static_cast<ReadRequest*>(request);
    if (entry != PROBE_READ || r->payload == nullptr) return;
    const std::string tag(static_cast<const char*>(r->payload), r->length);
    // "<handle>" posts from this call thread; "thread<handle>" from a thread
    // the plugin starts itself.
    const bool ownThread = tag.rfind("thread", 0) == 0;
    const uint32_t handle = static_cast<uint32_t>(std::stoul(ownThread ? tag.substr(6) : tag));
    int32_t result = 99;
    auto post = [&] { result = Post(Event(0x4201, 0x2, 0, "streamed", handle)); };
    if (ownThread) {
      std::thread(post).join();
    } else {
      post();
    }
    std::lock_guard<std::mutex> lock(mu);
    results[tag + "@" + std::to_string(r->handle)] = result;
  };
  auto running = StartCore();
  AllocWatch watch(8, 8);  // "streamed"
  // From a thread without a slot: the test thread, and a call with handle 0.
  EXPECT_EQ(KORVID_POST_REFUSED, Post(Event(0x4201, 0x2, 0, "streamed", 7)));
  struct Step {
    uint32_t broadcastHandle;
    std::string tag;
    int32_t expected;
  } steps[] = {
      {0, "5", KORVID_POST_REFUSED},        // handle 0: the call has no slot
      {5, "5", KORVID_POST_OK},             // its own slot
      {5, "thread5", KORVID_POST_REFUSED},  // slots belong to call threads only
      {0, "block9", 0},                     // (a block request, posted below)
      {5, "9", KORVID_POST_REFUSED},        // 9 is blocked
      {9, "9", KORVID_POST_OK},             // a broadcast with 9 unblocked it
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.tag + "@" + std::to_string(step.broadcastHandle));
    if (step.tag == "block9") {
      EXPECT_EQ(0, Post(Event(0, KORVID_BLOCK_REQUEST, 0, "", 9)));
      EXPECT_EQ(0, Post(Event(0, KORVID_BLOCK_REQUEST, 0, "", 9)));  // twice: still once
      continue;
    }
    ASSERT_EQ(0, Post(Event(0, 0x2, 0, step.tag, step.broadcastHandle)));
    WaitCallsDone();
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(step.expected, results[step.tag + "@" + std::to_string(step.broadcastHandle)]);
  }
  Flush();
  // Refused posts kept nothing; accepted ones were delivered and retired.
  // (The queue frees a small copy that nobody holds when a poster reuses its
  // place, or at the stop.)
  StopCore();
  EXPECT_EQ(0, watch.Live());
}

TEST_F(EventBus, EventsFromTheOpenPassAndFromInsideWriteKeepTheirOrder) {
  Probe& opener = box_.AddProbe("opener.so", Subscriber(0x5001, kAllCodes, true, false));
  Probe& writer = box_.AddProbe("writer.so", Subscriber(0x5002, kAllCodes, true, false));
  opener.onCall = [&](int entry, void*, void*) {
    if (entry == PROBE_OPEN) {
      EXPECT_EQ(0, Post(Event(0x5001, 0x2, 0, "from-open")));
    }
  };
  std::atomic<bool> nestedPosted{false};
  writer.onCall = [&](int entry, void* request, void*) {
    auto* w = static_cast<WriteRequest*>(request);
    if (entry == PROBE_WRITE && w->length == 9 && memcmp(w->payload, "from-open", 9) == 0) {
      EXPECT_EQ(0, Post(Event(0x5002, 0x2, 0, "from-write")));
      nestedPosted = true;
    }
  };
  auto running = StartCore();
  ASSERT_TRUE(box_.WaitFor([&](const std::vector<ProbeCall>&) { return nestedPosted.load(); }));
  Flush();
  // Per row: the open-pass event, the status document (queued right after
  // the open pass), then the event posted during the first delivery; and
  // the nested event only after every row had the first one.
  std::map<std::string, std::vector<std::string>> seen;
  uint64_t lastFirst = 0, firstNested = UINT64_MAX;
  for (const ProbeCall& c : box_.Calls()) {
    if (c.entry != PROBE_WRITE && c.entry != PROBE_IOCTL) continue;
    if (c.payload.rfind("flush#", 0) == 0) continue;
    if (c.entry == PROBE_WRITE && c.source == KORVID_CORE_ID) continue;  // scheduler messages
    const bool xml = c.payload.rfind("<?xml", 0) == 0;
    // The scheduler's settings document comes routed like the status document,
    // whenever the scheduler starts; only the status document lists modules.
    if (xml && c.payload.find("<Modules>") == std::string::npos) continue;
    const std::string what = xml ? "status" : c.payload;
    seen[c.plugin].push_back(what);
    if (what == "from-open") lastFirst = std::max(lastFirst, c.seq);
    if (what == "from-write") firstNested = std::min(firstNested, c.seq);
  }
  const std::vector<std::string> expected = {"from-open", "status", "from-write"};
  EXPECT_EQ(expected, seen["opener.so"]);
  EXPECT_EQ(expected, seen["writer.so"]);
  EXPECT_LT(lastFirst, firstNested);
}

// The dispatcher has taken its last batch before the first Close: the queue
// is closed, the post is refused and its copy freed at once.
TEST_F(EventBus, EventsPostedFromCloseAreRefusedAndTheirPayloadsFreed) {
  constexpr size_t kSize = 2222;
  Probe& closer = box_.AddProbe("closer.so", Subscriber(0x5101, kAllCodes, true, false));
  box_.AddProbe("sink.so", Subscriber(0x5102, kAllCodes, true, false));
  std::atomic<int> closeResult{99};
  closer.onCall = [&](int entry, void*, void*) {
    if (entry == PROBE_CLOSE) closeResult = Post(Event(0x5101, 0x2, 0, std::string(kSize, 'c')));
  };
  auto running = StartCore();
  AllocWatch watch(kSize, kSize);
  StopCore();
  EXPECT_EQ(KORVID_POST_NO_MEMORY, closeResult.load());
  for (const ProbeCall& c : box_.Calls()) EXPECT_NE(kSize, c.payload.size()) << c.plugin;
  EXPECT_EQ(1, watch.Allocated());
  EXPECT_EQ(1, watch.Freed());
}

// A plugin that answers every delivery with a new event keeps the queue from
// ever running dry; the stop still ends the dispatcher, and what is left is
// freed, not delivered.
TEST_F(EventBus, StopEndsAnEndlessChainOfEventsPostedFromInsideWrite) {
  constexpr size_t kSize = 2345;
  Probe& chain = box_.AddProbe("chain.so", Subscriber(0x5201, kAllCodes, true, false));
  std::atomic<int> links{0};
  chain.onCall = [&](int entry, void* request, void*) {
    if (entry != PROBE_WRITE || static_cast<WriteRequest*>(request)->length != kSize) return;
    links.fetch_add(1);
    pt::msleep(1);  // a slow plugin: keeps the recorder small
    Post(Event(0x5201, 0x2, 0, std::string(kSize, 'l')));
  };
  auto running = StartCore();
  AllocWatch watch(kSize, kSize);
  ASSERT_EQ(0, Post(Event(0x5201, 0x2, 0, std::string(kSize, 'l'))));
  ASSERT_TRUE(box_.WaitFor([&](const std::vector<ProbeCall>&) { return links.load() >= 20; }));
  StopCore();  // returns: the chain does not hold up the stop
  int recorded = 0;
  for (const ProbeCall& c : box_.CallsOf("chain.so", PROBE_WRITE)) recorded += c.length == kSize;
  EXPECT_EQ(links.load(), recorded);  // nothing delivered after the stop returned
  EXPECT_EQ(watch.Allocated(), watch.Freed());
}

// A small copy that nobody keeps is freed by the poster that next takes its
// place in the queue (on the thread that allocated copies), or at the stop;
// a copy above the queue's limit is freed once delivered.
TEST_F(EventBus, CopiesNobodyHoldsAreFreedWhenTheirPlaceIsReusedOrAtTheStop) {
  constexpr size_t kSmall = 200;
  constexpr size_t kLarge = EventQueue::kLeftInPlaceBytes + 1;
  constexpr int kPosts = 16 * static_cast<int>(EventQueue::kBlockRecords);
  box_.AddProbe("sink.so", Subscriber(0x5301, kAllCodes, true, false));
  auto running = StartCore();
  {
    AllocWatch watch(kLarge, kLarge);
    for (int i = 0; i < 10; ++i)
      ASSERT_EQ(0, Post(Event(0x5301, 0x2, 0, std::string(kLarge, 'L'))));
    Flush();
    EXPECT_EQ(10, watch.Allocated());
    EXPECT_EQ(0, watch.Live());
  }
  AllocWatch watch(kSmall, kSmall);
  const std::string payload(kSmall, 's');
  for (int i = 0; i < kPosts; ++i) {
    ASSERT_EQ(0, Post(Event(0x5301, 0x2, 0, payload)));
    // Keep the dispatcher close behind, as in steady traffic: the places of
    // a few blocks go round.
    if (i % 256 == 255) Flush();
  }
  Flush();
  EXPECT_EQ(kPosts, watch.Allocated());
  EXPECT_GT(watch.Live(), 0);           // some copies still wait in their places
  EXPECT_LT(watch.Live(), kPosts / 2);  // the others went when their place was reused
  StopCore();
  EXPECT_EQ(0, watch.Live());
}

TEST(EventBusOutsideStart, PostsBeforeStartAndAfterStopKeepNothing) {
  constexpr size_t kSize = 1111;
  PluginSandbox box;
  box.AddProbe("w.so", Subscriber(0x6001, kAllCodes, true, true));
  AllocWatch watch(kSize, kSize);
  const std::string payload(kSize, 'o');
  char unregistered[4] = {};
  // Before the start only queued events are refused (a plugin's threads may
  // post from Load on); once the core has stopped, everything but a release.
  auto expectRefusedCleanly = [&](bool stopped) {
    const int32_t otherPaths = stopped ? KORVID_POST_NO_MEMORY : 0;
    EXPECT_EQ(KORVID_POST_NO_MEMORY, Post(Event(0x6001, 0x2, 0, payload)));
    EXPECT_EQ(KORVID_POST_NO_MEMORY, Post(Event(0x6001, 0x2, 0)));
    EXPECT_EQ(0, Release(0x6001, unregistered));  // release requests still work
    EXPECT_EQ(otherPaths, Post(Event(0, KORVID_BLOCK_REQUEST, 0, "", 3)));
    EXPECT_EQ(otherPaths, Post(Event(0, 0x2, 0, "", 3)));  // a broadcast to an empty table
    EXPECT_EQ(watch.Allocated(), watch.Freed());
  };
  {
    Core core(box.Executable());
    expectRefusedCleanly(false);
    ScopedCoreStop stop(core);
    ASSERT_TRUE(core.Start());
    EXPECT_EQ(0, Post(Event(0x6001, 0x2, 0, payload)));
    stop.Stop();
    expectRefusedCleanly(true);
  }
  // One copy refused by the closed queue before the start, one queued; the
  // stopped core refuses before it copies.
  EXPECT_EQ(2, watch.Allocated());
  EXPECT_EQ(watch.Allocated(), watch.Freed());
}

}  // namespace
