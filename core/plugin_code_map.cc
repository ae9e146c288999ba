/*
 * Turns a loaded library's executable segments into address ranges in a static array, and answers
 * lookups by scanning that array. Recording fills the first uncounted slot through a
 * dl_iterate_phdr callback, marks older entries that overlap it, and only then raises count. A
 * lookup loads count first and reads nothing beyond it, so it needs no lock.
 */
#include "core/plugin_code_map.h"

#include <dlfcn.h>
#include <link.h>
#include <string.h>

#include <atomic>

namespace {

constexpr int kMaxSegments = 8;

struct CodeEntry {
  uintptr_t begin[kMaxSegments];
  uintptr_t end[kMaxSegments];
  int segments;
  char name[kPluginNameBytes + 1];
  // Set when a later library took over these addresses.
  std::atomic<bool> replaced;
};

// Entries [0, count) are complete: an entry is written in full before the
// release store that counts it, and a reader's acquire load of count sees it
// so. Only the main thread adds entries.
CodeEntry entries[kPluginCodeEntries];
std::atomic<size_t> count{0};

struct Search {
  const link_map* library;
  CodeEntry* entry;
};

int CollectSegments(dl_phdr_info* info, size_t /*size*/, void* data) {
  Search* search = static_cast<Search*>(data);
  // The walk visits every loaded object; load base and name together pick out this library, and
  // returning 0 moves on to the next.
  if (info->dlpi_addr != search->library->l_addr ||
      strcmp(info->dlpi_name, search->library->l_name) != 0) {
    return 0;
  }
  CodeEntry* entry = search->entry;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && entry->segments < kMaxSegments; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
    // Ranges are half-open: base 0x7000, p_vaddr 0x1000 and p_memsz 0x200 give [0x8000, 0x8200).
    entry->begin[entry->segments] = info->dlpi_addr + header.p_vaddr;
    entry->end[entry->segments] = info->dlpi_addr + header.p_vaddr + header.p_memsz;
    ++entry->segments;
  }
  return 1;
}

bool Overlaps(const CodeEntry& a, const CodeEntry& b) {
  for (int i = 0; i < a.segments; ++i) {
    for (int j = 0; j < b.segments; ++j) {
      // Ranges that only touch, such as [0x1000, 0x2000) and [0x2000, 0x3000), do not overlap.
      if (a.begin[i] < b.end[j] && b.begin[j] < a.end[i]) return true;
    }
  }
  return false;
}

}  // namespace

bool RecordPluginCode(void* dlHandle, const wxString& fileName) {
  const size_t used = count.load(std::memory_order_relaxed);  // this thread's own writes
  if (used == kPluginCodeEntries) return false;
  link_map* library = nullptr;
  if (dlinfo(dlHandle, RTLD_DI_LINKMAP, &library) != 0 || library == nullptr) return false;

  CodeEntry& entry = entries[used];
  entry.segments = 0;
  entry.replaced.store(false);
  Search search{library, &entry};
  dl_iterate_phdr(&CollectSegments, &search);
  // count is still unchanged, so the next call reuses this slot.
  if (entry.segments == 0) return false;

  const wxScopedCharBuffer bytes = fileName.utf8_str();
  const size_t length = bytes.length() < kPluginNameBytes ? bytes.length() : kPluginNameBytes;
  memcpy(entry.name, bytes.data(), length);
  entry.name[length] = '\0';

  // Marking comes before the count store: in between, a lookup here finds no name rather than the
  // old library's.
  for (size_t i = 0; i < used; ++i) {
    if (Overlaps(entries[i], entry)) entries[i].replaced.store(true);
  }
  count.store(used + 1, std::memory_order_release);
  return true;
}

const char* PluginAtAddress(uintptr_t address) {
  const size_t used = count.load(std::memory_order_acquire);
  for (size_t i = used; i-- > 0;) {
    const CodeEntry& entry = entries[i];
    if (entry.replaced.load()) continue;
    for (int s = 0; s < entry.segments; ++s) {
      // The name stays valid after return, because counted entries are never rewritten or freed.
      if (entry.begin[s] <= address && address < entry.end[s]) return entry.name;
    }
  }
  return nullptr;
}
