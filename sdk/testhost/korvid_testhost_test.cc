// The test host driven with the probe plugin, whose hook sees every record
// the host builds and can post from inside any entry point.
#include "korvid_testhost.h"

#include <dlfcn.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sdk/sdk_test_util.h"
#include "tests/probe/probe_control.h"

namespace korvid {
namespace {

// Filled without a lock, so the host must call the probe from one thread at a time, as these tests
// do. Load leaves no entry in heads; a test sees it only through then.
struct Seen {
  std::vector<std::pair<int, std::vector<uint32_t>>> heads;  // entry, request and reply words
  std::function<void(int, void*, void*)> then;
};

void Hook(void* context, int entry, void* request, void* reply) {
  auto* seen = static_cast<Seen*>(context);
  if (entry != PROBE_LOAD) {
    // The casts rely on each of these requests and replies starting with its size and version
    // words.
    const auto* in = static_cast<const RecordHeader*>(request);
    const auto* out = static_cast<const RecordHeader*>(reply);
    std::vector<uint32_t> words = {in->size, in->version, out->size, out->version};
    seen->heads.emplace_back(entry, words);
  }
  if (seen->then) seen->then(entry, request, reply);
}

// seen_ is declared before host_ and so outlives it: the probe keeps a pointer to seen_ for as
// long as the host can call it.
class TestHostTest : public ::testing::Test {
 protected:
  // A fresh probe copy, configured, then loaded by the host.
  void LoadProbe(const ProbeConfig& config, const char* variant = KORVID_PROBE_SO) {
    path_ = sdktest::FreshCopy(variant, "probe.so");
    // The hook has to be in place before Load, or a test could not see the LoadParams. Configuring
    // first works because the host's dlopen of the same path finds the same library.
    sdktest::ConfigureProbe(path_, config, &Hook, &seen_);
    // A failed ASSERT leaves only this helper; the test body goes on.
    ASSERT_TRUE(host_.LoadLibrary(path_)) << host_.LoadError();
    ASSERT_EQ(host_.Load(), 0);
  }

