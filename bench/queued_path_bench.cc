// The queued path end to end: P producer threads post queued events with
// B-byte payloads through the core's callback; M copies of the benchmark
// plugin, loaded by a real Core from a real plugins folder, take every event
// with their Write flag. Beside it, in the same process and run:
//   ideal   std::mutex + std::deque + a condition-variable flag; payload
//           malloc + copy; one consumer calls the M Write entry points with
//           the same records; free after the last (no holder bookkeeping)
//   inline  the same copying, calls and frees on one thread, no queue
// Runs are interleaved (core, ideal, inline, core, ...) after a warm-up, and
// medians are printed.
//
//   queued_path_bench [--quick] [--runs N] [--only P,M,B]
//
// --only runs one configuration (for a profiler); the cs/ev columns are the
// process's context switches per event, which show the wake-ups.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wx/init.h>

#include "bench/bench_support.h"
#include "core/core.h"

namespace {

constexpr uint32_t kProducerId = 0x7000;
constexpr uint32_t kEventFlags = KORVID_CLASS_02;
constexpr uint32_t kEventCode = 0x10;

EventRecord NewEvent(void* payload, uint32_t bytes) {
  EventRecord event;
  memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = KORVID_RECORD_VERSION;
  event.length = bytes;
  event.payload = bytes != 0 ? payload : nullptr;
  event.source = kProducerId;
  event.flags = kEventFlags;
  event.code = kEventCode;
  return event;
}

// The same Write call the dispatcher makes: a fresh request and reply on the
// stack for every subscriber.
void CallWrite(KorvidEntryPoint write, const EventRecord& record) {
  WriteRequest request;
  request.size = sizeof request;
  request.version = KORVID_RECORD_VERSION;
  request.kind = 0;
  request.onCallThread = 0;
  memset(request.reserved13, 0, sizeof request.reserved13);
  memcpy(&request.length, &record.length, sizeof(EventRecord) - offsetof(EventRecord, length));
  WriteReply reply;
  memset(&reply, 0, sizeof reply);
  reply.size = sizeof reply;
  reply.version = KORVID_RECORD_VERSION;
  write(&request, &reply);
}

void Deliver(const std::vector<KorvidEntryPoint>& writes, const EventRecord& record) {
  for (KorvidEntryPoint write : writes) CallWrite(write, record);
  free(record.payload);
}

void* CopyPayload(const EventRecord& event) {
  if (event.payload == nullptr || event.length == 0) return nullptr;
  void* copy = malloc(event.length);
  if (copy == nullptr) abort();
  memcpy(copy, event.payload, event.length);
  return copy;
}

// The hand-built reference queue.
class IdealBus {
 public:
  explicit IdealBus(std::vector<KorvidEntryPoint> writes)
      : writes_(std::move(writes)), consumer_([this] { Consume(); }) {}
  ~IdealBus() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    consumer_.join();
  }

  void Post(const EventRecord& event) {
    EventRecord record = event;
    record.payload = CopyPayload(event);
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(record);
      flag_ = true;
    }
    wake_.notify_one();
  }

 private:
  void Consume() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return flag_ || stop_; });
      flag_ = false;
      while (!queue_.empty()) {
        const EventRecord record = queue_.front();
        queue_.pop_front();
        lock.unlock();
        Deliver(writes_, record);
        lock.lock();
      }
      if (stop_) return;
    }
  }

  const std::vector<KorvidEntryPoint> writes_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<EventRecord> queue_;  // guarded by mu_
  bool flag_ = false;              // guarded by mu_
  bool stop_ = false;              // guarded by mu_
  std::thread consumer_;
};

