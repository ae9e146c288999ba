/*
 * Makes and examines video clips with the ffmpeg and ffprobe programs, and lays out a sandbox in
 * which the service runs with its camera and recorder plugins. Every tool runs through
 * RunProgram(), which wraps a ServiceProcess and hands back its output; the reading functions then
 * turn that text into packets, frame counts or error messages. The tools' paths are looked up in
 * PATH at each use and passed on even when empty, so VideoTools::Available() belongs before the
 * rest.
 */
#include "tests/support/video_sandbox.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// ServiceProcess starts its file with execve(), which does not search PATH, so the full path is
// found here. The first match wins; empty when there is none.
std::string FindProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

std::string VideoTools::Ffmpeg() { return FindProgram("ffmpeg"); }
std::string VideoTools::Ffprobe() { return FindProgram("ffprobe"); }

// Sets *why only when it returns false. The encoder list is searched because ffmpeg can be built
// without libx264, which MakeClip() asks for.
bool VideoTools::Available(std::string* why) {
  if (Ffmpeg().empty() || Ffprobe().empty()) {
    *why = "the ffmpeg and ffprobe programs are not installed";
    return false;
  }
  std::string encoders;
  if (RunProgram({Ffmpeg(), "-hide_banner", "-encoders"}, &encoders) != 0 ||
      encoders.find("libx264") == std::string::npos) {
    *why = "ffmpeg has no libx264 encoder";
    return false;
  }
  return true;
}

// argv must not be empty, and argv[0] is the path of the file to run. On a timeout the result is
// -1, out and err stay untouched, and the destructor of process kills the program.
int RunProgram(const std::vector<std::string>& argv, std::string* out, std::string* err,
               int timeoutMs) {
  ServiceProcess::Options options;
  options.executable = argv[0];
  options.argv = argv;
  options.env = WithEnvironment({});
  ServiceProcess process(options);
  // A program that reads its input gets the end of file at once instead of waiting for the test.
  process.CloseStdin();
  if (!process.Wait(timeoutMs)) return -1;
  if (out != nullptr) *out = process.Out();
  if (err != nullptr) *err = process.Err();
  return process.ExitStatus();
}

bool MakeClip(const std::string& path, const ClipParams& params, std::string* error) {
  const std::string seconds = std::to_string(params.seconds);
  const std::string video = "testsrc2=size=" + params.size + ":rate=" + std::to_string(params.fps) +
                            ":duration=" + seconds;
  // ffmpeg applies options to the next file named, so the order matters: all inputs first, then
  // the encoding options, then the output path.
  std::vector<std::string> argv = {VideoTools::Ffmpeg(),
                                   "-nostdin",
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   video};
  if (params.audio) {
    argv.insert(argv.end(),
                {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + seconds});
  }
  const std::string key = std::to_string(params.keyint);
  // Equal largest and smallest distances, with scene-cut detection off, put key frames at fixed
  // places: keyint 50 at 25 frames a second gives frames 0, 50, 100, one every two seconds.
  argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                           "-x264-params", "keyint=" + key + ":min-keyint=" + key + ":scenecut=0"});
  if (!params.bitrate.empty()) argv.insert(argv.end(), {"-b:v", params.bitrate});
  if (params.audio) argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "64k"});
  // Without a format ffmpeg chooses one by the extension of path.
  if (!params.format.empty()) argv.insert(argv.end(), {"-f", params.format});
  argv.push_back(path);
  std::string err;
  const int status = RunProgram(argv, nullptr, &err);
  if (status != 0) {
    *error = "ffmpeg made no clip (" + std::to_string(status) + "): " + err;
    return false;
  }
  return true;
}

// With a time base of 1/12800, ts 25600 is 2.0 seconds. The cast comes first, so that no integer
// division drops the fraction.
double PacketLine::Seconds(int64_t ts) const { return static_cast<double>(ts) * tbNum / tbDen; }

std::vector<PacketLine> FrameMd5::Stream(int stream) const {
  std::vector<PacketLine> lines;
  for (const PacketLine& line : packets) {
    if (line.stream == stream) lines.push_back(line);
  }
  return lines;
}

