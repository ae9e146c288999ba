// qorb-inspect's two outputs: the text report, and the same as one JSON
// document (--json) for scripts.
#ifndef KORVID_SDK_INSPECT_REPORT_FORMAT_H_
#define KORVID_SDK_INSPECT_REPORT_FORMAT_H_

#include <string>
#include <vector>

#include "sdk/inspect/inspection.h"

namespace korvid {

struct RunSummary {
  std::string version;  // the tool's version
  bool asRoot = false;
  int status = 0;  // the exit status
};

std::string FormatText(const std::vector<Inspection>& sets);
std::string FormatJson(const std::vector<Inspection>& sets, const RunSummary& run);

}  // namespace korvid

#endif  // KORVID_SDK_INSPECT_REPORT_FORMAT_H_
