// Placeholder until the plugin host lands.
#include "core/core.h"

bool Core::LoadPlugins() { return true; }
void Core::ClosePlugins() {}
void Core::UnloadPlugins() { plugins.Clear(); }
