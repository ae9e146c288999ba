/*
 * Loads one plugin file into a TestHost, calls its Load and turns the outcome into an
 * InspectReport. InspectPlugin goes from the cheapest check to the riskiest: name, file, dynamic
 * loader, exports, then Load, and returns at the first refusal. The findings are gathered between
 * Load and the verdict, so a plugin whose Load failed still gets its warnings and notes. They rely
 * on the exported names and the PluginInfo already stored in the report.
 */
#include "sdk/inspect/plugin_report.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "korvid_testhost.h"
#include "sdk/inspect/plugin_file.h"

namespace korvid {
namespace {

// Seek is resolved by the core but is no entry point of the interface.
const char* const kEntryNames[] = {"Load", "Unload", "Open", "Close", "Read", "Write", "IOCTL"};

// Eight digits with the prefix and the final zero take 11 of the 16 bytes: 0x1234 becomes
// "0x00001234".
std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Points standard output at standard error while plugin code runs.
class StdoutToStderr {
 public:
  StdoutToStderr() {
    // Text already buffered must go out first, or it would follow the descriptor to standard
    // error. Swapping the descriptor, not the stream, also catches plugin code that writes to it
    // directly.
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    // Without a saved copy, standard output could not be restored, so it is then left as it is.
    if (saved_ >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  ~StdoutToStderr() {
    // Whatever the plugin left in the buffer is flushed while the descriptor still points at
    // standard error; after the switch it would land in the report.
    fflush(stdout);
    if (saved_ < 0) return;
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  int saved_;
};

void Warn(InspectReport* report, const char* id, const std::string& text) {
  report->warnings.push_back({id, text});
}
void Note(InspectReport* report, const char* id, const std::string& text) {
  report->notes.push_back({id, text});
}

// Compares each flag with its export in both directions. A flag without the export is a warning,
// an export without the flag only a note, and a pair that agrees gives nothing.
void FlagFindings(const TestHost& host, InspectReport* report) {
  const PluginInfo& info = report->info;
  struct Pair {
    bool flag;
    const char* entry;
    const char* flagName;
    const char* what;
  };
  const Pair pairs[] = {
      {info.readFlag != 0, "Read", "Read flag", "Read calls"},
      {info.writeFlag != 0, "Write", "Write flag", "Write deliveries"},
      {info.postLoadCall != 0, "IOCTL", "post-load call flag", "post-load call"},
  };
  for (const Pair& p : pairs) {
    if (p.flag && !host.Exports(p.entry)) {
      Warn(report, "flag-without-export",
           std::string(p.flagName) + " set, but " + p.entry + " is not exported: no " + p.what);
    }
    // IOCTL also takes routed events, whatever the post-load flag says.
    if (!p.flag && host.Exports(p.entry) && std::string(p.entry) != "IOCTL") {
      Note(report, "export-without-flag",
           std::string(p.entry) + " is exported, but the " + p.flagName + " is 0: no " + p.what);
    }
  }
}

void IdentifierFindings(InspectReport* report) {
  const uint32_t id = report->info.pluginId;
  if (id == 0) {
    Warn(report, "identifier-zero",
         "identifier 0: a post with its identifier as source (source 0) is an immediate "
         "broadcast, never a queued event");
  } else if (id == KORVID_FRONT_ID) {
    Note(report, "front", "identifier 0x00060000: the core puts this plugin first in its table");
  }
}

// The start-up Read call looks like a broadcast with handle 0 and no payload,
// and key 0 is in every mask: a plugin that takes Read calls gets every
// broadcast of code 0 too.
void ReadTrapFindings(const TestHost& host, InspectReport* report) {
  // TakesRead needs both the flag and the export, so report->exported and report->info must be
  // filled before this call.
  if (!TakesRead(*report)) return;
  const PluginInfo& info = report->info;
  const bool allZero = std::all_of(std::begin(info.masks), std::end(info.masks),
                                   [](uint32_t mask) { return mask == 0; });
  const std::string trap =
      "; one with handle 0 and no payload looks exactly like the start-up Read call, so post "
      "broadcasts with a handle or a payload";
  if (allZero) {
    Warn(report, "startup-read-trap",
         "takes Read calls with every mask 0: the only broadcasts it matches are those of code "
         "0, every one of them in every class, its own included" +
             trap);
  } else {
    Note(report, "code-0-broadcasts",
         "takes Read calls: every broadcast of code 0 reaches it too (key 0 is in every mask)" +
             trap);
  }
  // Checks the broadcasts that Load posted against the plugin's own masks; queued posts are
  // skipped. Each matching post gives its own warning, so the same code posted twice is reported
  // twice.
  for (const PostedEvent& post : host.Posts()) {
    const EventRecord& e = post.record;
    if (!post.IsBroadcast() || !KorvidMatches(&info, e.flags, KorvidBroadcastKey(e.code))) continue;
    std::string text = "broadcast code " + Hex(e.code) + " (flags " + Hex(e.flags) +
                       ") during Load, and matches it itself: every such broadcast makes a Read "
                       "call into this plugin";
    if (e.handle == 0 && e.payload == nullptr) {
      text +=
          ", which looks like its start-up Read call; posted from that call, it repeats for ever";
    }
    Warn(report, "matches-own-broadcast", text);
  }
}

}  // namespace

bool TakesWrite(const InspectReport& report) {
  const auto& e = report.exported;
  return report.info.writeFlag != 0 && std::find(e.begin(), e.end(), "Write") != e.end();
}

bool TakesRead(const InspectReport& report) {
  const auto& e = report.exported;
  return report.info.readFlag != 0 && std::find(e.begin(), e.end(), "Read") != e.end();
}

InspectReport InspectPlugin(const std::string& path, const InspectOptions& options) {
  InspectReport report;
  report.path = path;
  const size_t slash = path.rfind('/');
  // "/a/b.so" gives "b.so"; a path without a slash is its own name.
  report.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (options.checkName && !EndsWith(report.name, ".so")) {
    Warn(&report, "name", "the core loads only files whose names end in \".so\"");
  }

  const PluginFile file = CheckPluginFile(path);
  report.build = file.build;
  if (!file.problem.empty()) {
    report.status = kInspectNotLoadable;
    report.reason = file.problem;
    return report;
  }
  // The same breach ends the inspection under asRoot but otherwise becomes a warning, and the
  // plugin is still loaded and judged.
  if (!file.rootRule.empty()) {
    if (options.asRoot) {
      report.status = kInspectFileRules;
      report.reason = file.rootRule + ": a core running as root refuses it";
      return report;
    }
    Warn(&report, "root-refuses", file.rootRule + ": a core running as root refuses it");
  }

  // Declared before host and so destroyed after it: anything printed while the host is torn down
  // still goes to standard error.
  StdoutToStderr quiet;
  TestHost host;
  // A bare name would send the dynamic loader searching its own folders.
  if (!host.LoadLibrary(slash == std::string::npos ? "./" + path : path)) {
    report.status = kInspectNotLoadable;
    report.loaderText = host.LoadError();
    report.reason = "the dynamic loader refused it: " + report.loaderText;
    return report;
  }
  for (const char* name : kEntryNames) {
    (host.Exports(name) ? report.exported : report.missing).push_back(name);
  }
  if (host.Exports("Seek")) report.exported.push_back("Seek");
  if (!host.Exports("Load")) {
    report.status = kInspectNoLoad;
    report.reason = "no Load export";
    return report;
  }

  // The steady clock is not moved by changes to the system time, and nothing but Load lies between
  // the two readings.
  const auto begin = std::chrono::steady_clock::now();
  report.loadReturn = host.Load();
  const auto end = std::chrono::steady_clock::now();
  report.loadCalled = true;
  report.loadMillis = std::chrono::duration<double, std::milli>(end - begin).count();
  // Both the info and the number of posts are taken before Unload, so they show what Load alone
  // did.
  report.info = host.Info();
  report.postsDuringLoad = host.Posts().size();
  FlagFindings(host, &report);
  IdentifierFindings(&report);
  ReadTrapFindings(host, &report);

  // Either value rejects the plugin by itself: a return of 0 with load error 7 fails just as a
  // return of 3 does.
  if (report.loadReturn != 0 || report.info.loadError != 0) {
    report.status = kInspectLoadFailed;
    report.reason = "Load returned " + std::to_string(report.loadReturn) + ", load error " +
                    std::to_string(report.info.loadError);
    // Rejected: like the core, send nothing more. The library stays mapped
    // until the process ends, in case Load left a thread behind.
    return report;
  }
  // Refused like a duplicate: no Unload.
  if (report.info.pluginId == KORVID_CORE_ID) {
    report.status = kInspectIdentifier;
    report.reason = "identifier 0x80000000 is the core's own";
    return report;
  }
  // Without a map no repeat can be noticed. InspectSet passes one that grows with each accepted
  // plugin, so a second file with identifier 0x7301 is refused as "identifier 0x00007301 already
  // loaded from" the first file's name.
  if (options.loaded != nullptr) {
    auto earlier = options.loaded->find(report.info.pluginId);
    if (earlier != options.loaded->end()) {
      report.status = kInspectIdentifier;
      report.reason =
          "identifier " + Hex(report.info.pluginId) + " already loaded from " + earlier->second;
      return report;
    }
  }
  report.status = kInspectAccepted;
  // Of all the ways out of this function, only this one calls Unload; a new refusal has to return
  // before it.
  host.Unload();
  return report;
}

}  // namespace korvid
