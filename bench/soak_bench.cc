// Soak: the real executable in console mode under a steady load for minutes,
// watched from outside.
//
// A scratch copy ROOT/bin/qorbserver with ROOT/bin/plugins/{soak_producer.so,
// soak_consumer.so} runs with HOME=ROOT/home (the single-instance lock lives
// there). The producer posts queued events at a set rate, every Nth of them
// an immediate broadcast instead; the consumer takes them, checks each
// payload, keeps every Nth and releases it a little later. Both plugins
// rewrite a status line in a file once a second.
//
// Every few seconds the bench prints the core process's VmRSS and VmData
// (from /proc/<pid>/status; the core itself offers no memory reading), the
// allocator's bytes in use as the consumer reads them inside the process,
// the thread count, the CPU share, and the plugins' counters. At the end it
// stops the posting, waits for the queue to drain, stops the core with a
// newline on its standard input and prints a verdict on growth: the RSS at
// the end against the RSS after the warm-up. The growth is a reading, not a
// pass mark. The exit status is 1 when the core failed (died, did not start
// or stop, exited non-zero) or the plugins saw a fault (lost, corrupted or
// reordered events, kept payloads not released, missing broadcasts).
//
//   soak_bench [--quick] [--minutes N | --seconds N] [--rate EVENTS_PER_S]
//              [--bytes B] [--keep-every N] [--broadcast-every N]
//              [--every SECONDS] [--keep-scratch]
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Options {
  bool quick = false;
  double seconds = 60;
  long rate = 20000;
  long bytes = 256;
  long keepEvery = 10;
  long holdMs = 20;
  long broadcastEvery = 1000;
  double every = 5;
  bool keepScratch = false;
};

void Usage() {
  fprintf(stderr,
          "usage: soak_bench [--quick] [--minutes N | --seconds N] [--rate EVENTS_PER_S]\n"
          "                  [--bytes B] [--keep-every N] [--broadcast-every N]\n"
          "                  [--every SECONDS] [--keep-scratch]\n");
}

bool ParseNumber(const char* text, double* value) {
  char* end = nullptr;
  errno = 0;
  *value = strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && *value >= 0;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  bool timeGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      options->quick = true;
      continue;
    }
    if (arg == "--keep-scratch") {
      options->keepScratch = true;
      continue;
    }
    double value = 0;
    if (i + 1 >= argc || !ParseNumber(argv[i + 1], &value)) {
      Usage();
      return false;
    }
    ++i;
    if (arg == "--minutes") {
      options->seconds = value * 60;
      timeGiven = true;
    } else if (arg == "--seconds") {
      options->seconds = value;
      timeGiven = true;
    } else if (arg == "--rate") {
      options->rate = static_cast<long>(value);
    } else if (arg == "--bytes") {
      options->bytes = static_cast<long>(value);
    } else if (arg == "--keep-every") {
      options->keepEvery = static_cast<long>(value);
    } else if (arg == "--broadcast-every") {
      options->broadcastEvery = static_cast<long>(value);
    } else if (arg == "--every") {
      options->every = value;
    } else {
      Usage();
      return false;
    }
  }
  if (options->quick) {
    // A couple of seconds at a tiny rate: it must run, nothing is judged.
    if (!timeGiven) options->seconds = 3;
    options->rate = std::min(options->rate, 200L);
    options->bytes = std::min(options->bytes, 64L);
    options->broadcastEvery = std::min(options->broadcastEvery, 50L);
    options->every = std::min(options->every, 1.0);
  }
  if (options->every <= 0) options->every = 1;
  return true;
}

double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void SleepSeconds(double seconds) {
  if (seconds <= 0) return;
  timespec pause;
  pause.tv_sec = static_cast<time_t>(seconds);
  pause.tv_nsec = static_cast<long>((seconds - static_cast<double>(pause.tv_sec)) * 1e9);
  nanosleep(&pause, nullptr);
}

// One plugin's status line: "name key=value ...". Empty when not yet written.
struct Status {
  std::string state;
  std::map<std::string, long long> values;
  bool Present() const { return !state.empty(); }
  long long Get(const std::string& key) const {
    auto found = values.find(key);
    return found == values.end() ? 0 : found->second;
  }
};

Status ReadStatus(const std::string& path) {
  Status status;
  std::ifstream file(path);
  std::string line;
  if (!std::getline(file, line)) return status;
  std::istringstream words(line);
  std::string word;
  words >> word;  // the plugin's name
  while (words >> word) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = word.substr(0, eq);
    const std::string value = word.substr(eq + 1);
    if (key == "state") {
      status.state = value;
    } else {
      status.values[key] = strtoll(value.c_str(), nullptr, 10);
    }
  }
  return status;
}

