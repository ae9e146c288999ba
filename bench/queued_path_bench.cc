// The queued path end to end: P producer threads post queued events with
// B-byte payloads through the core's callback; M copies of the benchmark
// plugin, loaded by a real Core from a real plugins folder, take every event
// with their Write flag. Beside it, in the same process and run, the two
// reference buses of bench/reference_buses.h (ideal, lockfree) and
//   inline  the same copying, calls and frees on one thread, no queue
// Runs are interleaved (core, ideal, lockfree, inline, core, ...) after a
// warm-up, and medians are printed. Ratios are of times: below 1 the core
// took less time than the reference.
//
//   queued_path_bench [--quick] [--runs N] [--no-pin] [--only P,M,B]
//
// Every bus's consumer thread runs on one processor and producer i on one
// other, the same for every bus (bench_support.h, CpuPlan); the inline runs
// are on the consumer's processor.
// The table covers P 1, 4, 16 x M 1, 4, 16, 64 x B 0, 64, 4096; the closing
// lines give the worst ratios over P 1, 4 x M 1, 4 (the bus's usual sizes).
// ns/del is the core's time per Write delivery (per event / M), which shows
// how the cost grows with subscribers. --only runs one configuration (for a
// profiler) and then prints how many events it posted to the core; the cs/ev
// columns are the process's context switches per event, which show the
// wake-ups.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wx/init.h>

#include "bench/bench_support.h"
#include "bench/reference_buses.h"
#include "core/core.h"

namespace {

constexpr uint32_t kProducerId = 0x7000;
constexpr uint32_t kEventFlags = KORVID_CLASS_02;
constexpr uint32_t kEventCode = 0x10;

EventRecord NewEvent(void* payload, uint32_t bytes) {
  EventRecord event;
  KorvidInitEvent(&event, kProducerId, kEventFlags, kEventCode);
  KorvidSetPayload(&event, bytes != 0 ? payload : nullptr, bytes);
  return event;
}

// Starts `producers` threads that each call post() `perProducer` times with
// their own record and payload, releases them together and returns the
// seconds from the release until `finished` returns.
double RunProducers(const CpuPlan& plan, int producers, uint64_t perProducer, uint32_t bytes,
                    const std::function<void(const EventRecord&)>& post,
                    const std::function<void()>& finished) {
  std::mutex mu;
  std::condition_variable go;
  bool released = false;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      plan.PinThisThread(plan.ProducerCpu(p));
      std::vector<unsigned char> payload(bytes != 0 ? bytes : 1, static_cast<unsigned char>(p));
      const EventRecord event = NewEvent(payload.data(), bytes);
      {
        std::unique_lock<std::mutex> lock(mu);
        go.wait(lock, [&] { return released; });
      }
      for (uint64_t i = 0; i < perProducer; ++i) post(event);
    });
  }
  usleep(2000);  // let every producer reach the wait
  const double start = Now();
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  go.notify_all();
  finished();
  const double seconds = Now() - start;
  for (std::thread& t : threads) t.join();
  return seconds;
}

struct Case {
  int producers;
  uint32_t bytes;
};

// Seconds per run and context switches per run, medians.
struct Figures {
  double core, ideal, lockfree, inlined;
  double coreSwitches, idealSwitches, lockfreeSwitches;
};

double ContextSwitches() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

class Bench {
 public:
  Bench(int subscribers, const BenchOptions& options, const CpuPlan& plan)
      : options_(options),
        plan_(plan),
        consumerPin_(plan, plan.ConsumerCpu()),
        sinks_(subscribers) {
    // Like the core's dispatcher, each reference's consumer thread lives as
    // long as the bench: the heap's per-thread caches of a thread that only
    // frees payloads behave differently when the thread is new. Both start
    // here, on the consumer's processor, as the dispatcher did.
    ideal_ = NewReferenceBus(Reference::kIdeal, sinks_.writes, kEventFlags);
    lockfree_ = NewReferenceBus(Reference::kLockfree, sinks_.writes, kEventFlags);
  }
  Figures Measure(const Case& c, uint64_t events) {
    const uint64_t perProducer = events / static_cast<uint64_t>(c.producers);
    const uint64_t total = perProducer * static_cast<uint64_t>(c.producers);
    std::vector<double> core, ideal, lockfree, inlined, coreSw, idealSw, lockfreeSw;
    for (int run = -1; run < options_.runs; ++run) {  // run -1 warms up
      const double s0 = ContextSwitches();
      const double a = RunCore(c, perProducer, total);
      const double s1 = ContextSwitches();
      const double b = RunReference(Reference::kIdeal, c, perProducer, total);
      const double s2 = ContextSwitches();
      const double l = RunReference(Reference::kLockfree, c, perProducer, total);
      const double s3 = ContextSwitches();
      const double d = RunInline(c, total);
      corePosts_ += total;
      if (run < 0) continue;
      core.push_back(a);
      ideal.push_back(b);
      lockfree.push_back(l);
      inlined.push_back(d);
      coreSw.push_back(s1 - s0);
      idealSw.push_back(s2 - s1);
      lockfreeSw.push_back(s3 - s2);
    }
    return {Median(core),   Median(ideal),   Median(lockfree),  Median(inlined),
            Median(coreSw), Median(idealSw), Median(lockfreeSw)};
  }

  uint64_t CorePosts() const { return corePosts_; }

 private:
  void Arm(uint64_t total) {
    sinks_.latch.Reset(static_cast<int>(sinks_.plugins.size()));
    for (BenchPlugin& plugin : sinks_.plugins) plugin.arm(total);
  }

