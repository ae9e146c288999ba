// Inspects one plugin file the way the core's loader sees it: loads it with a
// stand-in host (a TestHost), resolves the eight entry points, calls Load and
// decodes what Load filled in. It never calls Open; a plugin that Load
// accepted is sent Unload before its library is unmapped (Load may have
// started threads or taken resources), a rejected one is not, as in the core.
//
// Uses the process's one TestHost: no other host may exist during the call.
#ifndef KORVID_SDK_IDENTITY_PLUGIN_REPORT_H_
#define KORVID_SDK_IDENTITY_PLUGIN_REPORT_H_

#include <stddef.h>

#include <string>
#include <vector>

#include "plugin_interface.h"

namespace korvid {

// Exit statuses of qorb-inspect, one per reason the core would refuse a file.
enum InspectStatus {
  kInspectAccepted = 0,
  kInspectUsage = 1,
  kInspectNotLoadable = 2,  // the dynamic loader refused the file
  kInspectNoLoad = 3,       // no Load export
  kInspectLoadFailed = 4,   // Load returned non-zero or set the load error
};

struct InspectReport {
  std::string path;
  InspectStatus status = kInspectUsage;
  std::string reason;      // why the core would refuse the file; empty when accepted
  std::string loaderText;  // dlerror() text when the file did not load
  std::vector<std::string> exported, missing;  // entry point names, in interface order
  bool loadCalled = false;
  int loadReturn = 0;
  PluginInfo info{};
  double loadMillis = 0;
  size_t postsDuringLoad = 0;
  std::vector<std::string> notes;  // things that load fine but may surprise
};

InspectReport InspectPlugin(const std::string& path);

// The report as qorb-inspect prints it.
std::string FormatReport(const InspectReport& report);

}  // namespace korvid

#endif  // KORVID_SDK_IDENTITY_PLUGIN_REPORT_H_
