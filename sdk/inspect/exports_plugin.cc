// A test plugin that exports more than its entry points: a C++ function with
// default visibility (as every function of a plugin built without
// -fvisibility=hidden is exported), and the standard library's template
// that it instantiates out of line, which hidden visibility leaves exported.
#include <string>
#include <vector>

#include "plugin_interface.h"

namespace fixture {
__attribute__((visibility("default"))) int Helper(int value) {
  std::vector<std::string> names;
  names.emplace_back(static_cast<size_t>(value + 2), 'x');
  return static_cast<int>(names.back().size()) - 1;
}
}  // namespace fixture

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  (void)params;
  info->pluginId = 0x7302;
  return fixture::Helper(-1);
}
