#include "camera/camera_settings.h"

#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

camera::CameraSettings Read(const std::string& text, std::vector<std::string>* problems) {
  FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  camera::CameraSettings settings;
  camera::ReadCameraSettings(file, &settings, problems);
  fclose(file);
  return settings;
}

std::string Option(const camera::InputSettings& input, const std::string& key) {
  for (const auto& option : input.options) {
    if (option.first == key) return option.second;
  }
  return "(none)";
}

TEST(CameraSettings, InputsGetTheirDefaultsFromWhatTheyAre) {
  std::vector<std::string> problems;
  const camera::CameraSettings settings = Read(
      "# comment\n"
      "input = door rtsp://10.0.0.5/live rtsp_transport=tcp\n"
      "input = yard /srv/yard.mp4\n"
      "input = old file:/srv/old.mkv pace=no retry=30\n"
      "input = desk /dev/video0 format=v4l2 video_size=640x480\n"
      "input = push rtsp://127.0.0.1:8554/live rtsp_flags=listen timeout=3\n"
      "input = web https://example.org/live.m3u8 protocol_whitelist=https,tls,tcp\n"
      "retry = 7\n"
      "timeout = 20\n"
      "backlog_kib = 1024\n",
      &problems);
  EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
  EXPECT_EQ(1024u << 10, settings.backlogBytes);
  struct Want {
    const char* name;
    bool live, pace, listen;
    int retry, timeout;
    const char* protocols;
  } want[] = {
      {"door", true, false, false, 7, 20, "rtsp,rtsps,rtp,srtp,udp,tcp,tls"},
      {"yard", false, true, false, 0, 20, "file"},
      {"old", false, false, false, 30, 20, "file"},
      {"desk", true, false, false, 7, 20, "file"},
      {"push", true, false, true, 7, 3, "rtsp,rtsps,rtp,srtp,udp,tcp,tls"},
      {"web", true, false, false, 7, 20, "https,tls,tcp"},
  };
  ASSERT_EQ(std::size(want), settings.inputs.size());
  for (size_t i = 0; i < std::size(want); ++i) {
    const camera::InputSettings& input = settings.inputs[i];
    SCOPED_TRACE(input.name);
    EXPECT_EQ(want[i].name, input.name);
    EXPECT_EQ(want[i].live, input.live);
    EXPECT_EQ(want[i].pace, input.pace);
    EXPECT_EQ(want[i].listen, input.listen);
    EXPECT_EQ(want[i].retry, input.retrySeconds);
    EXPECT_EQ(want[i].timeout, input.timeoutSeconds);
    EXPECT_EQ(want[i].protocols, Option(input, "protocol_whitelist"));
  }
  EXPECT_EQ("v4l2", settings.inputs[3].format);
  EXPECT_EQ("640x480", Option(settings.inputs[3], "video_size"));
  EXPECT_EQ("tcp", Option(settings.inputs[0], "rtsp_transport"));
  EXPECT_EQ("(none)", Option(settings.inputs[2], "pace"));  // ours, not libavformat's
}

TEST(CameraSettings, LinesThatCannotBeUsedAreSkippedWithAReason) {
  std::vector<std::string> problems;
  const camera::CameraSettings settings = Read(
      "input = door\n"
      "input = ../up /srv/a.mp4\n"
      "input = ok /srv/a.mp4\n"
      "input = ok /srv/b.mp4\n"
      "input = bad /srv/a.mp4 pace=maybe\n"
      "input = bad2 /srv/a.mp4 retry=-1\n"
      "input = bad3 /srv/a.mp4 loose\n"
      "backlog_kib = 0\n"
      "colour = blue\n"
      "no equals sign\n",
      &problems);
  ASSERT_EQ(1u, settings.inputs.size());
  EXPECT_EQ("ok", settings.inputs[0].name);
  const std::vector<std::string> want = {
      "line 1: an input needs a name and a URL: \"door\"",
      "line 2: the input name \"../up\" is not 1 to 63 of A-Z a-z 0-9 . _ - (and may not start "
      "with '.')",
      "line 4: the input name \"ok\" is taken by an earlier input",
      "line 5: input bad: pace is yes or no, not \"maybe\"",
      "line 6: input bad2: retry is a number of seconds (0 to 86400), not \"-1\"",
      "line 7: input bad3: \"loose\" is no key=value option",
      "line 8: backlog_kib is a number from 1 to 1048576, not \"0\"",
      "line 9: unknown key \"colour\"",
      "line 10: not a \"key = value\" line (or longer than 1,000 bytes)",
  };
  EXPECT_EQ(want, problems);
}

TEST(CameraSettings, ShownUrlsHideThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"rtsp://admin:secret@10.0.0.5/live", "rtsp://admin:***@10.0.0.5/live"},
      {"rtsp://admin:p@ss@10.0.0.5:554/a?b=c", "rtsp://admin:***@10.0.0.5:554/a?b=c"},
      {"rtsp://admin@10.0.0.5/live", "rtsp://admin@10.0.0.5/live"},
      {"rtsp://10.0.0.5/live?user=a:b@c", "rtsp://10.0.0.5/live?user=a:b@c"},
      {"/srv/a:b@c.mp4", "/srv/a:b@c.mp4"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(shown, camera::ShownUrl(url)) << url;
}

}  // namespace
