// The plugin code map: the address ranges of every plugin library's code,
// each with the plugin's file name as plain bytes, so that a signal handler
// can say which plugin an instruction address belongs to without converting
// a string or taking a lock.
//
// The loader records a library right after the dynamic loader has mapped it,
// before any of its code runs. Entries are only ever added (up to
// kPluginCodeEntries; later libraries go unnamed): an unloaded library keeps
// its entry, so a thread that a plugin left running past its Unload is still
// named after it, until another library is mapped over the same addresses and
// replaces the entry.
#ifndef KORVID_CORE_PLUGIN_CODE_MAP_H_
#define KORVID_CORE_PLUGIN_CODE_MAP_H_

#include <stddef.h>
#include <stdint.h>

#include <wx/string.h>

constexpr size_t kPluginCodeEntries = 1024;
// The longest file name kept, in bytes of UTF-8 (NAME_MAX is 255).
constexpr size_t kPluginNameBytes = 255;

// Main thread (the loader). dlHandle is what dlopen returned. False when the
// library's segments could not be found or the map is full.
bool RecordPluginCode(void* dlHandle, const wxString& fileName);

// The file name of the plugin whose code holds address, or null. Any thread;
// async-signal-safe.
const char* PluginAtAddress(uintptr_t address);

#endif  // KORVID_CORE_PLUGIN_CODE_MAP_H_