// What /proc says about the core process.
struct ProcSample {
  bool ok = false;
  long rssKb = 0;
  long dataKb = 0;
  long threads = 0;
  double cpuSeconds = 0;  // user + system
};

ProcSample ReadProc(pid_t pid) {
  ProcSample sample;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) sample.rssKb = strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("VmData:", 0) == 0) sample.dataKb = strtol(line.c_str() + 7, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) sample.threads = strtol(line.c_str() + 8, nullptr, 10);
  }
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(statFile, stat);
  // Fields after the command's closing parenthesis: state is field 3,
  // utime 14 and stime 15.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || sample.rssKb == 0) return sample;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> rest;
  std::string field;
  while (fields >> field) rest.push_back(field);
  if (rest.size() < 13) return sample;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  sample.cpuSeconds =
      (strtod(rest[11].c_str(), nullptr) + strtod(rest[12].c_str(), nullptr)) / tick;
  sample.ok = true;
  return sample;
}

double MiB(double kb) { return kb / 1024.0; }

// The scratch installation and the running core.
class Soak {
 public:
  explicit Soak(const Options& options) : options_(options) {}
  ~Soak() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
    if (root_.empty()) return;
    if (options_.keepScratch || failed_) {
      printf("scratch folder kept: %s\n", root_.c_str());
    } else {
      std::error_code ignored;
      fs::remove_all(root_, ignored);
    }
  }

  int Run();

 private:
  bool Install();
  bool Spawn();
  bool Alive();
  bool WaitFor(double seconds, bool (Soak::*ready)());
  bool Started() { return ReadStatus(producerStatus_).Present(); }
  bool Drained();
  bool Closed();
  void PrintRow(double t, const ProcSample& sample, double cpuShare);
  int Fail(const char* what);

  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  Options options_;
  std::string root_;
  std::string producerStatus_, consumerStatus_, stopFile_, log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int exitStatus_ = -1;
  bool failed_ = false;
};

bool Soak::Install() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/soak_bench.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return false;
  root_ = pattern;
  std::error_code error;
  fs::create_directories(Path("bin/plugins"), error);
  if (!error) fs::create_directories(Path("home"), error);
  if (!error) fs::copy_file(KORVID_QORBSERVER, Path("bin/qorbserver"), error);
  if (!error) fs::copy_file(SOAK_PRODUCER_SO, Path("bin/plugins/soak_producer.so"), error);
  if (!error) fs::copy_file(SOAK_CONSUMER_SO, Path("bin/plugins/soak_consumer.so"), error);
  if (error) {
    fprintf(stderr, "cannot lay out %s: %s\n", root_.c_str(), error.message().c_str());
    return false;
  }
  producerStatus_ = Path("producer.status");
  consumerStatus_ = Path("consumer.status");
  stopFile_ = Path("stop");
  log_ = Path("core.log");
  return true;
}

bool Soak::Spawn() {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  const std::string executable = Path("bin/qorbserver");
  const int logFd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (logFd < 0) return false;
  // Everything the child needs is prepared before the fork.
  std::vector<std::string> env = {
      "HOME=" + Path("home"),
      "SOAK_RATE=" + std::to_string(options_.rate),
      "SOAK_BYTES=" + std::to_string(options_.bytes),
      "SOAK_KEEP_EVERY=" + std::to_string(options_.keepEvery),
      "SOAK_HOLD_MS=" + std::to_string(options_.holdMs),
      "SOAK_BROADCAST_EVERY=" + std::to_string(options_.broadcastEvery),
      "SOAK_PRODUCER_STATUS=" + producerStatus_,
      "SOAK_CONSUMER_STATUS=" + consumerStatus_,
      "SOAK_STOP_FILE=" + stopFile_,
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string name = std::string(*entry).substr(0, std::string(*entry).find('='));
    if (name != "HOME" && name.rfind("SOAK_", 0) != 0) env.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string arg0 = executable, arg1 = "-d";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const std::string home = Path("home");

  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    dup2(pipeFds[0], 0);
    dup2(logFd, 1);
    dup2(logFd, 2);
    if (chdir(home.c_str()) != 0) _exit(126);
    execve(executable.c_str(), argv, envp.data());
    _exit(127);
  }
  close(pipeFds[0]);
  close(logFd);
  stdin_ = pipeFds[1];
  return true;
}

bool Soak::Alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  if (done == pid_) {
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
  }
  return false;
}

// Polls ready every 50 ms for up to seconds while the core lives.
bool Soak::WaitFor(double seconds, bool (Soak::*ready)()) {
  const double until = Now() + seconds;
  while (Now() < until) {
    if ((this->*ready)()) return true;
    if (!Alive()) return false;
    SleepSeconds(0.05);
  }
  return (this->*ready)();
}