// Copies the streams without decoding, so the hashes are those of the packets as stored. Adds to
// *out without clearing it, so pass an empty one; after a line that does not read, the packets
// before it remain there.
bool ReadFrameMd5(const std::string& path, FrameMd5* out, std::string* error) {
  std::string text, err;
  const int status = RunProgram({VideoTools::Ffmpeg(), "-nostdin", "-v", "error", "-i", path,
                                 "-map", "0", "-c", "copy", "-f", "framemd5", "-"},
                                &text, &err);
  if (status != 0) {
    *error = "framemd5 of " + path + " failed (" + std::to_string(status) + "): " + err;
    return false;
  }
  std::map<int, std::pair<double, double>> timeBases;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      // This line names the version of the ffmpeg library, which would make headers differ between
      // machines.
      if (line.rfind("#software", 0) == 0) continue;
      out->header.push_back(line);
      int stream = 0;
      long long num = 0, den = 1;
      // "#tb 0: 1/12800" gives stream 0 the time base 1/12800. These lines precede the packets,
      // which look their stream up below.
      if (sscanf(line.c_str(), "#tb %d: %lld/%lld", &stream, &num, &den) == 3) {
        timeBases[stream] = {static_cast<double>(num), static_cast<double>(den)};
      }
      continue;
    }
    PacketLine packet;
    long long dts = 0, pts = 0, duration = 0, size = 0;
    char hash[64] = "";
    int used = 0;
    // %n does not count towards the result, so a full line gives 6. The width 63 leaves room in
    // hash for the closing zero.
    if (sscanf(line.c_str(), "%d, %lld, %lld, %lld, %lld, %63[0-9a-f]%n", &packet.stream, &dts,
               &pts, &duration, &size, hash, &used) < 6) {
      *error = "a framemd5 line that does not read: " + line;
      return false;
    }
    packet.dts = dts;
    packet.pts = pts;
    packet.duration = duration;
    packet.size = size;
    packet.hash = hash;
    // used is the offset just past the hash, so rest holds whatever columns follow it, or nothing.
    packet.rest = line.substr(static_cast<size_t>(used));
    const auto tb = timeBases.find(packet.stream);
    if (tb != timeBases.end()) {
      packet.tbNum = tb->second.first;
      packet.tbDen = tb->second.second;
    }
    out->packets.push_back(packet);
  }
  return true;
}

// Frames per kind of stream. The exit status is not looked at: when ffprobe prints nothing, the
// map is empty.
std::map<std::string, int> CountFrames(const std::string& path) {
  std::string text;
  RunProgram({VideoTools::Ffprobe(), "-v", "error", "-count_frames", "-show_entries",
              "stream=codec_type,nb_read_frames", "-of", "csv=p=0", path},
             &text);
  std::map<std::string, int> counts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    // "video,50" adds 50 to "video"; several streams of one kind add up. A count that is not a
    // number adds 0.
    counts[line.substr(0, comma)] += atoi(line.c_str() + comma + 1);
  }
  return counts;
}

// Decodes the whole file and throws the pictures and sound away. Look at both results: ffmpeg can
// report errors and still exit with 0, and a timeout gives status -1 with an empty text.
std::string DecodeErrors(const std::string& path, int* status) {
  std::string err;
  *status =
      RunProgram({VideoTools::Ffmpeg(), "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"},
                 nullptr, &err);
  return err;
}

// copy_file() throws when a source is missing or the target exists, so a failed setup ends the
// test here.
VideoSandbox::VideoSandbox() {
  fs::copy_file(KORVID_QORBSERVER, box_.BinDir() + "/qorbserver");
  fs::copy_file(KORVID_CAMERA_SO, box_.PluginDir() + "/camera.so");
  fs::copy_file(KORVID_RECORDER_SO, box_.PluginDir() + "/recorder.so");
  fs::create_directories(Etc());
  fs::create_directories(State());
  fs::create_directories(Root() + "/home");
}

void VideoSandbox::AddPlugin(const std::string& built, const std::string& name) {
  fs::copy_file(built, box_.PluginDir() + "/" + name);
}

void VideoSandbox::Write(const std::string& file, const std::string& text) {
  // Replaces the file's earlier content. The temporary stream closes at the end of the statement,
  // so the text can be read by the service on return.
  std::ofstream(Etc() + "/" + file) << text;
}

ServiceProcess::Options VideoSandbox::Command(std::map<std::string, std::string> env) const {
  ServiceProcess::Options options;
  options.executable = box_.BinDir() + "/qorbserver";
  options.argv = {options.executable, "-f"};
  // emplace() leaves a variable that the caller has set as it is. A caller's empty value takes the
  // variable out of the environment, as WithEnvironment() does.
  env.emplace("HOME", Root() + "/home");
  env.emplace("KORVID_SETTINGS_DIR", Etc());
  env.emplace("KORVID_STATE_DIR", State());
  options.env = WithEnvironment(env);
  options.cwd = Root();
  return options;
}

std::vector<std::string> VideoSandbox::Files(const std::string& name) const {
  std::vector<std::string> files;
  std::error_code ignored;
  // With an error code given, a folder that does not exist yet yields no entries instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(Recordings() + "/" + name, ignored)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  // Directory order is unspecified; sorting gives the same order on each call.
  std::sort(files.begin(), files.end());
  return files;
}

// Binds to port 0, for which the kernel picks a free port, and asks for its number. The socket is
// closed again so that the caller can bind there; 0 means that no port was found.
int FreeLocalPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}