  Seen seen_;
  std::string path_;
  TestHost host_;
};

TEST_F(TestHostTest, EveryCallCarriesWellFormedRecords) {
  ProbeConfig config = sdktest::ProbeIdentity(0x4242);
  KorvidCallback handed = nullptr;
  LoadParams params{};
  seen_.then = [&](int entry, void* request, void*) {
    // Copied by value, because the test looks at the record after Load has returned.
    if (entry == PROBE_LOAD) params = *static_cast<LoadParams*>(request);
  };
  LoadProbe(config);
  handed = params.callback;
  EXPECT_EQ(params.size, sizeof(LoadParams));
  EXPECT_EQ(params.version, 3u);
  EXPECT_EQ(params.hostContext, &host_);
  EXPECT_NE(handed, nullptr);
  EXPECT_EQ(host_.Info().pluginId, 0x4242u);

  host_.Open();
  host_.Read();
  host_.Write(TestHost::Event(1, KORVID_CLASS_02, 5, "abc"));
  host_.Ioctl(KORVID_IOCTL_POST_LOAD);
  host_.Ioctl(KORVID_IOCTL_ROUTE_OTHERS, "xyz");
  host_.Close();
  host_.Unload();

  // Comparing the whole list also proves the order and that no extra call was made. The two IOCTL
  // rows are the two kinds sent above.
  const std::vector<std::pair<int, std::vector<uint32_t>>> expected = {
      {PROBE_OPEN, {sizeof(OpenRequest), 1, sizeof(OpenReply), 1}},
      {PROBE_READ, {sizeof(ReadRequest), 1, sizeof(ReadReply), 1}},
      {PROBE_WRITE, {sizeof(WriteRequest), 1, sizeof(WriteReply), 1}},
      {PROBE_IOCTL, {sizeof(IoctlRequest), 1, sizeof(IoctlReply), 1}},
      {PROBE_IOCTL, {sizeof(IoctlRequest), 1, sizeof(IoctlReply), 1}},
      {PROBE_CLOSE, {sizeof(CloseRequest), 1, sizeof(CloseReply), 1}},
      {PROBE_UNLOAD, {sizeof(UnloadRequest), 1, sizeof(UnloadReply), 1}},
  };
  EXPECT_EQ(seen_.heads, expected);
}

TEST_F(TestHostTest, DeliveriesCopyTheEventAsTheCoreDoes) {
  WriteRequest write{};
  IoctlRequest kind1{}, kind2{};
  IoctlReply reply1{};
  std::string writePayload, ioctlPayload;
  seen_.then = [&](int entry, void* request, void* reply) {
    if (entry == PROBE_WRITE) {
      write = *static_cast<WriteRequest*>(request);
      // The bytes are copied inside the hook because the probe answers keep 0 here, so the host
      // frees its copy once the call returns. The pointer left in write must not be followed
      // later.
      writePayload.assign(static_cast<char*>(write.payload), write.length);
    } else if (entry == PROBE_IOCTL) {
      auto* io = static_cast<IoctlRequest*>(request);
      if (io->kind == KORVID_IOCTL_POST_LOAD) {
        kind1 = *io;
        reply1 = *static_cast<IoctlReply*>(reply);
      } else {
        kind2 = *io;
        ioctlPayload.assign(static_cast<char*>(io->buffer.data), io->buffer.length);
      }
    }
  };
  LoadProbe(sdktest::ProbeIdentity(7));
  const std::string text = "payload";
  EventRecord event = TestHost::Event(0x80000000u, KORVID_CLASS_40, 0x1000002, text, 9);
  // Marks the first and last detail bytes, so a copy that stops short would show.
  event.detail[0] = 0xAB;
  event.detail[KORVID_DETAIL_SIZE - 1] = 0xCD;
  Delivery delivery = host_.Write(event);
  host_.Ioctl(KORVID_IOCTL_POST_LOAD);
  host_.Ioctl(KORVID_IOCTL_ROUTE_OTHERS, "routed");

  EXPECT_EQ(write.onCallThread, 0);
  EXPECT_EQ(write.source, 0x80000000u);
  EXPECT_EQ(write.handle, 9u);
  EXPECT_EQ(write.flags, KORVID_CLASS_40);
  EXPECT_EQ(write.code, 0x1000002u);
  EXPECT_EQ(write.detail[0], 0xAB);
  EXPECT_EQ(write.detail[KORVID_DETAIL_SIZE - 1], 0xCD);
  EXPECT_EQ(writePayload, text);
  // Only the addresses are compared; the delivered copy has been freed by now.
  EXPECT_NE(delivery.payload, static_cast<void*>(event.payload));  // the host's own copy
  // The post-load record announces 8 bytes and carries no data, while the routing kind below
  // announces a full BufferRecord.
  EXPECT_EQ(kind1.buffer.size, 8u);
  EXPECT_EQ(kind1.buffer.version, 1u);
  EXPECT_EQ(kind1.buffer.length, 0u);
  EXPECT_EQ(kind1.buffer.data, nullptr);
  EXPECT_EQ(reply1.kind, 1u);
  EXPECT_EQ(reply1.nested.size, 8u);
  EXPECT_EQ(kind2.kind, 2u);
  EXPECT_EQ(kind2.buffer.size, sizeof(BufferRecord));
  EXPECT_EQ(ioctlPayload, "routed");
}

// Who holds a delivered payload copy after the call, for each way a plugin
// can answer and release.
TEST_F(TestHostTest, KeptPayloadsAreHeldUntilTheirOwnerReleasesThem) {
  struct Case {
    const char* name;
    uint32_t keep;
    bool releaseInside;      // post the release request from inside Write
    uint32_t releaseSource;  // source of a later release request, 0 for none
    bool heldAfterCall;
    bool heldAtEnd;
  };
  // In the third row 0x78 holds nothing, so its request leaves the hold of 0x77 in place and one
  // copy remains. In the last row the release comes before the reply's keep 1, which does not
  // renew the hold, so nothing is held after the call.
  const Case cases[] = {
      {"keep 0", 0, false, 0, false, false},
      {"keep, released later", 1, false, 0x77, true, false},
      {"keep, released by another identifier", 1, false, 0x78, true, true},
      {"keep, released inside Write", 1, true, 0, false, false},
  };
  ProbeConfig config = sdktest::ProbeIdentity(0x77);
  void* delivered = nullptr;
  bool releaseInside = false;
  seen_.then = [&](int entry, void* request, void*) {
    if (entry != PROBE_WRITE || !releaseInside) return;
    delivered = static_cast<WriteRequest*>(request)->payload;
    EventRecord release = TestHost::Event(0x77, KORVID_RELEASE_REQUEST, 0);
    // Event points a payload at the caller's text, so the address of the host's copy has to be set
    // by hand.
    release.payload = delivered;
    EventReply reply = {sizeof reply, 1, -9};
    ProbeCoreCallbackFn callbackOf = sdktest::ProbeCallbackOf(path_);
    // The first call fetches the posting callback from the probe, the second makes the post. This
    // runs inside Write, which works because the host holds no mutex while it calls a plugin.
    callbackOf()(&release, &reply);
  };
  LoadProbe(config);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config.keep = c.keep;
    // The probe is already loaded; configuring the same path again changes the keep it answers for
    // this case.
    sdktest::ConfigureProbe(path_, config, &Hook, &seen_);
    releaseInside = c.releaseInside;
    Delivery d = host_.Write(TestHost::Event(1, KORVID_CLASS_01, 0, "frame"));
    EXPECT_EQ(d.keep, c.keep);
    auto held = host_.HeldPayloads();
    EXPECT_EQ(held.size(), c.heldAfterCall ? 1u : 0u);
    if (c.releaseSource != 0) {
      EventRecord release = TestHost::Event(c.releaseSource, KORVID_RELEASE_REQUEST, 0);
      release.payload = d.payload;
      // Starts at -9 so that the check below passes only if the host wrote an answer.
      EventReply reply = {sizeof reply, 1, -9};
      sdktest::ProbeCallbackOf(path_)()(&release, &reply);
      // Holds for the request from 0x78 too: the answer is the chosen post result and does not
      // tell whether a hold was dropped.
      EXPECT_EQ(reply.result, KORVID_POST_OK);
    }
    EXPECT_EQ(host_.HeldPayloads().size(), c.heldAtEnd ? 1u : 0u);
    // Leave the next case a clean slate.
    for (void* p : host_.HeldPayloads()) {
      // The loop walks a snapshot, so releasing inside it is fine. The source must be 0x77, the
      // identifier under which the probe holds the copy.
      EventRecord release = TestHost::Event(0x77, KORVID_RELEASE_REQUEST, 0);
      release.payload = p;
      EventReply reply = {sizeof reply, 1, 0};
      sdktest::ProbeCallbackOf(path_)()(&release, &reply);
    }
    ASSERT_TRUE(host_.HeldPayloads().empty());
  }
}

TEST_F(TestHostTest, RecordsEveryPostWithItsThreadAndAnswer) {
  seen_.then = [&](int entry, void*, void*) {
    if (entry != PROBE_WRITE) return;
    EventRecord event = TestHost::Event(0x31, KORVID_CLASS_08, 0x99, "from Write", 4);
    EventReply reply = {sizeof reply, 1, 0};
    sdktest::ProbeCallbackOf(path_)()(&event, &reply);
  };
  LoadProbe(sdktest::ProbeIdentity(0x31));
  host_.SetPostAnswer([](const PostedEvent& post) {
    // Runs under the host's lock, so it looks only at the post. The post from Write has handle 4
    // and is refused; the thread's post has the default handle 0 and is throttled.
    return post.record.handle == 4 ? KORVID_POST_REFUSED : KORVID_POST_THROTTLED;
  });
  host_.Write(TestHost::Event(1, KORVID_CLASS_08, 0));
  int32_t threadResult = 0;
  // Joined at once, which fixes the order of the two posts and makes threadResult readable without
  // a lock.
  std::thread([&] {
    // The length is given because the first byte is zero; as plain text this would count as empty.
    // The string is named because Event refuses a temporary.
    const std::string bytes("\0\1", 2);
    EventRecord event = TestHost::Event(0, KORVID_CLASS_08, 0x5, bytes);
    EventReply reply = {sizeof reply, 1, 0};
    sdktest::ProbeCallbackOf(path_)()(&event, &reply);
    threadResult = reply.result;
  }).join();

  ASSERT_TRUE(host_.WaitForPosts([](const auto& posts) { return posts.size() == 2; }, 1000));
  auto posts = host_.Posts();
  EXPECT_EQ(posts[0].inside, "Write");
  EXPECT_TRUE(pthread_equal(posts[0].thread, pthread_self()));
  EXPECT_EQ(posts[0].payload, "from Write");
  EXPECT_EQ(posts[0].record.code, 0x99u);
  EXPECT_EQ(posts[0].result, KORVID_POST_REFUSED);
  // The host was calling no entry point on that thread, although the post went through the same
  // callback.
  EXPECT_EQ(posts[1].inside, "");
  // Source 0 makes it a broadcast, as its flags are neither a release nor a block request.
  EXPECT_TRUE(posts[1].IsBroadcast());
  EXPECT_EQ(posts[1].payload, std::string("\0\1", 2));
  EXPECT_EQ(threadResult, KORVID_POST_THROTTLED);
}

TEST(TestHostLoading, ReportsLoaderErrorsAndMissingExports) {
  std::string dir = sdktest::TempDir();
  std::string garbage = dir + "/garbage.so";
  sdktest::WriteFile(garbage, "not an ELF file");
  {
    // Each host has a scope of its own, since constructing a second one while the first exists
    // aborts the process.
    TestHost host;
    EXPECT_FALSE(host.LoadLibrary(garbage));
    EXPECT_NE(host.LoadError().find("garbage.so"), std::string::npos) << host.LoadError();
  }
  {
    TestHost host;
    ASSERT_TRUE(host.LoadLibrary(sdktest::FreshCopy(KORVID_PROBE_NOCLOSE_SO, "p.so")));
    EXPECT_FALSE(host.Exports("Close"));
    // Shows that the false for Close comes from that one missing export and not from a failed
    // lookup of everything.
    EXPECT_TRUE(host.Exports("Seek"));
    EXPECT_EQ(host.Load(), 0);
    EXPECT_EQ(host.Close(), TestHost::kNotExported);
  }
  {
    TestHost host;
    // A missing entry point is not a loading error, even when it is Load: the library opens, and
    // only the call reports kNotExported.
    ASSERT_TRUE(host.LoadLibrary(sdktest::FreshCopy(KORVID_PROBE_NOLOAD_SO, "p.so")));
    EXPECT_EQ(host.Load(), TestHost::kNotExported);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvid
