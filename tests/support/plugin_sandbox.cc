/*
 * Builds a temporary plugin folder, fills it with copies of probe libraries and logs the calls
 * made into them. AddProbe opens a copy and gives it Probe::Hook with the Probe itself as context;
 * Hook turns what it is handed into a ProbeCall and passes that to Record. One mutex guards the
 * log, and Record wakes the tests blocked in WaitFor or WaitForCount, so tests can query while
 * other threads are still recording.
 */
#include "tests/support/plugin_sandbox.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

ProbeConfig Identity(uint32_t pluginId) {
  ProbeConfig config;
  memset(&config, 0, sizeof config);
  config.pluginId = pluginId;
  return config;
}

// Asks the library each time instead of keeping a value, because the callback is null until the
// core has loaded the plugin.
KorvidCallback Probe::Callback() const { return callbackFn_(); }

void Probe::Hook(void* context, int entry, void* request, void* reply) {
  Probe* self = static_cast<Probe*>(context);
  ProbeCall call;
  call.plugin = self->name_;
  call.entry = entry;
  call.thread = pthread_self();
  const auto* head = static_cast<const RecordHeader*>(request);
  // The record's own size word decides how many bytes are copied. A PROBE_SEEK request is not read
  // as a record, so its call keeps an empty request.
  if (entry != PROBE_SEEK && head != nullptr) {
    call.request.assign(static_cast<const char*>(request), head->size);
  }
  if (entry == PROBE_READ) {
    const auto* r = static_cast<const ReadRequest*>(request);
    call.kind = r->kind;
    call.onCallThread = r->onCallThread;
    call.length = r->length;
    call.payloadPointer = r->payload;
    call.handle = r->handle;
    // A null payload leaves the copy empty while length keeps the stated value, so the two can
    // differ.
    if (r->payload) call.payload.assign(static_cast<const char*>(r->payload), r->length);
  } else if (entry == PROBE_WRITE) {
    const auto* w = static_cast<const WriteRequest*>(request);
    call.kind = w->kind;
    call.onCallThread = w->onCallThread;
    call.length = w->length;
    call.payloadPointer = w->payload;
    call.source = w->source;
    call.handle = w->handle;
    call.flags = w->flags;
    call.code = w->code;
    if (w->payload) call.payload.assign(static_cast<const char*>(w->payload), w->length);
  } else if (entry == PROBE_IOCTL) {
    const auto* io = static_cast<const IoctlRequest*>(request);
    call.kind = io->kind;
    // For the post-load kind the buffer fields are not read; length and payload stay at their
    // defaults.
    if (io->kind != KORVID_IOCTL_POST_LOAD) {
      call.length = io->buffer.length;
      call.payloadPointer = io->buffer.data;
      if (io->buffer.data) {
        call.payload.assign(static_cast<const char*>(io->buffer.data), io->buffer.length);
      }
    }
  }
  // Recorded before onCall runs, so a test can see the call while its own hook is still blocking
  // it. The mutex is free again by then, so onCall may query the sandbox.
  self->box_->Record(std::move(call));
  if (self->onCall) self->onCall(entry, request, reply);
}

PluginSandbox::PluginSandbox() {
  std::string tmpl = (fs::temp_directory_path() / "korvid-sandbox-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so root_ can be taken from the string only
  // afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  fs::create_directories(PluginDir());
}

PluginSandbox::~PluginSandbox() {
  // The probes' libraries stay mapped: a call thread that a test left behind
  // may still be inside one, and unmapping it under that thread would crash
  // the test binary rather than report the fault.
  std::error_code ignored;
  // The error_code form does not throw on a failed removal; an exception leaving a destructor
  // would end the process.
  fs::remove_all(root_, ignored);
}

wxFileName PluginSandbox::Executable() const {
  return wxFileName(wxString::FromUTF8(BinDir() + "/qorbserver-test"));
}

std::string PluginSandbox::BuiltPluginDir() { return KORVID_TEST_PLUGIN_DIR; }

Probe& PluginSandbox::AddProbe(const std::string& fileName, const ProbeConfig& config,
                               const std::string& variant) {
  const std::string source = BuiltPluginDir() + "/" + variant + ".so";
  const std::string target = PluginDir() + "/" + fileName;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  // As an installer leaves a plugin, whatever the build's umask: a core run
  // as root refuses a plugin file that group or others may write.
  fs::permissions(target, fs::perms(0755));
  probes_.emplace_back();
  Probe& probe = probes_.back();
  probe.box_ = this;
  probe.name_ = fileName;
  probe.path_ = target;
  // The core's later dlopen of this path returns this same library, with the
  // configuration set here.
  probe.handle_ = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (probe.handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  auto setup = reinterpret_cast<ProbeSetupFn>(dlsym(probe.handle_, "ProbeSetup"));
  probe.callbackFn_ =
      reinterpret_cast<ProbeCoreCallbackFn>(dlsym(probe.handle_, "ProbeCoreCallback"));
  if (setup == nullptr || probe.callbackFn_ == nullptr) throw std::runtime_error("not a probe");
  // The address of this Probe is what Hook later casts back from its context, so the object must
  // not move once this call is made.
  setup(&config, &Probe::Hook, &probe);
  return probe;
}

void PluginSandbox::AddFile(const std::string& relativePath, const std::string& contents) {
  // Paths are relative to bin, not to the plugin folder: plugins/bad.so is what puts a file among
  // the plugins.
  const fs::path path = fs::path(BinDir()) / relativePath;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

void PluginSandbox::AddDir(const std::string& relativePath) {
  fs::create_directories(fs::path(BinDir()) / relativePath);
}

void PluginSandbox::RemovePluginDir() { fs::remove_all(PluginDir()); }

void PluginSandbox::Record(ProbeCall call) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Numbering and appending under one lock keep both orders the same: a call's seq is also its
    // index in calls_, starting at 0.
    call.seq = nextSeq_++;
    calls_.push_back(std::move(call));
  }
  changed_.notify_all();
}

std::vector<ProbeCall> PluginSandbox::Calls() const {
  // The caller gets a copy, which it can walk while probes go on recording.
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<ProbeCall> PluginSandbox::CallsOf(const std::string& plugin, int entry) const {
  std::vector<ProbeCall> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const ProbeCall& c : calls_) {
    // A negative entry selects the calls of every entry point.
    if (c.plugin == plugin && (entry < 0 || c.entry == entry)) out.push_back(c);
  }
  return out;
}

size_t PluginSandbox::Count(const std::function<bool(const ProbeCall&)>& match) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  // match runs with mu_ held. It must not call back into the sandbox's queries, since the mutex is
  // not recursive and the thread would block on itself.
  for (const ProbeCall& c : calls_) n += match(c) ? 1 : 0;
  return n;
}

bool PluginSandbox::WaitFor(const std::function<bool(const std::vector<ProbeCall>&)>& pred,
                            int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  // pred is tested before the first wait, so a condition that already holds returns true at once.
  // It runs with mu_ held, under the same restriction as match in Count.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return pred(calls_); });
}

bool PluginSandbox::WaitForCount(const std::function<bool(const ProbeCall&)>& match, size_t count,
                                 int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  size_t looked = 0, matched = 0;
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    // Both counters outlive a wakeup, which works because calls_ only grows. If 3 calls were
    // looked at with 2 matches and 2 more arrive, the next pass tests just indexes 3 and 4 and
    // adds to the 2.
    for (; looked < calls_.size(); ++looked) matched += match(calls_[looked]) ? 1 : 0;
    return matched >= count;
  });
}
