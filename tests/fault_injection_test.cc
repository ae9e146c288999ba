// Faults injected under a started core: a payload copy that cannot be
// allocated, a thread that cannot be created, each allocation of a call's
// start failing in turn, and a holders map that cannot grow. The binary links
// with --wrap=malloc,--wrap=calloc,--wrap=pthread_create, so the core's own
// calls pass through the wrappers below (the C++ runtime's
// and the plugins' do not), and it replaces the global operator new and
// delete, so that any C++ allocation on the test's thread can be made to fail.
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/core.h"
#include "events/allocation_backoff.h"
#include "events/any_thread_log.h"
#include "events/event_queue.h"
#include "events/call_thread_limits.h"
#include "events/call_thread_pool.h"
#include "pt/timedsem.h"
#include "tests/bus_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/plugin_sandbox.h"
#include "tests/support/scoped_core_stop.h"
#include "tests/support/settled_holders.h"

extern "C" {
void* __real_malloc(size_t size);
void* __wrap_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __wrap_calloc(size_t count, size_t size);
int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int __wrap_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
}

namespace {

// malloc of exactly this many bytes fails while it is not 0; no other block
// of the core has this size.
std::atomic<size_t> failingSize{0};
std::atomic<int> refusedMallocs{0};
// pthread_create fails while this is set.
std::atomic<bool> failThreads{false};
// Call threads (known by their stack size) that may still be created before
// pthread_create fails for them; negative: no limit.
std::atomic<int> callThreadsAllowed{-1};

// On this thread, while countdown is not negative: the allocation that finds
// it at 0 fails (malloc of the core, or any operator new), the others pass.
thread_local int countdown = -1;
thread_local int refusedHere = 0;
// On this thread, while set: every operator new fails (malloc passes).
thread_local bool newFails = false;

bool FailThisAllocation() {
  if (countdown < 0) return false;
  if (countdown-- > 0) return false;
  ++refusedHere;
  return true;
}

bool IsCallThread(const pthread_attr_t* attr) {
  size_t bytes = 0;
  return attr != nullptr && pthread_attr_getstacksize(attr, &bytes) == 0 &&
         bytes == kCallThreadStackBytes;
}

}  // namespace

void* __wrap_malloc(size_t size) {
  if (size != 0 && size == failingSize.load()) {
    refusedMallocs.fetch_add(1);
    return nullptr;
  }
  if (FailThisAllocation()) return nullptr;
  return __real_malloc(size);
}

void* __wrap_calloc(size_t count, size_t size) {
  // The core's tables are zeroed blocks (the holders map's growth): failing
  // by the block's whole size, like malloc.
  const size_t bytes = count * size;
  if (bytes != 0 && bytes == failingSize.load()) {
    refusedMallocs.fetch_add(1);
    return nullptr;
  }
  return __real_calloc(count, size);
}

int __wrap_pthread_create(pthread_t* id, const pthread_attr_t* attr, void* (*fn)(void*),
                          void* arg) {
  if (failThreads.load()) return EAGAIN;
  if (IsCallThread(attr)) {
    int allowed = callThreadsAllowed.load();
    while (allowed >= 0) {
      if (allowed == 0) return EAGAIN;
      if (callThreadsAllowed.compare_exchange_weak(allowed, allowed - 1)) break;
    }
  }
  return __real_pthread_create(id, attr, fn, arg);
}

// Every C++ allocation of the process comes here, and goes to the same
// allocator as the core's malloc and free (so the compiler's check that
// delete pairs with new does not apply).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  void* block = newFails || FailThisAllocation() ? nullptr : __real_malloc(size != 0 ? size : 1);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return newFails || FailThisAllocation() ? nullptr : __real_malloc(size != 0 ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* block) noexcept { free(block); }
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete(void* block, size_t) noexcept { operator delete(block); }
void operator delete[](void* block, size_t) noexcept { operator delete(block); }
#pragma GCC diagnostic pop

