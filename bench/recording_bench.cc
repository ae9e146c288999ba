// Recording: N streams of one generated 1080p, 30 frame/s H.264 clip,
// recorded by the camera and recorder examples in the real executable, each
// stream paced in real time by its own camera thread and written to tmpfs;
// beside it, in the same run, N `ffmpeg -re -i CLIP -c copy` processes
// recording the same streams to the same tmpfs, the tool one would
// otherwise run for the job.
//
// For each N the core runs first (qorbserver -f with N inputs of the clip),
// then the N ffmpeg processes, all at once; each side's recordings are
// deleted before the other starts. Figures:
//   CPU per stream   user + system time of the whole process (the core), or
//                    of all N processes (ffmpeg), over N x the clip's
//                    length, in percent of one processor
//   largest delay    core: the largest time from a packet's post to its
//                    write, and from when it was due to its write, over
//                    every stream (the recorder's closing lines)
//   late, dropped    core: packets written more than 500 ms after they were
//                    due, packets the camera dropped; ffmpeg: how much longer
//                    than the clip its slowest process ran, its start
//                    included (late frames show there: -re reads no faster
//                    than the clip's own pace), late when over 500 ms
//   RSS              core: the process's peak; ffmpeg: the sum of the
//                    processes' peaks
//   core/ffmpeg      the ratio of CPU per stream
// Once the ffmpeg processes have been late (one of them 500 ms over), larger
// N run the core alone; the sweep stops after the first N at which the core
// was late or dropped too.
//
//   recording_bench [--quick] [--streams 1,8,32,...] [--seconds S] [--bitrate 6M]
//                   [--folder TMPFS] [--clip FILE] [--writers K] [--runs R]
//                   [--ffmpeg PROGRAM]
//
// --ffmpeg names the program the core is compared with, ffmpeg from PATH by
// default (which makes the clip either way): for the 32-bit build, Debian's
// i386 ffmpeg, unpacked beside the installed i386 libraries with
//   apt-get download ffmpeg:i386 && dpkg-deb -x ffmpeg_*_i386.deb ffmpeg-i386
// and named as ffmpeg-i386/usr/bin/ffmpeg.
//
// With --runs R each N runs R times, the core and ffmpeg in turn; the CPU
// figures are the medians, the others the worst of the runs.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr long kTmpfsMagic = 0x01021994;
// A packet written this long after it was due is late; an ffmpeg process
// that runs this much longer than the clip was late too.
constexpr int kLateMillis = 500;

struct Options {
  bool quick = false;
  std::vector<int> streams = {1, 8, 32, 128, 256, 512};
  double seconds = 10;
  std::string bitrate = "6M";
  std::string size = "1920x1080";
  std::string folder = "/dev/shm";
  std::string clip;
  int writers = 0;     // the recorder's writer threads; 0: its default
  int runs = 1;        // runs of each N; the CPU figures are medians
  std::string ffmpeg;  // the program to compare with; empty: ffmpeg from PATH
};

void Usage() {
  fprintf(stderr,
          "usage: recording_bench [--quick] [--streams 1,8,32,...] [--seconds S] [--bitrate 6M]\n"
          "                       [--folder TMPFS] [--clip FILE] [--writers K] [--runs R]\n"
          "                       [--ffmpeg PROGRAM]\n");
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool more = i + 1 < argc;
    if (arg == "--quick") {
      options->quick = true;
      options->streams = {1, 2};
      options->seconds = 1;
      options->size = "320x240";
      options->bitrate = "500k";
    } else if (arg == "--streams" && more) {
      options->streams.clear();
      std::stringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ',')) {
        const int n = atoi(item.c_str());
        if (n <= 0) return false;
        options->streams.push_back(n);
      }
    } else if (arg == "--seconds" && more) {
      options->seconds = atof(argv[++i]);
      if (options->seconds <= 0) return false;
    } else if (arg == "--bitrate" && more) {
      options->bitrate = argv[++i];
    } else if (arg == "--folder" && more) {
      options->folder = argv[++i];
    } else if (arg == "--clip" && more) {
      options->clip = argv[++i];
    } else if (arg == "--ffmpeg" && more) {
      options->ffmpeg = argv[++i];
    } else if (arg == "--runs" && more) {
      options->runs = atoi(argv[++i]);
      if (options->runs <= 0) return false;
    } else if (arg == "--writers" && more) {
      options->writers = atoi(argv[++i]);
      if (options->writers <= 0) return false;
    } else {
      return false;
    }
  }
  return !options->streams.empty();
}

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

