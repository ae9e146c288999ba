// The camera and recorder examples in the real executable: clips made here
// with ffmpeg, played by the camera at their own pace (or pushed to it over
// RTSP), recorded through the running core, and the recordings compared
// with the clips packet by packet.
#include <errno.h>
#include <inttypes.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/heap_limit.h"
#include "monitor/system_probe.h"
#include "tests/support/service_process.h"
#include "tests/support/video_sandbox.h"

namespace {

namespace fs = std::filesystem;

// A clip of a few seconds plays for as long in the camera; a loaded machine
// (or a sanitizer) may take much longer to get through one.
constexpr int kPlayMillis = 90000;

class RecordingTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!VideoTools::Available(&why)) GTEST_SKIP() << why;
  }

  std::string Clip(const std::string& name, const ClipParams& params) {
    const std::string path = video.Root() + "/" + name;
    std::string error;
    EXPECT_TRUE(MakeClip(path, params, &error)) << error;
    return path;
  }

  // Stops the core as its supervisor would and checks that it stopped well.
  static void Stop(ServiceProcess& core) {
    ASSERT_FALSE(core.Exited()) << core.Err();
    SendSignal(core.Pid(), SIGTERM);
    ASSERT_TRUE(core.Wait(60000)) << core.Err();
    EXPECT_EQ(0, core.ExitStatus()) << core.Err();
  }

  static FrameMd5 Packets(const std::string& path) {
    FrameMd5 result;
    std::string error;
    EXPECT_TRUE(ReadFrameMd5(path, &result, &error)) << error;
    return result;
  }

  static void ExpectDecodes(const std::string& path) {
    int status = 0;
    const std::string errors = DecodeErrors(path, &status);
    EXPECT_EQ(0, status) << path;
    EXPECT_EQ("", errors) << path;
  }

  // The one recording of an input.
  std::string OnlyFile(const std::string& input) {
    const std::vector<std::string> files = video.Files(input);
    EXPECT_EQ(1u, files.size()) << input;
    return files.empty() ? "" : files[0];
  }

  VideoSandbox video;
};

// MP4 keeps every time stamp as it was; Matroska has milliseconds, so there
// the times are compared to the millisecond and the bytes exactly.
struct Container {
  const char* format;  // recorder.conf's format
  bool exactTimes;
};

class EveryPacketTest : public RecordingTest, public testing::WithParamInterface<Container> {};

