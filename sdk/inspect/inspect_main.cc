// qorb-inspect [--json] [FILE.so | FOLDER]...: shows how the core would take
// plugin files, and exits 0 when it would accept every one (InspectStatus
// gives the other statuses).
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sdk/inspect/inspection.h"
#include "sdk/inspect/plugin_file.h"
#include "sdk/inspect/report_format.h"

namespace {

const char kUsage[] =
    "usage: qorb-inspect [--json] [FILE.so | FOLDER]...\n"
    "\n"
    "Shows how the Korvid core would take plugin files: whether it loads each\n"
    "one and why not, the identifier, flags, close key and the codes each\n"
    "subscription mask takes on the queued and on the broadcast path, and\n"
    "warnings about what loads but will not work as meant. A FOLDER is listed\n"
    "as the core lists its plugins folder, in the core's load and close order;\n"
    "FILEs are taken together, in the order given. Without arguments: the\n"
    "plugins folder of the core installed with this tool. Only Load (and, for\n"
    "an accepted plugin, Unload) is called.\n"
    "\n"
    "  -j, --json     one JSON document on standard output\n"
    "  -h, --help     this text\n"
    "  -V, --version  the version\n"
    "\n"
    "Exit status: 0 every file would be accepted; 1 usage; otherwise that of the\n"
    "first refusal: 2 the core cannot load the file (missing, not a regular\n"
    "file, another architecture, refused by the dynamic loader), 3 no Load,\n"
    "4 Load failed, 5 identifier already loaded or the core's own, 6 (run as\n"
    "root) not owned by root or writable by group or others, 7 the folder\n"
    "cannot be listed.\n";

// stat follows links, so a link to a folder counts as one. A path that cannot be looked up gives
// false, and main then hands it to InspectFiles with the other names instead of dropping it.
bool IsDirectory(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The plugins folder beside the core installed with this tool: in the
// installed layout it is KORVID_INSPECT_PLUGIN_DIR relative to this tool's
// folder (KORVID_ARCH_INSPECT_PLUGIN_DIR for the copy in <libdir>/korvid); in
// a build tree, plugins/ beside both executables.
std::string DefaultFolder() {
  const std::string dir = korvid::OwnFolder();
  std::vector<std::string> candidates = {dir + "/" + KORVID_INSPECT_PLUGIN_DIR, dir + "/plugins"};
  if (KORVID_ARCH_INSPECT_PLUGIN_DIR[0] != '\0') {
    // Inserting at the second place keeps the order of trust in the layouts: the installed folder,
    // then the one for the per-architecture copy, then the build tree's plugins/. The first
    // element stays the fallback returned below.
    candidates.insert(candidates.begin() + 1, dir + "/" + KORVID_ARCH_INSPECT_PLUGIN_DIR);
  }
  for (const std::string& folder : candidates) {
    // The path goes through the folder itself, so this asks two things at once: the candidate
    // exists, and a qorbserver lies in its parent. A plugins folder without the core beside it is
    // passed over.
    if (!Exists(folder + "/../qorbserver")) continue;
    char real[PATH_MAX];
    // Resolving removes the ".." parts and links from the name that is shown; if that fails, the
    // unresolved path still works.
    return realpath(folder.c_str(), real) != nullptr ? std::string(real) : folder;
  }
  // With no core found, the first candidate is returned although it may not exist.
  return candidates[0];
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {
      {"json", no_argument, nullptr, 'j'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  bool json = false;
  // Parsed before any other thread exists.
  for (int c;  // NOLINTNEXTLINE(concurrency-mt-unsafe)
       (c = getopt_long(argc, argv, "jhV", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'j':
        json = true;
        break;
      case 'h':
        fputs(kUsage, stdout);
        return korvid::kInspectAccepted;
      case 'V':
        printf("qorb-inspect %s (plugin interface %d.%d)\n", KORVID_VERSION, KORVID_INTERFACE_MAJOR,
               KORVID_INTERFACE_MINOR);
        return korvid::kInspectAccepted;
      default:
        fputs(kUsage, stderr);
        return korvid::kInspectUsage;
    }
  }

  korvid::InspectOptions options;
  // The effective user counts, as it does for file access, so a run with raised rights is judged
  // by root's rules.
  options.asRoot = geteuid() == 0;
  std::vector<korvid::Inspection> sets;
  std::vector<std::string> files;
  if (optind == argc) sets.push_back(korvid::InspectFolder(DefaultFolder(), options));
  for (int i = optind; i < argc; ++i) {
    if (IsDirectory(argv[i])) {
      sets.push_back(korvid::InspectFolder(argv[i], options));
    } else {
      // Files are gathered over the whole command line and become one set after the folders: "a.so
      // dir b.so" gives the set of dir, then the set of a.so and b.so. An identifier shared by
      // a.so and b.so can thus be noticed although a folder stands between them.
      files.push_back(argv[i]);
    }
  }
  if (!files.empty()) sets.push_back(korvid::InspectFiles(files, options));

  korvid::RunSummary run;
  run.version = KORVID_VERSION;
  run.asRoot = options.asRoot;
  for (const korvid::Inspection& set : sets) {
    // The first status other than accepted sticks, in the order of the sets. As the files' set
    // comes last, a folder's refusal decides the exit status even when a refused file was named
    // before that folder.
    if (run.status == korvid::kInspectAccepted) run.status = set.status;
  }
  const std::string out = json ? FormatJson(sets, run) : FormatText(sets);
  fputs(out.c_str(), stdout);
  fflush(stdout);
  return run.status;
}
