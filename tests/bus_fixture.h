// BusFixture: a sandbox with probe plugins, a Core over it, and the helpers
// the event bus tests share: building and posting records, flushing the
// dispatcher, waiting for call threads, and picking a test's own calls out of
// the recorder (the core's own messages and start-up calls are left out).
#ifndef KORVID_TESTS_BUS_FIXTURE_H_
#define KORVID_TESTS_BUS_FIXTURE_H_

#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core.h"
#include "pt/thread.h"
#include "tests/support/plugin_sandbox.h"

constexpr uint32_t kAllCodes = 0xFFFFFFFFu;

// A probe with every mask set to `mask` and the given flags.
inline ProbeConfig Subscriber(uint32_t id, uint32_t mask, bool write, bool read,
                              uint32_t keep = 0) {
  ProbeConfig config = Identity(id);
  for (uint32_t& m : config.masks) m = mask;
  config.writeFlag = write ? 1 : 0;
  config.readFlag = read ? 1 : 0;
  config.keep = keep;
  return config;
}

// A record as a poster fills it. The payload pointer is the string's bytes
// (null for an empty string).
inline EventRecord Event(uint32_t source, uint32_t flags, uint32_t code,
                         const std::string& payload = "", uint32_t handle = 0) {
  EventRecord event;
  memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = 1;
  event.length = static_cast<uint32_t>(payload.size());
  event.payload = payload.empty() ? nullptr : const_cast<char*>(payload.data());
  event.source = source;
  event.handle = handle;
  event.flags = flags;
  event.code = code;
  return event;
}

// Posts through the callback that plugins get; returns the reply's result.
inline int32_t Post(EventRecord event) {
  EventReply reply = {sizeof(EventReply), 1, 12345};
  EXPECT_EQ(0, CoreCallback(&event, &reply));
  return reply.result;
}

inline int32_t Release(uint32_t holder, void* payload) {
  EventRecord release = Event(holder, KORVID_RELEASE_REQUEST, 0);
  release.payload = payload;
  return Post(release);
}

// A probe hook for keepers: they keep the payloads of the test's own Write
// deliveries, not those of IOCTL deliveries (the status document, flush
// markers) nor the core's messages that the scheduler may post.
inline void KeepNoIoctl(int entry, void* request, void* reply) {
  if (entry == PROBE_IOCTL) static_cast<IoctlReply*>(reply)->keep = 0;
  if (entry == PROBE_WRITE && static_cast<WriteRequest*>(request)->source == KORVID_CORE_ID) {
    static_cast<WriteReply*>(reply)->keep = 0;
  }
}

// True for calls that the test itself caused: not the status document or
// another core message, not a flush marker, not a start-up Read call.
inline bool Ours(const ProbeCall& call) {
  if (call.payload.rfind("flush#", 0) == 0 || call.payload.rfind("<?xml", 0) == 0) return false;
  if (call.entry == PROBE_WRITE && call.source == KORVID_CORE_ID) return false;
  if (call.entry == PROBE_READ && call.handle == 0 && call.payload.empty()) return false;
  return call.entry == PROBE_READ || call.entry == PROBE_WRITE || call.entry == PROBE_IOCTL;
}

class BusFixture : public ::testing::Test {
 protected:
  // Stops the core when it goes out of scope. Probe hooks often capture a
  // test's locals, and the core may call a hook at any time while it runs
  // (scheduler messages, call threads): declared after those locals, the
  // guard stops the core before they are gone, also when an assertion
  // returns early.
  class [[nodiscard]] Running {
   public:
    explicit Running(BusFixture* fixture) : fixture_(fixture) {}
    ~Running() { fixture_->StopCore(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    BusFixture* fixture_;
  };

  Running StartCore() {
    core_ = std::make_unique<Core>(box_.Executable());
    EXPECT_TRUE(core_->Start());
    return Running(this);
  }

  void StopCore() {
    if (core_) core_->Stop();
    core_.reset();
  }

  // Returns once every event queued before the call has been delivered to
  // every row: a marker routed to all rows (flag 0x800) goes through the one
  // FIFO dispatcher behind them.
  void Flush() {
    const std::string tag = "flush#" + std::to_string(flushes_++);
    ASSERT_EQ(0, Post(Event(0x7FFF0000u, KORVID_ROUTE_ALL, 0, tag)));
    const size_t rows = core_->Plugins().size();
    ASSERT_TRUE(box_.WaitFor([&](const std::vector<ProbeCall>& calls) {
      size_t seen = 0;
      for (const ProbeCall& c : calls) seen += c.entry == PROBE_IOCTL && c.payload == tag;
      return seen == rows;
    })) << "the dispatcher did not deliver "
        << tag;
  }

  // Waits until no call thread is inside any row (5 s bound: a call thread
  // that never ends is a fault).
  void WaitCallsDone() {
    for (int waited = 0; waited < 5000; ++waited) {
      bool busy = false;
      for (PluginEntry* row : core_->Plugins()) busy |= row->calls.InFlight() != 0;
      if (!busy) return;
      pt::msleep(1);
    }
    FAIL() << "call threads still running after 5 s";
  }

  std::vector<ProbeCall> OurCalls() const {
    std::vector<ProbeCall> out;
    for (const ProbeCall& c : box_.Calls()) {
      if (Ours(c)) out.push_back(c);
    }
    return out;
  }

  // File names of the rows in table order.
  std::vector<std::string> TableOrder() const {
    std::vector<std::string> names;
    for (PluginEntry* row : core_->Plugins()) names.push_back(row->fileName.ToStdString());
    return names;
  }

  PluginSandbox box_;
  std::unique_ptr<Core> core_;
  int flushes_ = 0;
};

#endif  // KORVID_TESTS_BUS_FIXTURE_H_
