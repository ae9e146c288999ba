// The plugin code map: the address ranges of every plugin library's code,
// each with the plugin's file name as plain bytes, so that a signal handler
// can say which plugin an instruction address belongs to without converting
// a string or taking a lock.
//
// The loader records a library right after the dynamic loader has mapped it,
// before any of its code runs, and says when it has closed one. Entries are
// only ever added (up to kPluginCodeEntries; later libraries go unnamed). A
// closed library keeps its entry, so that a thread a plugin left running past
// its Unload, which faults as it runs on into the unmapped code, is still
// named after it; but once anything else is mapped at an address (a library
// the loader recorded, whose entry then replaces the old one, or one it never
// saw: another plugin's dependency, a module the system loads), the closed
// library is no longer named there. A library that stays mapped after its
// close (one marked "nodelete") is still named as if open. The first
// kPluginCodeChunkEntries entries are in static storage; each further chunk
// of as many is allocated by the loader when it is first needed, so that a
// crash in any of thousands of plugins is named and a core with few plugins
// allocates nothing here.
#ifndef KORVID_CORE_PLUGIN_CODE_MAP_H_
#define KORVID_CORE_PLUGIN_CODE_MAP_H_

#include <stddef.h>
#include <stdint.h>

#include <wx/string.h>

constexpr size_t kPluginCodeChunkEntries = 1024;
constexpr size_t kPluginCodeChunks = 64;
constexpr size_t kPluginCodeEntries = kPluginCodeChunkEntries * kPluginCodeChunks;
// The longest file name kept, in bytes of UTF-8 (NAME_MAX is 255).
constexpr size_t kPluginNameBytes = 255;

// Main thread (the loader). dlHandle is what dlopen returned. False when the
// library's segments could not be found, the map is full, or there was no
// memory for its next chunk.
bool RecordPluginCode(void* dlHandle, const wxString& fileName);

// Main thread (the loader), right after it closed a library that it
// recorded (dlHandle is what dlopen had returned): from then on the
// library's code is named only where nothing else is mapped.
void ForgetPluginCode(void* dlHandle);

// The file name of the plugin whose code holds address, or null: an open
// plugin's code, or a closed one's where that page is mapped no more. Any
// thread; async-signal-safe (one mincore call for a closed library's page).
const char* PluginAtAddress(uintptr_t address);

#endif  // KORVID_CORE_PLUGIN_CODE_MAP_H_
