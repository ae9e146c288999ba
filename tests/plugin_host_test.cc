// The plugin host with real probe libraries in a real plugins folder: loading
// and its rejections, table order, the close and unload passes, the three
// kinds of call thread, and a stop that finds a call still inside a plugin.
#include <dirent.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/core.h"
#include "tests/support/log_capture.h"
#include "tests/support/plugin_sandbox.h"
#include "tests/support/scoped_core_stop.h"

namespace {

// Copies the object's raw storage into a string, so that one EXPECT_EQ compares a whole record,
// padding included. That is why the larger expected records below are cleared with memset before
// their fields are set. T has to be a plain record: for a type that owns memory, only its pointers
// would be compared.
template <typename T>
std::string Bytes(const T& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// For records that a probe hook gets as void pointers. The caller names the record's size, and all
// of those bytes must be readable. The copy stays usable after the call has returned and its
// request or reply is gone.
std::string Bytes(const void* data, size_t size) {
  return std::string(static_cast<const char*>(data), size);
}

// Polls a condition that another thread makes true; false after timeoutMs.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  // The steady clock keeps the timeout right when the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    // The condition is tested again after each sleep and before this check, so one that comes true
    // during the last sleep still counts as met. It runs many times on the waiting thread, so it
    // must read the other thread's data in a thread-safe way.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Blocks threads until opened.
class Latch {
 public:
  void Open() {
    {
      // The flag changes under the mutex, so a waiter that has just seen it false cannot miss the
      // notification before it sleeps. Nothing sets it back: opening twice is harmless.
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate lets a thread that arrives after Open pass at once, and sends one that wakes
    // without reason back to sleep.
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The regular files the folder lists, in the directory's own order, that a
// "*.so" pattern without hidden names takes.
std::vector<std::string> ListedPlugins(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat st;
    // The length test must come before the compare: for a name under three characters, size() - 3
    // would wrap round and compare would throw. The compare is case sensitive, so "x.SO" is
    // dropped. stat follows links, so a link to a directory fails S_ISREG like the directory
    // itself.
    if (name[0] == '.' || name.size() < 3 || name.compare(name.size() - 3, 3, ".so") != 0 ||
        stat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

std::vector<std::string> TableNames(const Core& core) {
  std::vector<std::string> names;
  for (const PluginEntry* row : core.Plugins()) names.push_back(row->fileName.ToStdString());
  return names;
}

// Returns null when no row has the name. A stop empties the table, so a test that looks at a row
// after the stop must fetch its pointer before it.
PluginEntry* RowOf(const Core& core, const std::string& name) {
  for (PluginEntry* row : core.Plugins()) {
    if (row->fileName.ToStdString() == name) return row;
  }
  return nullptr;
}

// Plugin names of the recorded calls into one entry point, in call order.
std::vector<std::string> CallOrder(const PluginSandbox& box, int entry) {
  std::vector<std::string> names;
  for (const ProbeCall& call : box.Calls()) {
    if (call.entry == entry) names.push_back(call.plugin);
  }
  return names;
}

// Takes the list by value, so the caller's listing keeps its order and content for later
// comparisons. A name that is not in the list changes nothing.
std::vector<std::string> Without(std::vector<std::string> names, const std::string& gone) {
  names.erase(std::remove(names.begin(), names.end(), gone), names.end());
  return names;
}

TEST(PluginHostLoad, ListingOrderWithTheFrontIdentifierFirst) {
  PluginSandbox box;
  const std::vector<std::string> files = {"a.so", "b.so", "c.so", "d.so", "e.so"};
  std::vector<Probe*> probes;
  for (size_t i = 0; i < files.size(); ++i) {
    probes.push_back(&box.AddProbe(files[i], Identity(0x1000 + static_cast<uint32_t>(i))));
  }
  // The plugin that the folder lists last takes the front identifier, so
  // moving it is visible whatever order the file system lists in.
  const std::vector<std::string> listed = ListedPlugins(box.PluginDir());
  ASSERT_EQ(listed.size(), files.size());
  const std::string front = listed.back();

  Core core(box.Executable());
  LoadParams params{};
  PluginInfo infoAsGiven{};
  for (Probe* probe : probes) {
    const bool isFront = probe->Name() == front;
    const bool isFirst = probe->Name() == listed.front();
    // isFront and isFirst are captured by value because they end with this loop pass, while the
    // hook runs later, during Start. The records it fills are captured by reference and outlive
    // the loop.
    probe->onCall = [&, isFront, isFirst](int entry, void* request, void* reply) {
      if (entry != PROBE_LOAD) return;
      auto* info = static_cast<PluginInfo*>(reply);
      if (isFront) info->pluginId = KORVID_FRONT_ID;
      if (isFirst) {
        // With five files the first and last listed names differ, so the probe that takes these
        // copies is not the one that changes its pluginId. The copy of the info record can
        // therefore be compared with the row byte for byte.
        params = *static_cast<LoadParams*>(request);
        infoAsGiven = *info;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    };
  }
  // Declared after the locals that the hooks write to, so it is destroyed before them when an
  // ASSERT leaves the test early. The other tests keep the same order.
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());

  EXPECT_EQ(CallOrder(box, PROBE_LOAD), listed);
  // Only the front plugin moves; the rest keep their listing order. If the folder lists c, a, e,
  // b, d, then d takes the front identifier: Load runs in the order c, a, e, b, d, but the table
  // and the Open calls follow d, c, a, e, b.
  std::vector<std::string> expected = Without(listed, front);
  expected.insert(expected.begin(), front);
  EXPECT_EQ(TableNames(core), expected);
  EXPECT_EQ(CallOrder(box, PROBE_OPEN), expected);

  EXPECT_EQ(params.size, sizeof(LoadParams));
  EXPECT_EQ(params.version, 3u);
  EXPECT_EQ(params.hostContext, &core);
  EXPECT_EQ(params.callback, &CoreCallback);
  EXPECT_EQ(infoAsGiven.size, 64u);
  EXPECT_EQ(infoAsGiven.version, 1u);
  EXPECT_EQ(infoAsGiven.reserved48, 0u);
  EXPECT_EQ(infoAsGiven.reserved53, 0u);
  EXPECT_EQ(infoAsGiven.reserved56, 0u);
  // The row keeps the whole record as Load left it; the load duration spans
  // the 30 ms sleep (UNow has millisecond resolution: 2 ms slack).
  const PluginEntry* first = RowOf(core, listed.front());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Bytes(first->info), Bytes(infoAsGiven));
  EXPECT_GE(first->loadDuration, 28);
  EXPECT_EQ(RowOf(core, front)->info.pluginId, KORVID_FRONT_ID);
  stop.Stop();
}

TEST(PluginHostLoad, RejectedAndUnlistedFilesAreSkipped) {
  PluginSandbox box;
  box.AddProbe("dup1.so", Identity(0x1000));
  // The same identifier under a second file name. Which of the two is refused depends on the
  // folder's order, so the test works that out from the listing below.
  box.AddProbe("dup2.so", Identity(0x1000));
  box.AddProbe("ok.so", Identity(0x2000));
  // There are two separate ways to fail a Load: a return value other than 0, as here, or a return
  // of 0 with an error set, as in the next probe. Each one alone must reject the plugin, and the
  // log line shows both numbers.
  ProbeConfig fails = Identity(0x3000);
  fails.loadReturn = 3;
  box.AddProbe("ret.so", fails);
  ProbeConfig errs = Identity(0x4000);
  errs.loadError = 5;
  box.AddProbe("err.so", errs);
  box.AddProbe("noload.so", Identity(0x5000), PluginSandbox::kProbeNoLoad);
  // Real plugins under names the pattern does not take.
  box.AddProbe("x.so.1", Identity(0x6001));
  box.AddProbe("x.SO", Identity(0x6002));
  box.AddProbe(".hidden.so", Identity(0x6003));
  box.AddDir("plugins/y.so");
  // A link to a directory lists as a directory, though the entry is a link.
  ASSERT_EQ(0, symlink("y.so", (box.PluginDir() + "/ylink.so").c_str()));
  box.AddFile("plugins/bad.so", "this is not a shared object");

  std::vector<std::string> listed = ListedPlugins(box.PluginDir());
  const auto dup1 = std::find(listed.begin(), listed.end(), "dup1.so");
  const auto dup2 = std::find(listed.begin(), listed.end(), "dup2.so");
  // The earlier of the two in the listing is loaded first and keeps the identifier. A listing of
  // dup2, ok, dup1 makes dup2.so the kept one and dup1.so the repeated one.
  const std::string kept = dup1 < dup2 ? "dup1.so" : "dup2.so";
  const std::string repeated = dup1 < dup2 ? "dup2.so" : "dup1.so";

  LogCapture log;
  {
    // The core lives in an inner block, so the log checked afterwards also holds whatever the stop
    // and the destructor wrote.
    Core core(box.Executable());
    ScopedCoreStop stop(core);
    ASSERT_TRUE(core.Start());
    std::vector<std::string> expected;
    // Filters the listing instead of naming a fixed order, since the table follows the file
    // system's order.
    for (const std::string& name : listed) {
      if (name == kept || name == "ok.so") expected.push_back(name);
    }
    EXPECT_EQ(TableNames(core), expected);
    stop.Stop();
  }

  EXPECT_TRUE(log.Contains(wxLOG_Error, "plugin ret.so load returned 3 error 0"));
  EXPECT_TRUE(log.Contains(wxLOG_Error, "plugin err.so load returned 0 error 5"));
  EXPECT_TRUE(log.Contains(wxLOG_Warning, "plugin " + repeated + " ID 0x00001000 already loaded"));
  // The loader's refusal is reported by wxBase itself, with the loader's text.
  EXPECT_TRUE(log.Contains(wxLOG_Error, "bad.so"));
  // Files that are passed over, unlike rejected ones, must leave no trace in the log; that
  // includes a real library without a Load entry. The kept duplicate must not be named either: the
  // warning is about the repeated file alone.
  for (const LogCapture::Line& line : log.Lines()) {
    for (const char* quiet :
         {"noload.so", "x.so.1", "x.SO", "hidden", "y.so", "ylink.so", kept.c_str()}) {
      EXPECT_EQ(line.text.find(quiet), std::string::npos) << line.text;
    }
  }

  // A rejected plugin sees its Load and nothing else; unlisted files nothing.
  for (const std::string& name : {repeated, std::string("ret.so"), std::string("err.so")}) {
    const std::vector<ProbeCall> calls = box.CallsOf(name);
    ASSERT_EQ(calls.size(), 1u) << name;
    EXPECT_EQ(calls[0].entry, PROBE_LOAD) << name;
  }
  for (const char* name : {"noload.so", "x.so.1", "x.SO", ".hidden.so"}) {
    EXPECT_TRUE(box.CallsOf(name).empty()) << name;
  }
  EXPECT_EQ(box.CallsOf(kept, PROBE_UNLOAD).size(), 1u);
}

TEST(PluginHostLoad, MissingPluginFolderFailsTheStart) {
  PluginSandbox box;
  box.RemovePluginDir();
  LogCapture log;
  {
    // Each block has a core of its own, so that a Stop after a failed start, a destruction without
    // Stop and a Stop without a start are each tried on a fresh object.
    Core core(box.Executable());
    EXPECT_FALSE(core.Start());
    EXPECT_TRUE(core.Plugins().empty());
    EXPECT_TRUE(log.Contains(wxLOG_Error, box.PluginDir()));
    core.Stop();  // safe after a failed start
  }
  {
    Core failed(box.Executable());
    EXPECT_FALSE(failed.Start());
  }  // destroyed without Stop: nothing to join or free
  {
    Core never(box.Executable());
    never.Stop();  // and on a core that never started
  }
}

TEST(PluginHostStop, ClosesThenUnloadsLargestCloseKeyFirst) {
  PluginSandbox box;
  struct Keyed {
    const char* name;
    uint32_t closeKey;
  };
  // 0x80000000 is the largest only when keys compare unsigned.
  const Keyed keyed[] = {{"k0.so", 0}, {"k7a.so", 7}, {"k7b.so", 7}, {"kbig.so", 0x80000000u}};
  std::vector<std::string> replies;  // Close and Unload replies as the probes saw them
  // Guards replies whichever thread a hook runs on. The test reads the list without it, but only
  // once the stop has returned.
  std::mutex repliesMu;
  uint32_t nextId = 0x1000;
  for (const Keyed& k : keyed) {
    ProbeConfig config = Identity(nextId++);
    // This mask word is the key that the close order is sorted by.
    config.masks[5] = k.closeKey;
    Probe& probe = box.AddProbe(k.name, config);
    probe.onCall = [&](int entry, void*, void* reply) {
      std::lock_guard<std::mutex> lock(repliesMu);
      if (entry == PROBE_CLOSE) replies.push_back(Bytes(reply, sizeof(CloseReply)));
      if (entry == PROBE_UNLOAD) replies.push_back(Bytes(reply, sizeof(UnloadReply)));
    };
  }
  ProbeConfig noClose = Identity(0x9000);
  noClose.masks[5] = 5;
  // Its key of 5 would place it between the 7s and the 0. Having no Close or Unload entry, it
  // records no such call, so five rows give only four closes.
  box.AddProbe("nc.so", noClose, PluginSandbox::kProbeNoCloseUnload);

  Core core(box.Executable());
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());
  // The pointers are copied because the stop empties the table, and the rows are looked at again
  // afterwards.
  const std::vector<PluginEntry*> rows(core.Plugins().begin(), core.Plugins().end());
  ASSERT_EQ(rows.size(), 5u);
  stop.Stop();

  const std::vector<std::string> closed = CallOrder(box, PROBE_CLOSE);
  ASSERT_EQ(closed.size(), 4u);
  // Keys 0x80000000, 7, 7 and 0 close in that order. Read as a signed number the first would be
  // -2147483648, and kbig.so would close last, after k0.so.
  EXPECT_EQ(closed[0], "kbig.so");
  // Equal keys may close in either order, so the expected pair is built from whichever name came
  // first. Anything else in these two places, such as the same name twice or k0.so, still fails.
  EXPECT_EQ(std::vector<std::string>(closed.begin() + 1, closed.begin() + 3),
            (closed[1] == "k7a.so" ? std::vector<std::string>{"k7a.so", "k7b.so"}
                                   : std::vector<std::string>{"k7b.so", "k7a.so"}));
  EXPECT_EQ(closed[3], "k0.so");
  EXPECT_EQ(CallOrder(box, PROBE_UNLOAD), closed);

  // The start values lose to the first real sequence number. Comparing the last Close with the
  // first Unload shows two full passes: no plugin is unloaded while another still waits for its
  // Close, as closing and unloading row by row would do.
  uint64_t lastClose = 0, firstUnload = UINT64_MAX;
  for (const ProbeCall& call : box.Calls()) {
    if (call.entry == PROBE_CLOSE) lastClose = std::max(lastClose, call.seq);
    if (call.entry == PROBE_UNLOAD) firstUnload = std::min(firstUnload, call.seq);
  }
  EXPECT_LT(lastClose, firstUnload);

  // Each record begins with its own size in bytes and a version. Three 32-bit words make 12, the
  // two of the Unload request make 8, and the five of the Open request make 20.
  const CloseRequest closeWords = {12, 1, 0};
  const UnloadRequest unloadWords = {8, 1};
  const UnloadReply replyWords = {12, 1, 0};  // the Close reply has the same words
  const OpenRequest openWords = {20, 1, {0, 0, 0}};
  for (const ProbeCall& call : box.Calls()) {
    SCOPED_TRACE(call.plugin);
    if (call.entry == PROBE_CLOSE) {
      EXPECT_EQ(call.request, Bytes(closeWords));
    } else if (call.entry == PROBE_UNLOAD) {
      EXPECT_EQ(call.request, Bytes(unloadWords));
    } else if (call.entry == PROBE_OPEN) {
      EXPECT_EQ(call.request, Bytes(openWords));
    }
  }
  // Four probes with one Close and one Unload reply each.
  ASSERT_EQ(replies.size(), 8u);
  for (const std::string& reply : replies) EXPECT_EQ(reply, Bytes(replyWords));

  // The plugin without Close and Unload was in the table and is unloaded
  // like the others.
  EXPECT_EQ(box.CallsOf("nc.so", PROBE_LOAD).size(), 1u);
  for (const PluginEntry* row : rows) EXPECT_FALSE(row->library) << row->fileName;
  EXPECT_TRUE(core.Plugins().empty());
}

TEST(PluginHostCalls, PostLoadIoctlRunsOnACallThreadOfItsOwn) {
  PluginSandbox box;
  ProbeConfig asks = Identity(0x1000);
  // Only io.so asks for the call. plain.so is the counter-check: it must get neither a thread nor
  // a call.
  asks.postLoadCall = 1;
  Probe& io = box.AddProbe("io.so", asks);
  box.AddProbe("plain.so", Identity(0x2000));
  std::string replySeen;
  // Runs on the call thread and writes replySeen without a lock. The test may read it only after
  // the row's count of calls in flight is back to 0.
  io.onCall = [&](int entry, void* request, void* reply) {
    if (entry == PROBE_IOCTL && static_cast<IoctlRequest*>(request)->kind == 1) {
      replySeen = Bytes(reply, sizeof(IoctlReply));
    }
  };

  Core core(box.Executable());
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());
  auto postLoadCalls = [](const std::vector<ProbeCall>& calls, const std::string& name) {
    std::vector<ProbeCall> out;
    for (const ProbeCall& call : calls) {
      if (call.plugin == name && call.entry == PROBE_IOCTL && call.kind == 1) out.push_back(call);
    }
    return out;
  };
  // The call runs on another thread, so Start can return before it has reached the plugin.
  ASSERT_TRUE(
      box.WaitFor([&](const auto& calls) { return !postLoadCalls(calls, "io.so").empty(); }));
  const PluginEntry* ioRow = RowOf(core, "io.so");
  ASSERT_NE(ioRow, nullptr);
  // A recorded call may still be inside the hook. Without this second wait, replySeen could be
  // read while it is being written.
  ASSERT_TRUE(WaitUntil([&] { return ioRow->calls.InFlight() == 0; }));
  EXPECT_NE(ioRow->postLoadThread, nullptr);
  EXPECT_EQ(RowOf(core, "plain.so")->postLoadThread, nullptr);

  IoctlRequest request;
  // Clears padding and unnamed fields too, since the whole record is compared as bytes.
  memset(&request, 0, sizeof request);
  request.size = sizeof(IoctlRequest);
  request.version = 1;
  request.kind = 1;
  request.buffer.size = 8;
  request.buffer.version = 1;
  IoctlReply reply;
  memset(&reply, 0, sizeof reply);
  reply.size = sizeof(IoctlReply);
  reply.version = 1;
  reply.kind = 1;
  reply.nested = {8, 1};

  const std::vector<ProbeCall> calls = postLoadCalls(box.Calls(), "io.so");
  ASSERT_EQ(calls.size(), 1u);
  // The test thread ran Start, so a call made directly from Start would show up here as the same
  // thread.
  EXPECT_FALSE(pthread_equal(calls[0].thread, pthread_self()));
  EXPECT_GT(calls[0].seq, box.CallsOf("io.so", PROBE_LOAD).at(0).seq);
  EXPECT_EQ(calls[0].request, Bytes(request));
  EXPECT_EQ(replySeen, Bytes(reply));
  EXPECT_TRUE(postLoadCalls(box.Calls(), "plain.so").empty());
  stop.Stop();
}

TEST(PluginHostCalls, ReadCallsCarryTheirWordsAndPrivatePayloads) {
  struct Case {
    const char* name;
    bool startup;
    uint32_t handle;
    std::string payload;  // empty: none
  };
  // Handle and payload vary independently: the handle decides whether the call thread has a slot,
  // the payload whether the pointer is null.
  const Case cases[] = {
      {"start-up call", true, 0, ""},
      {"broadcast without handle", false, 0, "abc"},
      {"broadcast with handle", false, 7, "hello, plugin"},
      {"broadcast with handle, no payload", false, 9, ""},
  };

  // What one Read call saw; written by the call thread, read by the test
  // once the row's call count is back to 0.
  struct Seen {
    // Holds the hook until the poster has overwritten its buffer. Only then does the hook read the
    // payload, so a call that merely borrowed the poster's memory is found out.
    Latch posterDone;
    pthread_t callThread{};
    bool hadSlot = false;
    std::string request, reply, payload;
    void* pointer = nullptr;
  };
  // Points to the current case's record, and is null between cases so that a Read call outside
  // them touches nothing. It is atomic because the test thread sets it and the call threads load
  // it.
  std::atomic<Seen*> current{nullptr};

  PluginSandbox box;
  Probe& reader = box.AddProbe("reader.so", Identity(0x1000));
  Core core(box.Executable());
  reader.onCall = [&](int entry, void* request, void* reply) {
    Seen* seen = current.load();
    if (entry != PROBE_READ || seen == nullptr) return;
    seen->callThread = pthread_self();
    // Has to be asked from inside the call, because the slot is expected to be gone once the call
    // has ended.
    seen->hadSlot = core.HasThreadSlot(seen->callThread);
    auto* read = static_cast<ReadRequest*>(request);
    seen->request = Bytes(request, sizeof(ReadRequest));
    seen->reply = Bytes(reply, sizeof(ReadReply));
    seen->pointer = read->payload;
    seen->posterDone.Wait();  // the poster has already reused its buffer
    if (read->payload) seen->payload = Bytes(read->payload, read->length);
  };
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());
  PluginEntry* row = RowOf(core, "reader.so");
  ASSERT_NE(row, nullptr);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    current.store(&seen);

    std::string buffer = c.payload;
    if (c.startup) {
      core.StartStartupReadCall(*row);
    } else {
      EventRecord event;
      memset(&event, 0, sizeof event);
      event.size = sizeof event;
      event.version = 1;
      event.length = static_cast<uint32_t>(buffer.size());
      event.payload = buffer.empty() ? nullptr : &buffer[0];
      event.handle = c.handle;
      EXPECT_TRUE(core.StartBroadcastReadCall(*row, event));
    }
    // The start function has returned, so the buffer belongs to the poster again. "abc" becomes
    // "XXX" here, and the hook must still read "abc".
    std::fill(buffer.begin(), buffer.end(), 'X');
    seen.posterDone.Open();
    // seen lives on this loop pass's stack and the call thread writes to it without a lock. The
    // call must have ended before the fields are read and the record goes away.
    ASSERT_TRUE(WaitUntil([&] { return row->calls.InFlight() == 0; }));
    current.store(nullptr);

    ReadRequest expected;
    memset(&expected, 0, sizeof expected);
    expected.size = sizeof(ReadRequest);
    expected.version = 1;
    expected.onCallThread = 1;
    expected.length = static_cast<uint32_t>(c.payload.size());
    // The address of the private copy cannot be predicted, so the one seen is put in to let the
    // byte comparison pass. The checks below then test the pointer itself: null exactly when there
    // is no payload, and never the poster's buffer.
    expected.payload = seen.pointer;
    expected.handle = c.handle;
    EXPECT_EQ(seen.request, Bytes(expected));
    const ReadReply replyWords = {20, 1, {0, 0, 0}};
    EXPECT_EQ(seen.reply, Bytes(replyWords));
    EXPECT_EQ(seen.pointer == nullptr, c.payload.empty());
    EXPECT_NE(seen.pointer, static_cast<void*>(&buffer[0]));
    EXPECT_EQ(seen.payload, c.payload);
    EXPECT_FALSE(pthread_equal(seen.callThread, pthread_self()));
    // True for handles 7 and 9, false for the start-up call and the broadcast without a handle.
    // The slot does not depend on a payload: handle 9 has none.
    EXPECT_EQ(seen.hadSlot, c.handle != 0);
    EXPECT_FALSE(core.HasThreadSlot(seen.callThread));
  }
  EXPECT_NE(row->startupReadThread.load(), nullptr);
  // Counted before the stop, so that the calls tried after it can be shown to add nothing.
  const size_t reads = box.CallsOf("reader.so", PROBE_READ).size();
  stop.Stop();

  // After the stop the row's gate is closed: no call starts any more.
  EventRecord late;
  memset(&late, 0, sizeof late);
  EXPECT_TRUE(core.StartBroadcastReadCall(*row, late));  // nothing to call is no failure
  core.StartStartupReadCall(*row);
  EXPECT_EQ(row->calls.InFlight(), 0);
  EXPECT_EQ(box.CallsOf("reader.so", PROBE_READ).size(), reads);
}

TEST(PluginHostStop, CallStillInsideAPluginKeepsItsLibraryLoaded) {
  PluginSandbox box;
  ProbeConfig asks = Identity(0x1000);
  asks.postLoadCall = 1;
  Probe& stuck = box.AddProbe("stuck.so", asks);
  box.AddProbe("other.so", Identity(0x2000));
  Latch release;
  stuck.onCall = [&](int entry, void* request, void*) {
    if (entry == PROBE_IOCTL && static_cast<IoctlRequest*>(request)->kind == 1) release.Wait();
  };

  LogCapture log;
  Core core(box.Executable());
  // The hook in stuck.so blocks until the latch opens. Handing the guard a way to open it keeps an
  // early exit from leaving that thread blocked for good.
  ScopedCoreStop stop(core, [&] { release.Open(); });
  ASSERT_TRUE(core.Start());
  // The stop must find the call already under way; otherwise it might have nothing to wait for and
  // would unload stuck.so like any other plugin.
  ASSERT_TRUE(box.WaitFor([](const auto& calls) {
    for (const ProbeCall& call : calls) {
      if (call.plugin == "stuck.so" && call.entry == PROBE_IOCTL && call.kind == 1) return true;
    }
    return false;
  }));
  PluginEntry* stuckRow = RowOf(core, "stuck.so");
  PluginEntry* otherRow = RowOf(core, "other.so");
  ASSERT_NE(stuckRow, nullptr);
  ASSERT_NE(otherRow, nullptr);

  stop.Stop();  // waits Core::kCallDrainMillis for the stuck call, then goes on
  EXPECT_TRUE(log.Contains(wxLOG_Warning, "stuck.so"));
  // The stuck plugin still gets its Close, but no Unload, and its library stays loaded because a
  // thread is still running code in it. other.so goes through both passes, so one stuck call does
  // not keep the rest from being unloaded.
  EXPECT_EQ(box.CallsOf("stuck.so", PROBE_CLOSE).size(), 1u);
  EXPECT_TRUE(box.CallsOf("stuck.so", PROBE_UNLOAD).empty());
  EXPECT_EQ(box.CallsOf("other.so", PROBE_UNLOAD).size(), 1u);
  ASSERT_TRUE(stuckRow->library);
  EXPECT_TRUE(stuckRow->library->IsLoaded());
  EXPECT_FALSE(otherRow->library);
  EXPECT_TRUE(core.Plugins().empty());

  release.Open();
  // Waits for the call to leave the hook before the latch and the other locals it uses are
  // destroyed.
  EXPECT_TRUE(WaitUntil([&] { return stuckRow->calls.InFlight() == 0; }));
}

TEST(PluginHostStop, StreamingReadStartedDuringCloseDoesNotHoldUpTheStop) {
  // A broadcast Read call with a handle streams two payloads back after the
  // dispatcher has ended. The queue is closed by then: each post is refused
  // and its copy retired at once, which gives the slot back for the next.
  PluginSandbox box;
  Probe& streamer = box.AddProbe("stream.so", Identity(0x1000));
  LogCapture log;
  Core core(box.Executable());
  // Filled on the call thread and read after the stop, which waits for calls in flight.
  std::vector<int32_t> results;
  streamer.onCall = [&](int entry, void*, void*) {
    if (entry == PROBE_CLOSE) {
      EventRecord event;
      memset(&event, 0, sizeof event);
      event.size = sizeof event;
      event.version = 1;
      event.handle = 7;
      // Started from inside Close, when the stop is already under way. The return value alone does
      // not prove that a call ran; the two entries in results do.
      EXPECT_TRUE(core.StartBroadcastReadCall(*RowOf(core, "stream.so"), event));
    } else if (entry == PROBE_READ) {
      char bytes[] = "frame";
      // Two posts, because the second shows that the first one's refusal left nothing behind that
      // blocks the next.
      for (int i = 0; i < 2; ++i) {
        EventRecord event;
        memset(&event, 0, sizeof event);
        event.size = sizeof event;
        event.version = 1;
        // Counts the terminating zero: "frame" gives 6 bytes.
        event.length = sizeof bytes;
        event.payload = bytes;
        event.source = 0x1000;
        event.handle = 7;
        event.flags = KORVID_CLASS_02;
        // The result is preset to -2, so a callback that wrote no result would leave that value in
        // the list.
        EventReply reply = {sizeof reply, 1, -2};
        streamer.Callback()(&event, &reply);
        results.push_back(reply.result);
      }
    }
  };
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());
  stop.Stop();

  EXPECT_EQ(results, (std::vector<int32_t>{KORVID_POST_NO_MEMORY, KORVID_POST_NO_MEMORY}));
  // A call that outlasts the stop's wait is reported with a warning that names its plugin, as for
  // stuck.so above. No such line, together with the one Unload, shows that this call ended in
  // time.
  EXPECT_FALSE(log.Contains(wxLOG_Warning, "stream.so"));
  EXPECT_EQ(box.CallsOf("stream.so", PROBE_UNLOAD).size(), 1u);
}

}  // namespace