// Posting has stopped and every accepted queued event has been delivered.
bool Soak::Drained() {
  const Status producer = ReadStatus(producerStatus_);
  const Status consumer = ReadStatus(consumerStatus_);
  return producer.state == "stopped" && consumer.Present() &&
         consumer.Get("delivered") == producer.Get("queued_ok");
}

bool Soak::Closed() {
  return ReadStatus(producerStatus_).state == "closed" &&
         ReadStatus(consumerStatus_).state == "closed";
}

void Soak::PrintRow(double t, const ProcSample& sample, double cpuShare) {
  const Status producer = ReadStatus(producerStatus_);
  const Status consumer = ReadStatus(consumerStatus_);
  const long long heap = consumer.Present() ? consumer.Get("heap") : -1;
  char heapText[32];
  if (heap >= 0) {
    snprintf(heapText, sizeof heapText, "%8.1f", static_cast<double>(heap) / 1048576.0);
  } else {
    snprintf(heapText, sizeof heapText, "%8s", "n/a");
  }
  printf("%6.0f | %7.1f %8.1f %s | %4ld %5.1f | %11lld %11lld %5lld | %11lld %4lld %4lld %4lld\n",
         t, MiB(static_cast<double>(sample.rssKb)), MiB(static_cast<double>(sample.dataKb)),
         heapText, sample.threads, cpuShare * 100, producer.Get("posted"),
         consumer.Get("delivered"), consumer.Get("held"), producer.Get("r0"), producer.Get("r1"),
         producer.Get("r5"), producer.Get("rm1"));
  fflush(stdout);
}

int Soak::Fail(const char* what) {
  failed_ = true;
  fprintf(stderr, "soak: %s\n", what);
  if (exitStatus_ >= 0) fprintf(stderr, "soak: the core's exit status was %d\n", exitStatus_);
  std::ifstream log(log_);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(log, line)) lines.push_back(line);
  const size_t from = lines.size() > 20 ? lines.size() - 20 : 0;
  if (from < lines.size()) fprintf(stderr, "soak: the end of the core's output:\n");
  for (size_t i = from; i < lines.size(); ++i) fprintf(stderr, "  %s\n", lines[i].c_str());
  return 1;
}

