/*
 * A test plugin that asks for Read calls, Write deliveries and the post-load
 * call but exports only Load: every flag is without its export.
 */
#include "plugin_interface.h"

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  (void)params;
  info->pluginId = 0x7301;
  info->readFlag = 1;
  info->writeFlag = 1;
  info->postLoadCall = 1;
  return 0;
}
