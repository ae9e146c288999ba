// TestHost: a stand-in for the core in a plugin's own unit tests.
//
// It loads one plugin .so, calls its entry points with well-formed records
// (size and version words filled in, unused words zero, as the core sends
// them) and records every post the plugin makes through the callback it got
// from Load, answering each with a result the test chooses.
//
//   korvid::TestHost host;
//   ASSERT_TRUE(host.LoadLibrary("./myplugin.so")) << host.LoadError();
//   ASSERT_EQ(host.Load(), 0);
//   EXPECT_EQ(host.Info().pluginId, 0x1234u);
//   EventRecord e = korvid::TestHost::Event(0x80000000u, 0x40, 0x1000002, "hi");
//   host.Write(e);
//   host.WaitForPosts([](const auto& posts) { return posts.size() == 1; });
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
// address sanitizer reports. HeldPayloads() lists what the plugin still keeps.
//
// Calls are made on the calling thread; a test that wants Read on a thread of
// its own starts one. The host does not queue, route or deliver what the
// plugin posts, and it does not make posts with a handle wait (flow control):
// it records them.
//
// Thread safety: the posting callback may run on any thread at any time; the
// recording and the payload registry are guarded by one mutex. The other
// members are meant for the test's own thread.
#ifndef KORVID_SDK_TESTHOST_KORVID_TESTHOST_H_
#define KORVID_SDK_TESTHOST_KORVID_TESTHOST_H_

#include <pthread.h>
#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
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

class TestHost {
 public:
  // Returned by a call whose entry point the plugin does not export; the host
  // then skips the call, as the core does.
  static constexpr int kNotExported = INT32_MIN;

  TestHost();
  ~TestHost();  // frees payloads still held; unmaps the library only after Unload()
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // dlopen(path, RTLD_NOW) and resolve the eight entry points. False with the
  // loader's text in LoadError() when the file does not load.
  bool LoadLibrary(const std::string& path);
  const std::string& LoadError() const { return loadError_; }
  // Whether the plugin exports `name` ("Load" ... "IOCTL").
  bool Exports(const std::string& name) const;

  // Load with LoadParams {size, 3, host context = this, callback} and a
  // zeroed PluginInfo {64, 1}. Returns what Load returned.
  int Load();
  const PluginInfo& Info() const { return info_; }

  int Open();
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

  // The answer for every later post (default KORVID_POST_OK), or a function
  // that picks it per post. The function runs under the host's lock, on the
  // posting thread: it must not call the host.
  void SetPostResult(int32_t result);
  void SetPostAnswer(std::function<int32_t(const PostedEvent&)> answer);

  // Every post so far, in order.
  std::vector<PostedEvent> Posts() const;
  // Waits until pred(posts) holds; false after timeoutMs milliseconds.
  bool WaitForPosts(const std::function<bool(const std::vector<PostedEvent>&)>& pred,
                    int timeoutMs = 5000) const;
  // Payload copies that the plugin kept and has not released yet.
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
  static int Callback(EventRecord* event, EventReply* reply);
  void Record(EventRecord* event, EventReply* reply);
  void* CopyPayload(const void* data, uint32_t length);
  void Hold(void* copy);
  void Finish(void* copy, uint32_t keep);
  bool ReleaseLocked(void* copy, uint32_t source);

  // Set by LoadLibrary and Load on the test's thread, then read-only.
  void* library_ = nullptr;
  std::string loadError_;
  std::map<std::string, KorvidEntryPoint> entries_;
  PluginInfo info_{};
  bool unloaded_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  // Guarded by mu_.
  std::vector<PostedEvent> posts_;
  int32_t result_ = KORVID_POST_OK;
  std::function<int32_t(const PostedEvent&)> answer_;
  // Payload copies in flight and who holds each: the plugin (from just before
  // its delivery until keep 0 or its release request) and the host (until the
  // delivery returns). The copy is freed when neither does.
  struct Copy {
    bool plugin;
    bool delivering;
  };
  std::map<void*, Copy> copies_;
};

}  // namespace korvid

#endif  // KORVID_SDK_TESTHOST_KORVID_TESTHOST_H_
