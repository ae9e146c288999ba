// VideoSandbox: the real executable with the camera and recorder plugins in
// a scratch folder of its own (ROOT/bin/qorbserver, ROOT/bin/plugins/), with
// a settings folder (ROOT/etc: camera.conf, recorder.conf) and a state
// folder (ROOT/state, where recordings go), and the ffmpeg and ffprobe
// programs to make clips and look into recordings.
//
//   std::string why;
//   if (!VideoTools::Available(&why)) GTEST_SKIP() << why;
//   VideoSandbox video;
//   ASSERT_TRUE(MakeClip(video.Root() + "/clip.mp4", ClipParams(), &why)) << why;
//   video.WriteCamera("input = door " + video.Root() + "/clip.mp4\n");
//   ServiceProcess core(video.Command());
//   ASSERT_TRUE(core.WaitForStderr("recorder: door: closed "));
//
// KORVID_QORBSERVER, KORVID_CAMERA_SO and KORVID_RECORDER_SO are the built
// files' paths (compile definitions of the test target).
#ifndef KORVID_TESTS_SUPPORT_VIDEO_SANDBOX_H_
#define KORVID_TESTS_SUPPORT_VIDEO_SANDBOX_H_

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/plugin_sandbox.h"
#include "tests/support/service_process.h"

// The ffmpeg and ffprobe programs.
struct VideoTools {
  // False, with the reason, when either is missing or ffmpeg has no libx264.
  static bool Available(std::string* why);
  static std::string Ffmpeg();
  static std::string Ffprobe();
};

// Runs a program to its end (up to timeoutMs); its exit status, its
// standard output and error in *out and *err. -1 when it did not end.
int RunProgram(const std::vector<std::string>& argv, std::string* out, std::string* err = nullptr,
               int timeoutMs = 120000);

// A generated clip: testsrc2 video in H.264 (libx264), a sine tone in AAC.
struct ClipParams {
  double seconds = 4;
  std::string size = "320x240";
  int fps = 25;
  int keyint = 50;      // frames from key frame to key frame
  std::string bitrate;  // video bit rate ("2M"); empty: the encoder's choice
  bool audio = true;
  std::string format;  // container; empty: from the file name
};
bool MakeClip(const std::string& path, const ClipParams& params, std::string* error);

// One packet line of `ffmpeg -i FILE -map 0 -c copy -f framemd5 -`.
struct PacketLine {
  int stream = -1;
  int64_t dts = 0, pts = 0, duration = 0, size = 0;
  std::string hash;
  std::string rest;  // side data, as printed
  // The times in seconds, through the stream's time base.
  double Seconds(int64_t ts) const;
  double tbNum = 0, tbDen = 1;
};
struct FrameMd5 {
  std::vector<std::string> header;  // "#extradata ...", "#tb ...", "#codec_id ...": no "#software"
  std::vector<PacketLine> packets;
  std::vector<PacketLine> Stream(int stream) const;
};
bool ReadFrameMd5(const std::string& path, FrameMd5* out, std::string* error);

// Decoded frames per stream type ("video", "audio") by ffprobe -count_frames.
std::map<std::string, int> CountFrames(const std::string& path);
// ffmpeg -v error -i FILE -f null -: its error output, empty when the file
// decodes cleanly. *status is its exit status.
std::string DecodeErrors(const std::string& path, int* status);

class VideoSandbox {
 public:
  VideoSandbox();
  VideoSandbox(const VideoSandbox&) = delete;
  VideoSandbox& operator=(const VideoSandbox&) = delete;

  const std::string& Root() const { return box_.Root(); }
  std::string Etc() const { return Root() + "/etc"; }
  std::string State() const { return Root() + "/state"; }
  std::string Recordings() const { return State() + "/recordings"; }

  void WriteCamera(const std::string& text) { Write("camera.conf", text); }
  void WriteRecorder(const std::string& text) { Write("recorder.conf", text); }
  // Copies a built plugin into plugins/ as `name`.
  void AddPlugin(const std::string& built, const std::string& name);

  // qorbserver -f, with HOME, KORVID_SETTINGS_DIR and KORVID_STATE_DIR
  // set to the sandbox's own, and `env` on top.
  ServiceProcess::Options Command(std::map<std::string, std::string> env = {}) const;

  // The recordings of input `name`, sorted by name (so by time).
  std::vector<std::string> Files(const std::string& name) const;

 private:
  void Write(const std::string& file, const std::string& text);
  PluginSandbox box_;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreeLocalPort();

#endif  // KORVID_TESTS_SUPPORT_VIDEO_SANDBOX_H_
