// What the core looks at in a plugin file before it loads it: that it is a
// regular file, who owns it and who may write it (a core running as root
// refuses a file not owned by root or writable by group or others, and a
// symbolic link not owned by root), and,
// here only, whether its ELF header fits this process, so that a plugin for
// another architecture is reported without being loaded.
#ifndef KORVID_SDK_INSPECT_PLUGIN_FILE_H_
#define KORVID_SDK_INSPECT_PLUGIN_FILE_H_

#include <string>

namespace korvid {

struct PluginFile {
  std::string problem;   // why it cannot be loaded at all; empty when it can be tried
  std::string rootRule;  // why a core running as root refuses it; empty when it does not
  std::string build;     // what the ELF header says it is built for ("64-bit x86-64"), or ""
};

// Follows symbolic links, as the dynamic loader does.
PluginFile CheckPluginFile(const std::string& path);

// What this process is built for, in the words of PluginFile::build.
std::string OwnBuild();

// The folder of this process's executable, or "." when it cannot be told.
std::string OwnFolder();

// The inspector that another architecture's SDK installs in a multiarch
// layout (<libdir>/korvid/qorb-inspect, <libdir> that architecture's) beside
// this one, for files of that class and machine; empty when there is none.
std::string InspectorFor(int elfClass, int machine);

}  // namespace korvid

#endif  // KORVID_SDK_INSPECT_PLUGIN_FILE_H_
