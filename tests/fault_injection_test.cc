// Faults injected under a started core: a payload copy that cannot be
// allocated, and a thread that cannot be created. The binary links with
// --wrap=malloc,--wrap=pthread_create, so the core's own calls pass through
// the wrappers below; the C++ runtime and the plugins' calls do not.
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "core/core.h"
#include "tests/bus_fixture.h"
#include "tests/support/plugin_sandbox.h"
#include "tests/support/scoped_core_stop.h"
#include "tests/support/settled_holders.h"

extern "C" {
void* __real_malloc(size_t size);
void* __wrap_malloc(size_t size);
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

}  // namespace

void* __wrap_malloc(size_t size) {
  if (size != 0 && size == failingSize.load()) {
    refusedMallocs.fetch_add(1);
    return nullptr;
  }
  return __real_malloc(size);
}

int __wrap_pthread_create(pthread_t* id, const pthread_attr_t* attr, void* (*fn)(void*),
                          void* arg) {
  if (failThreads.load()) return EAGAIN;
  return __real_pthread_create(id, attr, fn, arg);
}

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

class ScopedFailingSize {
 public:
  explicit ScopedFailingSize(size_t size) { failingSize.store(size); }
  ~ScopedFailingSize() { failingSize.store(0); }
};

// A payload copy that cannot be made: the post answers -1 and leaves nothing
// behind, on the plain queued path and on a streaming Read call whose flow
// control must not be left holding the slot.
TEST(FaultInjection, PayloadCopyWithoutMemoryIsRefusedAndLeavesNothing) {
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

// A heap that stays full: the allocator would write one "allocation failed"
// line per refused request, so after the second failure in a row the bus
// stops asking it for blocks that large for a while (answering -1 as
// before). Once memory is back, posts are accepted again within the longest
// pause.
TEST(FaultInjection, RepeatedAllocationFailuresBackOffTheAllocator) {
  refusedMallocs.store(0);
  PluginSandbox box;
  box.AddProbe("sink.so", Sink());
  Core core(box.Executable());
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());

  const std::string big(kFailingSize, 'x');
  constexpr int kPosts = 10000;
  {
    ScopedFailingSize fail(kFailingSize);
    for (int i = 0; i < kPosts; ++i) {
      ASSERT_EQ(Post(Event(kPoster, KORVID_CLASS_02, kCode, big)), KORVID_POST_NO_MEMORY);
    }
    // Pauses of 1, 2, 4 ... ms up to 1 s between tries: a few dozen tries
    // would take days.
    EXPECT_GE(refusedMallocs.load(), 1);
    EXPECT_LT(refusedMallocs.load(), 40);
  }
  // Memory is back: some post within the longest pause (plus slack for a
  // loaded machine) is accepted.
  int32_t result = KORVID_POST_NO_MEMORY;
  for (int waited = 0; result != KORVID_POST_OK && waited < 5000; ++waited) {
    result = Post(Event(kPoster, KORVID_CLASS_02, kCode, big));
    if (result != KORVID_POST_OK) pt::msleep(1);
  }
  EXPECT_EQ(result, KORVID_POST_OK);
  // That success ended the streak: a new failure, and the one after it, go
  // to the allocator at once again.
  const int before = refusedMallocs.load();
  ScopedFailingSize fail(kFailingSize);
  EXPECT_EQ(Post(Event(kPoster, KORVID_CLASS_02, kCode, big)), KORVID_POST_NO_MEMORY);
  EXPECT_EQ(Post(Event(kPoster, KORVID_CLASS_02, kCode, big)), KORVID_POST_NO_MEMORY);
  EXPECT_EQ(refusedMallocs.load(), before + 2);
}

// Thread creation that fails is the runtime's fatal error: exactly its line
// on standard error and its code as exit status, wherever the core starts
// the thread.
class ThreadCreationDeathTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(ThreadCreationDeathTest, IsFatalWithTheRuntimeLine) {
  const std::string where = GetParam();
  EXPECT_EXIT(
      {
        PluginSandbox box;
        ProbeConfig reader = Identity(kSink);
        reader.masks[1] = 0xFFFFFFFF;
        reader.readFlag = 1;
        if (where != "dispatcher") box.AddProbe("reader.so", reader);
        Core core(box.Executable());
        if (where == "dispatcher") failThreads.store(true);
        if (!core.Start()) exit(3);
        // Once the scheduler's start-up Read call has run, every thread of
        // the start exists; the broadcast's is the next one the core creates.
        // (Deliveries may be recorded after that Read, so any Read counts.)
        if (!box.WaitFor([](const std::vector<ProbeCall>& calls) {
              return std::any_of(calls.begin(), calls.end(),
                                 [](const ProbeCall& c) { return c.entry == PROBE_READ; });
            })) {
          exit(4);
        }
        failThreads.store(true);
        Post(Event(0, KORVID_CLASS_02, 0x2, "broadcast"));  // a broadcast Read call thread
        exit(0);
      },
      testing::ExitedWithCode(40), "^\nInternal \\[c0028\\]: pthread_create\\(\\) failed\n$");
}

INSTANTIATE_TEST_SUITE_P(Where, ThreadCreationDeathTest,
                         testing::Values("dispatcher", "broadcast call"));

}  // namespace