  double RunCore(const Case& c, uint64_t perProducer, uint64_t total) {
    Arm(total);
    KorvidCallback post = sinks_.post;
    return RunProducers(
        plan_, c.producers, perProducer, c.bytes,
        [post](const EventRecord& event) {
          EventRecord record = event;
          EventReply reply = {sizeof reply, KORVID_RECORD_VERSION, 0};
          post(&record, &reply);
          if (reply.result != KORVID_POST_OK) abort();
        },
        [this] { sinks_.latch.Wait(); });
  }

  double RunReference(Reference reference, const Case& c, uint64_t perProducer, uint64_t total) {
    Arm(total);
    ReferenceBus* target = reference == Reference::kIdeal ? ideal_.get() : lockfree_.get();
    return RunProducers(
        plan_, c.producers, perProducer, c.bytes,
        [target](const EventRecord& event) { target->Post(event); },
        [this] { sinks_.latch.Wait(); });
  }

  double RunInline(const Case& c, uint64_t total) {
    Arm(total);
    std::vector<unsigned char> payload(c.bytes != 0 ? c.bytes : 1, 1);
    const EventRecord event = NewEvent(payload.data(), c.bytes);
    const double start = Now();
    for (uint64_t i = 0; i < total; ++i) {
      EventRecord record = event;
      record.payload = CopyPayload(event);
      Deliver(sinks_.writes, kEventFlags, record);
    }
    sinks_.latch.Wait();
    return Now() - start;
  }

  const BenchOptions options_;
  const CpuPlan& plan_;
  // The main thread stays on the consumer's processor for the bench: the
  // threads the core starts, the inline runs and the waits run there.
  const ScopedPin consumerPin_;
  SinkCore sinks_;
  // Destroyed before sinks_, whose plugins their consumers call.
  std::unique_ptr<ReferenceBus> ideal_, lockfree_;
  uint64_t corePosts_ = 0;
};

// The worst (largest) time ratio seen, and where.
struct Worst {
  double ratio = 0;
  int producers = 0, subscribers = 0;
  uint32_t bytes = 0;
  void See(double r, int p, int m, uint32_t b) {
    if (r <= ratio) return;
    ratio = r;
    producers = p;
    subscribers = m;
    bytes = b;
  }
  void Print(const char* reference) const {
    printf("worst core/%s time ratio: %.2f (%d x %d x %u)\n", reference, ratio, producers,
           subscribers, bytes);
  }
};

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options;
  int only[3] = {0, 0, -1};
  if (argc >= 3 && strcmp(argv[argc - 2], "--only") == 0) {
    if (sscanf(argv[argc - 1], "%d,%d,%d", &only[0], &only[1], &only[2]) != 3) return 2;
    argc -= 2;
  }
  if (!ParseBenchOptions(argc, argv, &options, true)) return 2;
  wxInitializer wx;
  if (!wx.IsOk()) return 2;
  const CpuPlan plan(options.pin);

  printf("queued path, %s build, median of %d runs after a warm-up; ns per event\n", BuildName(),
         options.runs);
  printf("threads: %s\n", plan.Describe().c_str());
  printf("%2s %2s %5s | %7s %7s %5s | %7s %5s | %8s %5s | %7s | %10s %13s\n", "P", "M", "B", "core",
         "ns/del", "cs/ev", "ideal", "cs/ev", "lockfree", "cs/ev", "inline", "core/ideal",
         "core/lockfree");
  fflush(stdout);
  Worst worstIdeal, worstLockfree;
  uint64_t corePosts = 0;
  for (int subscribers : {1, 4, 16, 64}) {
    if (only[1] != 0 && subscribers != only[1]) continue;
    Bench bench(subscribers, options, plan);
    for (int producers : {1, 4, 16}) {
      if (only[0] != 0 && producers != only[0]) continue;
      for (uint32_t bytes : {0u, 64u, 4096u}) {
        if (only[2] >= 0 && bytes != static_cast<uint32_t>(only[2])) continue;
        // About as many deliveries per run for every M from 4 on.
        uint64_t events = bytes > 1024 ? 50000 : 200000;
        if (subscribers > 4) events = events * 4 / static_cast<uint64_t>(subscribers);
        if (options.quick) events = 2000;
        const Figures f = bench.Measure({producers, bytes}, events);
        const double n = static_cast<double>(events / static_cast<uint64_t>(producers) *
                                             static_cast<uint64_t>(producers));
        const double toIdeal = f.core / f.ideal;
        const double toLockfree = f.core / f.lockfree;
        if (producers <= 4 && subscribers <= 4) {
          worstIdeal.See(toIdeal, producers, subscribers, bytes);
          worstLockfree.See(toLockfree, producers, subscribers, bytes);
        }
        printf(
            "%2d %2d %5u | %7.1f %7.1f %5.2f | %7.1f %5.2f | %8.1f %5.2f | %7.1f | %10.2f %13.2f\n",
            producers, subscribers, bytes, f.core * 1e9 / n, f.core * 1e9 / n / subscribers,
            f.coreSwitches / n, f.ideal * 1e9 / n, f.idealSwitches / n, f.lockfree * 1e9 / n,
            f.lockfreeSwitches / n, f.inlined * 1e9 / n, toIdeal, toLockfree);
        fflush(stdout);
      }
    }
    corePosts += bench.CorePosts();
  }
  if (worstIdeal.producers != 0) {
    worstIdeal.Print("ideal");
    worstLockfree.Print("lockfree");
  }
  if (only[0] != 0 || only[1] != 0 || only[2] >= 0) {
    printf("events posted to the core: %llu\n", static_cast<unsigned long long>(corePosts));
  }
  return 0;
}
