// The example plugins driven through the test host, as a plugin author would
// test their own plugin.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "examples/example_codes.h"
#include "korvid_testhost.h"
#include "plugin_settings.h"
#include "sdk/sdk_test_util.h"

namespace korvid {
namespace {

// Builds the path of a compiled example, so "consumer" becomes KORVID_EXAMPLES_DIR/consumer.so,
// and passes it to FreshCopy with the bare file name. The returned string goes straight to
// LoadLibrary or AddLibrary.
std::string Example(const char* name) {
  return sdktest::FreshCopy(std::string(KORVID_EXAMPLES_DIR) + "/" + name + ".so",
                            std::string(name) + ".so");
}

// What is written to `fd` (standard output or standard error) while `run`
// runs.
std::string Capture(int fd, const std::function<void()>& run) {
  std::string dir = sdktest::TempDir();
  std::string file = dir + "/captured";
  fflush(stdout);
  int saved = dup(fd);
  int to = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(to, fd);
  close(to);
  run();
  fflush(stdout);
  dup2(saved, fd);
  close(saved);
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  std::filesystem::remove_all(dir);
  return text.str();
}

TEST(EventLogger, SubscribesToEverything) {
  TestHost host;
  ASSERT_TRUE(host.LoadLibrary(Example("event_logger"))) << host.LoadError();
  ASSERT_EQ(host.Load(), 0);
  const PluginInfo& info = host.Info();
  EXPECT_EQ(info.pluginId, 0x1001u);
  // The index is streamed so that a failure names the class whose mask lacks a bit.
  for (int i = 0; i < KORVID_CLASS_COUNT; ++i) EXPECT_EQ(info.masks[i], 0xFFFFFFFFu) << i;
  EXPECT_TRUE(info.writeFlag && info.readFlag && info.postLoadCall);
  EXPECT_TRUE(host.Exports("IOCTL"));
}

TEST(EventLogger, PrintsEachEventAsOneReadableLine) {
  const std::string status =
      "<?xml ?><Qorb Delta=\"0\"><Modules><Module Name=\"Core\" Version=\"8.2.1.107318\" "
      "ID=\"-2147483648\"><Plugin Filename=\"qorbserver\" Opened=\"1\" OpenCode=\"0\" "
      "ID=\"-2147483648\" /></Module></Modules></Qorb>";
  const std::string settings =
      "<?xml ?><Qorb Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\" /></Qorb>";
  const std::string notice =
      "<?xml ?><Qorb><Memory ID=\"-2147483648\" Throttling=\"1\" Time=\"1700000000\" /></Qorb>";
  struct Case {
    const char* name;
    std::function<void(TestHost&)> call;
    std::string expected;
  };
  const Case cases[] = {
      {"status document", [&](TestHost& h) { h.Ioctl(KORVID_IOCTL_ROUTE_OTHERS, status); },
       "event_logger: IOCTL kind 2: routed to every plugin but the source, length " +
           std::to_string(status.size()) + ", status document: \"" + status + "\"\n"},
      {"settings document", [&](TestHost& h) { h.Ioctl(KORVID_IOCTL_ROUTE_OTHERS, settings); },
       ", settings document: \"" + settings + "\"\n"},
      {"throttling notice",
       [&](TestHost& h) {
         h.Write(TestHost::Event(KORVID_CORE_ID, KORVID_CLASS_04, KORVID_CODE_XML, notice));
       },
       "event_logger: Write: code 0x01000010, flags 0x004, source 0x80000000 (core), handle 0, "
       "length " +
           std::to_string(notice.size()) + ", throttling notice: \""},
      {"text message",
       [](TestHost& h) {
         h.Write(TestHost::Event(KORVID_CORE_ID, KORVID_CLASS_40, KORVID_CODE_TEXT,
                                 "system time changed by -3 seconds"));
       },
       "flags 0x040, source 0x80000000 (core), handle 0, length 33, text message: "
       "\"system time changed by -3 seconds\"\n"},
      {"binary payload",
       [](TestHost& h) {
         const std::string bytes("\x00\x01\xff", 3);
         h.Write(TestHost::Event(0x2001, KORVID_CLASS_02, 7, bytes, 9));
       },
       "source 0x00002001, handle 9, length 3: hex 00 01 ff\n"},
      {"line breaks stay on one line",
       [](TestHost& h) { h.Write(TestHost::Event(1, 2, 7, "two\nlines")); }, ": \"two\\nlines\"\n"},
      {"no payload", [](TestHost& h) { h.Write(TestHost::Event(1, 2, 7)); },
       "length 0, no payload\n"},
      {"start-up Read call", [](TestHost& h) { h.Read(); }, "event_logger: Read: start-up call\n"},
      {"broadcast Read call", [](TestHost& h) { h.Read("go", 7); },
       "event_logger: Read: broadcast, handle 7, length 2: \"go\"\n"},
      {"post-load call", [](TestHost& h) { h.Ioctl(KORVID_IOCTL_POST_LOAD); },
       "event_logger: IOCTL kind 1: post-load call\n"},
  };
  TestHost host;
  ASSERT_TRUE(host.LoadLibrary(Example("event_logger")));
  ASSERT_EQ(host.Load(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = Capture(STDOUT_FILENO, [&] { c.call(host); });
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
  }
  EXPECT_TRUE(host.HeldPayloads().empty());  // the logger never keeps
  EXPECT_TRUE(host.Posts().empty());
}

TEST(Consumer, AsksForTheStreamFromItsStartupReadCall) {
  TestHost host;
  ASSERT_TRUE(host.LoadLibrary(Example("consumer")));
  ASSERT_EQ(host.Load(), 0);
  EXPECT_EQ(host.Info().pluginId, EXAMPLE_CONSUMER_ID);
  // Frames are subscribed under the queued key, whereas the producer takes the request under the
  // broadcast key. The two kinds of key keep the directions apart even though both use
  // EXAMPLE_CLASS.
  EXPECT_EQ(host.Info().masks[KorvidClassIndex(EXAMPLE_CLASS)],
            KorvidQueuedKey(EXAMPLE_CODE_FRAME));
  EXPECT_TRUE(host.Info().writeFlag);

  host.Read();
  host.Read();  // a broadcast without handle and payload: the request is not sent twice
  auto posts = host.Posts();
  ASSERT_EQ(posts.size(), 1u);
  const PostedEvent& request = posts[0];
  EXPECT_TRUE(request.IsBroadcast());
  EXPECT_EQ(request.inside, "Read");
  EXPECT_EQ(request.record.handle, EXAMPLE_CONSUMER_HANDLE);
  EXPECT_EQ(request.record.flags, EXAMPLE_CLASS);
  EXPECT_EQ(request.record.code, EXAMPLE_CODE_REQUEST);
  // The payload is the raw bytes of a uint32_t. Its size is asserted first so that memcpy cannot
  // read past the string, and copying avoids relying on the buffer's alignment.
  uint32_t count = 0;
  ASSERT_EQ(request.payload.size(), sizeof count);
  memcpy(&count, request.payload.data(), sizeof count);
  EXPECT_EQ(count, EXAMPLE_FRAME_COUNT);
  // The producer's mask takes this request on the broadcast path.
  PluginInfo producer{};
  // A zeroed PluginInfo with this single mask stands for the producer, so the match can come from
  // no other subscription.
  producer.masks[KorvidClassIndex(EXAMPLE_CLASS)] = KorvidBroadcastKey(EXAMPLE_CODE_REQUEST);
  EXPECT_TRUE(
      KorvidMatches(&producer, request.record.flags, KorvidBroadcastKey(request.record.code)));
}

// consumer.conf in the settings folder the host names: the frame count it
// asks for, and a warning for each line it cannot use.
TEST(Consumer, AsksForTheFramesItsSettingsFileNames) {
  struct Case {
    const char* name;
    const char* settings;  // null: no file
    uint32_t count;
    std::vector<std::string> warnings;  // lines of the settings file named in a warning
  };
  const Case cases[] = {
      {"no settings file", nullptr, EXAMPLE_FRAME_COUNT, {}},
      {"frames = 3", "# how many\nframes = 3\n", 3, {}},
      {"the last value counts", "frames = 3\nframes = 9\n", 9, {}},
      {"out of range, not a number, unknown, no value",
       "frames = 0\nframes = 1001\nframes = 7x\ncolour = red\nframes\n",
       EXAMPLE_FRAME_COUNT,
       {"line 1", "line 2", "line 3", "line 4", "line 5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = sdktest::TempDir();
    if (c.settings != nullptr) sdktest::WriteFile(folder + "/consumer.conf", c.settings);
    std::string err;
    uint32_t count = 0;
    {
      TestHost host;
      host.SetSettingsFolder(folder);
      ASSERT_TRUE(host.LoadLibrary(Example("consumer")));
      err = Capture(STDERR_FILENO, [&] {
        ASSERT_EQ(host.Load(), 0);
        host.Read();
      });
      auto posts = host.Posts();
      ASSERT_EQ(posts.size(), 1u);
      ASSERT_EQ(posts[0].payload.size(), sizeof count);
      memcpy(&count, posts[0].payload.data(), sizeof count);
    }
    EXPECT_EQ(count, c.count);
    EXPECT_NE(err.find(": Info: consumer: asked the producer for " + std::to_string(c.count) +
                       " frames\n"),
              std::string::npos)
        << err;
    for (const std::string& line : c.warnings) {
      EXPECT_NE(err.find(": Warning: consumer: " + folder + "/consumer.conf " + line +
                         ": not used (frames = 1 to 1000)\n"),
                std::string::npos)
          << line << " in\n"
          << err;
    }
    size_t warnings = 0;
    for (size_t at = 0; (at = err.find(": Warning: ", at)) != std::string::npos; ++at) ++warnings;
    EXPECT_EQ(warnings, c.warnings.size()) << err;
    std::filesystem::remove_all(folder);
  }
  // The host's end put the environment back.
  EXPECT_EQ(getenv(KORVID_SETTINGS_DIR_ENV), nullptr);
}

TEST(Consumer, KeepsEachFrameAndReleasesItFromItsWorker) {
  TestHost host;
  ASSERT_TRUE(host.LoadLibrary(Example("consumer")));
  ASSERT_EQ(host.Load(), 0);
  ASSERT_EQ(host.Open(), 0);
  const std::string frames[] = {"frame 1 of 2", "frame 2 of 2"};
  void* delivered[2] = {};
  for (int i = 0; i < 2; ++i) {
    Delivery d = host.Write(TestHost::Event(EXAMPLE_PRODUCER_ID, EXAMPLE_CLASS, EXAMPLE_CODE_FRAME,
                                            frames[i], EXAMPLE_CONSUMER_HANDLE));
    EXPECT_EQ(d.keep, 1u);
    delivered[i] = d.payload;
  }
  // A frame of another plugin's stream is let go at once: kept, it would
  // hold back that stream.
  Delivery other = host.Write(
      TestHost::Event(EXAMPLE_PRODUCER_ID, EXAMPLE_CLASS, EXAMPLE_CODE_FRAME, "frame 1 of 9", 77));
  EXPECT_EQ(other.keep, 0u);
  auto released = [&](const std::vector<PostedEvent>& posts) {
    int n = 0;
    for (const auto& p : posts) {
      n += p.IsRelease() && p.record.source == EXAMPLE_CONSUMER_ID &&
           (p.record.payload == delivered[0] || p.record.payload == delivered[1]);
    }
    return n == 2;
  };
  ASSERT_TRUE(host.WaitForPosts(released, 5000)) << "the worker did not release both frames";
  EXPECT_TRUE(host.HeldPayloads().empty());
  for (const auto& p : host.Posts()) {
    EXPECT_FALSE(pthread_equal(p.thread, pthread_self()));  // released by the worker
    EXPECT_EQ(p.inside, "");
  }
  EXPECT_EQ(host.Close(), 0);
  // After Close nothing is kept: the core keeps no hold for it.
  Delivery late = host.Write(TestHost::Event(EXAMPLE_PRODUCER_ID, EXAMPLE_CLASS, EXAMPLE_CODE_FRAME,
                                             "late", EXAMPLE_CONSUMER_HANDLE));
  EXPECT_EQ(late.keep, 0u);
  EXPECT_TRUE(host.HeldPayloads().empty());
}

TEST(Producer, StreamsFramesWithTheBroadcastsHandleUntilRefused) {
  struct Case {
    const char* name;
    uint32_t count;
    int refuseFrom;  // first post answered KORVID_POST_REFUSED, 0 for none
    size_t posts;
  };
  // In the second row the first post is accepted and the second refused. The refused post is
  // recorded too, so two posts are expected, and the third frame must never be tried.
  const Case cases[] = {
      {"three frames", 3, 0, 3},
      {"handle blocked at the second frame", 3, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host;
    ASSERT_TRUE(host.LoadLibrary(Example("producer")));
    ASSERT_EQ(host.Load(), 0);
    EXPECT_EQ(host.Info().masks[KorvidClassIndex(EXAMPLE_CLASS)],
              KorvidBroadcastKey(EXAMPLE_CODE_REQUEST));
    EXPECT_TRUE(host.Info().readFlag);
    int seen = 0;
    // The counter rises on every post. With refuseFrom 2, post 1 gets OK and post 2 gets REFUSED;
    // with refuseFrom 0 the first comparison holds at once, but the second keeps the answer at OK.
    host.SetPostAnswer([&](const PostedEvent&) {
      return ++seen >= c.refuseFrom && c.refuseFrom != 0 ? KORVID_POST_REFUSED : KORVID_POST_OK;
    });
    host.Read();  // the start-up call asks for nothing
    EXPECT_TRUE(host.Posts().empty());
    // The request is the count's raw bytes, zero bytes included, hence the constructor that takes
    // a length.
    std::string request(reinterpret_cast<const char*>(&c.count), sizeof c.count);
    host.Read(request, 7);

    auto posts = host.Posts();
    ASSERT_EQ(posts.size(), c.posts);
    for (size_t i = 0; i < posts.size(); ++i) {
      const EventRecord& e = posts[i].record;
      EXPECT_EQ(posts[i].inside, "Read");  // on the broadcast call's own thread
      EXPECT_EQ(e.source, EXAMPLE_PRODUCER_ID);
      EXPECT_EQ(e.handle, 7u);
      EXPECT_EQ(e.flags, EXAMPLE_CLASS);
      EXPECT_EQ(e.code, EXAMPLE_CODE_FRAME);
      // The total is the requested count, not the number sent: the refused post in the second row
      // still reads "frame 2 of 3".
      EXPECT_EQ(posts[i].payload,
                "frame " + std::to_string(i + 1) + " of " + std::to_string(c.count));
      // The detail bytes begin with the frame's number, counted from 1 like the text.
      uint32_t index = 0;
      memcpy(&index, e.detail, sizeof index);
      EXPECT_EQ(index, i + 1);
    }
  }
}

// The two examples in one host with the loopback: the consumer's start-up
// call asks the producer for its stream, and every frame goes through flow
// control, a kept copy and the worker's release, without the core.
TEST(ProducerAndConsumer, StreamEndToEndThroughTheLoopback) {
  TestHost host;
  ASSERT_TRUE(host.LoadLibrary(Example("consumer"))) << host.LoadError();
  TestHost::Plugin* producer = host.AddLibrary(Example("producer"));
  ASSERT_NE(producer, nullptr) << host.LoadError();
  ASSERT_EQ(host.Load(), 0);
  ASSERT_EQ(producer->Load(), 0);
  ASSERT_EQ(host.Open(), 0);
  host.EnableLoopback();

  std::string out = Capture(STDERR_FILENO, [&] {
    host.Read();  // the consumer's start-up call
    auto frames = [](const std::vector<PostedEvent>& posts) {
      size_t released = 0;
      for (const auto& p : posts)
        released += p.IsRelease() && p.record.source == EXAMPLE_CONSUMER_ID;
      return released == EXAMPLE_FRAME_COUNT;
    };
    ASSERT_TRUE(host.WaitForPosts(frames)) << "the worker did not release every frame";
    ASSERT_TRUE(host.WaitUntilIdle()) << host.Pending();
    EXPECT_EQ(host.Close(), 0);
  });
  std::vector<std::string> frames;
  for (const auto& post : host.Posts()) {
    if (post.record.source != EXAMPLE_PRODUCER_ID) continue;
    EXPECT_EQ(post.result, KORVID_POST_OK);
    EXPECT_EQ(post.record.handle, EXAMPLE_CONSUMER_HANDLE);
    frames.push_back(post.payload);
  }
  ASSERT_EQ(frames.size(), EXAMPLE_FRAME_COUNT);
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::string frame = "frame " + std::to_string(i + 1) + " of 5";
    EXPECT_EQ(frames[i], frame);
    EXPECT_NE(out.find(": Info: consumer: got \"" + frame + "\"\n"), std::string::npos) << out;
  }
  EXPECT_TRUE(host.HeldPayloads().empty());
  producer->Unload();
  host.Unload();
}

}  // namespace
}  // namespace korvid