int Soak::Run() {
  const double warmUp = options_.quick ? 1.0 : std::min(30.0, options_.seconds / 4);
  printf(
      "soak, %s build: %ld events/s with %ld-byte payloads, every %ldth an immediate "
      "broadcast, every %ldth delivery kept for %ld ms; %.0f s, warm-up %.0f s\n",
      sizeof(void*) == 4 ? "32-bit" : "64-bit", options_.rate, options_.bytes,
      options_.broadcastEvery, options_.keepEvery, options_.holdMs, options_.seconds, warmUp);
  printf(
      "memory: VmRSS and VmData of the core process from /proc; heap is the allocator's\n"
      "bytes in use, read inside the process by the consumer plugin (n/a without tcmalloc).\n"
      "CPU is the core process's share of one CPU, the producer's posting included.\n"
      "The plugins' counters in a row are up to a second old (their status lines).\n");
  if (!Install()) return Fail("cannot set up the scratch installation");
  if (!Spawn()) return Fail("cannot start the core");
  if (!WaitFor(30, &Soak::Started)) return Fail("the core did not start its plugins within 30 s");

  printf("%6s | %7s %8s %8s | %4s %5s | %11s %11s %5s | %11s %4s %4s %4s\n", "t s", "RSS MiB",
         "Data MiB", "heap MiB", "thr", "CPU %", "posted", "delivered", "held", "result 0", "1",
         "5", "-1");
  const double start = Now();
  ProcSample last = ReadProc(pid_);
  double lastAt = start;
  ProcSample warm;
  double warmAt = 0;
  ProcSample end = last;
  long long warmHeap = -1;
  std::vector<std::pair<double, double>> trend;  // (minutes, RSS MiB) after the warm-up
  for (double next = start + options_.every;; next += options_.every) {
    SleepSeconds(next - Now());
    if (!Alive()) return Fail("the core process ended during the run");
    const double now = Now();
    const ProcSample sample = ReadProc(pid_);
    if (!sample.ok) return Fail("cannot read /proc for the core process");
    const double share = (sample.cpuSeconds - last.cpuSeconds) / std::max(now - lastAt, 1e-3);
    PrintRow(now - start, sample, share);
    last = sample;
    lastAt = now;
    end = sample;
    if (now - start >= warmUp) {
      if (!warm.ok) {
        warm = sample;
        warmAt = now - start;
        warmHeap = ReadStatus(consumerStatus_).Get("heap");
      }
      trend.emplace_back((now - start) / 60, MiB(static_cast<double>(sample.rssKb)));
    }
    if (now - start >= options_.seconds - 1e-6) break;
  }
  const long long endHeap = ReadStatus(consumerStatus_).Get("heap");
  const double ran = Now() - start;

  // Stop posting, let the queue drain, then stop the core as an operator would.
  if (FILE* stop = fopen(stopFile_.c_str(), "w")) fclose(stop);
  const double drainFrom = Now();
  // Slack: the status lines are rewritten once a second, and a queue left
  // behind by a slow dispatcher drains at its own speed.
  const bool drained = WaitFor(60, &Soak::Drained);
  const double drainSeconds = Now() - drainFrom;
  if (write(stdin_, "\n", 1) != 1) return Fail("cannot write to the core's standard input");
  close(stdin_);
  stdin_ = -1;
  const double stopFrom = Now();
  while (Alive() && Now() - stopFrom < 30) SleepSeconds(0.05);
  if (pid_ > 0) return Fail("the core did not stop within 30 s of the newline");
  const double stopSeconds = Now() - stopFrom;

  const Status producer = ReadStatus(producerStatus_);
  const Status consumer = ReadStatus(consumerStatus_);
  const long long posted = producer.Get("posted");
  printf("\nposted %lld in %.0f s (%.0f/s): %lld queued, %lld broadcasts\n", posted, ran,
         static_cast<double>(posted) / std::max(ran, 1e-3), producer.Get("queued"),
         producer.Get("broadcasts"));
  printf("results: 0 x %lld, 1 x %lld, 5 x %lld, -1 x %lld, other x %lld\n", producer.Get("r0"),
         producer.Get("r1"), producer.Get("r5"), producer.Get("rm1"), producer.Get("rother"));
  printf(
      "consumer: %lld delivered of %lld accepted, %lld broadcasts read, %lld kept, %lld "
      "released (%lld failed), %lld not kept (hold list full), %lld corrupt, %lld out of "
      "order\n",
      consumer.Get("delivered"), producer.Get("queued_ok"), consumer.Get("broadcasts"),
      consumer.Get("kept"), consumer.Get("released"), consumer.Get("release_failed"),
      consumer.Get("keep_skipped"), consumer.Get("corrupt"), consumer.Get("out_of_order"));
  printf(
      "drain after the posting stopped: %.1f s; stop after the newline: %.1f s; exit "
      "status %d\n",
      drainSeconds, stopSeconds, exitStatus_);

  if (warm.ok) {
    const double warmMiB = MiB(static_cast<double>(warm.rssKb));
    const double endMiB = MiB(static_cast<double>(end.rssKb));
    const double growth = endMiB - warmMiB;
    // Least-squares slope of the RSS over the samples after the warm-up.
    double slope = 0;
    if (trend.size() >= 2) {
      double sx = 0, sy = 0, sxx = 0, sxy = 0;
      for (const auto& [x, y] : trend) {
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
      }
      const double n = static_cast<double>(trend.size());
      const double denominator = n * sxx - sx * sx;
      if (denominator > 0) slope = (n * sxy - sx * sy) / denominator;
    }
    const bool flat = growth <= std::max(2.0, warmMiB * 0.05);
    printf(
        "verdict: RSS %.1f MiB after the warm-up (%.0f s), %.1f MiB at the end: %+.1f MiB "
        "(%+.1f%%), trend %+.2f MiB/min; VmData %.1f -> %.1f MiB",
        warmMiB, warmAt, endMiB, growth, warmMiB > 0 ? 100 * growth / warmMiB : 0.0, slope,
        MiB(static_cast<double>(warm.dataKb)), MiB(static_cast<double>(end.dataKb)));
    if (warmHeap >= 0 && endHeap >= 0) {
      printf("; heap %.1f -> %.1f MiB", static_cast<double>(warmHeap) / 1048576.0,
             static_cast<double>(endHeap) / 1048576.0);
    }
    printf(": %s\n", flat ? "no growth (within 2 MiB or 5%)" : "GROWING");
  } else {
    printf("verdict: the run ended before the warm-up, no growth reading\n");
  }
  fflush(stdout);

  if (!drained) return Fail("accepted events were not all delivered within 60 s of the stop");
  if (exitStatus_ != 0) return Fail("the core exited with a non-zero status");
  if (!Closed()) return Fail("the plugins did not write their closing status");
  if (consumer.Get("delivered") != producer.Get("queued_ok")) {
    return Fail("delivered and accepted queued events differ");
  }
  if (consumer.Get("corrupt") != 0 || consumer.Get("out_of_order") != 0) {
    return Fail("corrupt or reordered deliveries");
  }
  if (consumer.Get("released") != consumer.Get("kept") || consumer.Get("release_failed") != 0) {
    return Fail("kept payloads were not all released");
  }
  if (consumer.Get("broadcasts") != producer.Get("broadcasts")) {
    return Fail("broadcasts posted and read differ");
  }
  if (posted == 0) return Fail("nothing was posted");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  signal(SIGPIPE, SIG_IGN);
  Soak soak(options);
  return soak.Run();
}
