// Plugins that misbehave: they block in Write, keep every payload, post from
// Close and from threads that outlive it, return garbage and scribble over
// their records, flood the core from Load, and release payloads in the core's
// name. The core must keep its own promises through all of it.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <wx/log.h>

#include "core/core.h"
#include "tests/support/plugin_sandbox.h"
#include "tests/support/scoped_core_stop.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"
#include "tests/support/settled_holders.h"

namespace {

constexpr uint32_t kA = 0x1000;
constexpr uint32_t kB = 0x2000;
constexpr uint32_t kFront = KORVID_FRONT_ID;
constexpr uint32_t kCode = 0x0042;      // queued key 0x42
constexpr uint32_t kDoneCode = 0x0043;  // marks the end of a test's posts
constexpr uint32_t kAllMasks = 0xFFFFFFFF;

ProbeConfig Writer(uint32_t id, uint32_t keep = 0) {
  ProbeConfig c = Identity(id);
  c.masks[1] = kAllMasks;  // class 0x2: the tests' own events
  c.writeFlag = 1;
  c.keep = keep;
  return c;
}

EventRecord Event(uint32_t source, uint32_t code, const std::string& payload,
                  uint32_t flags = KORVID_CLASS_02, uint32_t handle = 0) {
  EventRecord e;
  memset(&e, 0, sizeof e);
  e.size = sizeof e;
  e.version = 1;
  e.source = source;
  e.flags = flags;
  e.code = code;
  e.handle = handle;
  e.length = static_cast<uint32_t>(payload.size());
  e.payload = payload.empty() ? nullptr : const_cast<char*>(payload.data());
  return e;
}

int32_t Post(KorvidCallback callback, EventRecord e) {
  EventReply reply = {sizeof(EventReply), 1, 77};
  EXPECT_EQ(callback(&e, &reply), 0);
  return reply.result;
}

int32_t Release(KorvidCallback callback, void* payload, uint32_t source) {
  EventRecord e = Event(source, 0, "", KORVID_RELEASE_REQUEST);
  e.payload = payload;
  return Post(callback, e);
}

bool IsWrite(const ProbeCall& c, const std::string& plugin, uint32_t code) {
  return c.plugin == plugin && c.entry == PROBE_WRITE && c.code == code;
}

size_t WritesWithCode(const std::vector<ProbeCall>& calls, const std::string& plugin,
                      uint32_t code) {
  size_t n = 0;
  for (const ProbeCall& c : calls) n += IsWrite(c, plugin, code) ? 1 : 0;
  return n;
}

// Waits until the plugin has had count Write deliveries of the code.
bool WaitForWrites(const PluginSandbox& box, const std::string& plugin, uint32_t code, size_t count,
                   int timeoutMs = 5000) {
  return box.WaitForCount([&](const ProbeCall& c) { return IsWrite(c, plugin, code); }, count,
                          timeoutMs);
}

// Sets stop and joins the thread (if it was started) when the scope ends.
class JoinAtEnd {
 public:
  JoinAtEnd(std::thread& thread, std::atomic<bool>& stop) : thread_(thread), stop_(stop) {}
  ~JoinAtEnd() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  JoinAtEnd(const JoinAtEnd&) = delete;
  JoinAtEnd& operator=(const JoinAtEnd&) = delete;

