// TestHost: a stand-in for the core in a plugin's own unit tests (C++17).
//
// It loads plugin .so files, calls their entry points with well-formed
// records (size and version words filled in, unused words zero, as the core
// sends them) and records every post a plugin makes through the callback it
// got from Load, answering each with a result the test chooses.
//
//   korvid::TestHost host;
//   ASSERT_TRUE(host.LoadLibrary("./myplugin.so")) << host.LoadError();
//   ASSERT_EQ(host.Load(), 0);
//   EXPECT_EQ(host.Info().pluginId, 0x1234u);
//   EventRecord e = korvid::TestHost::Event(0x80000000u, 0x40, 0x1000002, "hi");
//   host.Write(e);
//   host.WaitForPosts([](const auto& posts) { return posts.size() == 1; });
//
// The calls on the host itself (Load, Open, Write, ...) address the first
// plugin, the one LoadLibrary loaded; AddLibrary loads more into the same
// host, each driven through its TestHost::Plugin.
//
// One host at a time. The callback that plugins get has no context argument,
// so the host that exists is the process's current host and receives every
// post; constructing a second host while one exists aborts the test. A post
// that arrives while no host exists is answered with KORVID_POST_REFUSED.
//
// Payloads are owned as the core owns them. Write and IOCTL kinds 2 and 3 hand
// the plugin a heap copy of the event's payload; the host frees it when the
// call returns with keep 0, or, after keep != 0, when the plugin posts a
// release request (flags 512) for that pointer with its own identifier as
// source. A Read call's payload copy is freed when Read returns. So a plugin
// that uses a payload it no longer holds touches freed memory, which the
// address sanitizer reports. HeldPayloads() lists what plugins still keep.
//
// Without loopback the host records posts and delivers nothing; the test's
// own calls run on the test's thread (a test that wants Read on a thread of
// its own starts one). With EnableLoopback() the host also routes what the
// plugins post, as the core does:
//   - a queued event goes to the host's dispatcher thread, which delivers it
//     in order, one call after the other: Write to every plugin whose mask
//     holds its queued key (Write flag set, Write exported), IOCTL kinds 2
//     and 3 for the routing flags, with one shared payload copy held as
//     above;
//   - an immediate broadcast makes a Read call, each on a thread of its own
//     with a private payload copy, into every plugin whose mask holds its
//     broadcast key (Read flag set, Read exported); it unblocks its handle;
//   - a block request blocks its handle;
//   - flow control: a queued post with a handle is refused with 1 when the
//     handle is blocked or the posting thread is not in a Read call with a
//     handle (a loopback Read call, or the test's own Read(payload, handle));
//     from such a call, a post with a payload first waits until the copy of
//     the call's previous one has been freed.
// The dispatcher stops, after delivering what is queued, at the first Close
// of any plugin, as the core's stops before its close pass; from then on a
// queued post is refused with -1. A closed plugin gets no more Read calls,
// and Unload waits for the loopback Read calls still inside it (up to 5 s,
// then the test is aborted with a message). The answer the test chose
// (SetPostResult, SetPostAnswer) comes first: a post it refuses is not routed.
//
// Settings and state folders: a plugin finds its settings file and the folder
// it writes in through KORVID_SETTINGS_DIR and KORVID_STATE_DIR (see
// plugin_settings.h), which the core sets before it loads a plugin.
// SetSettingsFolder and SetStateFolder set them for the plugins under test;
// the host's end puts back what the environment held before.
//
// Thread safety: the posting callback may run on any thread at any time; the
// recording, the payload registry, the plugin list and the loopback's state
// are guarded by one mutex, which is never held across a call into a plugin.
// The other members are meant for the test's own thread.
#ifndef KORVID_SDK_TESTHOST_KORVID_TESTHOST_H_
#define KORVID_SDK_TESTHOST_KORVID_TESTHOST_H_

#include <pthread.h>
#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plugin_interface.h"

namespace korvid {

// One post, as the plugin made it.
struct PostedEvent {
  EventRecord record;   // copied during the post; record.payload is the plugin's pointer
  std::string payload;  // the payload bytes, copied during the post (none for a release request)
  pthread_t thread;     // the posting thread
  std::string inside;   // the entry point the host was calling on that thread, or ""
  int32_t result = 0;   // what the host answered

