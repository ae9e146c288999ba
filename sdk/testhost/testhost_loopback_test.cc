// The test host's loopback, driven with probe plugins whose hooks post from
// inside their entry points and record what reaches them.
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvid_testhost.h"
#include "sdk/sdk_test_util.h"
#include "tests/probe/probe_control.h"

namespace korvid {
namespace {

// What reached one probe, from any thread.
struct Arrivals {
  struct Call {
    int entry;
    uint32_t kind, code, handle;
    std::string payload;
    void* copy;  // the host's payload pointer
    std::thread::id thread;
  };
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<Call> calls;
  // Runs on the calling thread before the call is recorded.
  std::function<void(int entry, void* request, void* reply)> then;

  std::vector<Call> Snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  // Waits until pred(calls) holds, 5 s at most (slack for a loaded machine).
  bool WaitFor(const std::function<bool(const std::vector<Call>&)>& pred) {
    std::unique_lock<std::mutex> lock(mu);
    return arrived.wait_for(lock, std::chrono::seconds(5), [&] { return pred(calls); });
  }
};

// Records the calls that deliver events: Read, Write and IOCTL.
void Record(void* context, int entry, void* request, void* reply) {
  auto* arrivals = static_cast<Arrivals*>(context);
  if (entry != PROBE_READ && entry != PROBE_WRITE && entry != PROBE_IOCTL) return;
  if (arrivals->then) arrivals->then(entry, request, reply);
  Arrivals::Call call{entry, 0, 0, 0, {}, nullptr, std::this_thread::get_id()};
  if (entry == PROBE_WRITE) {
    const auto* write = static_cast<const WriteRequest*>(request);
    call.code = write->code;
    call.handle = write->handle;
    call.copy = write->payload;
    if (write->payload) call.payload.assign(static_cast<char*>(write->payload), write->length);
  } else if (entry == PROBE_READ) {
    const auto* read = static_cast<const ReadRequest*>(request);
    call.handle = read->handle;
    if (read->payload) call.payload.assign(static_cast<char*>(read->payload), read->length);
  } else if (entry == PROBE_IOCTL) {
    const auto* ioctl = static_cast<const IoctlRequest*>(request);
    call.kind = ioctl->kind;
    call.copy = ioctl->buffer.data;
    if (ioctl->buffer.data) {
      call.payload.assign(static_cast<char*>(ioctl->buffer.data), ioctl->buffer.length);
    }
  }
  std::lock_guard<std::mutex> lock(arrivals->mu);
  arrivals->calls.push_back(call);
  arrivals->arrived.notify_all();
}

// Posts through a probe's callback, as the plugin would.
int32_t Post(const std::string& probe, EventRecord event) {
  EventReply reply = {sizeof reply, KORVID_RECORD_VERSION, -9};
  sdktest::ProbeCallbackOf(probe)()(&event, &reply);
  return reply.result;
}

// Polls Pending() until it holds `text`, 5 s at most (slack for a loaded
// machine): the state a test waits for, seen from outside the host.
bool PendingShows(const TestHost& host, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (host.Pending().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class LoopbackTest : public ::testing::Test {
 protected:
  // Loads a probe, by default subscribed to every code of class 0x2 on both
  // paths; the first is the host's first plugin.
  void AddProbe(uint32_t id, Arrivals* arrivals,
                const std::function<void(ProbeConfig&)>& tweak = nullptr) {
    std::string path = sdktest::FreshCopy(KORVID_PROBE_SO, "probe.so");
    ProbeConfig config = sdktest::ProbeIdentity(id);
    config.masks[1] = 0xFFFFFFFFu;
    config.readFlag = config.writeFlag = 1;
    if (tweak) tweak(config);
    sdktest::ConfigureProbe(path, config, &Record, arrivals);
    paths_.push_back(path);
    if (paths_.size() == 1) {
      ASSERT_TRUE(host_.LoadLibrary(path)) << host_.LoadError();
      EXPECT_EQ(host_.Load(), 0);
      return;
    }
    TestHost::Plugin* plugin = host_.AddLibrary(path);
    ASSERT_NE(plugin, nullptr) << host_.LoadError();
    EXPECT_EQ(plugin->Load(), 0);
  }

  TestHost host_;
  std::vector<std::string> paths_;
};

TEST_F(LoopbackTest, APluginGetsWhatItPostsByTheCoresRules) {
  Arrivals self;
  AddProbe(0x31, &self);
  host_.EnableLoopback();
  const std::string& probe = paths_[0];
  struct Case {
    const char* name;
    EventRecord event;
    int entry;      // the call it causes, -1 for none
    uint32_t kind;  // IOCTL kind
  };
  const Case cases[] = {
      {"queued, class 0x2: Write", TestHost::Event(0x31, KORVID_CLASS_02, 5, "q"), PROBE_WRITE, 0},
      {"queued, class 0x1 with mask 0: not delivered", TestHost::Event(0x31, KORVID_CLASS_01, 5),
       -1, 0},
      {"routed to others, from itself: as if the flag were clear",
       TestHost::Event(0x31, KORVID_CLASS_02 | KORVID_ROUTE_OTHERS, 6), PROBE_WRITE, 0},
      {"routed to all: IOCTL kind 3", TestHost::Event(0x31, KORVID_ROUTE_ALL, 7, "r"), PROBE_IOCTL,
       3},
      {"broadcast: Read with a private copy", TestHost::Event(0, KORVID_CLASS_02, 8, "b", 4),
       PROBE_READ, 0},
      {"broadcast, class 0x1: no Read", TestHost::Event(0, KORVID_CLASS_01, 8, "b"), -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = self.Snapshot().size();
    EXPECT_EQ(Post(probe, c.event), KORVID_POST_OK);
    ASSERT_TRUE(host_.WaitUntilIdle());
    auto calls = self.Snapshot();
    if (c.entry < 0) {
      EXPECT_EQ(calls.size(), before);
      continue;
    }
    ASSERT_EQ(calls.size(), before + 1);
    const auto& call = calls.back();
    EXPECT_EQ(call.entry, c.entry);
    EXPECT_EQ(call.kind, c.kind);
    EXPECT_NE(call.thread, std::this_thread::get_id());  // the host's own threads
    const char* payload = static_cast<const char*>(c.event.payload);
    EXPECT_EQ(call.payload, payload ? std::string(payload, c.event.length) : "");
  }
  EXPECT_TRUE(host_.HeldPayloads().empty());
}

TEST_F(LoopbackTest, ASharedCopyLivesUntilEveryHolderLetsGo) {
  Arrivals keeper, reader;
  AddProbe(0x41, &keeper, [](ProbeConfig& c) { c.keep = 1; });
  AddProbe(0x42, &reader);
  host_.EnableLoopback();
  ASSERT_EQ(Post(paths_[1], TestHost::Event(0x42, KORVID_CLASS_02, 5, "frame")), KORVID_POST_OK);
  ASSERT_TRUE(host_.WaitUntilIdle());
  ASSERT_EQ(keeper.Snapshot().size(), 1u);
  ASSERT_EQ(reader.Snapshot().size(), 1u);  // the poster is a subscriber too
  auto held = host_.HeldPayloads();
  ASSERT_EQ(held.size(), 1u);

  EventRecord release = TestHost::Event(0x42, KORVID_RELEASE_REQUEST, 0);
  release.payload = held[0];
  Post(paths_[1], release);  // not the keeper's identifier: nothing changes
  EXPECT_EQ(host_.HeldPayloads().size(), 1u);
  release.source = 0x41;
  Post(paths_[0], release);
  EXPECT_TRUE(host_.HeldPayloads().empty());
}

TEST_F(LoopbackTest, FlowControlHoldsAStreamToOnePayloadInFlight) {
  Arrivals streamer, keeper;
  // The streamer answers a broadcast with handle 7 by posting two frames
  // with that handle, and notes what each post returned.
  std::mutex mu;
  std::vector<int32_t> results;
  streamer.then = [&](int entry, void* request, void*) {
    if (entry != PROBE_READ || static_cast<ReadRequest*>(request)->handle != 7) return;
    for (const char* frame : {"frame 1", "frame 2"}) {
      int32_t result = Post(paths_[0], TestHost::Event(0x51, KORVID_CLASS_04, 9, frame, 7));
      std::lock_guard<std::mutex> lock(mu);
      results.push_back(result);
    }
  };
  // The keeper holds every frame (class 0x4) until the test releases it. When
  // frame 2 arrives, only its own copy may be held: frame 1's is gone.
  size_t heldAtFrame2 = 99;
  keeper.then = [&](int entry, void* request, void*) {
    auto* write = static_cast<WriteRequest*>(request);
    if (entry == PROBE_WRITE && write->length == 7 && memcmp(write->payload, "frame 2", 7) == 0) {
      heldAtFrame2 = host_.HeldPayloads().size();
    }
  };
  AddProbe(0x51, &streamer);
  AddProbe(0x52, &keeper, [](ProbeConfig& c) {
    c = sdktest::ProbeIdentity(0x52);
    c.masks[2] = 0xFFFFFFFFu;
    c.writeFlag = 1;
    c.keep = 1;
  });
  host_.EnableLoopback();

  // Refused: a handle from a thread without a slot, and a blocked handle
  // (the test's own Read call with a handle has a slot).
  EXPECT_EQ(Post(paths_[0], TestHost::Event(0x51, KORVID_CLASS_04, 9, "x", 7)),
            KORVID_POST_REFUSED);
  ASSERT_EQ(Post(paths_[0], TestHost::Event(0, KORVID_BLOCK_REQUEST, 0, nullptr, 7)),
            KORVID_POST_OK);
  EXPECT_EQ(host_.Read("", 7), 0);
  ASSERT_EQ(results, (std::vector<int32_t>{KORVID_POST_REFUSED, KORVID_POST_REFUSED}));
  results.clear();

  // The broadcast unblocks 7 and starts the stream on a thread of its own.
  ASSERT_EQ(Post(paths_[1], TestHost::Event(0, KORVID_CLASS_02, 3, "go", 7)), KORVID_POST_OK);
  for (size_t frame = 1; frame <= 2; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_TRUE(keeper.WaitFor([&](const auto& calls) { return calls.size() == frame; }));
    {
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_LE(results.size(), frame) << "a frame was posted while the previous one was held";
    }
    EventRecord release = TestHost::Event(0x52, KORVID_RELEASE_REQUEST, 0);
    release.payload = keeper.Snapshot().back().copy;
    Post(paths_[1], release);
  }
  ASSERT_TRUE(host_.WaitUntilIdle());
  EXPECT_EQ(results, (std::vector<int32_t>{KORVID_POST_OK, KORVID_POST_OK}));
  EXPECT_EQ(heldAtFrame2, 1u);
  EXPECT_TRUE(host_.HeldPayloads().empty());
}

// What keeps the host busy, in words: a stream waiting for a payload that a
// keeper holds, then a Write that has not returned with events queued behind.
TEST_F(LoopbackTest, PendingSaysWhatKeepsTheHostBusy) {
  Arrivals streamer, keeper;
  streamer.then = [&](int entry, void* request, void*) {
    if (entry != PROBE_READ || static_cast<ReadRequest*>(request)->handle != 7) return;
    for (const char* frame : {"frame 1", "frame 2"}) {
      Post(paths_[0], TestHost::Event(0x51, KORVID_CLASS_04, 9, frame, 7));
    }
  };
  std::mutex gateMu;
  std::condition_variable gateChanged;
  bool gateOpen = true, inGate = false;
  keeper.then = [&](int entry, void*, void*) {
    if (entry != PROBE_WRITE) return;
    std::unique_lock<std::mutex> lock(gateMu);
    inGate = true;
    gateChanged.notify_all();
    gateChanged.wait(lock, [&] { return gateOpen; });
    inGate = false;
  };
  AddProbe(0x51, &streamer);
  AddProbe(0x52, &keeper, [](ProbeConfig& c) {
    c = sdktest::ProbeIdentity(0x52);
    c.masks[2] = 0xFFFFFFFFu;
    c.writeFlag = 1;
    c.keep = 1;
  });
  host_.EnableLoopback();
  EXPECT_EQ(host_.Pending(), "");

  ASSERT_EQ(Post(paths_[1], TestHost::Event(0, KORVID_CLASS_02, 3, "go", 7)), KORVID_POST_OK);
  ASSERT_TRUE(keeper.WaitFor([](const auto& calls) { return calls.size() == 1; }));
  void* frame1 = keeper.Snapshot()[0].copy;
  char frame1Text[32];
  snprintf(frame1Text, sizeof frame1Text, "%p", frame1);
  // Frame 2 waits until frame 1 is freed: the host cannot become idle (the
  // 100 ms are no slack, only a wait that must fail).
  ASSERT_TRUE(PendingShows(host_, "waiting in flow control")) << host_.Pending();
  EXPECT_FALSE(host_.WaitUntilIdle(100));
  const std::string waiting =
      "Read call running: probe.so (0x00000051), handle 0x00000007, waiting in flow control "
      "until its previous payload " +
      std::string(frame1Text) + " is freed (held by probe.so (0x00000052))\n";
  const std::string kept =
      "payload " + std::string(frame1Text) + " (7 bytes) kept by probe.so (0x00000052)\n";
  EXPECT_EQ(host_.Pending(), waiting + kept);

  EventRecord release = TestHost::Event(0x52, KORVID_RELEASE_REQUEST, 0);
  release.payload = frame1;
  Post(paths_[1], release);
  ASSERT_TRUE(host_.WaitUntilIdle()) << host_.Pending();
  release.payload = keeper.Snapshot().at(1).copy;
  Post(paths_[1], release);
  EXPECT_EQ(host_.Pending(), "");

  // A Write that does not return, with two events behind it.
  {
    std::lock_guard<std::mutex> lock(gateMu);
    gateOpen = false;
  }
  for (uint32_t code : {0x21u, 0x22u, 0x23u}) {
    ASSERT_EQ(Post(paths_[0], TestHost::Event(0x51, KORVID_CLASS_04, code)), KORVID_POST_OK);
  }
  {
    std::unique_lock<std::mutex> lock(gateMu);
    ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(5), [&] { return inGate; }));
  }
  EXPECT_EQ(host_.Pending(),
            "queued: 2 events, the next code 0x00000022 from probe.so (0x00000051)\n"
            "delivering code 0x00000021 from probe.so (0x00000051): in the Write call of probe.so "
            "(0x00000052)\n");
  {
    std::lock_guard<std::mutex> lock(gateMu);
    gateOpen = true;
    gateChanged.notify_all();
  }
  ASSERT_TRUE(host_.WaitUntilIdle()) << host_.Pending();
  EXPECT_EQ(host_.Pending(), "");
}

TEST_F(LoopbackTest, CloseStopsDeliveriesAndLaterQueuedPostsAreRefused) {
  Arrivals self;
  AddProbe(0x61, &self);
  host_.EnableLoopback();
  for (int i = 0; i < 3; ++i) Post(paths_[0], TestHost::Event(0x61, KORVID_CLASS_02, 5, "q"));
  host_.Close();  // delivers what is queued first
  size_t writes = 0;
  for (const auto& call : self.Snapshot()) writes += call.entry == PROBE_WRITE;
  EXPECT_EQ(writes, 3u);
  EXPECT_EQ(Post(paths_[0], TestHost::Event(0x61, KORVID_CLASS_02, 5)), KORVID_POST_NO_MEMORY);
  // A closed plugin gets no broadcast Read calls either.
  EXPECT_EQ(Post(paths_[0], TestHost::Event(0, KORVID_CLASS_02, 5, "b")), KORVID_POST_OK);
  ASSERT_TRUE(host_.WaitUntilIdle());
  for (const auto& call : self.Snapshot()) EXPECT_NE(call.entry, PROBE_READ);
  host_.Unload();
}

}  // namespace
}  // namespace korvid
