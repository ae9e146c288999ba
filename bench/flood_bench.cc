// A flood of small queued events: one producer posts B-byte events in a loop
// to a sink that takes 1 ms per Write, until the queue's bound refuses them,
// and then for a second more at the bound; then the sink takes its events at
// full speed, the queue drains, and the scheduler thread gives the heap's
// free memory back to the system. Each payload size runs in a child process
// of its own, so that each figure of memory is its own.
//
//   flood_bench [--quick] [--bound EVENTS,MIB]
//
// Per size: the queue's own figures when the first post was refused, the
// seconds to get there, what the resident set, the address space and the
// heap's allocated bytes had grown by then, ns per post at the bound (nearly
// all refused), the resident set after the drain and after the release, and
// how long the release took on the scheduler thread. --bound tries other
// figures than the build's; --quick uses a small bound (for CI).
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <wx/init.h>

#include "bench/bench_support.h"
#include "core/core.h"
#include "monitor/system_probe.h"

namespace {

constexpr uint32_t kSinkId = 0x1000;
constexpr uint32_t kProducerId = 0x7000;
constexpr uint32_t kSlowWriteMicros = 1000;

// The machine, with the release timed.
class TimedReleaseProbe : public SystemProbe {
 public:
  int64_t Now() override { return RealSystemProbe().Now(); }
  bool AllocatedBytes(uint64_t* bytes) override { return RealSystemProbe().AllocatedBytes(bytes); }
  bool TotalRam(uint64_t* bytes) override { return RealSystemProbe().TotalRam(bytes); }
  bool Machine(std::string* machine) override { return RealSystemProbe().Machine(machine); }
  bool ReleaseFreeHeap(uint64_t* bytes) override {
    const double start = ::Now();
    const bool released = RealSystemProbe().ReleaseFreeHeap(bytes);
    seconds.store(::Now() - start);
    releasedBytes.store(*bytes);
    releases.fetch_add(1);
    return released;
  }