namespace {

constexpr uint32_t kPoster = 0x1000;
constexpr uint32_t kSink = 0x2000;
constexpr uint32_t kCode = 0x42;
constexpr uint32_t kMarkerCode = 0x43;
constexpr size_t kFailingSize = 4099;

ProbeConfig Sink() {
  ProbeConfig c = Identity(kSink);
  c.masks[1] = 0xFFFFFFFF;
  c.writeFlag = 1;
  return c;
}

// The payload copies' backoff lives as long as the process: a streak of
// failures that an earlier test left would hold back this test's sizes.
void ForgetEarlierFailures() { PayloadCopyBackoff().Succeeded(SIZE_MAX); }

class ScopedFailingSize {
 public:
  explicit ScopedFailingSize(size_t size) { failingSize.store(size); }
  ~ScopedFailingSize() { failingSize.store(0); }
};

// A payload copy that cannot be made: the post answers -1 and leaves nothing
// behind, on the plain queued path and on a streaming Read call whose flow
// control must not be left holding the slot.
TEST(FaultInjection, PayloadCopyWithoutMemoryIsRefusedAndLeavesNothing) {
  ForgetEarlierFailures();
  refusedMallocs.store(0);  // counted per run, also under --gtest_repeat
  PluginSandbox box;
  ProbeConfig streamer = Identity(kPoster);
  streamer.masks[1] = 0xFFFFFFFF;
  streamer.readFlag = 1;
  Probe& poster = box.AddProbe("poster.so", streamer);
  box.AddProbe("sink.so", Sink());
  const std::string big(kFailingSize, 'x');
  std::vector<int32_t> streamed;  // written by the Read call thread only
  std::atomic<bool> streamDone{false};
  poster.onCall = [&](int entry, void* request, void*) {
    auto* r = static_cast<ReadRequest*>(request);
    if (entry != PROBE_READ || r->handle == 0) return;
    streamed.push_back(Post(Event(kPoster, KORVID_CLASS_02, kCode, "before", r->handle)));
    {
      ScopedFailingSize fail(kFailingSize);
      streamed.push_back(Post(Event(kPoster, KORVID_CLASS_02, kCode, big, r->handle)));
    }
    // Would wait for ever if the failed post had taken the slot.
    streamed.push_back(Post(Event(kPoster, KORVID_CLASS_02, kCode, "after", r->handle)));
    streamDone.store(true);
  };
  Core core(box.Executable());
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());

  {
    ScopedFailingSize fail(kFailingSize);
    EXPECT_EQ(Post(Event(kPoster, KORVID_CLASS_02, kCode, big)), KORVID_POST_NO_MEMORY);
  }
  EXPECT_EQ(refusedMallocs.load(), 1);
  ASSERT_EQ(Post(Event(0, KORVID_CLASS_02, 0x2, "stream", 7)), KORVID_POST_OK);
  ASSERT_TRUE(box.WaitFor([&](const std::vector<ProbeCall>&) { return streamDone.load(); }));
  EXPECT_EQ(streamed,
            (std::vector<int32_t>{KORVID_POST_OK, KORVID_POST_NO_MEMORY, KORVID_POST_OK}));
  EXPECT_EQ(refusedMallocs.load(), 2);

