// qorb-inspect FILE.so: shows how the core would see one plugin file, and
// exits 0 when the core would accept it (see InspectStatus for the others).
#include <stdio.h>

#include "sdk/identity/plugin_report.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE.so\n", argc > 0 ? argv[0] : "qorb-inspect");
    return korvid::kInspectUsage;
  }
  korvid::InspectReport report = korvid::InspectPlugin(argv[1]);
  fputs(korvid::FormatReport(report).c_str(), stdout);
  fflush(stdout);
  return report.status;
}