  bool IsRelease() const { return record.flags == KORVID_RELEASE_REQUEST; }
  bool IsBroadcast() const {
    return !IsRelease() && record.source == 0 && record.flags != KORVID_BLOCK_REQUEST;
  }
};

// What a Write or IOCTL delivery saw and answered.
struct Delivery {
  int returned = 0;
  void* payload = nullptr;  // the copy the plugin was handed, or null
  uint32_t keep = 0;        // the reply's keep
};

class Loopback;

class TestHost {
 public:
  // Returned by a call whose entry point the plugin does not export; the host
  // then skips the call, as the core does.
  static constexpr int kNotExported = INT32_MIN;

  // One plugin library in the host.
  class Plugin {
   public:
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    const std::string& Path() const { return path_; }
    // Whether the plugin exports `name` ("Load" ... "IOCTL").
    bool Exports(const std::string& name) const;

    // Load with LoadParams {size, 3, host context = the host, callback} and
    // a zeroed PluginInfo {64, 1}. Returns what Load returned.
    int Load();
    const PluginInfo& Info() const { return info_; }
    int Open();
    // Stops the loopback's dispatcher first (see above).
    int Close();
    // Calls Unload, then unmaps the library.
    int Unload();

    // A Read call: kind 0, onCallThread 1, a private copy of `payload` (none
    // when empty), `handle`. Read() with no arguments is the start-up call.
    int Read(const std::string& payload = std::string(), uint32_t handle = 0);
    // A Write delivery of `event` (its payload copied as the core does).
    Delivery Write(const EventRecord& event);
    // An IOCTL call. Kind 1 sends the post-load record; kinds 2 and 3 a
    // BufferRecord with a copy of `payload`.
    Delivery Ioctl(uint32_t kind, const std::string& payload = std::string());

   private:
    friend class TestHost;
    friend class Loopback;
    explicit Plugin(TestHost* host) : host_(host) {}
    bool OpenLibrary(const std::string& path, std::string* error);
    KorvidEntryPoint Entry(const char* name) const;
    // The calls themselves, on the calling thread; payload bookkeeping is
    // the caller's. Deliver makes a Write (ioctlKind 0) or an IOCTL call.
    int CallRead(void* payload, uint32_t length, uint32_t handle);
    Delivery Deliver(const EventRecord& event, void* copy, uint32_t ioctlKind);
    Delivery DeliverCopy(const EventRecord& event, uint32_t ioctlKind);

    TestHost* const host_;
    // Set by OpenLibrary on the test's thread before the plugin is published;
    // then read-only until Unload, which first waits for the loopback's calls
    // into the plugin to end.
    std::string path_;
    void* library_ = nullptr;
    std::map<std::string, KorvidEntryPoint> entries_;
    // Written under the host's mutex (the test's thread also reads info_
    // without it: it is the only writer).
    PluginInfo info_{};
    bool loaded_ = false;  // Load accepted it: the loopback delivers to it
    bool closed_ = false;  // Close or Unload began: no more loopback Read calls
    bool unloaded_ = false;
    int loopbackCalls_ = 0;  // loopback Read calls inside the plugin
  };

  TestHost();
  // Stops the loopback, frees payloads still held; unmaps libraries only
  // after their Unload().
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // dlopen(path, RTLD_NOW) the first plugin and resolve the eight entry
  // points. False with the loader's text in LoadError() when the file does
  // not load.
  bool LoadLibrary(const std::string& path);
  const std::string& LoadError() const { return loadError_; }
  // Another plugin in the same host; null, with LoadError(), when it does not
  // load. The host owns it.
  Plugin* AddLibrary(const std::string& path);

  // The first plugin's calls (see Plugin); kNotExported before LoadLibrary.
  bool Exports(const std::string& name) const { return first_->Exports(name); }
  int Load() { return first_->Load(); }
  const PluginInfo& Info() const { return first_->Info(); }
  int Open() { return first_->Open(); }
  int Close() { return first_->Close(); }
  int Unload() { return first_->Unload(); }
  int Read(const std::string& payload = std::string(), uint32_t handle = 0) {
    return first_->Read(payload, handle);
  }
  Delivery Write(const EventRecord& event) { return first_->Write(event); }
  Delivery Ioctl(uint32_t kind, const std::string& payload = std::string()) {
    return first_->Ioctl(kind, payload);
  }