  ASSERT_EQ(Post(Event(kPoster, KORVID_CLASS_02, kMarkerCode)), KORVID_POST_OK);
  ASSERT_TRUE(box.WaitFor([](const std::vector<ProbeCall>& calls) {
    for (const ProbeCall& c : calls) {
      if (c.plugin == "sink.so" && c.entry == PROBE_WRITE && c.code == kMarkerCode) return true;
    }
    return false;
  }));
  std::vector<std::string> delivered;
  for (const ProbeCall& c : box.CallsOf("sink.so", PROBE_WRITE)) {
    if (c.code == kCode) delivered.push_back(c.payload);
  }
  EXPECT_EQ(delivered, (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(SettledPayloadCount(core, 0), 0u);
  stop.Stop();
}

// Queued posts copy their payload on the poster's thread, broadcasts for
// each Read call they start: both ask the heap through the same backoff.
enum class CopyPath { kQueued, kBroadcast };

class RepeatedAllocationFailures : public testing::TestWithParam<CopyPath> {
 protected:
  int32_t PostBig() {
    const std::string big(kFailingSize, 'x');
    return Post(Event(GetParam() == CopyPath::kQueued ? kPoster : 0, KORVID_CLASS_02, kCode, big));
  }
};

// A heap that stays full: the allocator would write one "allocation failed"
// line per refused request, so after the second failure in a row the bus
// stops asking it for blocks that large for a while (answering -1 as
// before). Once memory is back, posts are accepted again within the longest
// pause.
TEST_P(RepeatedAllocationFailures, BackOffTheAllocator) {
  ForgetEarlierFailures();
  refusedMallocs.store(0);
  PluginSandbox box;
  ProbeConfig sink = Sink();
  sink.readFlag = 1;  // takes the broadcasts as Read calls too
  box.AddProbe("sink.so", sink);
  Core core(box.Executable());
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());

  constexpr int kPosts = 10000;
  {
    ScopedFailingSize fail(kFailingSize);
    for (int i = 0; i < kPosts; ++i) ASSERT_EQ(PostBig(), KORVID_POST_NO_MEMORY);
    // Pauses of 1, 2, 4 ... ms up to 1 s between tries: a few dozen tries
    // would take days.
    EXPECT_GE(refusedMallocs.load(), 1);
    EXPECT_LT(refusedMallocs.load(), 40);
  }
  // Memory is back: some post within the longest pause (plus slack for a
  // loaded machine) is accepted.
  int32_t result = KORVID_POST_NO_MEMORY;
  for (int waited = 0; result != KORVID_POST_OK && waited < 5000; ++waited) {
    result = PostBig();
    if (result != KORVID_POST_OK) pt::msleep(1);
  }
  EXPECT_EQ(result, KORVID_POST_OK);
  // That success ended the streak: a new failure, and the one after it, go
  // to the allocator at once again.
  const int before = refusedMallocs.load();
  ScopedFailingSize fail(kFailingSize);
  EXPECT_EQ(PostBig(), KORVID_POST_NO_MEMORY);
  EXPECT_EQ(PostBig(), KORVID_POST_NO_MEMORY);
  EXPECT_EQ(refusedMallocs.load(), before + 2);
}

INSTANTIATE_TEST_SUITE_P(FaultInjection, RepeatedAllocationFailures,
                         testing::Values(CopyPath::kQueued, CopyPath::kBroadcast),
                         [](const testing::TestParamInfo<CopyPath>& path) {
                           return path.param == CopyPath::kQueued ? "Queued" : "Broadcast";
                         });

// The core's own long-lived threads keep the runtime's fatal rule: exactly
// its line on standard error and its code as exit status.
TEST(FaultInjectionDeathTest, DispatcherThatCannotBeCreatedIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        PluginSandbox box;
        Core core(box.Executable());
        failThreads.store(true);
        if (!core.Start()) exit(3);
        exit(0);
      },
      testing::ExitedWithCode(40), "^\nInternal \\[c0028\\]: pthread_create\\(\\) failed\n$");
}

class ScopedCallThreadsAllowed {
 public:
  explicit ScopedCallThreadsAllowed(int allowed) { callThreadsAllowed.store(allowed); }
  ~ScopedCallThreadsAllowed() { callThreadsAllowed.store(-1); }
};

ProbeConfig Reader(uint32_t id) {
  ProbeConfig c = Identity(id);
  c.masks[1] = 0xFFFFFFFF;
  c.readFlag = 1;
  return c;
}

bool Logged(LogCapture& log, wxLogLevel level, const std::string& text) {
  for (int waited = 0; waited < 5000; ++waited) {
    if (log.Contains(level, text)) return true;
    pt::msleep(1);
  }
  return false;
}

bool Warned(LogCapture& log, const std::string& text) { return Logged(log, wxLOG_Warning, text); }

bool CallsDone(Core& core) {
  for (int waited = 0; waited < 5000; ++waited) {
    bool busy = false;
    for (PluginEntry* row : core.Plugins()) busy |= row->calls.InFlight() != 0;
    if (!busy) return true;
    pt::msleep(1);
  }
  return false;
}

// The broadcast Read calls that carried this payload, by plugin.
std::vector<std::string> ReadersOf(const PluginSandbox& box, const std::string& payload) {
  std::vector<std::string> readers;
  for (const ProbeCall& c : box.Calls()) {
    if (c.entry == PROBE_READ && c.payload == payload) readers.push_back(c.plugin);
  }
  std::sort(readers.begin(), readers.end());
  return readers;
}

