// A test plugin that exports more than its entry points: one C++ function
// with default visibility, as every function of a plugin built without
// -fvisibility=hidden is exported.
#include "plugin_interface.h"

namespace fixture {
__attribute__((visibility("default"))) int Helper(int value) { return value + 1; }
}  // namespace fixture

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  (void)params;
  info->pluginId = 0x7302;
  return fixture::Helper(-1);
}
