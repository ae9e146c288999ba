#include "core/plugin_index.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <unordered_map>

namespace {

struct Collect {
  // Load address of each plugin library, as the dynamic loader reports it.
  const std::unordered_map<uintptr_t, PluginEntry*>* byBase;
  std::vector<std::pair<std::pair<uintptr_t, uintptr_t>, PluginEntry*>>* ranges;
};

int CollectCode(dl_phdr_info* info, size_t /*size*/, void* data) {
  Collect* collect = static_cast<Collect*>(data);
  const auto found = collect->byBase->find(static_cast<uintptr_t>(info->dlpi_addr));
  if (found == collect->byBase->end()) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
    const uintptr_t begin = info->dlpi_addr + header.p_vaddr;
    collect->ranges->push_back({{begin, begin + header.p_memsz}, found->second});
  }
  return 0;
}

}  // namespace

PluginIndex::PluginIndex(const PluginTable::Rows& rows) {
  std::unordered_map<uintptr_t, PluginEntry*> byBase;
  for (PluginEntry* row : rows) {
    ids_.emplace_back(row->info.pluginId, row);
    if (!row->library) continue;
    link_map* library = nullptr;
    if (dlinfo(row->library->GetLibHandle(), RTLD_DI_LINKMAP, &library) == 0 &&
        library != nullptr) {
      byBase.emplace(static_cast<uintptr_t>(library->l_addr), row);
    }
  }
  std::sort(ids_.begin(), ids_.end());
  // One walk over every loaded object, whatever the number of plugins.
  std::vector<std::pair<std::pair<uintptr_t, uintptr_t>, PluginEntry*>> found;
  Collect collect{&byBase, &found};
  dl_iterate_phdr(&CollectCode, &collect);
  std::sort(found.begin(), found.end());
  for (const auto& range : found)
    ranges_.push_back({range.first.first, range.first.second, range.second});
}