 private:
  std::thread& thread_;
  std::atomic<bool>& stop_;
};

// A gate that a hook waits on until the test opens it; opening it again, or
// destroying it, lets every waiter through, so a failing test never leaves a
// plugin blocked under the core's stop.
class Gate {
 public:
  ~Gate() { Open(); }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool WaitUntilSomeoneWaits(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return waiting_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool waiting_ = false;
  bool open_ = false;
};

// A plugin blocked in Write holds up every delivery after it, but nobody who
// posts: queued posts, broadcasts and release requests all return at once.
TEST(MisbehavingPlugin, BlockingWriteHoldsDeliveriesButNotPosters) {
  PluginSandbox box;
  Probe& slow = box.AddProbe("slow.so", Writer(kFront));
  box.AddProbe("b.so", Writer(kB));
  Gate gate;
  slow.onCall = [&](int entry, void* request, void*) {
    if (entry == PROBE_WRITE && static_cast<WriteRequest*>(request)->code == kCode) gate.Wait();
  };
  Core core(box.Executable());
  ScopedCoreStop stop(core, [&] { gate.Open(); });
  ASSERT_TRUE(core.Start());
  KorvidCallback post = slow.Callback();

  ASSERT_EQ(Post(post, Event(kFront, kCode, "first")), KORVID_POST_OK);
  ASSERT_TRUE(gate.WaitUntilSomeoneWaits(5000));

  // Posting from another thread while the dispatcher is stuck. 1000 posts
  // take milliseconds; 10 s is slack for a loaded machine, not a measurement.
  constexpr int kPosts = 1000;
  auto posting = std::async(std::launch::async, [&] {
    int accepted = 0;
    for (int i = 0; i < kPosts; ++i) {
      accepted += Post(post, Event(kB, kDoneCode, std::to_string(i))) == KORVID_POST_OK;
    }
    accepted += Post(post, Event(0, 0x2, "broadcast", KORVID_CLASS_02)) == KORVID_POST_OK;
    accepted += Release(post, reinterpret_cast<void*>(0x1001), kB) == KORVID_POST_OK;
    return accepted;
  });
  ASSERT_EQ(posting.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "posting waited on a plugin blocked in Write";
  EXPECT_EQ(posting.get(), kPosts + 2);

  // Nothing went past the blocked delivery: b.so, after slow.so in the table,
  // has not seen the first event nor any later one.
  const std::vector<ProbeCall> whileBlocked = box.Calls();
  EXPECT_EQ(WritesWithCode(whileBlocked, "b.so", kCode), 0u);
  EXPECT_EQ(WritesWithCode(whileBlocked, "b.so", kDoneCode), 0u);
  const uint64_t openedAt = whileBlocked.size();

  gate.Open();
  ASSERT_TRUE(WaitForWrites(box, "b.so", kDoneCode, kPosts));
  int expected = 0;
  for (const ProbeCall& c : box.CallsOf("b.so", PROBE_WRITE)) {
    if (c.code != kCode && c.code != kDoneCode) continue;
    EXPECT_GE(c.seq, openedAt) << "delivered while an earlier Write was still blocked";
    if (c.code == kDoneCode) {
      EXPECT_EQ(c.payload, std::to_string(expected++));
    }
  }
}

// A plugin that keeps every payload and never lets go: the holders grow by
// exactly those payloads, the copies stay intact for it, the core goes on
// delivering, and releases in any order free each copy once.
TEST(MisbehavingPlugin, KeeperHoldsOnlyItsOwnPayloads) {
  PluginSandbox box;
  Probe& keeper = box.AddProbe("keeper.so", Writer(kA, /*keep=*/1));
  box.AddProbe("b.so", Writer(kB));
  std::mutex mu;
  std::vector<void*> kept;  // guarded by mu
  keeper.onCall = [&](int entry, void* request, void* reply) {
    if (entry == PROBE_IOCTL) static_cast<IoctlReply*>(reply)->keep = 0;  // core documents
    if (entry == PROBE_WRITE && static_cast<WriteRequest*>(request)->code == kCode) {
      std::lock_guard<std::mutex> lock(mu);
      kept.push_back(static_cast<WriteRequest*>(request)->payload);
    }
  };
  Core core(box.Executable());
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());
  KorvidCallback post = keeper.Callback();

  constexpr int kPosts = 300;
  const std::string bytes(256, 'k');
  for (int i = 0; i < kPosts; ++i) {
    ASSERT_EQ(Post(post, Event(kB, kCode, bytes + std::to_string(i))), KORVID_POST_OK);
  }
  // The marker has no payload and comes last: once b.so has it, every event
  // before it is delivered and the core's own holds are gone.
  ASSERT_EQ(Post(post, Event(kB, kDoneCode, "")), KORVID_POST_OK);
  ASSERT_TRUE(box.WaitFor([&](const std::vector<ProbeCall>& calls) {
    return WritesWithCode(calls, "b.so", kDoneCode) == 1;
  }));
  EXPECT_EQ(SettledPayloadCount(core, kPosts), static_cast<size_t>(kPosts));

  std::vector<void*> mine;
  {
    std::lock_guard<std::mutex> lock(mu);
    mine = kept;
  }
  ASSERT_EQ(mine.size(), static_cast<size_t>(kPosts));
  for (int i = 0; i < kPosts; ++i) {
    const std::string expected = bytes + std::to_string(i);
    ASSERT_EQ(std::string(static_cast<const char*>(mine[i]), expected.size()), expected);
  }

  // Release the even ones twice and the odd ones not at all.
  for (int i = 0; i < kPosts; i += 2) {
    EXPECT_EQ(Release(post, mine[i], kA), KORVID_POST_OK);
    EXPECT_EQ(Release(post, mine[i], kA), KORVID_POST_OK);
  }
  EXPECT_EQ(SettledPayloadCount(core, kPosts / 2), static_cast<size_t>(kPosts / 2));

  // Still running: a new event reaches both plugins.
  ASSERT_EQ(Post(post, Event(kB, kDoneCode, "")), KORVID_POST_OK);
  ASSERT_TRUE(box.WaitFor([&](const std::vector<ProbeCall>& calls) {
    return WritesWithCode(calls, "b.so", kDoneCode) == 2 &&
           WritesWithCode(calls, "keeper.so", kDoneCode) == 2;
  }));
  for (int i = 1; i < kPosts; i += 2) EXPECT_EQ(Release(post, mine[i], kA), KORVID_POST_OK);
  stop.Stop();
}

// Payloads that a plugin still holds when the core stops can never be
// released (the plugin is gone), so the stop frees them.
TEST(MisbehavingPlugin, PayloadsKeptUntilStopAreFreedByTheStop) {
  PluginSandbox box;
  Probe& keeper = box.AddProbe("keeper.so", Writer(kA, /*keep=*/1));
  box.AddProbe("b.so", Writer(kB));
  Core core(box.Executable());
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());
  KorvidCallback post = keeper.Callback();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Post(post, Event(kB, kCode, "held")), KORVID_POST_OK);
  ASSERT_EQ(Post(post, Event(kB, kDoneCode, "")), KORVID_POST_OK);
  ASSERT_TRUE(box.WaitFor([&](const std::vector<ProbeCall>& calls) {
    return WritesWithCode(calls, "b.so", kDoneCode) == 1;
  }));
  EXPECT_GE(core.Holders().PayloadCount(), 20u);
  stop.Stop();
  // The leak check of the sanitizer builds sees whether they were freed.
  EXPECT_EQ(core.Holders().PayloadCount(), 0u);
}

