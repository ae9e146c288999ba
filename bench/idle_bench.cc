// The CPU time an idle, started core costs: a core with a few probe plugins
// (one taking Read calls, the others listening to the core's messages) runs
// with nothing to deliver while the process's CPU time is sampled.
//
//   idle_bench [seconds]   default 60
//
// Prints the CPU time (user and system) of the whole process over the idle
// period, its ratio to the wall time, and the cost per scheduler cycle.
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <wx/init.h>

#include "core/core.h"
#include "tests/support/plugin_sandbox.h"

namespace {

double CpuSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

double WallSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

long VoluntarySwitches() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 60;
  if (seconds <= 0) {
    fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
    return 2;
  }
  wxInitializer wx;
  if (!wx.IsOk()) return 2;

  PluginSandbox box;
  ProbeConfig reader = Identity(0x1000);
  reader.readFlag = 1;
  box.AddProbe("reader.so", reader);
  for (uint32_t id : {0x2000u, 0x3000u, 0x4000u}) {
    ProbeConfig listener = Identity(id);
    listener.writeFlag = 1;
    listener.masks[2] = 0xFFFFFFFFu;  // throttling notices
    listener.masks[6] = 0xFFFFFFFFu;  // text messages
    box.AddProbe("listener" + std::to_string(id >> 12) + ".so", listener);
  }
  if (chdir(box.BinDir().c_str()) != 0) return 2;  // core.xml goes there

  Core core(box.Executable());
  if (!core.Start()) return 1;
  // Let the start-up work (Read call, core.xml, the first notice) settle.
  sleep(1);

  const double cpu0 = CpuSeconds();
  const double wall0 = WallSeconds();
  const long switches0 = VoluntarySwitches();
  sleep(static_cast<unsigned>(seconds));
  const double cpu = CpuSeconds() - cpu0;
  const double wall = WallSeconds() - wall0;
  const long switches = VoluntarySwitches() - switches0;
  core.Stop();

  const double cycles = wall * 10;  // one scheduler cycle per 100 ms
  printf("idle core, 4 plugins, %.1f s wall\n", wall);
  printf("  cpu time        %.3f ms (user + system, whole process)\n", cpu * 1e3);
  printf("  cpu / wall      %.6f (%.4f %%)\n", cpu / wall, 100 * cpu / wall);
  printf("  per cycle       %.2f us over %.0f scheduler cycles\n", cpu * 1e6 / cycles, cycles);
  printf("  context switches %ld voluntary (%.1f per second)\n", switches, switches / wall);
  return 0;
}
