/*
 * Sets up and measures benchmark runs. AddBenchPlugin configures a plugin copy through its own
 * exported functions before a core loads it, and SinkCore builds a running core on top of such
 * copies. The copies report through a shared Latch: reset it first, then arm the plugins, then
 * post, then wait, so that no arrival is lost to a late reset. CpuPlan picks processors once and
 * ScopedPin applies one of them for a scope. The remaining functions read the clock and the
 * process's memory use and parse the command line.
 */
#include "bench/bench_support.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

void Latch::Reset(int count) {
  std::lock_guard<std::mutex> lock(mu_);
  remaining_ = count;
}

void Latch::Arrive() {
  // Notified under the lock: the waiter may destroy the latch as soon as it
  // sees zero, while a bare call thread is still on its way out of here.
  std::lock_guard<std::mutex> lock(mu_);
  if (--remaining_ == 0) zero_.notify_all();
}

void Latch::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  // The test is on the count, not on the notification, so a waiter that comes after the last
  // arrival returns at once.
  zero_.wait(lock, [this] { return remaining_ <= 0; });
}

void Latch::Done(void* context) { static_cast<Latch*>(context)->Arrive(); }

BenchPluginConfig SinkConfig(uint32_t pluginId) {
  BenchPluginConfig config;
  // Zeroing leaves the other class masks, both call flags and loadPosts at 0, so a caller still
  // has to set readFlag or writeFlag.
  memset(&config, 0, sizeof config);
  config.pluginId = pluginId;
  config.masks[1] = 0xFFFFFFFFu;  // class 0x2, every key
  return config;
}

std::string BenchPluginFile() { return KORVID_BENCH_PLUGIN; }

void CopyBenchPlugin(PluginSandbox& box, const std::string& fileName) {
  fs::copy_file(BenchPluginFile(), box.PluginDir() + "/" + fileName,
                fs::copy_options::overwrite_existing);
}

