// A set of plugins inspected as the core would take them together: a
// plugins folder, listed and loaded in the core's order, or files named on
// the command line, as if they were one folder in that order. Identifiers
// repeat across the set, not across sets.
#ifndef KORVID_SDK_INSPECT_INSPECTION_H_
#define KORVID_SDK_INSPECT_INSPECTION_H_

#include <stddef.h>

#include <string>
#include <vector>

#include "sdk/inspect/plugin_report.h"

namespace korvid {

struct Inspection {
  std::string folder;       // the folder listed; empty for files
  std::string folderError;  // why it cannot be listed; empty when it can
  std::vector<Finding> folderWarnings;
  std::vector<InspectReport> plugins;  // in listing order
  // Entries of the folder the core passes over, and why.
  struct Ignored {
    std::string name, reason;
  };
  std::vector<Ignored> ignored;
  // Indexes into `plugins` of the accepted ones: the table's order (opening,
  // delivery; identifier 0x60000 first), and the close and unload order
  // (largest close key first; equal keys close in either order).
  std::vector<size_t> loadOrder, closeOrder;
  InspectStatus status = kInspectAccepted;  // that of the first refusal
};

// Lists `folder` as the core does: directory order, hidden names and
// directories (also through links) passed over, names ending in ".so".
Inspection InspectFolder(const std::string& folder, const InspectOptions& options);
Inspection InspectFiles(const std::vector<std::string>& files, const InspectOptions& options);

}  // namespace korvid

#endif  // KORVID_SDK_INSPECT_INSPECTION_H_
