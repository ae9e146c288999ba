// Helpers shared by the benchmarks: copies of the benchmark plugin in a
// sandbox plugins folder, a latch the plugins' done calls count down, the
// clock, medians and the process's memory figures.
#ifndef KORVID_BENCH_BENCH_SUPPORT_H_
#define KORVID_BENCH_BENCH_SUPPORT_H_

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
// callback into the core. The destructor stops the core.
struct SinkCore {
  explicit SinkCore(int subscribers);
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

// Common command line: --quick (tiny sizes, one run, for CI) and --runs N.
struct BenchOptions {
  bool quick = false;
  int runs = 5;
};
// Parses the common switches; false (after printing usage) on anything else.
bool ParseBenchOptions(int argc, char** argv, BenchOptions* options);

// The word size of the build, for the table headings.
inline const char* BuildName() { return sizeof(void*) == 4 ? "32-bit" : "64-bit"; }

#endif  // KORVID_BENCH_BENCH_SUPPORT_H_