// Two inputs at once, each on its own thread, each recorded to its own file
// with exactly the clip's packets, stream by stream, and its codec setup;
// a second consumer of both (the video probe) gets every packet too, and
// changes nothing in the recordings.
TEST_P(EveryPacketTest, RecordingHoldsEveryPacketOfEveryInputUnchanged) {
  ClipParams door;
  ClipParams yard;
  yard.size = "160x120";
  yard.keyint = 30;
  yard.audio = false;
  const std::string doorClip = Clip("door.mp4", door);
  const std::string yardClip = Clip("yard.mp4", yard);
  video.WriteCamera("input = door " + doorClip + "\ninput = yard " + yardClip + "\n");
  video.WriteRecorder(std::string("format = ") + GetParam().format + "\n");
  video.AddPlugin(KORVID_VIDEO_PROBE_SO, "probe.so");

  ServiceProcess core(video.Command({{"VIDEO_PROBE_ASK", "1"}}));
  for (const char* input : {"door", "yard"}) {
    ASSERT_TRUE(core.WaitForStderr(
        std::string("recorder: ") + input + ": the stream ended: end of input", kPlayMillis))
        << core.Err();
  }
  Stop(core);
  const size_t clipPackets = Packets(doorClip).packets.size() + Packets(yardClip).packets.size();
  EXPECT_NE(std::string::npos,
            core.Err().find("video probe: " + std::to_string(clipPackets) + " packets\n"))
      << core.Err();

  for (const auto& [input, clip] :
       {std::pair<std::string, std::string>{"door", doorClip}, {"yard", yardClip}}) {
    SCOPED_TRACE(input);
    const std::string recording = OnlyFile(input);
    const FrameMd5 want = Packets(clip);
    const FrameMd5 got = Packets(recording);
    ASSERT_FALSE(want.packets.empty());
    for (const std::string& line : want.header) {
      if (line.rfind("#extradata", 0) == 0 || line.rfind("#codec_id", 0) == 0 ||
          line.rfind("#dimensions", 0) == 0 || line.rfind("#sample_rate", 0) == 0 ||
          (GetParam().exactTimes && line.rfind("#tb", 0) == 0)) {
        EXPECT_NE(got.header.end(), std::find(got.header.begin(), got.header.end(), line)) << line;
      }
    }
    // Matroska starts the file at 0: every time moves by the same amount.
    const double shift = GetParam().exactTimes || got.packets.empty()
                             ? 0
                             : got.packets[0].Seconds(got.packets[0].pts) -
                                   want.packets[0].Seconds(want.packets[0].pts);
    for (int stream = 0; stream < 2; ++stream) {
      const std::vector<PacketLine> a = want.Stream(stream);
      const std::vector<PacketLine> b = got.Stream(stream);
      ASSERT_EQ(a.size(), b.size()) << "stream " << stream;
      for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE("stream " + std::to_string(stream) + " packet " + std::to_string(i));
        EXPECT_EQ(a[i].hash, b[i].hash);
        EXPECT_EQ(a[i].size, b[i].size);
        if (GetParam().exactTimes) {
          EXPECT_EQ(a[i].dts, b[i].dts);
          EXPECT_EQ(a[i].pts, b[i].pts);
          EXPECT_EQ(a[i].duration, b[i].duration);
          EXPECT_EQ(a[i].rest, b[i].rest);  // side data
        } else {
          EXPECT_NEAR(a[i].Seconds(a[i].pts) + shift, b[i].Seconds(b[i].pts), 0.0011);
        }
      }
    }
    ExpectDecodes(recording);
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, EveryPacketTest,
                         testing::Values(Container{"mp4", true}, Container{"matroska", false}),
                         [](const testing::TestParamInfo<Container>& param) {
                           return std::string(param.param.format);
                         });

