// Start and stop: the core's Start with N plugin files (copies of the
// benchmark plugin, not opened beforehand) against the bare loader cost of
// the same files (dlopen, dlsym of the eight entry points, dlclose), and the
// time of Stop with nothing queued. Runs are interleaved after a warm-up;
// each core run is a fresh Core on the same folder.
//
//   start_stop_bench [--quick] [--runs N]
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <wx/init.h>

#include "bench/bench_support.h"
#include "core/core.h"

namespace {

const char* const kEntryPoints[] = {"Load", "Unload", "Open", "Close",
                                    "Read", "Write",  "Seek", "IOCTL"};

double BareLoad(const std::vector<std::string>& files) {
  const double start = Now();
  for (const std::string& file : files) {
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) abort();
    for (const char* name : kEntryPoints) {
      if (dlsym(library, name) == nullptr) abort();
    }
    dlclose(library);
  }
  return Now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options;
  if (!ParseBenchOptions(argc, argv, &options)) return 2;
  wxInitializer wx;
  if (!wx.IsOk()) return 2;
  const int count = options.quick ? 5 : 100;

  PluginSandbox box;
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    const std::string name = "p" + std::to_string(i) + ".so";
    CopyBenchPlugin(box, name);
    files.push_back(box.PluginDir() + "/" + name);
  }
  if (chdir(box.BinDir().c_str()) != 0) return 2;

  std::vector<double> bare, start, stop;
  for (int run = -1; run < options.runs; ++run) {
    const double b = BareLoad(files);
    Core core(box.Executable());
    const double t0 = Now();
    if (!core.Start()) return 1;
    const double t1 = Now();
    if (core.Plugins().size() != static_cast<size_t>(count)) {
      fprintf(stderr, "loaded %zu of %d plugins\n", core.Plugins().size(), count);
      return 1;
    }
    core.Stop();
    const double t2 = Now();
    if (run < 0) continue;
    bare.push_back(b);
    start.push_back(t1 - t0);
    stop.push_back(t2 - t1);
  }
  const double b = Median(bare), s = Median(start), t = Median(stop);
  printf("start and stop, %s build, %d plugin files, median of %d runs after a warm-up\n",
         BuildName(), count, options.runs);
  printf("  bare dlopen+dlsym+dlclose  %8.2f ms\n", b * 1e3);
  printf("  core Start                 %8.2f ms   start/bare %.2f\n", s * 1e3, s / b);
  printf("  core Stop, nothing queued  %8.2f ms   (two thread stops, 100 ms polls each)\n",
         t * 1e3);
  return 0;
}