// A call thread that cannot be created is not fatal. A broadcast call is
// skipped with a warning naming the plugin, and the broadcast answers -1 and
// makes the calls it can. A post-load IOCTL or start-up Read call is delayed
// with a warning, tried again, and made once a thread can be had.
TEST(FaultInjection, CallThreadsThatCannotBeCreated) {
  PluginSandbox box;
  // a.so's call of the second broadcast holds its thread until the test has
  // the post's answer, so that b.so's call cannot take it over.
  pt::timedsem answered(0);
  ProbeConfig asks = Reader(0x3001);
  asks.postLoadCall = 1;
  box.AddProbe("a.so", asks).onCall = [&](int entry, void* request, void*) {
    auto* read = static_cast<ReadRequest*>(request);
    if (entry == PROBE_READ && read->length == 3 && memcmp(read->payload, "one", 3) == 0) {
      answered.wait(5000);
    }
  };
  box.AddProbe("b.so", Reader(0x3002));
  LogCapture log;
  // Idle call threads left by earlier tests would take the calls.
  CallThreadPool::Instance().EndIdleThreads();
  Core core(box.Executable());
  ScopedCoreStop stop(core);
  const auto startupReads = [&] {
    return box.Count([](const ProbeCall& c) { return c.entry == PROBE_READ && c.length == 0; });
  };
  {
    ScopedCallThreadsAllowed none(0);
    ASSERT_TRUE(core.Start());
    EXPECT_TRUE(Warned(log,
                       "post-load IOCTL call to plugin a.so delayed: no thread could be "
                       "created"));
    for (const char* plugin : {"a.so", "b.so"}) {
      EXPECT_TRUE(Warned(log, std::string("start-up Read call to plugin ") + plugin +
                                  " delayed: no thread could be created"))
          << plugin;
    }
    EXPECT_EQ(Post(Event(0, KORVID_CLASS_02, 0x2, "none")), KORVID_POST_NO_MEMORY);
    EXPECT_TRUE(Warned(log, "broadcast Read call to plugin a.so skipped: no thread"));
    EXPECT_EQ(startupReads(), 0u);
  }
  // Threads again: the scheduler's next try makes the delayed calls.
  for (const char* made :
       {"post-load IOCTL call to plugin a.so made, ", "start-up Read call to plugin a.so made, ",
        "start-up Read call to plugin b.so made, "}) {
    EXPECT_TRUE(Logged(log, wxLOG_Message, made)) << made;
  }
  ASSERT_TRUE(box.WaitForCount(
      [](const ProbeCall& c) { return c.entry == PROBE_IOCTL && c.kind == 1; }, 1));
  ASSERT_TRUE(CallsDone(core));
  EXPECT_EQ(startupReads(), 2u);
  {
    // The first call gets its thread, the second does not.
    CallThreadPool::Instance().EndIdleThreads();
    ScopedCallThreadsAllowed one(1);
    EXPECT_EQ(Post(Event(0, KORVID_CLASS_02, 0x2, "one")), KORVID_POST_NO_MEMORY);
    answered.post();
  }
  EXPECT_EQ(Post(Event(0, KORVID_CLASS_02, 0x2, "both")), KORVID_POST_OK);
  ASSERT_TRUE(box.WaitFor([](const std::vector<ProbeCall>& calls) {
    return std::count_if(calls.begin(), calls.end(),
                         [](const ProbeCall& c) { return c.payload == "both"; }) == 2;
  }));
  ASSERT_TRUE(CallsDone(core));
  EXPECT_TRUE(ReadersOf(box, "none").empty());
  EXPECT_EQ(ReadersOf(box, "one"), (std::vector<std::string>{"a.so"}));
  EXPECT_EQ(box.CallsOf("a.so", PROBE_READ).size(), 3u);  // start-up, "one", "both"
  EXPECT_EQ(box.Count([](const ProbeCall& c) { return c.entry == PROBE_IOCTL && c.kind == 1; }),
            1u);  // the post-load call, once
  stop.Stop();
  EXPECT_FALSE(log.Contains(wxLOG_Warning, "still in a call"));
}