// A plugin cannot release a payload in the core's name: the core's hold
// keeps the copy alive for every later row of the same delivery.
TEST(MisbehavingPlugin, ReleaseInTheCoresNameIsIgnored) {
  PluginSandbox box;
  Probe& liar = box.AddProbe("liar.so", Writer(kFront));
  box.AddProbe("b.so", Writer(kB));
  liar.onCall = [&](int entry, void* request, void*) {
    if (entry != PROBE_WRITE) return;
    auto* w = static_cast<WriteRequest*>(request);
    if (w->code != kCode) return;
    // Lets go of its own hold and of the core's, while b.so is still to come.
    Release(liar.Callback(), w->payload, KORVID_CORE_ID);
    Release(liar.Callback(), w->payload, kFront);
  };
  Core core(box.Executable());
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(Post(liar.Callback(), Event(kFront, kCode, "intact " + std::to_string(i))),
              KORVID_POST_OK);
  }
  ASSERT_EQ(Post(liar.Callback(), Event(kFront, kDoneCode, "")), KORVID_POST_OK);
  ASSERT_TRUE(box.WaitFor([&](const std::vector<ProbeCall>& calls) {
    return WritesWithCode(calls, "b.so", kDoneCode) == 1;
  }));
  int i = 0;
  for (const ProbeCall& c : box.CallsOf("b.so", PROBE_WRITE)) {
    if (c.code == kCode) {
      EXPECT_EQ(c.payload, "intact " + std::to_string(i++));
    }
  }
  EXPECT_EQ(i, 50);
  EXPECT_EQ(SettledPayloadCount(core, 0), 0u);
  stop.Stop();
}

// A plugin that returns garbage from every entry point, fills every reply
// word with garbage and scribbles over the requests it is handed. The core
// ignores the results, keeps its own copies of what it needs, and frees every
// payload copy once.
TEST(MisbehavingPlugin, GarbageResultsRepliesAndScribbledRequests) {
  PluginSandbox box;
  ProbeConfig config = Writer(kFront);
  config.masks[0] = kAllMasks;
  config.readFlag = 1;
  config.postLoadCall = 1;
  config.openReturn = -123456;
  Probe& vandal = box.AddProbe("vandal.so", config);
  box.AddProbe("b.so", Writer(kB));
  std::atomic<int> reads{0};
  vandal.onCall = [&](int entry, void* request, void* reply) {
    if (entry == PROBE_LOAD) {
      auto* info = static_cast<PluginInfo*>(reply);
      info->size = 0xFFFFFFFF;
      info->version = 0xA5A5A5A5;
      info->reserved48 = 0xA5A5A5A5;
      info->reserved53 = 0xA5;
      info->reserved56 = 0xA5A5A5A5;
      return;  // Load's return value and load error must stay 0 to be loaded
    }
    const auto* head = static_cast<RecordHeader*>(request);
    const uint32_t requestSize = head != nullptr ? head->size : 0;
    if (entry == PROBE_READ) {
      // Garbage over the whole request: the payload pointer and the handle
      // included. The call thread must free its own copy, not this.
      if (static_cast<ReadRequest*>(request)->payload != nullptr) reads.fetch_add(1);
      memset(request, 0xA5, requestSize);
    } else {
      memset(request, 0xA5, requestSize);
    }
    if (reply != nullptr) {
      const uint32_t replySize = static_cast<RecordHeader*>(reply)->size;
      memset(reply, 0xA5, replySize);
      if (entry == PROBE_WRITE) static_cast<WriteReply*>(reply)->keep = 0;
      if (entry == PROBE_IOCTL) static_cast<IoctlReply*>(reply)->keep = 0;
    }
  };
  Core core(box.Executable());
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());
  KorvidCallback post = vandal.Callback();

  for (int i = 0; i < 20; ++i) {
    const std::string payload = "event " + std::to_string(i);
    ASSERT_EQ(Post(post, Event(kFront, kCode, payload)), KORVID_POST_OK);
    ASSERT_EQ(Post(post, Event(kFront, kCode, payload, KORVID_CLASS_02 | KORVID_ROUTE_ALL)),
              KORVID_POST_OK);
    // A broadcast with a handle: the Read call gets a thread slot, and the
    // scribbled handle must not keep that slot alive after the call.
    ASSERT_EQ(Post(post, Event(0, 0x1, payload, KORVID_CLASS_01, 9)), KORVID_POST_OK);
  }
  ASSERT_EQ(Post(post, Event(kFront, kDoneCode, "")), KORVID_POST_OK);
  ASSERT_TRUE(box.WaitFor([&](const std::vector<ProbeCall>& calls) {
    return WritesWithCode(calls, "b.so", kDoneCode) == 1 && reads.load() == 20;
  }));
  // b.so, after the vandal in the table, sees every event as it was posted.
  int writes = 0;
  for (const ProbeCall& c : box.CallsOf("b.so", PROBE_WRITE)) {
    if (c.code == kCode) {
      EXPECT_EQ(c.payload, "event " + std::to_string(writes++));
    }
  }
  EXPECT_EQ(writes, 20);
  size_t ioctls = 0;
  for (const ProbeCall& c : box.CallsOf("b.so", PROBE_IOCTL)) {
    ioctls += c.kind == KORVID_IOCTL_ROUTE_ALL;
  }
  EXPECT_EQ(ioctls, 20u);
  EXPECT_EQ(SettledPayloadCount(core, 0), 0u);
  ASSERT_EQ(core.Plugins().size(), 2u);
  EXPECT_EQ(core.Plugins()[0]->openResult, -123456);
  stop.Stop();
  EXPECT_EQ(box.CallsOf("vandal.so", PROBE_UNLOAD).size(), 1u);
}