  // Routes what the plugins post from now on (see above) and starts the
  // host's dispatcher thread.
  void EnableLoopback();
  // Waits until the loopback has nothing queued, no delivery in progress and
  // no Read call running; false after timeoutMs milliseconds, when it also
  // writes Pending() to standard error.
  bool WaitUntilIdle(int timeoutMs = 5000) const;
  // What keeps the host from being idle, and what plugins hold, one line
  // each: the events still queued, the delivery in progress, every running
  // loopback Read call (and the payload a stream waits for, with its
  // holders), every kept payload and who keeps it. Empty when there is
  // nothing. Plugins are named by file name and identifier.
  //   ASSERT_TRUE(host.WaitUntilIdle()) << host.Pending();
  std::string Pending() const;

  // The folders the plugin helpers KorvidSettingsPath and KorvidStatePath
  // name (KORVID_SETTINGS_DIR, KORVID_STATE_DIR). Call them before Load,
  // while no thread of a plugin runs: the environment is not safe to change
  // beside threads that read it.
  void SetSettingsFolder(const std::string& folder);
  void SetStateFolder(const std::string& folder);

  // The answer for every later post (default KORVID_POST_OK), or a function
  // that picks it per post. The function runs under the host's lock, on the
  // posting thread: it must not call the host.
  void SetPostResult(int32_t result);
  void SetPostAnswer(std::function<int32_t(const PostedEvent&)> answer);

  // Every post so far, in the order in which the host answered them.
  std::vector<PostedEvent> Posts() const;
  // Waits until pred(posts) holds; false after timeoutMs milliseconds.
  bool WaitForPosts(const std::function<bool(const std::vector<PostedEvent>&)>& pred,
                    int timeoutMs = 5000) const;
  // Payload copies that a plugin kept and has not released yet.
  std::vector<void*> HeldPayloads() const;

  // A zeroed, well-formed EventRecord. Its payload points at the caller's
  // bytes (a string literal, or a string that outlives the record), which is
  // why a temporary string is refused.
  static EventRecord Event(uint32_t source, uint32_t flags, uint32_t code,
                           const char* text = nullptr, uint32_t handle = 0);
  static EventRecord Event(uint32_t source, uint32_t flags, uint32_t code,
                           const std::string& payload, uint32_t handle = 0);
  static EventRecord Event(uint32_t source, uint32_t flags, uint32_t code, std::string&& payload,
                           uint32_t handle = 0) = delete;

 private:
  friend class Loopback;

  // A payload copy's holders: each plugin identifier that holds it, and the
  // host's own holds while it delivers; the copy is freed when neither is
  // left. A new copy starts with one host hold.
  struct Copy {
    std::set<uint32_t> holders;
    int hostHolds = 1;
    uint32_t length = 0;
  };
  using Copies = std::map<void*, Copy>;

  static int Callback(EventRecord* event, EventReply* reply);
  void SetEnvironment(const char* name, const std::string& value);
  // "name.so (0x00001234)" for a plugin identifier, under mu_.
  std::string NameLocked(uint32_t pluginId) const;
  void Record(EventRecord* event, EventReply* reply);
  Plugin* Publish(const std::string& path);
  void StopDispatcher();

  // The payload registry, all under mu_. After a delivery, keep 0 drops the
  // holder's hold; after the last delivery of the copy, the host drops its
  // own hold.
  void* CopyPayloadLocked(const void* data, uint32_t length);
  void HoldLocked(void* copy, uint32_t holder);
  void FinishDeliveryLocked(void* copy, uint32_t holder, uint32_t keep);
  void DropHostHoldLocked(void* copy);
  void ReleaseLocked(void* copy, uint32_t holder);
  void FreeIfUnheldLocked(Copies::iterator it);

  // Set on the test's thread. none_ stands for the first plugin until
  // LoadLibrary succeeds: it exports nothing.
  Plugin none_;
  Plugin* first_;
  std::string loadError_;
  // The environment variables set for the plugins, each with what it held
  // before (unset: false). The test's thread only.
  std::map<std::string, std::pair<bool, std::string>> savedEnvironment_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // posts_, copies_ or the loopback changed
  // Guarded by mu_.
  std::vector<std::unique_ptr<Plugin>> plugins_;  // in load order; never shrinks
  std::vector<PostedEvent> posts_;
  int32_t result_ = KORVID_POST_OK;
  std::function<int32_t(const PostedEvent&)> answer_;
  Copies copies_;
  std::unique_ptr<Loopback> loopback_;  // set once, by EnableLoopback
};

}  // namespace korvid

#endif  // KORVID_SDK_TESTHOST_KORVID_TESTHOST_H_
