/*
 * Loads one plugin in a TestHost, sorts its entry points into exported and missing, times Load and
 * renders the findings as text. InspectPlugin fills an InspectReport in stages and returns early
 * if the file cannot be loaded or has no Load, leaving later fields at their defaults.
 * FormatReport uses status and loadCalled to print just the stages that were reached. Notes are
 * gathered after Load and do not affect the verdict.
 */
#include "sdk/identity/plugin_report.h"

#include <stdio.h>

#include <chrono>

#include "korvid_testhost.h"

namespace korvid {
namespace {

// Each name ends up in either exported or missing, and both lists keep this order.
const char* const kEntryNames[] = {"Load", "Unload", "Open", "Close",
                                   "Read", "Write",  "Seek", "IOCTL"};

// The size test comes first because the subtraction is unsigned: for "so" and ".so", 2 - 3 would
// wrap to a huge position.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Pads to eight digits, so 0x1001 becomes "0x00001001"; those 10 characters and the terminator fit
// in the buffer.
std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// Reads report->info and report->path, so both must be filled in beforehand. Read and Write are
// checked both ways, flag without export and export without flag. An exported IOCTL without the
// post-load flag gets no note, as IOCTL also carries other kinds of call.
void AddNotes(const TestHost& host, InspectReport* report) {
  const PluginInfo& info = report->info;
  if (info.readFlag && !host.Exports("Read")) {
    report->notes.push_back(
        "Read flag set, but Read is not exported: the core makes no Read calls");
  }
  if (!info.readFlag && host.Exports("Read")) {
    report->notes.push_back(
        "Read is exported, but the Read flag is 0: the core makes no Read calls");
  }
  if (info.writeFlag && !host.Exports("Write")) {
    report->notes.push_back("Write flag set, but Write is not exported: no Write deliveries");
  }
  if (!info.writeFlag && host.Exports("Write")) {
    report->notes.push_back("Write is exported, but the Write flag is 0: no Write deliveries");
  }
  if (info.postLoadCall && !host.Exports("IOCTL")) {
    report->notes.push_back(
        "post-load call asked for, but IOCTL is not exported: no post-load call");
  }
  if (info.pluginId == KORVID_FRONT_ID) {
    report->notes.push_back("identifier 0x00060000: the core puts this plugin first in its table");
  }
  if (info.pluginId == KORVID_CORE_ID) {
    report->notes.push_back("identifier 0x80000000 is the core's own identifier");
  }
  if (!EndsWith(report->path, ".so")) {
    report->notes.push_back("the core loads only files whose names end in \".so\"");
  }
}

}  // namespace

InspectReport InspectPlugin(const std::string& path) {
  InspectReport report;
  report.path = path;
  // The host lives only for this call, so everything the caller needs is copied into the report.
  TestHost host;
  if (!host.LoadLibrary(path)) {
    report.status = kInspectNotLoadable;
    report.loaderText = host.LoadError();
    report.reason = "the dynamic loader refused the file: " + report.loaderText;
    return report;
  }
  for (const char* name : kEntryNames) {
    (host.Exports(name) ? report.exported : report.missing).push_back(name);
  }
  // The export lists are already filled, so the report can still show what the file offers without
  // Load.
  if (!host.Exports("Load")) {
    report.status = kInspectNoLoad;
    report.reason = "no Load export";
    return report;
  }

  // A steady clock keeps the measured time unaffected by changes to the system time.
  auto begin = std::chrono::steady_clock::now();
  report.loadReturn = host.Load();
  auto end = std::chrono::steady_clock::now();
  report.loadCalled = true;
  report.loadMillis = std::chrono::duration<double, std::milli>(end - begin).count();
  report.info = host.Info();
  AddNotes(host, &report);

  // Either sign of failure rejects the plugin: a Load that returns 0 but sets loadError to 5 is
  // refused just like one that returns 5.
  if (report.loadReturn != 0 || report.info.loadError != 0) {
    report.status = kInspectLoadFailed;
    report.reason = "Load returned " + std::to_string(report.loadReturn) + ", load error " +
                    std::to_string(report.info.loadError);
    // Rejected: like the core, send nothing more. The library stays mapped
    // until the process ends, in case Load left a thread behind.
  } else {
    report.status = kInspectAccepted;
    host.Unload();
  }
  report.postsDuringLoad = host.Posts().size();
  return report;
}

std::string FormatReport(const InspectReport& report) {
  std::string out = "file: " + report.path + "\n";
  if (report.status == kInspectNotLoadable) {
    out += "loader: " + report.loaderText + "\n";
  } else {
    // Each name brings its own leading space, giving "exports: Load Read"; an empty list becomes "
    // none".
    std::string exported, missing;
    for (const auto& name : report.exported) exported += " " + name;
    for (const auto& name : report.missing) missing += " " + name;
    out += "exports:" + (exported.empty() ? std::string(" none") : exported) + "\n";
    out += "missing:" + (missing.empty() ? std::string(" none") : missing) + "\n";
  }
  if (report.loadCalled) {
    const PluginInfo& info = report.info;
    char line[160];
    snprintf(line, sizeof line, "load: returned %d, load error %d, %.3f ms, %zu posts\n",
             report.loadReturn, info.loadError, report.loadMillis, report.postsDuringLoad);
    out += line;
    // The identifier is shown in both forms because the signed one looks unrelated: 0x80000000
    // prints as -2147483648.
    snprintf(line, sizeof line, "identifier: %s (%d as printed in the status document)\n",
             Hex(info.pluginId).c_str(), static_cast<int32_t>(info.pluginId));
    out += line;
    out += "close key: " + Hex(KorvidCloseKey(&info)) + " (closed largest first)\n";
    out += "subscription masks:\n";
    for (int i = 0; i < KORVID_CLASS_COUNT; ++i) {
      // The loop index is turned back into its class bit, so each row shows the value a plugin
      // passes when subscribing.
      snprintf(line, sizeof line, "  class 0x%03x: %s\n", KorvidClassBit(i),
               Hex(info.masks[i]).c_str());
      out += line;
    }
    snprintf(line, sizeof line, "flags: Read %s, Write %s, post-load call %s\n",
             info.readFlag ? "yes" : "no", info.writeFlag ? "yes" : "no",
             info.postLoadCall ? "yes" : "no");
    out += line;
  }
  for (const auto& note : report.notes) out += "note: " + note + "\n";
  // The reason is appended only on rejection, since an accepted report leaves it empty.
  out += report.status == kInspectAccepted ? std::string("verdict: accepted\n")
                                           : "verdict: rejected: " + report.reason + "\n";
  return out;
}

}  // namespace korvid
