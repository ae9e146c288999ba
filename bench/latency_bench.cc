// Latency of the queued path: one producer thread posts queued events with
// 64-byte payloads at a steady rate (1,000 and 10,000 per second: a video
// server's status and frame traffic), each stamped with the time of its post;
// M copies of the benchmark plugin (1, 4) take them with their Write flag and
// record how long after the post their Write call came. Per event the latency
// is that of its last Write; p50, p99 and p99.9 over the run are printed for
// the core and for the reference buses of bench/reference_buses.h, run one
// after the other in the same process.
//
// Each row runs twice: on an otherwise idle bus, and with a second producer
// flooding it: posting 64-byte events that no subscriber takes (so they cost
// the bus its queue and its routing but no Write calls) at a fixed, high rate
// that every bus keeps up with. A flood faster than a bus can drain grows its
// backlog without bound, and every latency with it: that is throughput, which
// queued_path_bench measures.
//
//   latency_bench [--quick] [--runs N] [--no-pin] [--seconds S]
//
// Every bus's consumer thread runs on one processor, the producer on a
// second and the flood on a third, the same for every bus (bench_support.h,
// CpuPlan).
// --seconds sets the measured time per run (default 4; the 1,000/s rows run
// at least 5 s so that p99.9 rests on a few events); with --runs N each
// figure is the median over N interleaved runs.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wx/init.h>

#include "bench/bench_support.h"
#include "bench/reference_buses.h"
#include "core/core.h"