// Starts `producers` threads that each call post() `perProducer` times with
// their own record and payload, releases them together and returns the
// seconds from the release until `finished` returns.
double RunProducers(int producers, uint64_t perProducer, uint32_t bytes,
                    const std::function<void(const EventRecord&)>& post,
                    const std::function<void()>& finished) {
  std::mutex mu;
  std::condition_variable go;
  bool released = false;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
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

struct Figures {
  double core, ideal, inlined;         // seconds per run, medians
  double coreSwitches, idealSwitches;  // context switches per run, medians
};

double ContextSwitches() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

class Bench {
 public:
  Bench(int subscribers, const BenchOptions& options) : options_(options) {
    for (int i = 0; i < subscribers; ++i) {
      BenchPluginConfig config = SinkConfig(0x1000 + static_cast<uint32_t>(i));
      config.writeFlag = 1;
      plugins_.push_back(AddBenchPlugin(box_, "sink" + std::to_string(i) + ".so", config, &latch_));
      writes_.push_back(plugins_.back().write);
    }
    if (chdir(box_.BinDir().c_str()) != 0) abort();  // core.xml goes there
    core_ = std::make_unique<Core>(box_.Executable());
    if (!core_->Start()) abort();
    post_ = plugins_[0].callback();
  }
  ~Bench() { core_->Stop(); }

  Figures Measure(const Case& c, uint64_t events) {
    const uint64_t perProducer = events / static_cast<uint64_t>(c.producers);
    const uint64_t total = perProducer * static_cast<uint64_t>(c.producers);
    std::vector<double> core, ideal, inlined, coreSwitches, idealSwitches;
    for (int run = -1; run < options_.runs; ++run) {  // run -1 warms up
      const double s0 = ContextSwitches();
      const double a = RunCore(c, perProducer, total);
      const double s1 = ContextSwitches();
      const double b = RunIdeal(c, perProducer, total);
      const double s2 = ContextSwitches();
      const double d = RunInline(c, total);
      if (run < 0) continue;
      core.push_back(a);
      ideal.push_back(b);
      inlined.push_back(d);
      coreSwitches.push_back(s1 - s0);
      idealSwitches.push_back(s2 - s1);
    }
    return {Median(core), Median(ideal), Median(inlined), Median(coreSwitches),
            Median(idealSwitches)};
  }

 private:
  void Arm(uint64_t total) {
    latch_.Reset(static_cast<int>(plugins_.size()));
    for (BenchPlugin& plugin : plugins_) plugin.arm(total);
  }

  double RunCore(const Case& c, uint64_t perProducer, uint64_t total) {
    Arm(total);
    KorvidCallback post = post_;
    return RunProducers(
        c.producers, perProducer, c.bytes,
        [post](const EventRecord& event) {
          EventRecord record = event;
          EventReply reply = {sizeof reply, KORVID_RECORD_VERSION, 0};
          post(&record, &reply);
          if (reply.result != KORVID_POST_OK) abort();
        },
        [this] { latch_.Wait(); });
  }

  double RunIdeal(const Case& c, uint64_t perProducer, uint64_t total) {
    Arm(total);
    IdealBus bus(writes_);
    return RunProducers(
        c.producers, perProducer, c.bytes, [&bus](const EventRecord& event) { bus.Post(event); },
        [this] { latch_.Wait(); });
  }

  double RunInline(const Case& c, uint64_t total) {
    Arm(total);
    std::vector<unsigned char> payload(c.bytes != 0 ? c.bytes : 1, 1);
    const EventRecord event = NewEvent(payload.data(), c.bytes);
    const double start = Now();
    for (uint64_t i = 0; i < total; ++i) {
      EventRecord record = event;
      record.payload = CopyPayload(event);
      Deliver(writes_, record);
    }
    latch_.Wait();
    return Now() - start;
  }

  const BenchOptions options_;
  PluginSandbox box_;
  Latch latch_;
  std::vector<BenchPlugin> plugins_;
  std::vector<KorvidEntryPoint> writes_;
  std::unique_ptr<Core> core_;
  KorvidCallback post_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options;
  int only[3] = {0, 0, -1};
  if (argc >= 3 && strcmp(argv[argc - 2], "--only") == 0) {
    if (sscanf(argv[argc - 1], "%d,%d,%d", &only[0], &only[1], &only[2]) != 3) return 2;
    argc -= 2;
  }
  if (!ParseBenchOptions(argc, argv, &options)) return 2;
  wxInitializer wx;
  if (!wx.IsOk()) return 2;

  printf("queued path, %s build, median of %d runs after a warm-up\n", BuildName(), options.runs);
  printf("%2s %2s %5s | %10s %7s %5s | %10s %7s %5s | %10s %7s | %10s %11s\n", "P", "M", "B",
         "core ev/s", "ns/ev", "cs/ev", "ideal ev/s", "ns/ev", "cs/ev", "inline", "ns/ev",
         "core/ideal", "core/inline");
  double worst = 1e9;
  for (int subscribers : {1, 4}) {
    if (only[1] != 0 && subscribers != only[1]) continue;
    Bench bench(subscribers, options);
    for (int producers : {1, 4}) {
      if (only[0] != 0 && producers != only[0]) continue;
      for (uint32_t bytes : {0u, 64u, 4096u}) {
        if (only[2] >= 0 && bytes != static_cast<uint32_t>(only[2])) continue;
        uint64_t events = bytes > 1024 ? 50000 : 200000;
        if (options.quick) events = 2000;
        const Figures f = bench.Measure({producers, bytes}, events);
        const double n = static_cast<double>(events / static_cast<uint64_t>(producers) *
                                             static_cast<uint64_t>(producers));
        // Throughput ratios: above 1 means the core delivered faster.
        const double toIdeal = f.ideal / f.core;
        const double toInline = f.inlined / f.core;
        worst = std::min(worst, toIdeal);
        printf(
            "%2d %2d %5u | %10.0f %7.1f %5.2f | %10.0f %7.1f %5.2f | %10.0f %7.1f | %10.2f "
            "%11.2f\n",
            producers, subscribers, bytes, n / f.core, f.core * 1e9 / n, f.coreSwitches / n,
            n / f.ideal, f.ideal * 1e9 / n, f.idealSwitches / n, n / f.inlined, f.inlined * 1e9 / n,
            toIdeal, toInline);
        fflush(stdout);
      }
    }
  }
  printf("worst core/ideal throughput ratio: %.2f\n", worst);
  return 0;
}
