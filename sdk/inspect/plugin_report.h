// Inspects one plugin file the way the core's loader sees it: checks the
// file, loads it with a stand-in host (a TestHost), resolves the entry
// points, calls Load and decodes what Load filled in. It never calls Open; a
// plugin that Load accepted is sent Unload before its library is unmapped
// (Load may have started threads or taken resources), a rejected one is not,
// as in the core. An accepted plugin that takes Read calls also gets the
// probe Read calls of read_probe.h, in a child process, before Unload: they
// show whether a broadcast of code 0 would trouble it.
//
// Uses the process's one TestHost: no other host may exist during the call.
#ifndef KORVID_SDK_INSPECT_PLUGIN_REPORT_H_
#define KORVID_SDK_INSPECT_PLUGIN_REPORT_H_

#include <stddef.h>

#include <map>
#include <string>
#include <vector>

#include "plugin_interface.h"
#include "sdk/inspect/read_probe.h"

namespace korvid {

// Exit statuses of qorb-inspect: 0, or the reason the core would refuse a
// file (for several files, that of the first one refused).
enum InspectStatus {
  kInspectAccepted = 0,
  kInspectUsage = 1,
  kInspectNotLoadable =
      2,  // missing, not a regular file, another architecture, or the loader refused it
  kInspectNoLoad = 3,      // no Load export
  kInspectLoadFailed = 4,  // Load returned non-zero or set the load error
  kInspectIdentifier = 5,  // identifier already loaded, or the core's own
  kInspectFileRules = 6,   // run as root: not owned by root, or writable by group or others
  kInspectNoFolder = 7,    // the folder cannot be listed
};

// Something that loads but may surprise: warnings are likely mistakes, notes
// are things to know. `id` is stable, for scripts reading --json.
struct Finding {
  std::string id;
  std::string text;
};

struct InspectReport {
  std::string path;  // as inspected
  std::string name;  // the bare file name
  InspectStatus status = kInspectUsage;
  std::string reason;      // why the core would refuse the file; empty when accepted
  std::string loaderText;  // dlerror() text when the loader refused the file
  std::string build;       // what its ELF header says it is built for
  std::vector<std::string> exported, missing;  // entry points; Seek is never missing
  bool loadCalled = false;
  int loadReturn = 0;
  PluginInfo info{};
  double loadMillis = 0;
  size_t postsDuringLoad = 0;
  bool probed = false;  // the probe Read calls were made
  ReadProbe probe;
  // Symbols exported besides the entry points (plugin_exports.h): the
  // plugin's own, and weak copies of the C++ standard library's.
  std::vector<std::string> extraExports, libraryExports;
  std::vector<Finding> warnings, notes;
};

struct InspectOptions {
  bool asRoot = false;    // apply the rules of a core running as root as refusals
  bool checkName = true;  // warn when the name does not end in ".so"
  // Identifiers accepted earlier in the same run, and the file of each: a
  // repeated one is refused, as the core refuses it, without Unload.
  const std::map<uint32_t, std::string>* loaded = nullptr;
  // The probe Read calls, and how long the probe waits for each.
  bool probeRead = true;
  int probeMillis = 1000;
};

// Plugin output on standard output goes to standard error while the plugin
// is called, so that the report alone is on standard output.
InspectReport InspectPlugin(const std::string& path, const InspectOptions& options);

// Whether the plugin takes Write deliveries or Read calls at all.
bool TakesWrite(const InspectReport& report);
bool TakesRead(const InspectReport& report);

}  // namespace korvid

#endif  // KORVID_SDK_INSPECT_PLUGIN_REPORT_H_
