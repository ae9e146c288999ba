// Plugins that misbehave: they block in Write, keep every payload, post from
// Close and from threads that outlive it, return garbage and scribble over
// their records, flood the core from Load, and release payloads in the core's
// name. The core must keep its own promises through all of it.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <wx/log.h>

#include "core/core.h"
#include "tests/support/plugin_sandbox.h"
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

size_t WritesWithCode(const std::vector<ProbeCall>& calls, const std::string& plugin,
                      uint32_t code) {
  size_t n = 0;
  for (const ProbeCall& c : calls) {
    if (c.plugin == plugin && c.entry == PROBE_WRITE && c.code == code) ++n;
  }
  return n;
}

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
  ASSERT_TRUE(box.WaitFor([&](const std::vector<ProbeCall>& calls) {
    return WritesWithCode(calls, "b.so", kDoneCode) == kPosts;
  }));
  int expected = 0;
  for (const ProbeCall& c : box.CallsOf("b.so", PROBE_WRITE)) {
    if (c.code != kCode && c.code != kDoneCode) continue;
    EXPECT_GE(c.seq, openedAt) << "delivered while an earlier Write was still blocked";
    if (c.code == kDoneCode) {
      EXPECT_EQ(c.payload, std::to_string(expected++));
    }
  }
  core.Stop();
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
  core.Stop();
}

// Payloads that a plugin still holds when the core stops can never be
// released (the plugin is gone), so the stop frees them.
TEST(MisbehavingPlugin, PayloadsKeptUntilStopAreFreedByTheStop) {
  PluginSandbox box;
  Probe& keeper = box.AddProbe("keeper.so", Writer(kA, /*keep=*/1));
  box.AddProbe("b.so", Writer(kB));
  Core core(box.Executable());
  ASSERT_TRUE(core.Start());
  KorvidCallback post = keeper.Callback();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Post(post, Event(kB, kCode, "held")), KORVID_POST_OK);
  ASSERT_EQ(Post(post, Event(kB, kDoneCode, "")), KORVID_POST_OK);
  ASSERT_TRUE(box.WaitFor([&](const std::vector<ProbeCall>& calls) {
    return WritesWithCode(calls, "b.so", kDoneCode) == 1;
  }));
  EXPECT_GE(core.Holders().PayloadCount(), 20u);
  core.Stop();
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
  core.Stop();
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
  core.Stop();
  EXPECT_EQ(box.CallsOf("vandal.so", PROBE_UNLOAD).size(), 1u);
}

// Close posts queued events and broadcasts, and a thread of the plugin goes
// on posting through the stop and after it. Nothing is delivered once the
// dispatcher has ended, no call reaches a plugin after its Unload began, the
// queued payloads are freed by the stop, and posts after the stop are refused.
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
  ASSERT_TRUE(core.Start());
  ASSERT_TRUE(box.WaitFor([&](const std::vector<ProbeCall>& calls) {
    return WritesWithCode(calls, "reader.so", kCode) >= 10;
  }));
  core.Stop();
  stopped.store(true);
  // A few posts after the stop returned.
  while (afterStop.load() < 10) std::this_thread::yield();
  stopPosting.store(true);
  straggler.join();

  for (int32_t r : closeResults) EXPECT_EQ(r, KORVID_POST_OK);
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
  ASSERT_TRUE(core.Start());
  EXPECT_EQ(accepted.load(), kFlood);
  ASSERT_TRUE(box.WaitFor(
      [&](const std::vector<ProbeCall>& calls) {
        return WritesWithCode(calls, "sink.so", kCode) == kFlood;
      },
      30000));
  int next = 0;
  for (const ProbeCall& c : box.CallsOf("sink.so", PROBE_WRITE)) {
    if (c.code == kCode) {
      ASSERT_EQ(c.payload, std::to_string(next++));
    }
  }
  core.Stop();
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
    core.Stop();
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

}  // namespace