// Each allocation of a broadcast's call starts fails in turn (payload copies,
// call thread objects): the post answers -1, the call that met the failure
// is skipped and the other one made, and nothing is left entered or
// counted. The sanitizer builds also see that nothing leaked.
TEST(FaultInjection, EachAllocationOfACallStartMayFail) {
  ForgetEarlierFailures();
  PluginSandbox box;
  // a.so's call of a round holds its thread until the test has the post's
  // answer, so that b.so's call cannot take it over.
  std::atomic<int> answered{-1};
  box.AddProbe("a.so", Reader(0x3101)).onCall = [&](int entry, void* request, void*) {
    auto* read = static_cast<ReadRequest*>(request);
    if (entry != PROBE_READ || read->payload == nullptr) return;
    const std::string payload(static_cast<const char*>(read->payload), read->length);
    const int round = std::stoi(payload.substr(5));  // "call N"
    for (int waited = 0; waited < 5000 && answered.load() < round; ++waited) pt::msleep(1);
  };
  box.AddProbe("b.so", Reader(0x3102));
  Core core(box.Executable());
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());
  ASSERT_TRUE(box.WaitFor([](const std::vector<ProbeCall>& calls) {
    return std::count_if(calls.begin(), calls.end(),
                         [](const ProbeCall& c) { return c.entry == PROBE_READ; }) == 2;
  }));
  ASSERT_TRUE(CallsDone(core));

  bool allMade = false;
  int failedStarts = 0;
  for (int allowed = 0; allowed < 20 && !allMade; ++allowed) {
    SCOPED_TRACE(allowed);
    // Without idle threads every call needs a new thread object.
    CallThreadPool::Instance().EndIdleThreads();
    const std::string payload = "call " + std::to_string(allowed);
    EventRecord event = Event(0, KORVID_CLASS_02, 0x2, payload);
    EventReply reply = {sizeof reply, KORVID_RECORD_VERSION, 12345};
    refusedHere = 0;
    countdown = allowed;
    CoreCallback(&event, &reply);
    countdown = -1;
    answered.store(allowed);
    ASSERT_TRUE(CallsDone(core));
    const std::vector<std::string> readers = ReadersOf(box, payload);
    if (refusedHere == 0) {
      EXPECT_EQ(reply.result, KORVID_POST_OK);
      EXPECT_EQ(readers, (std::vector<std::string>{"a.so", "b.so"}));
      allMade = true;
    } else {
      EXPECT_EQ(reply.result, KORVID_POST_NO_MEMORY);
      EXPECT_EQ(readers.size(), 1u);
      ++failedStarts;
    }
  }
  EXPECT_TRUE(allMade);
  // A copy and a thread object for each of the two calls.
  EXPECT_EQ(failedStarts, 4);
  // A thread parks itself just after it has left the row's gate.
  for (int waited = 0; waited < 5000 && CallThreadPool::Instance().InFlight() != 0; ++waited) {
    pt::msleep(1);
  }
  EXPECT_EQ(CallThreadPool::Instance().InFlight(), 0u);
  stop.Stop();
}

// The holders map has no memory to record a plugin's hold on a copy it
// keeps: the copy stays the plugin's (never freed under it, though its
// release then finds nothing and it is never freed at all), and the plugin
// is named in a warning, one line per interval however many copies it
// keeps so. Once the map has room again, holds are recorded as before.
TEST(FaultInjection, KeptCopyTheHoldersMapCannotRecordStaysWithItsPlugin) {
  constexpr uint32_t kKeeper = 0x3201;
  refusedMallocs.store(0);
  PluginSandbox box;
  std::mutex mu;
  std::vector<std::pair<void*, std::string>> kept;  // as delivered; guarded by mu
  box.AddProbe("keeper.so", Subscriber(kKeeper, kAllCodes, true, false, 1)).onCall =
      [&](int entry, void* request, void* reply) {
        KeepNoIoctl(entry, request, reply);
        auto* write = static_cast<WriteRequest*>(request);
        if (entry != PROBE_WRITE || write->source != kPoster || write->payload == nullptr) return;
        std::lock_guard<std::mutex> lock(mu);
        kept.emplace_back(write->payload,
                          std::string(static_cast<const char*>(write->payload), write->length));
      };
  auto keptSoFar = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return kept;
  };
  LogCapture log;
  Core core(box.Executable());
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());

  // Twice what the map's own table holds: it must grow, and cannot.
  constexpr size_t kPosts = 2 * HolderMap::kInitialSlots;
  {
    ScopedFailingSize fail(HolderMap::FirstGrowthBytes());
    for (size_t i = 0; i < kPosts; ++i) {
      ASSERT_EQ(Post(Event(kPoster, KORVID_CLASS_02, kCode, "kept copy " + std::to_string(i))),
                KORVID_POST_OK);
    }
    ASSERT_TRUE(
        box.WaitFor([&](const std::vector<ProbeCall>&) { return keptSoFar().size() == kPosts; }));
    EXPECT_GE(refusedMallocs.load(), 1);
  }
  EXPECT_TRUE(Warned(log,
                     "plugin keeper.so keeps a payload copy that the core had no memory to "
                     "record; that copy will never be freed"));
  size_t lines = 0;
  for (const LogCapture::Line& line : log.Lines()) {
    lines +=
        line.text.find("keeps a payload copy that the core had no memory") != std::string::npos;
  }
  EXPECT_EQ(lines, 1u);

  std::vector<void*> unrecorded;
  for (const auto& [copy, bytes] : keptSoFar()) {
    // Still the plugin's: nothing freed it or wrote over it.
    EXPECT_EQ(memcmp(copy, bytes.data(), bytes.size()), 0) << bytes;
    if (!core.Holders().Holds(copy, kKeeper)) unrecorded.push_back(copy);
  }
  EXPECT_GT(unrecorded.size(), 0u);
  EXPECT_LT(unrecorded.size(), kPosts);
  for (const auto& entry : keptSoFar()) EXPECT_EQ(Release(kKeeper, entry.first), KORVID_POST_OK);
  EXPECT_EQ(SettledPayloadCount(core, 0), 0u);
  // The releases freed the recorded copies and found nothing for the others,
  // which the core never frees: the test does, so that the leak checker of
  // the sanitizer builds still sees every other leak (and a copy the core
  // had freed after all would show as freed twice there).
  for (void* copy : unrecorded) free(copy);

  // Memory is back: the next kept copy is recorded.
  ASSERT_EQ(Post(Event(kPoster, KORVID_CLASS_02, kCode, "recorded")), KORVID_POST_OK);
  ASSERT_TRUE(
      box.WaitFor([&](const std::vector<ProbeCall>&) { return keptSoFar().size() == kPosts + 1; }));
  void* const last = keptSoFar().back().first;
  EXPECT_TRUE(core.Holders().Holds(last, kKeeper));
  EXPECT_EQ(Release(kKeeper, last), KORVID_POST_OK);
  EXPECT_EQ(SettledPayloadCount(core, 0), 0u);
  stop.Stop();
}

