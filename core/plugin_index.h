// PluginIndex: the rows of a started core by identifier and by the address
// of their code, so that a post can be counted for the plugin that made it
// (PluginFigures, core/plugin_entry.h). An immediate broadcast carries
// source 0, so its plugin is found from where its call to the core's
// callback came from: the return address lies in the code of the library
// that made the call.
//
// Built by Core::Start on the main thread once every plugin is loaded, and
// never changed; any thread may look things up in it. Rows stay allocated
// until the Core is destroyed, and so does the index.
#ifndef KORVID_CORE_PLUGIN_INDEX_H_
#define KORVID_CORE_PLUGIN_INDEX_H_

#include <stdint.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/plugin_table.h"

class PluginIndex {
 public:
  explicit PluginIndex(const PluginTable::Rows& rows);
  PluginIndex(const PluginIndex&) = delete;
  PluginIndex& operator=(const PluginIndex&) = delete;

  // The row that loaded with this identifier; null for none. (Inline: the
  // posting side, below core/, looks rows up without linking the loader.)
  PluginEntry* ById(uint32_t id) const {
    const auto at = std::lower_bound(ids_.begin(), ids_.end(), id,
                                     [](const std::pair<uint32_t, PluginEntry*>& entry,
                                        uint32_t key) { return entry.first < key; });
    return at != ids_.end() && at->first == id ? at->second : nullptr;
  }
  // The row whose library's code holds address; null for none (the core's
  // own code, another library, a plugin's helper library).
  PluginEntry* ByAddress(uintptr_t address) const {
    // The first range that ends beyond the address holds it if it begins at
    // or before it.
    const auto at =
        std::upper_bound(ranges_.begin(), ranges_.end(), address,
                         [](uintptr_t key, const Range& range) { return key < range.end; });
    return at != ranges_.end() && at->begin <= address ? at->row : nullptr;
  }

 private:
  struct Range {
    uintptr_t begin, end;
    PluginEntry* row;
  };
  std::vector<std::pair<uint32_t, PluginEntry*>> ids_;  // sorted by identifier
  std::vector<Range> ranges_;                           // sorted, disjoint
};

#endif  // KORVID_CORE_PLUGIN_INDEX_H_