// Whether something listens on 127.0.0.1:port, from the kernel's table
// (a test connection would be taken for the pusher).
bool Listening(int port) {
  char wanted[32];
  snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    if (line.find(wanted) != std::string::npos && line.find(" 0A ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The ffmpeg program pushes a clip to the camera, which listens on
// 127.0.0.1 only; every frame is recorded and the recording decodes.
TEST_F(RecordingTest, RecordingOfAnRtspPushHasEveryFrame) {
  const std::string clip = Clip("clip.mp4", ClipParams());
  const int port = FreeLocalPort();
  ASSERT_NE(0, port);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
  video.WriteCamera("input = push " + url + " rtsp_flags=listen\n");
  ServiceProcess core(video.Command());
  ASSERT_TRUE(core.WaitForStderr("Successfully started")) << core.Err();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Listening(port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(Listening(port)) << core.Err();

  std::string err;
  ASSERT_EQ(0, RunProgram({VideoTools::Ffmpeg(), "-nostdin", "-v", "error", "-re", "-i", clip,
                           "-map", "0", "-c", "copy", "-rtsp_transport", "tcp", "-f", "rtsp", url},
                          nullptr, &err))
      << err;
  ASSERT_TRUE(core.WaitForStderr("recorder: push: closed ", kPlayMillis)) << core.Err();
  Stop(core);

  const std::string recording = OnlyFile("push");
  EXPECT_EQ(CountFrames(clip), CountFrames(recording));
  ExpectDecodes(recording);
}

// Waits until a file has at least `bytes`; false after 60 s.
bool WaitForSize(const std::string& path, uintmax_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code error;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::file_size(path, error) >= bytes && !error) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Stopped in the middle of a clip, the core closes the recording as a
// playable file; started again, it records into a new one.
TEST_F(RecordingTest, RecordingStoppedHalfWayPlaysAndTheNextStartMakesANewFile) {
  ClipParams params;
  params.seconds = 30;
  const std::string clip = Clip("clip.mp4", params);
  video.WriteCamera("input = door " + clip + "\n");
  const int clipFrames = CountFrames(clip)["video"];

  for (size_t run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ServiceProcess core(video.Command());
    ASSERT_TRUE(core.WaitForStderr("recorder: door: recording to ", kPlayMillis)) << core.Err();
    const std::vector<std::string> files = video.Files("door");
    ASSERT_EQ(run, files.size());
    ASSERT_TRUE(WaitForSize(files.back(), 64 << 10)) << core.Err();
    Stop(core);
    EXPECT_NE(std::string::npos, core.Err().find("recorder: door: closed " + files.back()));
    const int frames = CountFrames(files.back())["video"];
    EXPECT_GT(frames, 0);
    EXPECT_LT(frames, clipFrames);
    ExpectDecodes(files.back());
  }
}

// The sum of N in every camera line that reports dropped packets for `who`.
uint64_t DroppedIn(const std::string& log, const std::string& who, const std::string& reason) {
  const std::regex line("camera: " + who + ", stream [^:]*: dropped ([0-9]+) packets[^\n]*" +
                        reason);
  uint64_t total = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    total += std::stoull((*it)[1]);
  }
  return total;
}

// Key flags of a file's packets, in the order framemd5 lists them.
std::vector<bool> KeyFlags(const std::string& path) {
  std::string text;
  RunProgram({VideoTools::Ffprobe(), "-v", "error", "-show_entries", "packet=stream_index,flags",
              "-of", "csv=p=0", path},
             &text);
  std::vector<bool> keys;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) keys.push_back(line.rfind("0,K", 0) == 0);
  }
  return keys;
}

// With the heap brought close to the core's limit, a recorder slowed by its
// settings lets the camera's backlog push the heap over it: the core
// throttles video, the camera drops up to the next key frame each time and
// says how many, the recording has every other packet, decodes, and the
// core runs on.
TEST_F(RecordingTest, RecordingUnderMemoryPressureHasGapsOnlyUpToKeyFrames) {
  if (!KORVID_TEST_TCMALLOC) {
    GTEST_SKIP() << "no heap reading in this build (no tcmalloc): the core never throttles";
  }
  ClipParams params;
  params.seconds = 10;
  params.size = "640x360";
  params.keyint = 25;
  params.bitrate = "4M";
  const std::string clip = Clip("clip.mp4", params);
  video.WriteCamera("input = door " + clip + "\nbacklog_kib = 262144\n");
  video.WriteRecorder("write_delay_ms = 40\n");
  video.AddPlugin(KORVID_VIDEO_PROBE_SO, "probe.so");

  SystemProbe& probe = RealSystemProbe();
  uint64_t ram = 0;
  std::string machine;
  const bool sysinfoOk = probe.TotalRam(&ram);
  const bool unameOk = probe.Machine(&machine);
  const uint32_t limit = HeapLimit(sysinfoOk, ram, unameOk, machine);
  ServiceProcess core(video.Command({{"VIDEO_PROBE_LIMIT", std::to_string(limit)},
                                     {"VIDEO_PROBE_MARGIN", std::to_string(768 << 10)},
                                     {"VIDEO_PROBE_AFTER", "50"}}));
  ASSERT_TRUE(core.WaitForStderr("video probe: holding ", kPlayMillis)) << core.Err();
  ASSERT_TRUE(core.WaitForStderr("recorder: door: the stream ended: end of input", 4 * kPlayMillis))
      << core.Err();
  Stop(core);
  const std::string log = core.Err();

  const uint64_t dropped = DroppedIn(log, "door", "memory is low");
  EXPECT_GT(dropped, 0u) << log;
  std::smatch summary;
  const std::string pattern =
      "camera: door, stream [^:]*: stream ended: ([0-9]+) packets sent, ([0-9]+) dropped, "
      "([0-9]+) not sent";
  ASSERT_TRUE(std::regex_search(log, summary, std::regex(pattern))) << log;
  const uint64_t sent = std::stoull(summary[1]);
  EXPECT_EQ(dropped, std::stoull(summary[2])) << log;  // nothing dropped for another reason
  EXPECT_EQ(0u, std::stoull(summary[3]));

  const std::string recording = OnlyFile("door");
  const FrameMd5 want = Packets(clip);
  const FrameMd5 got = Packets(recording);
  const std::vector<bool> keys = KeyFlags(clip);
  ASSERT_EQ(want.packets.size(), keys.size());
  EXPECT_EQ(want.packets.size(), sent + dropped);
  ASSERT_EQ(sent, got.packets.size());
  // The recording is the clip with gaps, and after each gap comes a video
  // key frame.
  size_t next = 0;
  bool inGap = false;
  for (size_t i = 0; i < want.packets.size(); ++i) {
    const PacketLine& a = want.packets[i];
    const bool recorded = next < got.packets.size() && got.packets[next].hash == a.hash &&
                          got.packets[next].stream == a.stream;
    if (!recorded) {
      inGap = true;
      continue;
    }
    if (inGap) {
      EXPECT_TRUE(a.stream == 0 && keys[i]) << "the gap before packet " << i << " ends there";
    }
    inGap = false;
    ++next;
  }
  EXPECT_EQ(got.packets.size(), next) << "the recording has packets the clip does not";
  ExpectDecodes(recording);
}

// Inputs that cannot be read each say why in one line; the input that can
// be read is recorded in full beside them, and the core stops as usual.
TEST_F(RecordingTest, CameraWithBrokenInputsLogsEachAndRecordsTheGoodOne) {
  const std::string clip = Clip("clip.mp4", ClipParams());
  ClipParams mkvParams;
  mkvParams.format = "matroska";
  const std::string mkv = Clip("whole.mkv", mkvParams);
  std::string bytes;
  for (const auto& [from, to, keep] :
       {std::tuple<std::string, std::string, double>{clip, "cut.mp4", 0.6},
        {mkv, "cut.mkv", 0.5}}) {
    std::ifstream in(from, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::ofstream(video.Root() + "/" + to, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size() * keep));
  }
  std::ofstream(video.Root() + "/notes.txt") << "this is not a video\n";
  const int port = FreeLocalPort();
  const std::string nowhere = "rtsp://127.0.0.1:" + std::to_string(port) + "/x";
  video.WriteCamera("input = good " + clip + "\n" +                      //
                    "input = cut " + video.Root() + "/cut.mp4\n" +       //
                    "input = cutmkv " + video.Root() + "/cut.mkv\n" +    //
                    "input = text " + video.Root() + "/notes.txt\n" +    //
                    "input = missing " + video.Root() + "/none.mp4\n" +  //
                    "input = nowhere " + nowhere + "\n" +                //
                    "input = desk /dev/video99 format=v4l2\n" +          //
                    "input = ../up " + clip + "\n");

  ServiceProcess core(video.Command());
  const std::string conf = video.Etc() + "/camera.conf";
  const std::vector<std::string> lines = {
      "camera: " + conf + " line 8: the input name \"../up\" is not 1 to 63 of",
      "camera: cut: cannot open " + video.Root() +
          "/cut.mp4: Invalid data found when processing "
          "input\n",
      "camera: text: cannot open " + video.Root() +
          "/notes.txt: Invalid data found when "
          "processing input\n",
      "camera: missing: cannot open " + video.Root() + "/none.mp4: No such file or directory\n",
      "camera: nowhere: cannot open " + nowhere + ": Connection refused; opening it again in 5 s",
      // libavdevice is opened for it: the device itself is missing.
      "camera: desk: cannot open /dev/video99: No such file or directory; opening it again in 5 s",
      "recorder: cutmkv: the stream ended: ",
      "recorder: good: the stream ended: end of input",
  };
  for (const std::string& line : lines) {
    EXPECT_TRUE(core.WaitForStderr(line, kPlayMillis)) << line << "\n" << core.Err();
  }
  Stop(core);

  const std::string good = OnlyFile("good");
  EXPECT_EQ(Packets(clip).packets.size(), Packets(good).packets.size());
  const std::string cut = OnlyFile("cutmkv");
  const int frames = CountFrames(cut)["video"];
  EXPECT_GT(frames, 0);
  EXPECT_LT(frames, CountFrames(mkv)["video"]);
  for (const char* input : {"cut", "text", "missing", "nowhere", "desk", "up"}) {
    EXPECT_TRUE(video.Files(input).empty()) << input;
  }
}

// A private mount table for this test process and what it starts, or the
// reason there cannot be one.
bool PrivateMounts(std::string* why) {
  static int state = 0;  // 0 not tried, 1 done, -1 failed
  static std::string failure;
  if (state == 0) {
    if (geteuid() != 0) {
      failure = "needs root for a mount namespace";
    } else if (unshare(CLONE_NEWNS) != 0) {
      failure = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    } else if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure = std::string("making / private: ") + strerror(errno);
    }
    state = failure.empty() ? 1 : -1;
  }
  *why = failure;
  return state == 1;
}