BenchPlugin AddBenchPlugin(PluginSandbox& box, const std::string& fileName,
                           const BenchPluginConfig& config, Latch* latch) {
  CopyBenchPlugin(box, fileName);
  BenchPlugin plugin;
  plugin.path = box.PluginDir() + "/" + fileName;
  // Every copy exports the same names. RTLD_LOCAL keeps them out of the global scope, and the
  // lookups below go through this handle, so each reaches its own copy.
  plugin.handle = dlopen(plugin.path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (plugin.handle == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  auto symbol = [&plugin](const char* name) {
    void* address = dlsym(plugin.handle, name);
    if (address == nullptr) throw std::runtime_error(std::string("missing ") + name);
    return address;
  };
  auto setup = reinterpret_cast<BenchSetupFn>(symbol("BenchSetup"));
  plugin.read = reinterpret_cast<KorvidEntryPoint>(symbol("Read"));
  plugin.write = reinterpret_cast<KorvidEntryPoint>(symbol("Write"));
  plugin.arm = reinterpret_cast<BenchArmFn>(symbol("BenchArm"));
  plugin.count = reinterpret_cast<BenchCountFn>(symbol("BenchCount"));
  plugin.callback = reinterpret_cast<BenchCallbackFn>(symbol("BenchCallback"));
  plugin.recordLatency = reinterpret_cast<BenchRecordLatencyFn>(symbol("BenchRecordLatency"));
  // The config is copied by BenchSetup, but the latch is kept as a bare pointer and must outlive
  // the calls. Without a latch the done function is null, which the plugin checks before calling.
  setup(&config, latch != nullptr ? &Latch::Done : nullptr, latch);
  return plugin;
}

SinkCore::SinkCore(int subscribers, const CpuPlan* plan) {
  for (int i = 0; i < subscribers; ++i) {
    BenchPluginConfig config = SinkConfig(0x1000 + static_cast<uint32_t>(i));
    config.writeFlag = 1;
    plugins.push_back(AddBenchPlugin(box, "sink" + std::to_string(i) + ".so", config, &latch));
    writes.push_back(plugins.back().write);
  }
  if (chdir(box.BinDir().c_str()) != 0) abort();  // core.xml goes there
  core = std::make_unique<Core>(box.Executable());
  const CpuPlan unpinned(false);
  const CpuPlan& where = plan != nullptr ? *plan : unpinned;
  const ScopedPin pin(where, where.ConsumerCpu());
  if (!core->Start()) abort();
  // The plugin stores the callback in Load, so it can be read only after Start. Indexing the first
  // copy requires at least one subscriber.
  post = plugins[0].callback();
}

SinkCore::~SinkCore() { core->Stop(); }

double Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  // An even count averages the middle two: 1, 2, 3, 10 gives 2.5.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

size_t CurrentRss() {
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long pages = 0, resident = 0;
  const int read = fscanf(statm, "%lu %lu", &pages, &resident);
  fclose(statm);
  // statm counts in pages, so 2560 resident pages of 4096 bytes make 10 MiB. An unreadable file
  // gives 0.
  return read == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

size_t AddressSpace() {
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long pages = 0;
  const int read = fscanf(statm, "%lu", &pages);
  fclose(statm);
  return read == 1 ? pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

size_t PeakRss() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB.
  return static_cast<size_t>(usage.ru_maxrss) * 1024;
}

CpuPlan::CpuPlan(bool pin) {
  cpu_set_t allowed;
  if (!pin || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus_.push_back(cpu);
  }
  if (cpus_.size() < 2) cpus_.clear();  // nothing to choose between
}

int CpuPlan::ConsumerCpu() const { return Pinned() ? cpus_[0] : -1; }

int CpuPlan::ProducerCpu(int producer) const {
  if (!Pinned()) return -1;
  const size_t others = cpus_.size() - 1;
  // A pinned plan has at least two processors, so the divisor is never 0. With CPUs 0, 2 and 5,
  // producers 0, 1 and 2 get 2, 5 and 2 again, leaving 0 to the consumer.
  return cpus_[1 + static_cast<size_t>(producer) % others];
}

void CpuPlan::PinThisThread(int cpu) const {
  if (!Pinned() || cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) perror("sched_setaffinity");
}

std::string CpuPlan::Describe() const {
  if (!Pinned()) return "not pinned";
  std::string others;
  for (size_t i = 1; i < cpus_.size(); ++i)
    others += (i == 1 ? "" : ",") + std::to_string(cpus_[i]);
  return "consumer on CPU " + std::to_string(ConsumerCpu()) + ", producer i on the i-th of CPUs " +
         others + " (round again past the last)";
}

ScopedPin::ScopedPin(const CpuPlan& plan, int cpu) {
  if (!plan.Pinned() || cpu < 0) return;
  // The old set must be read before pinning replaces it; if that fails, the destructor leaves the
  // affinity alone.
  restore_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
  plan.PinThisThread(cpu);
}

ScopedPin::~ScopedPin() {
  if (restore_ && sched_setaffinity(0, sizeof saved_, &saved_) != 0) perror("sched_setaffinity");
}

// Switches apply from left to right: "--quick --runs 3" makes three runs, "--runs 3 --quick" one.
// A --runs value below 1 or not numeric becomes 1, and --runs as the last argument prints the
// usage.
bool ParseBenchOptions(int argc, char** argv, BenchOptions* options, bool pinnable) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0) {
      options->quick = true;
      options->runs = 1;
    } else if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      options->runs = std::max(1, atoi(argv[++i]));
    } else if (pinnable && strcmp(argv[i], "--no-pin") == 0) {
      options->pin = false;
    } else {
      fprintf(stderr, "usage: %s [--quick] [--runs N]%s\n", argv[0], pinnable ? " [--no-pin]" : "");
      return false;
    }
  }
  return true;
}