// Close posts queued events and broadcasts, and a thread of the plugin goes
// on posting through the stop and after it. The dispatcher has taken its last
// batch before the first Close, so the queued posts from Close are refused
// (the broadcasts still start their Read calls); no call reaches a plugin
// after its Unload began, the payloads are freed, and posts after the stop
// are refused.
TEST(MisbehavingPlugin, PostsFromCloseAndFromThreadsThatOutliveIt) {
  PluginSandbox box;
  ProbeConfig closer = Writer(kA);
  closer.masks[5] = 9;  // close key: closed first
  Probe& a = box.AddProbe("closer.so", closer);
  ProbeConfig reader = Writer(kB);
  reader.readFlag = 1;
  box.AddProbe("reader.so", reader);

  std::atomic<bool> stopPosting{false};
  std::atomic<int> afterStop{0}, refusedAfterStop{0};
  std::atomic<bool> stopped{false};
  std::thread straggler;
  std::vector<int32_t> closeResults;
  a.onCall = [&](int entry, void*, void*) {
    if (entry == PROBE_OPEN) {
      KorvidCallback post = a.Callback();
      straggler = std::thread([&, post] {
        while (!stopPosting.load()) {
          const bool late = stopped.load();
          const int32_t result = Post(post, Event(kA, kCode, "straggler"));
          if (late) {
            afterStop.fetch_add(1);
            refusedAfterStop += result == KORVID_POST_NO_MEMORY;
          }
          // Paced, so that the recorder stays small.
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    } else if (entry == PROBE_CLOSE) {
      for (int i = 0; i < 10; ++i) {
        closeResults.push_back(Post(a.Callback(), Event(kA, kDoneCode, "from close")));
        closeResults.push_back(Post(a.Callback(), Event(0, 0x2, "broadcast from close", 0x2)));
      }
    }
  };
  Core core(box.Executable());
  // Ends the straggler after the stop, before the core goes.
  JoinAtEnd joinStraggler(straggler, stopPosting);
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());
  ASSERT_TRUE(WaitForWrites(box, "reader.so", kCode, 10));
  stop.Stop();
  stopped.store(true);
  // A few posts after the stop returned.
  while (afterStop.load() < 10) std::this_thread::yield();
  stopPosting.store(true);
  straggler.join();

  ASSERT_EQ(closeResults.size(), 20u);
  for (size_t i = 0; i < closeResults.size(); ++i) {
    EXPECT_EQ(closeResults[i], i % 2 == 0 ? KORVID_POST_NO_MEMORY : KORVID_POST_OK) << i;
  }
  EXPECT_EQ(refusedAfterStop.load(), afterStop.load());
  const std::vector<ProbeCall> calls = box.Calls();
  EXPECT_EQ(WritesWithCode(calls, "reader.so", kDoneCode), 0u) << "delivered after the dispatcher";
  uint64_t unloadSeq = UINT64_MAX;
  for (const ProbeCall& c : calls) {
    if (c.plugin == "reader.so" && c.entry == PROBE_UNLOAD) unloadSeq = c.seq;
  }
  ASSERT_NE(unloadSeq, UINT64_MAX);
  for (const ProbeCall& c : calls) {
    if (c.plugin == "reader.so" && c.entry != PROBE_UNLOAD) {
      EXPECT_LT(c.seq, unloadSeq);
    }
  }
  EXPECT_EQ(core.Holders().PayloadCount(), 0u);
}

// Load starts a thread that floods the core while the other plugins are
// still loading, before the dispatcher exists; Open waits for it. After the
// start, every event reaches the subscriber, in the order posted.
TEST(MisbehavingPlugin, FloodFromLoadIsDeliveredInOrderAfterStart) {
  PluginSandbox box;
  Probe& flooder = box.AddProbe("flooder.so", Identity(kA));
  for (int i = 0; i < 4; ++i)
    box.AddProbe("quiet" + std::to_string(i) + ".so", Writer(kFront + 1 + i));
  box.AddProbe("sink.so", Writer(kB));
  constexpr int kFlood = 5000;
  std::thread flood;
  std::atomic<int> accepted{0};
  flooder.onCall = [&](int entry, void* request, void*) {
    if (entry == PROBE_LOAD) {
      KorvidCallback post = static_cast<LoadParams*>(request)->callback;
      flood = std::thread([&, post] {
        for (int i = 0; i < kFlood; ++i) {
          accepted += Post(post, Event(kA, kCode, std::to_string(i))) == KORVID_POST_OK;
        }
      });
    } else if (entry == PROBE_OPEN) {
      flood.join();
    }
  };
  Core core(box.Executable());
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());
  EXPECT_EQ(accepted.load(), kFlood);
  ASSERT_TRUE(WaitForWrites(box, "sink.so", kCode, kFlood, 30000));
  int next = 0;
  for (const ProbeCall& c : box.CallsOf("sink.so", PROBE_WRITE)) {
    if (c.code == kCode) {
      ASSERT_EQ(c.payload, std::to_string(next++));
    }
  }
  stop.Stop();
  EXPECT_EQ(core.Holders().PayloadCount(), 0u);
}

// Collects warnings, and lets another thread wait for them without calling
// into wxBase (the main thread is the one stuck in the stop).
class WarningCollector : public wxLog {
 public:
  WarningCollector() : previous_(wxLog::SetActiveTarget(this)) {}
  ~WarningCollector() override { wxLog::SetActiveTarget(previous_); }

  // Waits until count warnings contain text; false after timeoutMs.
  bool WaitFor(const std::string& text, size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return Count(text) >= count; });
  }
  size_t Matching(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    return Count(text);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 protected:
  void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override {
    if (level != wxLOG_Warning) return;
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(msg.ToStdString());
    changed_.notify_all();
  }

 private:
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const std::string& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }
  wxLog* previous_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A stop that waits on a plugin stuck in Write, Close or Unload says so,