double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A child process with its standard error in a file.
struct Child {
  pid_t pid = -1;
  double started = 0;
  double ended = 0;
  rusage usage{};
  int status = -1;
};

Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& errFile, const std::string& cwd = "") {
  std::vector<char*> args, envs;
  std::vector<std::string> a = argv, e = env;
  for (std::string& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  for (std::string& s : e) envs.push_back(s.data());
  envs.push_back(nullptr);
  Child child;
  child.started = Now();
  child.pid = fork();
  if (child.pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(err, 1);
    dup2(err, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envs.data());
    _exit(127);
  }
  return child;
}

void Reap(Child* child) {
  int status = 0;
  while (wait4(child->pid, &status, 0, &child->usage) < 0 && errno == EINTR) {
  }
  child->ended = Now();
  child->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double CpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> Environment(const std::map<std::string, std::string>& set) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string item = *entry;
    if (set.count(item.substr(0, item.find('='))) == 0) env.push_back(item);
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  return env;
}

struct CoreFigures {
  bool ok = false;
  double cpu = 0;
  double maxPostMillis = 0;
  double maxDueMillis = 0;
  uint64_t late = 0;
  uint64_t dropped = 0;
  long rssKib = 0;
};

// One core with n inputs of the clip; false when it did not record them all.
CoreFigures RunCore(const Options& options, const std::string& work, const std::string& clip,
                    int n) {
  CoreFigures figures;
  const std::string root = work + "/core-sandbox";
  const std::string out = work + "/core";
  fs::remove_all(root);
  fs::remove_all(out);
  fs::create_directories(root + "/bin/plugins");
  fs::create_directories(root + "/etc");
  fs::create_directories(root + "/state");
  fs::create_directories(root + "/home");
  fs::create_directories(out);
  fs::copy_file(KORVID_QORBSERVER, root + "/bin/qorbserver");
  fs::copy_file(KORVID_CAMERA_SO, root + "/bin/plugins/camera.so");
  fs::copy_file(KORVID_RECORDER_SO, root + "/bin/plugins/recorder.so");
  {
    std::ofstream camera(root + "/etc/camera.conf");
    for (int i = 0; i < n; ++i) camera << "input = s" << i << " " << clip << "\n";
    std::ofstream recorder(root + "/etc/recorder.conf");
    recorder << "folder = " << out << "\nsegment = 0\nlate_ms = " << kLateMillis << "\n";
    if (options.writers > 0) recorder << "writers = " << options.writers << "\n";
  }
  const std::string log = work + "/core.log";
  fs::remove(log);  // the child truncates it too, but perhaps after our first look
  Child core = Spawn({root + "/bin/qorbserver", "-f"},
                     Environment({{"HOME", root + "/home"},
                                  {"KORVID_SETTINGS_DIR", root + "/etc"},
                                  {"KORVID_STATE_DIR", root + "/state"}}),
                     log, root);
  // Every stream ends with the clip; generous slack for a loaded machine.
  const double deadline = Now() + options.seconds * 4 + 60 + n * 0.05;
  std::string text;
  for (;;) {
    text = ReadFile(log);
    if (Count(text, ": the stream ended: ") >= static_cast<size_t>(n)) break;
    int status = 0;
    if (waitpid(core.pid, &status, WNOHANG) == core.pid) {
      fprintf(stderr, "the core ended early:\n%s\n", text.c_str());
      return figures;
    }
    if (Now() > deadline) {
      fprintf(stderr, "the core did not record every stream in time:\n%s\n",
              text.substr(text.size() > 4000 ? text.size() - 4000 : 0).c_str());
      kill(core.pid, SIGKILL);
      Reap(&core);
      return figures;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(core.pid, SIGTERM);
  Reap(&core);
  text = ReadFile(log);
  figures.cpu = CpuSeconds(core.usage);
  figures.rssKib = core.usage.ru_maxrss;
  size_t files = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    double post = 0, due = 0;
    unsigned long long late = 0, dropped = 0, unsent = 0;
    const size_t delay = line.find("largest delay ");
    if (delay != std::string::npos &&
        sscanf(line.c_str() + delay, "largest delay %lf ms after the post, %lf ms after due; %llu",
               &post, &due, &late) == 3) {
      ++files;
      figures.maxPostMillis = std::max(figures.maxPostMillis, post);
      figures.maxDueMillis = std::max(figures.maxDueMillis, due);
      figures.late += late;
    }
    const size_t sent = line.find("packets sent, ");
    if (sent != std::string::npos &&
        sscanf(line.c_str() + sent, "packets sent, %llu dropped, %llu not sent", &dropped,
               &unsent) == 2) {
      figures.dropped += dropped + unsent;
    }
  }
  figures.ok = core.status == 0 && files == static_cast<size_t>(n);
  if (!figures.ok) fprintf(stderr, "core: status %d, %zu files of %d\n", core.status, files, n);
  fs::remove_all(out);
  fs::remove_all(root);
  return figures;
}

struct FfmpegFigures {
  bool ok = false;
  double cpu = 0;
  double overrun = 0;  // the slowest process's run beyond the clip's length
  long rssKib = 0;
};

FfmpegFigures RunFfmpeg(const Options& options, const std::string& work, const std::string& ffmpeg,
                        const std::string& clip, int n) {
  FfmpegFigures figures;
  const std::string out = work + "/ffmpeg";
  fs::remove_all(out);
  fs::create_directories(out);
  std::vector<Child> children;
  const std::vector<std::string> env = Environment({});
  for (int i = 0; i < n; ++i) {
    children.push_back(Spawn({ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i",
                              clip, "-c", "copy", "-y", out + "/s" + std::to_string(i) + ".mp4"},
                             env, out + "/s" + std::to_string(i) + ".log"));
  }
  figures.ok = true;
  for (Child& child : children) {
    Reap(&child);
    figures.cpu += CpuSeconds(child.usage);
    figures.rssKib += child.usage.ru_maxrss;
    figures.overrun = std::max(figures.overrun, child.ended - child.started - options.seconds);
    if (child.status != 0) figures.ok = false;
  }
  fs::remove_all(out);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    Usage();
    return 2;
  }
  const std::string ffmpeg = FindProgram("ffmpeg");
  if (ffmpeg.empty()) {
    printf("recording_bench: skipped, the ffmpeg program is not installed\n");
    return 0;
  }
  struct statfs info;
  if (statfs(options.folder.c_str(), &info) != 0 || info.f_type != kTmpfsMagic) {
    fprintf(stderr, "recording_bench: %s is not a tmpfs\n", options.folder.c_str());
    if (!options.quick) return 2;
  }
  std::string work = options.folder + "/korvid-recording-bench-XXXXXX";
  if (mkdtemp(work.data()) == nullptr) {
    fprintf(stderr, "recording_bench: cannot make a folder in %s: %s\n", options.folder.c_str(),
            strerror(errno));
    return 2;
  }

  std::string clip = options.clip;
  if (clip.empty()) {
    clip = work + "/clip.mp4";
    const std::string seconds = std::to_string(options.seconds);
    Child maker = Spawn({ffmpeg,
                         "-nostdin",
                         "-hide_banner",
                         "-loglevel",
                         "error",
                         "-f",
                         "lavfi",
                         "-i",
                         "testsrc2=size=" + options.size + ":rate=30:duration=" + seconds,
                         "-c:v",
                         "libx264",
                         "-preset",
                         "veryfast",
                         "-pix_fmt",
                         "yuv420p",
                         "-b:v",
                         options.bitrate,
                         "-maxrate",
                         options.bitrate,
                         "-bufsize",
                         options.bitrate,
                         "-g",
                         "60",
                         clip},
                        Environment({}), work + "/clip.log");
    Reap(&maker);
    if (maker.status != 0) {
      fprintf(stderr, "recording_bench: no clip:\n%s\n", ReadFile(work + "/clip.log").c_str());
      return 1;
    }
  }
  const std::string compared = options.ffmpeg.empty() ? ffmpeg : options.ffmpeg;
  printf("compared with %s\n", compared.c_str());
  printf("clip: %s, %.0f s, %s, %.2f Mbit/s; recordings in %s\n", options.size.c_str(),
         options.seconds, clip.c_str(),
         static_cast<double>(fs::file_size(clip)) * 8 / options.seconds / 1e6, work.c_str());
  printf("%6s %11s %11s %8s %10s %10s %6s %8s %10s %10s %10s\n", "N", "core %cpu", "ffmpeg %cpu",
         "ratio", "post ms", "due ms", "late", "dropped", "ff over s", "core MiB", "ff MiB");
  double worst = 0;
  bool failed = false;
  int firstCoreLate = 0;  // the first N at which it was late
  int firstFfmpegLate = 0;
  for (const int n : options.streams) {
    const bool withFfmpeg = firstFfmpegLate == 0;
    CoreFigures core;
    FfmpegFigures other;
    std::vector<double> coreCpu, ffmpegCpu;
    bool finished = true;
    for (int run = 0; run < options.runs && finished; ++run) {
      const CoreFigures one = RunCore(options, work, clip, n);
      const FfmpegFigures another =
          withFfmpeg ? RunFfmpeg(options, work, compared, clip, n) : FfmpegFigures();
      finished = one.ok && (!withFfmpeg || another.ok);
      coreCpu.push_back(one.cpu);
      ffmpegCpu.push_back(another.cpu);
      core.ok = one.ok;
      core.maxPostMillis = std::max(core.maxPostMillis, one.maxPostMillis);
      core.maxDueMillis = std::max(core.maxDueMillis, one.maxDueMillis);
      core.late = std::max(core.late, one.late);
      core.dropped = std::max(core.dropped, one.dropped);
      core.rssKib = std::max(core.rssKib, one.rssKib);
      other.ok = another.ok;
      other.overrun = std::max(other.overrun, another.overrun);
      other.rssKib = std::max(other.rssKib, another.rssKib);
    }
    core.cpu = Median(coreCpu);
    other.cpu = Median(ffmpegCpu);
    if (!finished) {
      printf("%6d: %s did not finish\n", n, !core.ok ? "the core" : "ffmpeg");
      failed = true;
      break;
    }
    const double corePerStream = core.cpu / (n * options.seconds) * 100;
    printf("%6d %11.3f", n, corePerStream);
    if (withFfmpeg) {
      const double ffmpegPerStream = other.cpu / (n * options.seconds) * 100;
      const double ratio = corePerStream / ffmpegPerStream;
      worst = std::max(worst, ratio);
      printf(" %11.3f %8.2f", ffmpegPerStream, ratio);
    } else {
      printf(" %11s %8s", "-", "-");
    }
    printf(" %10.1f %10.1f %6llu %8llu", core.maxPostMillis, core.maxDueMillis,
           static_cast<unsigned long long>(core.late),
           static_cast<unsigned long long>(core.dropped));
    if (withFfmpeg) {
      printf(" %10.2f %10.1f %10.1f\n", other.overrun, static_cast<double>(core.rssKib) / 1024,
             static_cast<double>(other.rssKib) / 1024);
    } else {
      printf(" %10s %10.1f %10s\n", "-", static_cast<double>(core.rssKib) / 1024, "-");
    }
    fflush(stdout);
    const bool coreLate = core.late > 0 || core.dropped > 0;
    const bool ffmpegLate = withFfmpeg && other.overrun * 1000 > kLateMillis;
    if (coreLate && firstCoreLate == 0) firstCoreLate = n;
    if (ffmpegLate && firstFfmpegLate == 0) firstFfmpegLate = n;
    if (coreLate) break;
  }
  if (!failed) {
    printf("worst core/ffmpeg CPU ratio: %.2f\n", worst);
    printf("first N with frames late or dropped: core %s, ffmpeg %s\n",
           firstCoreLate != 0 ? std::to_string(firstCoreLate).c_str() : "none",
           firstFfmpegLate != 0 ? std::to_string(firstFfmpegLate).c_str() : "none");
  }
  fs::remove_all(work);
  return failed ? 1 : 0;
}