  std::atomic<int> releases{0};
  std::atomic<double> seconds{0};
  std::atomic<uint64_t> releasedBytes{0};
};

double MiB(double bytes) { return bytes / 1048576; }

int Measure(uint32_t bytes, const EventQueue::Figures* bound, double secondsAtBound) {
  wxInitializer wx;
  if (!wx.IsOk()) return 2;
  PluginSandbox box;
  BenchPluginConfig config = SinkConfig(kSinkId);
  config.writeFlag = 1;
  BenchPlugin sink = AddBenchPlugin(box, "sink.so", config, nullptr);
  auto setDelay = reinterpret_cast<BenchSetWriteDelayFn>(dlsym(sink.handle, "BenchSetWriteDelay"));
  if (setDelay == nullptr || chdir(box.BinDir().c_str()) != 0) return 2;
  setDelay(kSlowWriteMicros);

  TimedReleaseProbe probe;
  Core core(box.Executable());
  core.SetSystemProbe(&probe);
  if (bound != nullptr) core.SetQueueBound(bound->events, bound->bytes);
  const size_t rssBefore = CurrentRss();
  const size_t spaceBefore = AddressSpace();
  uint64_t heapBefore = 0;
  probe.AllocatedBytes(&heapBefore);
  if (!core.Start()) return 1;
  const KorvidCallback post = sink.callback();

  std::vector<char> payload(bytes, 'f');
  EventRecord event;
  KorvidInitEvent(&event, kProducerId, KORVID_CLASS_02, 0x10);
  KorvidSetPayload(&event, bytes != 0 ? payload.data() : nullptr, bytes);
  EventReply reply = {sizeof reply, KORVID_RECORD_VERSION, 0};
  uint64_t accepted = 0;
  const double start = Now();
  for (;;) {
    post(&event, &reply);
    if (reply.result != KORVID_POST_OK) break;
    ++accepted;
    if ((accepted & 0xFFFF) == 0 && Now() - start > 120) {
      fprintf(stderr, "no refusal after 120 s\n");
      return 1;
    }
  }
  const double toFull = Now() - start;
  const EventQueue::Figures held = core.QueueHeld();
  const size_t rssFull = CurrentRss();
  const size_t spaceFull = AddressSpace();
  uint64_t heapFull = 0;
  probe.AllocatedBytes(&heapFull);

  // A while at the bound (a second; less for --quick): the consumer makes
  // room for a few posts a millisecond, the rest are refused.
  uint64_t atBound = 0;
  const double boundStart = Now();
  double boundEnd = boundStart;
  while (boundEnd - boundStart < secondsAtBound) {
    for (int i = 0; i < 1000; ++i) {
      post(&event, &reply);
      accepted += reply.result == KORVID_POST_OK;
    }
    atBound += 1000;
    boundEnd = Now();
  }
  const size_t rssAtBound = CurrentRss();

  setDelay(0);
  const double drainStart = Now();
  while (sink.count() < accepted) usleep(1000);
  const double drain = Now() - drainStart;
  const size_t rssDrained = CurrentRss();
  // The scheduler releases only after a backlog past the high-water mark,
  // once the queue has stayed drained for the calm time.
  const bool backlog = held.bytes >= Core::kQueueHighWaterBytes;
  const int patience = Core::kBacklogCalmMillis + 5000;
  for (int waited = 0; backlog && probe.releases.load() == 0 && waited < patience; ++waited) {
    usleep(1000);
  }
  const size_t rssReleased = CurrentRss();
  const size_t spaceReleased = AddressSpace();
  core.Stop();

  printf(
      "%5u | %8zu %7.1f %6.2f | %7.1f %7.1f %7.1f | %6.0f | %7.1f %7.1f %7.1f | %6.1f %6.1f | "
      "%7.1f\n",
      bytes, held.events, MiB(static_cast<double>(held.bytes)), toFull,
      MiB(static_cast<double>(rssFull - rssBefore)),
      MiB(static_cast<double>(spaceFull - spaceBefore)),
      MiB(static_cast<double>(heapFull - heapBefore)),
      (boundEnd - boundStart) * 1e9 / static_cast<double>(atBound),
      MiB(static_cast<double>(rssAtBound - rssBefore)),
      MiB(static_cast<double>(rssDrained - rssBefore)),
      MiB(static_cast<double>(rssReleased) - static_cast<double>(rssBefore)),
      MiB(static_cast<double>(spaceReleased - spaceBefore)), drain,
      probe.releases.load() != 0 ? probe.seconds.load() * 1e3 : -1.0);
  fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --bound is this bench's own; the common switches go to the parser.
  EventQueue::Figures bound;
  bool bounded = false;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    unsigned long events = 0, mib = 0;
    if (strcmp(argv[i], "--bound") == 0 && i + 1 < argc &&
        sscanf(argv[i + 1], "%lu,%lu", &events, &mib) == 2) {
      bound.events = events;
      bound.bytes = static_cast<size_t>(mib) << 20;
      bounded = true;
      ++i;
    } else {
      rest.push_back(argv[i]);
    }
  }
  BenchOptions options;
  if (!ParseBenchOptions(static_cast<int>(rest.size()), rest.data(), &options)) return 2;
  if (options.quick && !bounded) {
    bound = {20000, size_t{8} << 20};
    bounded = true;
  }
  const EventQueue::Figures shown =
      bounded ? bound : EventQueue::Figures{Core::kQueueBoundEvents, Core::kQueueBoundBytes};
  printf(
      "flood, %s build: one producer, a sink taking %u us per Write; bound %zu events, %.0f MiB\n",
      BuildName(), kSlowWriteMicros, shown.events, MiB(static_cast<double>(shown.bytes)));
  printf("%5s | %8s %7s %6s | %7s %7s %7s | %6s | %7s %7s %7s | %6s %6s | %7s\n", "B", "events",
         "MiB", "s", "rss+", "space+", "heap+", "ns/p", "rss+1s", "drained", "freed", "space+",
         "drain", "rel ms");
  printf("%5s | %23s | %23s | %6s | %23s | %13s |\n", "", "the queue at the bound",
         "grown by then, MiB", "bound", "resident set, MiB", "MiB, s");
  fflush(stdout);
  for (uint32_t bytes : {16u, 64u, 1024u}) {
    const pid_t child = fork();
    if (child == 0) _exit(Measure(bytes, bounded ? &bound : nullptr, options.quick ? 0.1 : 1.0));
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      fprintf(stderr, "flood with %u-byte payloads failed\n", bytes);
      return 1;
    }
  }
  return 0;
}