// naming the plugin and the call, and keeps saying so while it waits; the
// stop still runs in its usual order once the call returns.
TEST(MisbehavingPlugin, StopWaitingOnAStuckPluginWarnsAndRepeats) {
  const struct {
    int entry;
    const char* call;
  } cases[] = {{PROBE_WRITE, "Write"}, {PROBE_CLOSE, "Close"}, {PROBE_UNLOAD, "Unload"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    WarningCollector warnings;
    PluginSandbox box;
    Probe& stuck = box.AddProbe("stuck.so", Writer(kA));
    box.AddProbe("b.so", Writer(kB));
    Gate gate;
    stuck.onCall = [&](int entry, void* request, void*) {
      if (entry != c.entry) return;
      if (entry == PROBE_WRITE && static_cast<WriteRequest*>(request)->code != kCode) return;
      gate.Wait();
    };
    Core core(box.Executable());
    ScopedCoreStop stop(core, [&] { gate.Open(); });
    ASSERT_TRUE(core.Start());
    core.SetStopWarningMillis(300, 300);
    if (c.entry == PROBE_WRITE) {
      ASSERT_EQ(Post(stuck.Callback(), Event(kA, kCode, "stuck")), KORVID_POST_OK);
      ASSERT_TRUE(gate.WaitUntilSomeoneWaits(5000));
    }
    const std::string text = std::string("stop waits for plugin stuck.so in ") + c.call;
    // Two warnings 300 ms apart; 20 s is slack for a loaded machine.
    std::thread opener([&] {
      warnings.WaitFor(text, 2, 20000);
      gate.Open();
    });
    stop.Stop();
    opener.join();
    EXPECT_GE(warnings.Matching(text), 2u);

    // The usual order: the stuck call returned before anything later began,
    // every Close before the first Unload.
    uint64_t lastClose = 0, firstUnload = UINT64_MAX, closes = 0, unloads = 0;
    for (const ProbeCall& call : box.Calls()) {
      if (call.entry == PROBE_CLOSE) {
        lastClose = std::max(lastClose, call.seq);
        ++closes;
      } else if (call.entry == PROBE_UNLOAD) {
        firstUnload = std::min(firstUnload, call.seq);
        ++unloads;
      }
    }
    EXPECT_EQ(closes, 2u);
    EXPECT_EQ(unloads, 2u);
    EXPECT_LT(lastClose, firstUnload);
  }
}

// Returns the number that follows `before` in the first warning holding both
// texts, or -1.
long NumberAfter(WarningCollector& warnings, const std::string& holding,
                 const std::string& before) {
  for (const std::string& line : warnings.Lines()) {
    if (line.find(holding) == std::string::npos) continue;
    const size_t at = line.find(before);
    if (at != std::string::npos) return strtol(line.c_str() + at + before.size(), nullptr, 10);
  }
  return -1;
}

// A plugin that has stopped taking its Write deliveries lets the queue grow
// without bound. Nothing is refused for it, but once the queue holds more
// than its high-water mark the core warns, naming the plugin and the call,
// at most once per interval.
TEST(MisbehavingPlugin, QueuePastItsHighWaterMarkWarnsNamingTheSlowPlugin) {
  WarningCollector warnings;
  PluginSandbox box;
  Probe& slow = box.AddProbe("slow.so", Writer(kFront));
  Gate gate;
  slow.onCall = [&](int entry, void* request, void*) {
    if (entry == PROBE_WRITE && static_cast<WriteRequest*>(request)->code == kCode) gate.Wait();
  };
  Core core(box.Executable());
  ScopedCoreStop stop(core, [&] { gate.Open(); });
  constexpr size_t kMark = 64 << 10;
  core.SetQueueWarning(kMark, 3600 * 1000);  // one line for the whole test
  ASSERT_TRUE(core.Start());
  KorvidCallback post = slow.Callback();
  ASSERT_EQ(Post(post, Event(kFront, kCode, "stuck")), KORVID_POST_OK);
  ASSERT_TRUE(gate.WaitUntilSomeoneWaits(5000));

  const std::string kilobyte(1024, 'q');
  const std::string text = "the dispatcher waits for plugin slow.so in Write";
  int accepted = 0, beforeWarning = 0;
  for (int i = 0; i < 300; ++i) {
    accepted += Post(post, Event(kB, kDoneCode, kilobyte)) == KORVID_POST_OK;
    if (warnings.Matching(text) == 0) beforeWarning = i + 1;
  }
  EXPECT_EQ(accepted, 300);
  EXPECT_EQ(warnings.Matching("event queue holds"), 1u);
  ASSERT_EQ(warnings.Matching(text), 1u);
  // It fired at the post that took the queue past the mark, not before.
  // (The core's own messages may add a few small records to the count.)
  const size_t perEvent = sizeof(EventRecord) + kilobyte.size();
  EXPECT_GE(static_cast<size_t>(beforeWarning + 1) * perEvent + 4096, kMark);
  EXPECT_LT(static_cast<size_t>(beforeWarning) * perEvent, kMark);
  const long kib = NumberAfter(warnings, text, "events, ");
  EXPECT_GE(kib, static_cast<long>(kMark >> 10));
  EXPECT_LT(kib, static_cast<long>(kMark >> 10) + 2);
}

// The stop delivers its last batch for a bounded time, saying how far it has
// got, then retires the rest undelivered with a warning giving the number.
// Every event is either delivered once or counted as retired, and the rest of
// the stop (Close, Unload) still runs.
TEST(MisbehavingPlugin, FinalDrainIsBoundedAndRetiresTheRest) {
  WarningCollector warnings;
  PluginSandbox box;
  Probe& slow = box.AddProbe("slow.so", Writer(kA));
  std::atomic<long> delivered{0};
  slow.onCall = [&](int entry, void* request, void*) {
    if (entry != PROBE_WRITE || static_cast<WriteRequest*>(request)->code != kCode) return;
    // A slow plugin: 1000 of these take at least 10 s, far more than the
    // stop's scheduler step and the 1 s bound below, however loaded the
    // machine; and a progress line every 100 ms has about ten chances.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    delivered.fetch_add(1);
  };
  Core core(box.Executable());
  ScopedCoreStop stop(core);
  core.SetFinalDrainMillis(1000, 100);
  ASSERT_TRUE(core.Start());
  constexpr long kEvents = 1000;
  for (long i = 0; i < kEvents; ++i) {
    ASSERT_EQ(Post(slow.Callback(), Event(kA, kCode, "slow " + std::to_string(i))), KORVID_POST_OK);
  }
  stop.Stop();

  const long retired = NumberAfter(warnings, "stop gave up delivering", "s: ");
  // Every event not delivered was retired; the core's own messages queued
  // behind them (the scheduler's first documents) may be among the retired.
  ASSERT_GT(retired, 0);
  EXPECT_GE(delivered.load() + retired, kEvents);
  EXPECT_LE(delivered.load() + retired, kEvents + 3);
  EXPECT_EQ(static_cast<long>(WritesWithCode(box.Calls(), "slow.so", kCode)), delivered.load());
  const long left = NumberAfter(warnings, "stop delivers queued events", "delivered, ");
  EXPECT_GT(left, 0) << "no progress line while the drain ran";
  EXPECT_GE(left, retired);
  EXPECT_EQ(box.CallsOf("slow.so", PROBE_CLOSE).size(), 1u);
  EXPECT_EQ(box.CallsOf("slow.so", PROBE_UNLOAD).size(), 1u);
  EXPECT_EQ(core.Holders().PayloadCount(), 0u);
}

// A plugin's Open starts a streaming Read call (a broadcast with handle 7)
// that posts a payload every millisecond until Close tells it to end, and
// Close waits for it. Once the dispatcher has ended, the stream's posts are
// refused and each copy retired at once, so the stream never blocks on its
// previous payload and Close returns.
TEST(MisbehavingPlugin, CloseWaitingForItsOwnStreamingReadDoesNotHangTheStop) {
  PluginSandbox box;
  ProbeConfig config = Identity(kA);
  config.masks[1] = kAllMasks;  // takes its own broadcasts
  config.readFlag = 1;
  Probe& streamer = box.AddProbe("streamer.so", config);
  std::atomic<bool> closing{false};
  std::atomic<int> accepted{0};
  std::mutex mu;
  std::condition_variable changed;
  bool streamEnded = false;     // guarded by mu
  bool closeSawTheEnd = false;  // written by Close
  streamer.onCall = [&](int entry, void* request, void*) {
    KorvidCallback post = streamer.Callback();
    if (entry == PROBE_OPEN) {
      Post(post, Event(0, 0x2, "", KORVID_CLASS_02, 7));
    } else if (entry == PROBE_READ && static_cast<ReadRequest*>(request)->handle == 7) {
      const std::string frame(64, 'f');
      while (!closing.load()) {
        accepted += Post(post, Event(kA, kCode, frame, KORVID_CLASS_02, 7)) == KORVID_POST_OK;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::lock_guard<std::mutex> lock(mu);
      streamEnded = true;
      changed.notify_all();
    } else if (entry == PROBE_CLOSE) {
      closing.store(true);
      // Far longer than the stream needs to see the flag; a stream blocked
      // on its previous payload never gets there.
      std::unique_lock<std::mutex> lock(mu);
      closeSawTheEnd =
          changed.wait_for(lock, std::chrono::seconds(20), [&] { return streamEnded; });
    }
  };
  Core core(box.Executable());
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());
  // The stream records no calls, so its own count is polled (5 s of slack).
  for (int waited = 0; accepted.load() < 20 && waited < 5000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(accepted.load(), 20);
  stop.Stop();
  EXPECT_TRUE(closeSawTheEnd);
  EXPECT_EQ(core.Holders().PayloadCount(), 0u);
}

// Posts that reach the queue while the core stops: from inside the last
// batch's deliveries (a chain in which every delivery posts the next link)
// and from a thread of the plugin. Every post answered 0 is delivered exactly
// once; every other one is never delivered, and the poster was told so.
TEST(MisbehavingPlugin, PostsAcceptedDuringTheStopAreDeliveredAndTheRestRefused) {
  PluginSandbox box;
  Probe& chain = box.AddProbe("chain.so", Writer(kA));
  std::mutex mu;
  std::map<std::string, int32_t> results;  // guarded by mu: post result per id
  std::map<std::string, int> deliveries;   // guarded by mu
  auto postId = [&](const std::string& id) {
    const int32_t result = Post(chain.Callback(), Event(kA, kCode, id));
    std::lock_guard<std::mutex> lock(mu);
    results[id] = result;
  };
  std::atomic<int> links{0};
  chain.onCall = [&](int entry, void* request, void*) {
    auto* w = static_cast<WriteRequest*>(request);
    if (entry != PROBE_WRITE || w->code != kCode) return;
    const std::string id(static_cast<const char*>(w->payload), w->length);
    {
      std::lock_guard<std::mutex> lock(mu);
      ++deliveries[id];
    }
    if (id[0] == 'c') {
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // keeps the recorder small
      postId("c" + std::to_string(links.fetch_add(1) + 1));
    }
  };
  std::atomic<bool> stopPosting{false};
  std::thread poster;
  Core core(box.Executable());
  JoinAtEnd joinPoster(poster, stopPosting);
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());
  poster = std::thread([&] {
    for (int i = 0; !stopPosting.load(); ++i) {
      postId("t" + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  postId("c0");
  ASSERT_TRUE(box.WaitFor([&](const std::vector<ProbeCall>&) { return links.load() >= 20; }));
  stop.Stop();
  stopPosting.store(true);
  poster.join();

  std::lock_guard<std::mutex> lock(mu);
  int refused = 0;
  for (const auto& [id, result] : results) {
    const int times = deliveries.count(id) != 0 ? deliveries.at(id) : 0;
    if (result == KORVID_POST_OK) {
      EXPECT_EQ(times, 1) << id << " was accepted";
    } else {
      EXPECT_EQ(result, KORVID_POST_NO_MEMORY) << id;
      EXPECT_EQ(times, 0) << id << " was refused";
      ++refused;
    }
  }
  // The last link posted from the last batch is always refused.
  EXPECT_GT(refused, 0);
  EXPECT_EQ(core.Holders().PayloadCount(), 0u);
}

// A plugin that hands over no record, or no reply, gets 0 back and nothing
// happens: no crash, no post, nothing written.
TEST(MisbehavingPlugin, NullRecordOrReplyIsIgnored) {
  PluginSandbox box;
  Probe& sink = box.AddProbe("sink.so", Writer(kB));
  Core core(box.Executable());
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());
  KorvidCallback post = sink.Callback();

  EventReply reply = {sizeof(EventReply), 1, 77};
  const EventReply replyBefore = reply;
  EXPECT_EQ(post(nullptr, &reply), 0);
  EXPECT_EQ(memcmp(&reply, &replyBefore, sizeof reply), 0);

  for (uint32_t flags : {uint32_t{KORVID_CLASS_02}, uint32_t{KORVID_RELEASE_REQUEST},
                         uint32_t{KORVID_BLOCK_REQUEST}}) {
    EventRecord event = Event(kB, kCode, "never", flags);
    const EventRecord eventBefore = event;
    EXPECT_EQ(post(&event, nullptr), 0);
    EXPECT_EQ(memcmp(&event, &eventBefore, sizeof event), 0);
  }
  ASSERT_EQ(Post(post, Event(kB, kDoneCode, "")), KORVID_POST_OK);
  ASSERT_TRUE(WaitForWrites(box, "sink.so", kDoneCode, 1));
  EXPECT_EQ(WritesWithCode(box.Calls(), "sink.so", kCode), 0u);
}

// The service itself, with a plugin whose start-up Read call never returns
// and posts in a tight loop through the stop and after it. The stop gives up
// waiting for the call and leaves the plugin loaded; the process then exits
// normally while that call still runs and posts into the core.
TEST(MisbehavingPlugin, ServiceExitsCleanlyWhileAPluginIsLeftInACall) {
  ServiceSandbox service;
  std::filesystem::copy_file(PluginSandbox::BuiltPluginDir() + "/left_in_read.so",
                             service.box.PluginDir() + "/left_in_read.so");
  ServiceProcess process(service.Command({"-d"}));
  ASSERT_TRUE(process.WaitForStdout("press any key")) << process.Err();
  process.Write("x");
  // The stop waits 5 s for the call; the rest is slack for a loaded machine.
  ASSERT_TRUE(process.Wait(60000));
  EXPECT_EQ(0, process.ExitStatus()) << process.Err();
  EXPECT_NE(std::string::npos,
            process.Err().find("plugin left_in_read.so is still in a call; its library stays "
                               "loaded"))
      << process.Err();
}

// A plugin refused after its Load ran (a repeated identifier, the core's
// identifier, a failed Load) may have left a thread in its code: its library
// stays mapped, and the service runs and stops to its end with that thread
// still running.
struct RefusedCase {
  const char* name;
  std::vector<std::string> copies;
  std::map<std::string, std::string> env;
  const char* line;  // what the core says about the refused copy
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RefusedAfterLoadTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedAfterLoadTest, ItsThreadRunsOnAndTheServiceStopsCleanly) {
  const RefusedCase& c = GetParam();
  ServiceSandbox service;
  for (const std::string& copy : c.copies) {
    std::filesystem::copy_file(PluginSandbox::BuiltPluginDir() + "/thread_in_load.so",
                               service.box.PluginDir() + "/" + copy);
  }
  ServiceProcess process(service.Command({"-f"}, c.env));
  ASSERT_TRUE(process.WaitForStderr(": Info: Successfully started")) << process.Err();
  EXPECT_NE(process.Err().find(c.line), std::string::npos) << process.Err();
  SendSignal(process.Pid(), SIGTERM);
  ASSERT_TRUE(process.Wait());
  EXPECT_EQ(0, process.ExitStatus()) << process.Err();
  EXPECT_NE(process.Err().find(": Info: Done"), std::string::npos) << process.Err();
  EXPECT_EQ(process.Err().find("Crash"), std::string::npos) << process.Err();
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedAfterLoadTest,
    testing::Values(RefusedCase{"RepeatedIdentifier", {"a.so", "b.so"}, {}, " already loaded"},
                    RefusedCase{"TheCoresIdentifier",
                                {"core.so"},
                                {{"THREAD_IN_LOAD_ID", "80000000"}},
                                "is the core's own identifier; not loaded"},
                    RefusedCase{"FailedLoad",
                                {"fails.so"},
                                {{"THREAD_IN_LOAD_FAIL", "1"}},
                                "plugin fails.so load returned 3 error 0"}),
    [](const testing::TestParamInfo<RefusedCase>& param) { return std::string(param.param.name); });

}  // namespace