// Holds the dispatcher in the sink's Write of the first marker event until
// released, so that the queue fills and no drained block comes back as a
// spare.
class HeldSink {
 public:
  explicit HeldSink(PluginSandbox& box) {
    box.AddProbe("sink.so", Sink()).onCall = [this](int entry, void* request, void*) {
      if (entry != PROBE_WRITE || static_cast<WriteRequest*>(request)->code != kMarkerCode) return;
      if (held_.exchange(true)) return;
      inside_.post();
      released_.wait(30000);
    };
  }
  // Posts the marker and waits until the dispatcher is inside its Write.
  bool Hold() {
    return Post(Event(kPoster, KORVID_CLASS_02, kMarkerCode)) == KORVID_POST_OK &&
           inside_.wait(10000);
  }
  void Release() { released_.post(); }

 private:
  std::atomic<bool> held_{false};
  pt::timedsem inside_{0};
  pt::timedsem released_{0};
};

// The payloads of the sink's Write deliveries of kCode, once there are count.
std::vector<std::string> DeliveredOnce(const PluginSandbox& box, size_t count) {
  std::vector<std::string> payloads;
  if (!box.WaitForCount(
          [](const ProbeCall& c) {
            return c.plugin == "sink.so" && c.entry == PROBE_WRITE && c.code == kCode;
          },
          count, 10000)) {
    return payloads;
  }
  for (const ProbeCall& c : box.CallsOf("sink.so", PROBE_WRITE)) {
    if (c.code == kCode) payloads.push_back(c.payload);
  }
  return payloads;
}

