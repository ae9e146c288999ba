/*
 * Produces the verdict on one plugin by loading it into a test host much as the core would,
 * calling Load and studying what it filled in and posted. InspectPlugin runs the checks in order,
 * from the file through the dynamic loader, the Load export and the return values to the
 * identifier, and the first refusal ends the run. The findings functions only add warnings and
 * notes to the shared report and never change its status. They depend on earlier steps: the list
 * of exports and the plugin's info must be in the report before TakesRead or TakesWrite means
 * anything.
 */
#include "sdk/inspect/plugin_report.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "korvid_testhost.h"
#include "sdk/inspect/plugin_exports.h"
#include "sdk/inspect/plugin_file.h"

namespace korvid {
namespace {

// Seek is resolved by the core but is no entry point of the interface.
const char* const kEntryNames[] = {"Load", "Unload", "Open", "Close", "Read", "Write", "IOCTL"};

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
    // Text already buffered belongs to the real standard output, so it is flushed before the
    // descriptor changes. The redirection works on the descriptor and therefore also catches
    // plugin code that writes without stdio.
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    // If dup failed there would be no way back, so output then stays where it was.
    if (saved_ >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  ~StdoutToStderr() {
    // What the plugin left in the stdio buffer must go out while the descriptor still points at
    // standard error; flushed later, it would land in the middle of a JSON document.
    fflush(stdout);
    if (saved_ < 0) return;
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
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

// Compares each flag with its export in both directions, as a call needs the two together. With
// readFlag 1 and no Read export the plugin gets a warning; with Read exported and the flag 0, a
// note.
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

// A plugin that takes Read calls with every mask 0 matches only broadcasts
// of code 0: often a plugin that wants its start-up call alone, sometimes a
// mask forgotten.
void MaskFindings(InspectReport* report) {
  if (!TakesRead(*report)) return;
  const PluginInfo& info = report->info;
  if (std::all_of(std::begin(info.masks), std::end(info.masks),
                  [](uint32_t mask) { return mask == 0; })) {
    Note(report, "startup-read-trap",
         "takes Read calls with every mask 0: besides its start-up Read call, the only Read "
         "calls it gets are those of broadcasts of code 0, by any plugin");
  }
}

// "11 (SIGSEGV)".
std::string SignalName(int signal) {
  // sigabbrev_np gives the name without "SIG", and null for a number it does not know, in which
  // case the number stands alone.
  const char* abbreviation = sigabbrev_np(signal);
  return std::to_string(signal) + (abbreviation ? std::string(" (SIG") + abbreviation + ")" : "");
}

// Where a post was made: during Load (call 0) or in a probe Read call.
std::string Where(int call) {
  return call == 0   ? "during Load"
         : call == 1 ? "from a Read call without handle and payload"
                     : "from a second Read call without handle and payload";
}

// What the broadcasts posted during Load and in the probe Read calls show,
// and what the probe calls did: a broadcast the plugin matches itself, a
// broadcast of code 0, start-up work repeated for any broadcast of code 0.
void BroadcastFindings(const TestHost& host, const InspectOptions& options, InspectReport* report) {
  std::vector<ProbedPost> posts;
  // Posts made during Load get call number 0, which Where and the tests below rely on; those of
  // the probe follow with their own numbers.
  for (const PostedEvent& p : host.Posts()) posts.push_back(ProbedPostOf(0, p));
  posts.insert(posts.end(), report->probe.posts.begin(), report->probe.posts.end());
  const PluginInfo& info = report->info;
  const bool read = TakesRead(*report);
  // Points into posts, which must not grow from here on, or the pointer would dangle.
  const ProbedPost* codeZero = nullptr;
  size_t repeated = 0;
  std::set<std::pair<uint32_t, uint32_t>> selfMatched;  // code and flags, told once
  for (const ProbedPost& p : posts) {
    // Counts what the second probe call posted, queued events included, so it comes before the
    // test that skips everything but broadcasts.
    repeated += p.call == 2;
    if (!p.broadcast) continue;
    if (p.code == 0 && codeZero == nullptr) codeZero = &p;
    // Asks the interface's own matching function with the plugin's masks, so this verdict follows
    // the same rule as KorvidMatches. A plugin that takes no Read calls cannot be reached by its
    // own broadcast and is passed over.
    if (!read || !KorvidMatches(&info, p.flags, KorvidBroadcastKey(p.code))) continue;
    // A plugin that posts the same code with the same flags ten times gets one warning; another
    // flags value for that code is a case of its own.
    if (!selfMatched.insert({p.code, p.flags}).second) continue;
    std::string text = "broadcast code " + Hex(p.code) + " (flags " + Hex(p.flags) + ") " +
                       Where(p.call) +
                       ", and matches it itself: every such broadcast makes a Read call into "
                       "this plugin";
    // Without handle and payload the resulting call cannot be told from the start-up call. If that
    // start-up work is what posts the broadcast, each call brings about the next.
    if (p.handle == 0 && !p.payload) {
      text += p.call == 0 ? ", which looks like its start-up Read call; posted from that call, it "
                            "repeats for ever"
                          : ", one more Read call without handle and payload: in the core they "
                            "follow each other for ever";
    }
    Warn(report, "matches-own-broadcast", text);
  }
  const std::string once =
      "; the start-up Read call comes once: act on the first call without handle and payload "
      "only (KorvidIsStartupRead), or post broadcasts with a handle or a payload";
  // The three branches share one warning id and at most one is reported, the most direct evidence
  // first: a broadcast of code 0 seen, then work repeated in the second call, then a second call
  // that did not come back.
  if (codeZero != nullptr) {
    Warn(report, "code-0-broadcasts",
         "broadcast code 0 " + Where(codeZero->call) +
             ": every plugin that takes Read calls gets it, whatever its masks (key 0 is in "
             "every mask), and without handle and payload it looks exactly like a start-up Read "
             "call; give broadcasts a code of your own");
  } else if (repeated > 0) {
    Warn(report, "code-0-broadcasts",
         "posted " + std::to_string(repeated) + " event" + (repeated == 1 ? "" : "s") +
             " from a second Read call without handle and payload" +
             (report->probe.overlapped ? ", made while the first still ran" : "") +
             ": every broadcast of code 0, by any plugin, makes such a call, so it repeats its "
             "start-up work for each" +
             once);
  } else if (report->probed && !report->probe.returned[1] && report->probe.signal == 0 &&
             report->probe.exitStatus < 0) {
    // Reached only if the probe ran and the process neither died from a signal nor exited;
    // otherwise the missing return has another cause, which is reported as read-crashed below.
    Warn(report, "code-0-broadcasts",
         "a second Read call without handle and payload had not returned after " +
             std::to_string(options.probeMillis) +
             " ms: every broadcast of code 0, by any plugin, makes such a call, and this plugin "
             "holds each one like its start-up call" +
             once);
  }
  // A signal takes precedence over an exit status, and a negative exit status means that there was
  // none, so 0 still counts as an ending.
  const std::string ended = report->probe.signal != 0 ? "signal " + SignalName(report->probe.signal)
                            : report->probe.exitStatus >= 0
                                ? "exit status " + std::to_string(report->probe.exitStatus)
                                : "";
  if (!ended.empty()) {
    Warn(report, "read-crashed",
         "a Read call without handle and payload, as every broadcast of code 0 makes (also "
         "before Open), ended the process with " +
             ended);
  }
}

// Up to three names as the source spells them, and how many more.
std::string Names(const std::vector<std::string>& names) {
  std::string list;
  // Five names give the first three and "and 2 more"; three or fewer are listed in full.
  const size_t shown = std::min<size_t>(names.size(), 3);
  for (size_t i = 0; i < shown; ++i) list += (i == 0 ? "" : ", ") + ShortName(names[i]);
  if (names.size() > shown) list += " and " + std::to_string(names.size() - shown) + " more";
  return list;
}

std::string Symbols(size_t count) {
  return std::to_string(count) + " symbol" + (count == 1 ? "" : "s");
}

// Exports beyond the entry points: the plugin's own are a warning; the weak
// copies of the C++ standard library that every C++ plugin exports, a note.
void ExportFindings(InspectReport* report, const std::string& path) {
  // Reads the file again by path, not the loaded image. Each symbol goes to exactly one of the two
  // lists, still mangled; Names shortens them only for the text.
  for (const ExportedSymbol& symbol : ExtraExports(path)) {
    (FromStandardLibrary(symbol) ? report->libraryExports : report->extraExports)
        .push_back(symbol.name);
  }
  const std::string script = "a version script exports the entry points alone";
  if (!report->extraExports.empty()) {
    Warn(report, "extra-exports",
         "exports " + Symbols(report->extraExports.size()) +
             " besides its entry points, which the dynamic loader may bind other code to: " +
             Names(report->extraExports) +
             " (build with -fvisibility=hidden, in C++ also -fvisibility-inlines-hidden; " +
             script + ")");
  }
  if (!report->libraryExports.empty()) {
    Note(report, "library-exports",
         "exports " + Symbols(report->libraryExports.size()) +
             " of the C++ standard library's (template instances, inline variables), which "
             "hidden visibility leaves exported: " +
             Names(report->libraryExports) + " (" + script + ")");
  }
}

}  // namespace

// Reads report.exported, which InspectPlugin fills after the library has loaded. On a report that
// ended earlier the list is empty and the answer is false. A set flag alone is not enough.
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
  report.name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Only a warning: the inspection goes on, so a file under another name can still be examined
  // before it is renamed.
  if (options.checkName && !EndsWith(report.name, ".so")) {
    Warn(&report, "name", "the core loads only files whose names end in \".so\"");
  }

  const PluginFile file = CheckPluginFile(path);
  report.build = file.build;
  // Returns before the loader is involved, so no code of a file that cannot fit this process is
  // run.
  if (!file.problem.empty()) {
    report.status = kInspectNotLoadable;
    report.reason = file.problem;
    return report;
  }
  if (!file.rootRule.empty()) {
    // The same finding is a refusal when running as root and a warning otherwise, because the file
    // loads for an ordinary user but would fail once the core runs as root.
    if (options.asRoot) {
      report.status = kInspectFileRules;
      report.reason = file.rootRule + ": a core running as root refuses it";
      return report;
    }
    Warn(&report, "root-refuses", file.rootRule + ": a core running as root refuses it");
  }

  // Declared before host and so destroyed after it: whatever the plugin prints while the host is
  // torn down still goes to standard error. Swapping the two lines would lose that.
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
  // Seek is listed when present but never as missing, since a plugin is not expected to have it.
  if (host.Exports("Seek")) report.exported.push_back("Seek");
  // Checked after the export lists are filled, so that a refused file still shows what it does
  // export.
  if (!host.Exports("Load")) {
    report.status = kInspectNoLoad;
    report.reason = "no Load export";
    return report;
  }

  // A steady clock, so that a change of the system time during Load cannot distort the duration.
  const auto begin = std::chrono::steady_clock::now();
  report.loadReturn = host.Load();
  const auto end = std::chrono::steady_clock::now();
  report.loadCalled = true;
  report.loadMillis = std::chrono::duration<double, std::milli>(end - begin).count();
  report.info = host.Info();
  report.postsDuringLoad = host.Posts().size();
  // These run before the verdict on Load, so a plugin that is refused below still gets its
  // warnings. MaskFindings needs both info and exported, which are complete by now.
  FlagFindings(host, &report);
  IdentifierFindings(&report);
  MaskFindings(&report);
  ExportFindings(&report, path);

  // Either value rejects the plugin: a Load that returns 0 but sets loadError has failed too.
  if (report.loadReturn != 0 || report.info.loadError != 0) {
    // No probe has run on this path or on the two refusals below, so only the posts made during
    // Load can add anything here.
    BroadcastFindings(host, options, &report);
    report.status = kInspectLoadFailed;
    report.reason = "Load returned " + std::to_string(report.loadReturn) + ", load error " +
                    std::to_string(report.info.loadError);
    // Rejected: like the core, send nothing more. The library stays mapped
    // until the process ends, in case Load left a thread behind.
    return report;
  }
  // Refused like a duplicate: no Unload.
  if (report.info.pluginId == KORVID_CORE_ID) {
    BroadcastFindings(host, options, &report);
    report.status = kInspectIdentifier;
    report.reason = "identifier 0x80000000 is the core's own";
    return report;
  }
  if (options.loaded != nullptr) {
    // The map is only read here; whoever inspects a set must enter each accepted plugin before the
    // next one is inspected, or duplicates go unnoticed. A null map skips the check.
    auto earlier = options.loaded->find(report.info.pluginId);
    if (earlier != options.loaded->end()) {
      BroadcastFindings(host, options, &report);
      report.status = kInspectIdentifier;
      report.reason =
          "identifier " + Hex(report.info.pluginId) + " already loaded from " + earlier->second;
      return report;
    }
  }
  report.status = kInspectAccepted;
  // Probing makes real Read calls into the plugin, so it needs the caller's consent as well as a
  // plugin that takes Read calls, and it happens only after acceptance.
  if (options.probeRead && TakesRead(report)) {
    report.probe = ProbeReadCalls(&host, options.probeMillis);
    report.probed = true;
  }
  // Comes after the probe, whose posts and ending it evaluates, and before Unload, so that posts
  // made while unloading are not taken for posts of Load.
  BroadcastFindings(host, options, &report);
  // The only path that calls Unload: refused plugins have returned above without it.
  host.Unload();
  return report;
}

}  // namespace korvid
