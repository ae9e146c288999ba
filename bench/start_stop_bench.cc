// Start and stop: the core's Start with N plugin files (copies of the
// benchmark plugin, not opened beforehand) against the bare loader cost of
// the same files, and the time of Stop with nothing queued. Two references:
//   bare   dlopen, dlsym of the eight entry points and dlclose, one file
//          after the other (the dynamic loader never holds more than one)
//   kept   the same dlopen and dlsym of every file, all kept open, then every
//          dlclose: what the loader itself costs when it holds N libraries,
//          as the core does
// Runs are interleaved after a warm-up; each core run is a fresh Core on the
// same folder. Each N runs in a child process of its own, so the memory
// figures (resident set grown by the first Start, per plugin) are its own.
//
//   start_stop_bench [--quick] [--runs N] [--only N]
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <wx/init.h>

#include "bench/bench_support.h"
#include "core/core.h"

namespace {

const char* const kEntryPoints[] = {"Load", "Unload", "Open", "Close",
                                    "Read", "Write",  "Seek", "IOCTL"};

void* OpenAndResolve(const std::string& file) {
  void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) abort();
  for (const char* name : kEntryPoints) {
    if (dlsym(library, name) == nullptr) abort();
  }
  return library;
}

double BareLoad(const std::vector<std::string>& files) {
  const double start = Now();
  for (const std::string& file : files) dlclose(OpenAndResolve(file));
  return Now() - start;
}

// Seconds to open all, and (in *closeSeconds) to close all again.
double KeptLoad(const std::vector<std::string>& files, double* closeSeconds) {
  std::vector<void*> libraries;
  libraries.reserve(files.size());
  const double start = Now();
  for (const std::string& file : files) libraries.push_back(OpenAndResolve(file));
  const double opened = Now();
  for (void* library : libraries) dlclose(library);
  *closeSeconds = Now() - opened;
  return opened - start;
}

struct Figures {
  double bare, kept, keptClose, start, stop;  // seconds, medians
  double bytesPerPlugin;                      // first Start's resident growth
};

int Measure(int count, int runs) {
  wxInitializer wx;
  if (!wx.IsOk()) return 2;
  PluginSandbox box;
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    const std::string name = "p" + std::to_string(i) + ".so";
    CopyBenchPlugin(box, name);
    files.push_back(box.PluginDir() + "/" + name);
  }
  if (chdir(box.BinDir().c_str()) != 0) return 2;

  std::vector<double> bare, kept, keptClose, start, stop;
  double bytesPerPlugin = 0;
  (void)BareLoad(files);  // warm-up: every file in the page cache
  for (int run = 0; run < runs; ++run) {
    // The core first: its first Start's resident growth must not be memory
    // the references' loads left in the allocator.
    Core core(box.Executable());
    const size_t rss0 = CurrentRss();
    const double t0 = Now();
    if (!core.Start()) return 1;
    const double t1 = Now();
    if (run == 0) {
      bytesPerPlugin = static_cast<double>(CurrentRss() - rss0) / count;
    }
    if (core.Plugins().size() != static_cast<size_t>(count)) {
      fprintf(stderr, "loaded %zu of %d plugins\n", core.Plugins().size(), count);
      return 1;
    }
    core.Stop();
    const double t2 = Now();
    start.push_back(t1 - t0);
    stop.push_back(t2 - t1);
    bare.push_back(BareLoad(files));
    double closeSeconds = 0;
    kept.push_back(KeptLoad(files, &closeSeconds));
    keptClose.push_back(closeSeconds);
  }
  const Figures f = {Median(bare),  Median(kept), Median(keptClose),
                     Median(start), Median(stop), bytesPerPlugin};
  printf("%6d | %9.2f %9.2f %9.2f | %9.2f %6.2f %6.2f | %8.2f | %8.1f %7.1f\n", count, f.bare * 1e3,
         f.kept * 1e3, f.keptClose * 1e3, f.start * 1e3, f.start / f.bare, f.start / f.kept,
         f.stop * 1e3, f.start * 1e6 / count, f.bytesPerPlugin / 1024);
  fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options;
  int only = 0;
  if (argc >= 3 && strcmp(argv[argc - 2], "--only") == 0) {
    only = atoi(argv[argc - 1]);
    argc -= 2;
  }
  if (!ParseBenchOptions(argc, argv, &options)) return 2;
  const std::vector<int> counts =
      options.quick ? std::vector<int>{5, 50} : std::vector<int>{100, 1000, 10000};

  printf("start and stop, %s build, median of %d runs after a warm-up (fewer for 10000)\n",
         BuildName(), options.runs);
  printf("%6s | %9s %9s %9s | %9s %6s %6s | %8s | %8s %7s\n", "N", "bare ms", "kept ms", "close ms",
         "start ms", "/bare", "/kept", "stop ms", "us/plug", "KiB/plug");
  printf(
      "  (kept: dlopen of all N, then close ms for all the dlcloses; stop: nothing queued,\n"
      "   two thread stops with 100 ms polls each; KiB/plug: resident set grown by Start)\n");
  fflush(stdout);
  for (int count : counts) {
    if (only != 0 && count != only) continue;
    // A 10,000-plugin start takes seconds; three runs give its median.
    const int runs = count >= 10000 ? std::min(options.runs, 3) : options.runs;
    const pid_t child = fork();
    if (child == 0) _exit(Measure(count, runs));
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      fprintf(stderr, "measurement with %d plugins failed\n", count);
      return 1;
    }
  }
  return 0;
}
