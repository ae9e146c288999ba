// Helpers shared by the benchmarks: copies of the benchmark plugin in a
// sandbox plugins folder, a latch the plugins' done calls count down, the
// clock, medians and the process's memory figures.
#ifndef KORVID_BENCH_BENCH_SUPPORT_H_
#define KORVID_BENCH_BENCH_SUPPORT_H_

#include <sched.h>
#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_plugin.h"
#include "core/core.h"
#include "core/plugin_interface.h"
#include "tests/support/plugin_sandbox.h"

// One configured copy of the benchmark plugin. The library stays open for
// the life of the process, so its functions stay callable after the core
// unloaded its own reference.
struct BenchPlugin {
  std::string path;
  void* handle = nullptr;
  KorvidEntryPoint read = nullptr;
  KorvidEntryPoint write = nullptr;
  BenchArmFn arm = nullptr;
  BenchCountFn count = nullptr;
  BenchCallbackFn callback = nullptr;
  BenchRecordLatencyFn recordLatency = nullptr;
};

// Counts done calls down from a number set by Reset; Wait returns at zero.
class Latch {
 public:
  void Reset(int count);
  void Arrive();
  void Wait();
  // For BenchSetup: a done function that arrives at the latch in context.
  static void Done(void* context);

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int remaining_ = 0;  // guarded by mu_
};

// A config with an identifier, subscribed to every key of class 0x2.
BenchPluginConfig SinkConfig(uint32_t pluginId);

// Copies the built plugin to box's plugins/<fileName>, opens and configures it.
BenchPlugin AddBenchPlugin(PluginSandbox& box, const std::string& fileName,
                           const BenchPluginConfig& config, Latch* latch);
// A started core with `subscribers` copies of the benchmark plugin
// (sink0.so ...), each taking class 0x2 by Write; post is the first copy's
// callback into the core. With a plan, the core's threads start on its
// consumer processor. The destructor stops the core.
class CpuPlan;
struct SinkCore {
  explicit SinkCore(int subscribers, const CpuPlan* plan = nullptr);
  ~SinkCore();
  SinkCore(const SinkCore&) = delete;
  SinkCore& operator=(const SinkCore&) = delete;

  PluginSandbox box;
  Latch latch;
  std::vector<BenchPlugin> plugins;
  std::vector<KorvidEntryPoint> writes;  // each plugin's Write, in order
  std::unique_ptr<Core> core;
  KorvidCallback post = nullptr;
};

// Copies the built plugin to box's plugins/<fileName> without opening it.
void CopyBenchPlugin(PluginSandbox& box, const std::string& fileName);
// The built plugin file.
std::string BenchPluginFile();

// Monotonic seconds.
double Now();
double Median(std::vector<double> values);
// The process's resident set now, and its peak so far, in bytes.
size_t CurrentRss();
size_t PeakRss();
// The process's address space now (VmSize), in bytes; 0 when unknown.
size_t AddressSpace();

// Where the bench's threads run. On a virtual machine the time a cache line
// takes from one processor to another depends on which two they are (on
// this project's machine 60 to 400 ns), so a producer that the scheduler
// places next to the consumer in one run and far from it in the next moves
// a bus's time by up to 3x. Pinned, every bus of a bench runs its consumer
// on the same processor and each producer on the same other one, so their
// ratios compare like with like. Off (--no-pin), the scheduler places them.
class CpuPlan {
 public:
  explicit CpuPlan(bool pin);
  bool Pinned() const { return !cpus_.empty(); }
  // The consumer's processor, and producer i's (from the others, in turn).
  int ConsumerCpu() const;
  int ProducerCpu(int producer) const;
  // Pins the calling thread to cpu (nothing when not pinned or cpu < 0).
  void PinThisThread(int cpu) const;
  // Where the threads run, for a table's heading.
  std::string Describe() const;

 private:
  std::vector<int> cpus_;  // the processors the process may use; empty: not pinned
};

// Pins the calling thread to one processor for the scope, so that the
// threads it starts meanwhile (the core's dispatcher, a reference's
// consumer) run there for their lives; then gives it back its old set.
class ScopedPin {
 public:
  ScopedPin(const CpuPlan& plan, int cpu);
  ~ScopedPin();
  ScopedPin(const ScopedPin&) = delete;
  ScopedPin& operator=(const ScopedPin&) = delete;

 private:
  bool restore_ = false;
  cpu_set_t saved_;
};

// Common command line: --quick (tiny sizes, one run, for CI), --runs N and,
// in the benches that pin their threads, --no-pin (see CpuPlan).
struct BenchOptions {
  bool quick = false;
  int runs = 5;
  bool pin = true;
};
// Parses the common switches (--no-pin only where pinnable: the benches
// that pin their threads); false (after printing usage) on anything else.
bool ParseBenchOptions(int argc, char** argv, BenchOptions* options, bool pinnable = false);

// The word size of the build, for the table headings.
inline const char* BuildName() { return sizeof(void*) == 4 ? "32-bit" : "64-bit"; }

#endif  // KORVID_BENCH_BENCH_SUPPORT_H_
