// PluginSandbox: a scratch folder laid out like an installed core
// (ROOT/bin/<executable> with ROOT/bin/plugins/), filled with real plugin .so
// files, and a recorder of every call the core makes into the probes in it.
//
// Typical use:
//   PluginSandbox box;
//   Probe& a = box.AddProbe("a.so", Identity(0x1000));
//   Core core(box.Executable());
//   ScopedCoreStop stop(core);  // tests/support/scoped_core_stop.h
//   ASSERT_TRUE(core.Start());
//   ... box.WaitFor([](const auto& calls) { ... });
//   stop.Stop();
//
// Probes are configured before the core starts. Their hooks run on whatever
// thread the core calls them on; the recorder is thread-safe.
#ifndef KORVID_TESTS_SUPPORT_PLUGIN_SANDBOX_H_
#define KORVID_TESTS_SUPPORT_PLUGIN_SANDBOX_H_

#include <pthread.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wx/filename.h>

#include "core/plugin_interface.h"
#include "tests/probe/probe_control.h"

// One call into a probe, as the probe saw it.
struct ProbeCall {
  std::string plugin;  // the probe's file name
  int entry = -1;      // ProbeEntry
  uint64_t seq = 0;    // global order of calls across all probes
  pthread_t thread{};
  // Read and Write requests and IOCTL kinds 2 and 3: the event's fields.
  uint32_t kind = 0;
  uint32_t length = 0;
  void* payloadPointer = nullptr;
  std::string payload;  // the payload bytes, copied during the call
  uint32_t source = 0, handle = 0, flags = 0, code = 0;
  uint8_t onCallThread = 0;
  // The raw request record, copied during the call (its size word's bytes).
  std::string request;
};

// A ProbeConfig with an identifier and everything else zero.
ProbeConfig Identity(uint32_t pluginId);

class PluginSandbox;

// One probe copy in the sandbox.
class Probe {
 public:
  const std::string& Name() const { return name_; }
  const std::string& Path() const { return path_; }
  // The core's callback as handed to Load (null before Load).
  KorvidCallback Callback() const;
  // Runs inside every entry point of this probe, after the call was recorded.
  // Set before the core starts.
  std::function<void(int entry, void* request, void* reply)> onCall;

 private:
  friend class PluginSandbox;
  static void Hook(void* context, int entry, void* request, void* reply);
  PluginSandbox* box_ = nullptr;
  std::string name_, path_;
  void* handle_ = nullptr;
  ProbeCoreCallbackFn callbackFn_ = nullptr;
};

class PluginSandbox {
 public:
  // Probe variants built by the test tree.
  static constexpr const char* kProbe = "probe";
  static constexpr const char* kProbeNoLoad = "probe_noload";
  static constexpr const char* kProbeNoCloseUnload = "probe_noclose";

  PluginSandbox();
  ~PluginSandbox();  // removes the folder (the core must be stopped)
  PluginSandbox(const PluginSandbox&) = delete;
  PluginSandbox& operator=(const PluginSandbox&) = delete;

  // ROOT/bin/qorbserver-test: the executable path to construct a Core with.
  wxFileName Executable() const;
  const std::string& Root() const { return root_; }
  std::string BinDir() const { return root_ + "/bin"; }
  std::string PluginDir() const { return root_ + "/bin/plugins"; }

  // Copies a probe variant to plugins/<fileName> and configures it.
  Probe& AddProbe(const std::string& fileName, const ProbeConfig& config,
                  const std::string& variant = kProbe);
  // Writes an arbitrary file (for example garbage named bad.so) or folder.
  void AddFile(const std::string& relativePath, const std::string& contents);
  void AddDir(const std::string& relativePath);
  // Removes the plugins folder altogether.
  void RemovePluginDir();

  // Every call recorded so far, in order.
  std::vector<ProbeCall> Calls() const;
  // The calls of one probe, or of one entry point of one probe.
  std::vector<ProbeCall> CallsOf(const std::string& plugin, int entry = -1) const;
  // How many calls recorded so far satisfy match (one pass, nothing copied).
  size_t Count(const std::function<bool(const ProbeCall&)>& match) const;
  // Waits until pred(calls) holds; false after timeoutMs. pred looks at
  // every call again each time one is recorded: for waits on a few calls.
  bool WaitFor(const std::function<bool(const std::vector<ProbeCall>&)>& pred,
               int timeoutMs = 5000) const;
  // Waits until count of the calls recorded (from the first) satisfy match;
  // false after timeoutMs. Each call is matched once however long the wait
  // lasts, so waiting for thousands of calls costs time linear in their
  // number, and the recording threads are never held up by a rescan.
  bool WaitForCount(const std::function<bool(const ProbeCall&)>& match, size_t count,
                    int timeoutMs = 5000) const;

  // The folder of built test plugins (probe variants, example plugins).
  static std::string BuiltPluginDir();

 private:
  friend class Probe;
  void Record(ProbeCall call);

  std::string root_;
  std::deque<Probe> probes_;  // stable addresses
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<ProbeCall> calls_;  // guarded by mu_
  uint64_t nextSeq_ = 0;          // guarded by mu_
};

#endif  // KORVID_TESTS_SUPPORT_PLUGIN_SANDBOX_H_
