// Memory of a long queue: a plugin posts N queued events with B-byte
// payloads from its Load, before the dispatcher runs, and then takes them
// all with its Write flag. The process's peak resident set above what it was
// before Start is compared with the bytes of the records and payloads
// themselves. Each configuration runs in a child process of its own, so each
// peak is its own.
//
//   queue_memory_bench [--quick]
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/init.h>

#include "bench/bench_support.h"
#include "core/core.h"

namespace {

int Measure(uint32_t events, uint32_t bytes) {
  wxInitializer wx;
  if (!wx.IsOk()) return 2;
  PluginSandbox box;
  Latch latch;
  BenchPluginConfig config = SinkConfig(0x1000);
  config.writeFlag = 1;
  config.loadPosts = events;
  config.loadBytes = bytes;
  config.loadFlags = KORVID_CLASS_02;
  config.loadCode = 0x10;
  BenchPlugin plugin = AddBenchPlugin(box, "poster.so", config, &latch);
  if (chdir(box.BinDir().c_str()) != 0) return 2;
  latch.Reset(1);
  plugin.arm(events);

  Core core(box.Executable());
  const size_t before = CurrentRss();
  const double start = Now();
  if (!core.Start()) return 1;
  latch.Wait();
  const double seconds = Now() - start;
  const size_t peak = PeakRss();
  core.Stop();

  const double own = static_cast<double>(events) * (sizeof(EventRecord) + bytes);
  const double grown = static_cast<double>(peak - before);
  printf("%9u %5u | %10.1f %10.1f | %6.2f | %8.1f\n", events, bytes, own / 1048576, grown / 1048576,
         grown / own, seconds * 1e3);
  fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options;
  if (!ParseBenchOptions(argc, argv, &options)) return 2;
  const uint32_t events = options.quick ? 10000 : 1000000;
  printf("queue memory, %s build, %zu-byte records, events posted from Load\n", BuildName(),
         sizeof(EventRecord));
  printf("%9s %5s | %10s %10s | %6s | %8s\n", "events", "B", "own MiB", "peak+ MiB", "ratio",
         "drain ms");
  fflush(stdout);
  for (uint32_t bytes : {0u, 64u}) {
    const pid_t child = fork();
    if (child == 0) _exit(Measure(events, bytes));
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      fprintf(stderr, "measurement with %u-byte payloads failed\n", bytes);
      return 1;
    }
  }
  return 0;
}