struct DiskCase {
  const char* name;
  const char* options;  // of the tmpfs put on the input's folder
  unsigned long flags;
  const char* line;  // what the recorder says
};

class RecorderDiskTest : public RecordingTest, public testing::WithParamInterface<DiskCase> {};

// One input's folder is a full disk or cannot be written: that input's
// recording stops with a line that says why, the other input is recorded
// in full, and the core stops as usual.
TEST_P(RecorderDiskTest, RecorderFailingForOneInputRecordsTheOther) {
  std::string why;
  if (!PrivateMounts(&why)) GTEST_SKIP() << why;
  // A file's first bytes reach the disk once the muxer's buffer (256 KiB)
  // is full: the clip is larger than that, the full disk smaller.
  ClipParams params;
  params.size = "640x360";
  params.bitrate = "2M";
  const std::string clip = Clip("clip.mp4", params);
  const std::string folder = video.Recordings() + "/door";
  fs::create_directories(folder);
  ASSERT_EQ(0, mount("tmpfs", folder.c_str(), "tmpfs", GetParam().flags, GetParam().options))
      << strerror(errno);
  video.WriteCamera("input = door " + clip + "\ninput = yard " + clip + "\n");

  ServiceProcess core(video.Command());
  ASSERT_TRUE(core.WaitForStderr(std::string("recorder: door: ") + GetParam().line, kPlayMillis))
      << core.Err();
  EXPECT_TRUE(core.WaitForStderr("; not recording until a key frame in 10 s")) << core.Err();
  ASSERT_TRUE(core.WaitForStderr("recorder: yard: the stream ended: end of input", kPlayMillis))
      << core.Err();
  Stop(core);
  umount(folder.c_str());
  EXPECT_EQ(Packets(clip).packets.size(), Packets(OnlyFile("yard")).packets.size());
}

INSTANTIATE_TEST_SUITE_P(
    Disks, RecorderDiskTest,
    testing::Values(DiskCase{"FullDisk", "size=128k", 0, "writing "},
                    DiskCase{"ReadOnlyFolder", "", MS_RDONLY, "cannot create "}),
    [](const testing::TestParamInfo<DiskCase>& param) { return std::string(param.param.name); });

}  // namespace