namespace {

constexpr uint32_t kProducerId = 0x7000;
constexpr uint32_t kFloodId = 0x7001;
constexpr uint32_t kEventFlags = KORVID_CLASS_02;  // what the subscribers take
constexpr uint32_t kFloodFlags = KORVID_CLASS_04;  // what nobody takes
constexpr uint32_t kEventCode = 0x10;
constexpr uint32_t kPayloadBytes = 64;
constexpr double kFloodPerSecond = 200000;

int64_t NowNanos() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

EventRecord NewEvent(uint32_t source, uint32_t flags, void* payload) {
  EventRecord event;
  KorvidInitEvent(&event, source, flags, kEventCode);
  KorvidSetPayload(&event, payload, kPayloadBytes);
  return event;
}

using PostFn = std::function<void(const EventRecord&)>;

// Posts `count` stamped events, one every `period` nanoseconds, sleeping in
// between (with the timer slack at its minimum, so the sleeps end on time).
void PaceProducer(const PostFn& post, uint64_t count, int64_t period) {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  unsigned char payload[kPayloadBytes] = {};
  EventRecord event = NewEvent(kProducerId, kEventFlags, payload);
  const int64_t start = NowNanos() + period;
  for (uint64_t i = 0; i < count; ++i) {
    const int64_t due = start + static_cast<int64_t>(i) * period;
    struct timespec at = {static_cast<time_t>(due / 1000000000),
                          static_cast<long>(due % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
    const int64_t stamp = NowNanos();
    memcpy(payload, &stamp, sizeof stamp);
    post(event);
  }
}

// Posts unmatched events at kFloodPerSecond, spinning between them, until
// stop is set.
void Flood(const CpuPlan& plan, const PostFn& post, const std::atomic<bool>& stop) {
  plan.PinThisThread(plan.ProducerCpu(1));
  unsigned char payload[kPayloadBytes] = {};
  const EventRecord event = NewEvent(kFloodId, kFloodFlags, payload);
  const int64_t period = static_cast<int64_t>(1e9 / kFloodPerSecond);
  int64_t due = NowNanos();
  while (!stop.load(std::memory_order_relaxed)) {
    while (NowNanos() < due) {
    }
    post(event);
    due += period;
  }
}

struct Percentiles {
  double p50, p99, p999;  // microseconds
};

Percentiles Of(std::vector<int64_t> nanos) {
  std::sort(nanos.begin(), nanos.end());
  auto at = [&nanos](double q) {
    const size_t i = std::min(nanos.size() - 1, static_cast<size_t>(q * nanos.size()));
    return static_cast<double>(nanos[i]) / 1e3;
  };
  return {at(0.50), at(0.99), at(0.999)};
}

enum class BusKind { kCore, kIdeal, kLockfree };
constexpr BusKind kBuses[] = {BusKind::kCore, BusKind::kIdeal, BusKind::kLockfree};

class Bench {
 public:
  Bench(int subscribers, const CpuPlan& plan) : plan_(plan), sinks_(subscribers, &plan) {}
  ~Bench() {
    for (BenchPlugin& plugin : sinks_.plugins) plugin.recordLatency(nullptr, 0);
  }

  // The latency of each event's last Write, in nanoseconds.
  std::vector<int64_t> Run(BusKind kind, double perSecond, uint64_t count, bool flood) {
    std::vector<std::vector<int64_t>> samples(sinks_.plugins.size(),
                                              std::vector<int64_t>(count, 0));
    sinks_.latch.Reset(static_cast<int>(sinks_.plugins.size()));
    for (size_t i = 0; i < sinks_.plugins.size(); ++i) {
      sinks_.plugins[i].recordLatency(samples[i].data(), count);
      sinks_.plugins[i].arm(count);
    }
    std::unique_ptr<ReferenceBus> bus;
    if (kind != BusKind::kCore) {
      const ScopedPin pin(plan_, plan_.ConsumerCpu());  // where its consumer starts
      bus = NewReferenceBus(kind == BusKind::kIdeal ? Reference::kIdeal : Reference::kLockfree,
                            sinks_.writes, kEventFlags);
    }
    PostFn post;
    if (bus) {
      ReferenceBus* target = bus.get();
      post = [target](const EventRecord& event) { target->Post(event); };
    } else {
      KorvidCallback callback = sinks_.post;
      post = [callback](const EventRecord& event) {
        EventRecord record = event;
        EventReply reply = {sizeof reply, KORVID_RECORD_VERSION, 0};
        callback(&record, &reply);
        if (reply.result != KORVID_POST_OK) abort();
      };
    }
    std::atomic<bool> stop{false};
    std::thread flooder;
    if (flood) flooder = std::thread([&] { Flood(plan_, post, stop); });
    PaceProducer(post, count, static_cast<int64_t>(1e9 / perSecond));
    sinks_.latch.Wait();
    stop.store(true);
    if (flooder.joinable()) flooder.join();
    bus.reset();  // delivers the rest of the flood and joins the consumer

    std::vector<int64_t> last(count, 0);
    for (const std::vector<int64_t>& one : samples) {
      for (uint64_t e = 0; e < count; ++e) last[e] = std::max(last[e], one[e]);
    }
    return last;
  }

 private:
  const CpuPlan& plan_;
  SinkCore sinks_;
};

double MedianOf(const std::vector<Percentiles>& runs, double Percentiles::*field) {
  std::vector<double> values;
  for (const Percentiles& p : runs) values.push_back(p.*field);
  return Median(values);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 4;
  if (argc >= 3 && strcmp(argv[argc - 2], "--seconds") == 0) {
    seconds = atof(argv[argc - 1]);
    argc -= 2;
  }
  BenchOptions options;
  options.runs = 1;
  if (!ParseBenchOptions(argc, argv, &options, true)) return 2;
  if (options.quick) seconds = 0.05;
  wxInitializer wx;
  if (!wx.IsOk()) return 2;
  const CpuPlan plan(options.pin);
  plan.PinThisThread(plan.ProducerCpu(0));  // this thread is the paced producer

  printf(
      "latency post -> last Write, %s build, %u-byte payloads, microseconds, median of %d "
      "runs\n",
      BuildName(), kPayloadBytes, options.runs);
  printf("  (flood: a second producer posts %.0f unmatched events/s)\n", kFloodPerSecond);
  printf("  threads: %s; the flood is producer 1\n", plan.Describe().c_str());
  printf("%6s %2s %5s | %6s %6s %7s | %6s %6s %7s | %6s %6s %7s | %9s\n", "ev/s", "M", "flood",
         "core50", "99", "99.9", "idea50", "99", "99.9", "lock50", "99", "99.9", "core/best");
  fflush(stdout);
  double worst = 0;
  for (int subscribers : {1, 4}) {
    Bench bench(subscribers, plan);
    for (double perSecond : {1000.0, 10000.0}) {
      const double runSeconds = options.quick ? seconds : std::max(seconds, 5000 / perSecond);
      const uint64_t count = std::max<uint64_t>(10, static_cast<uint64_t>(perSecond * runSeconds));
      for (bool flood : {false, true}) {
        std::vector<Percentiles> figures[3];
        for (int run = 0; run < options.runs; ++run) {
          for (int b = 0; b < 3; ++b) {
            figures[b].push_back(Of(bench.Run(kBuses[b], perSecond, count, flood)));
          }
        }
        double p[3][3];
        for (int b = 0; b < 3; ++b) {
          p[b][0] = MedianOf(figures[b], &Percentiles::p50);
          p[b][1] = MedianOf(figures[b], &Percentiles::p99);
          p[b][2] = MedianOf(figures[b], &Percentiles::p999);
        }
        const double ratio = p[0][1] / std::min(p[1][1], p[2][1]);
        worst = std::max(worst, ratio);
        printf(
            "%6.0f %2d %5s | %6.1f %6.1f %7.1f | %6.1f %6.1f %7.1f | %6.1f %6.1f %7.1f | %9.2f\n",
            perSecond, subscribers, flood ? "yes" : "no", p[0][0], p[0][1], p[0][2], p[1][0],
            p[1][1], p[1][2], p[2][0], p[2][1], p[2][2], ratio);
        fflush(stdout);
      }
    }
  }
  printf("worst core p99 / best reference p99: %.2f\n", worst);
  return 0;
}