// The heap has no memory for the queue's next block for a while: the posts
// whose places lie in that block are refused, and the first post once
// memory is back is taken (the rest of that block is not refused with it).
// Everything taken is delivered once, in order.
TEST(FaultInjection, QueueBlockWithoutMemoryRefusesOnlyWhileMemoryIsShort) {
  refusedMallocs.store(0);
  PluginSandbox box;
  HeldSink sink(box);
  Core core(box.Executable());
  ScopedCoreStop stop(core, [&] { sink.Release(); });
  ASSERT_TRUE(core.Start());
  ASSERT_TRUE(sink.Hold());

  std::vector<std::string> accepted;
  {
    ScopedFailingSize fail(EventQueue::BlockAllocationBytes());
    // Two blocks' worth reach a block that cannot be installed.
    for (uint32_t i = 0; i < 2 * EventQueue::kBlockRecords; ++i) {
      const std::string payload = "event " + std::to_string(i);
      const int32_t result = Post(Event(kPoster, KORVID_CLASS_02, kCode, payload));
      if (result != KORVID_POST_OK) {
        EXPECT_EQ(result, KORVID_POST_NO_MEMORY);
        break;
      }
      accepted.push_back(payload);
    }
    ASSERT_GE(refusedMallocs.load(), 1);
    ASSERT_LT(accepted.size(), 2 * EventQueue::kBlockRecords);
  }
  // After failures the queue does not ask the heap for a block for a while
  // (at most the longest pause); memory is back well after that.
  pt::msleep(AllocationBackoff::kLongestPauseMillis + 100);
  for (const char* payload : {"after 1", "after 2"}) {
    ASSERT_EQ(Post(Event(kPoster, KORVID_CLASS_02, kCode, payload)), KORVID_POST_OK) << payload;
    accepted.push_back(payload);
  }
  sink.Release();
  EXPECT_EQ(DeliveredOnce(box, accepted.size()), accepted);
  stop.Stop();
}

// What the raw writer got; allocation-free, since it runs where the test
// thread's operator new fails.
constexpr int kRawLines = 256;
char rawLines[kRawLines][kRawLineBytes + 64];
std::atomic<int> rawCount{0};
void CaptureRaw(wxLogLevel, const char* text) {
  const int at = rawCount.fetch_add(1);
  if (at < kRawLines) snprintf(rawLines[at], sizeof rawLines[at], "%s", text);
}
int RawLinesWith(const char* text) {
  int n = 0;
  for (int i = 0; i < std::min(rawCount.load(), kRawLines); ++i) {
    n += strstr(rawLines[i], text) != nullptr;
  }
  return n;
}

// With no memory for the text of the queue's warnings on the posting
// thread, every post is still answered, and the high-water and full
// warnings go out raw with their fixed texts.
TEST(FaultInjection, QueueWarningsWithoutMemoryStillGoOut) {
  rawCount.store(0);
  PluginSandbox box;
  HeldSink sink(box);
  Core core(box.Executable());
  ScopedCoreStop stop(core, [&] { sink.Release(); });
  core.SetQueueWarning(1, 0);  // every queued post warns
  constexpr size_t kBound = 64;
  core.SetQueueBound(kBound, SIZE_MAX, 0);
  ASSERT_TRUE(core.Start());
  // The scheduler's settings document, queued when it starts, would be
  // refused at the bound with the posts below and counted among the
  // refusals: `watching` is set once it is queued.
  for (int waited = 0; waited < 10000 && core.Monitor().watching.load() == -1; ++waited) {
    pt::msleep(1);
  }
  ASSERT_NE(core.Monitor().watching.load(), -1);
  ASSERT_TRUE(sink.Hold());

  constexpr int kPosts = 2 * kBound;
  int32_t results[kPosts];
  SetAnyThreadRawLog(&CaptureRaw);
  newFails = true;
  for (int32_t& result : results) {
    EventRecord event = Event(kPoster, KORVID_CLASS_02, kCode);
    EventReply reply = {sizeof reply, KORVID_RECORD_VERSION, 12345};
    CoreCallback(&event, &reply);
    result = reply.result;
  }
  newFails = false;
  SetAnyThreadRawLog(nullptr);

  const auto answered = [&](int32_t value) { return std::count(results, results + kPosts, value); };
  EXPECT_GT(answered(KORVID_POST_OK), 0);
  EXPECT_LE(answered(KORVID_POST_OK), static_cast<long>(kBound));
  EXPECT_GT(answered(KORVID_POST_NO_MEMORY), 0);
  EXPECT_EQ(answered(KORVID_POST_OK) + answered(KORVID_POST_NO_MEMORY), kPosts);
  EXPECT_GT(RawLinesWith("event queue holds more than its high-water mark"), 0);
  EXPECT_GT(RawLinesWith("event queue full: queued posts refused"), 0);
  // Every refusal is counted. A memory-watching scheduler's first cycle
  // (100 ms after it starts) also queues its throttling notice, which may
  // meet the full queue too.
  const uint64_t refused = static_cast<uint64_t>(answered(KORVID_POST_NO_MEMORY));
  EXPECT_GE(core.QueueRefusals(), refused);
  EXPECT_LE(core.QueueRefusals(), refused + (core.Monitor().watching.load() == 1 ? 1 : 0));
  sink.Release();
  stop.Stop();
}

}  // namespace
