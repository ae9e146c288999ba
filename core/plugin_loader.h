// The plugin loader (Core::LoadPlugins, ClosePlugins, UnloadPlugins in
// plugin_loader.cc) and where it looks for plugins.
#ifndef KORVID_CORE_PLUGIN_LOADER_H_
#define KORVID_CORE_PLUGIN_LOADER_H_

#include <wx/filename.h>
#include <wx/string.h>

// The executable's directory followed by "/plugins" (the piece looked up in
// the locale's catalogue when one is installed); no trailing separator.
wxString PluginFolder(const wxFileName& executable);

#endif  // KORVID_CORE_PLUGIN_LOADER_H_
