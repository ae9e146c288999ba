#include "core/plugin_code_map.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kMaxSegments = 8;

struct CodeEntry {
  uintptr_t begin[kMaxSegments];
  uintptr_t end[kMaxSegments];
  int segments;
  char name[kPluginNameBytes + 1];
  // Set once the library was closed and its pages unmapped: it is named
  // only where nothing is mapped any more.
  std::atomic<bool> closed;
  // Set when a later library that the loader recorded took over these
  // addresses: never named again.
  std::atomic<bool> replaced;
};

// Entries [0, count) are complete: an entry, and the chunk that holds it,
// are written in full before the release store that counts it, and a
// reader's acquire load of count sees them so. Only the main thread adds
// entries and chunks. Chunks are never freed: a thread of a plugin may still
// be running at exit.
CodeEntry firstChunk[kPluginCodeChunkEntries];
std::atomic<CodeEntry*> chunks[kPluginCodeChunks] = {firstChunk};
std::atomic<size_t> count{0};
// The system's page size, stored before the first entry is counted (and so
// published with it): the handler may not ask for it.
std::atomic<uintptr_t> pageBytes{0};

CodeEntry& EntryAt(size_t index) {
  return chunks[index / kPluginCodeChunkEntries].load(
      std::memory_order_relaxed)[index % kPluginCodeChunkEntries];
}

// A recorded library that is still open: its entry, and what tells it from
// another library that the dynamic loader may map at the same place later.
struct OpenLibrary {
  size_t index;
  const link_map* map;
  uintptr_t base;    // its l_addr
  std::string path;  // its l_name
};

// Main thread only, never read by the handler: each recorded library that is
// still open, and the entries of closed ones whose addresses no later
// recorded library has taken yet (the only ones a new library can overlap).
struct Bookkeeping {
  std::unordered_map<void*, OpenLibrary> open;
  std::vector<size_t> closed;
};

Bookkeeping& Books() {
  static Bookkeeping* books = new Bookkeeping;  // outlives every static destructor
  return *books;
}

// Every range the library maps (code, data, read-only data): what a closed
// library's code can be overlapped by.
struct Mapped {
  uintptr_t begin[2 * kMaxSegments];
  uintptr_t end[2 * kMaxSegments];
  int ranges = 0;
};

struct Search {
  const link_map* library;
  CodeEntry* entry;
  Mapped* mapped;
};

int CollectSegments(dl_phdr_info* info, size_t /*size*/, void* data) {
  Search* search = static_cast<Search*>(data);
  if (info->dlpi_addr != search->library->l_addr ||
      strcmp(info->dlpi_name, search->library->l_name) != 0) {
    return 0;
  }
  CodeEntry* entry = search->entry;
  Mapped* mapped = search->mapped;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    const uintptr_t begin = info->dlpi_addr + header.p_vaddr;
    const uintptr_t end = begin + header.p_memsz;
    if (mapped->ranges < 2 * kMaxSegments) {
      mapped->begin[mapped->ranges] = begin;
      mapped->end[mapped->ranges] = end;
      ++mapped->ranges;
    }
    if ((header.p_flags & PF_X) == 0 || entry->segments == kMaxSegments) continue;
    entry->begin[entry->segments] = begin;
    entry->end[entry->segments] = end;
    ++entry->segments;
  }
  return 1;
}

// True when the closed library's code lies (partly) under the new mapping.
bool Overlaps(const CodeEntry& closed, const Mapped& mapped) {
  for (int i = 0; i < closed.segments; ++i) {
    for (int j = 0; j < mapped.ranges; ++j) {
      if (closed.begin[i] < mapped.end[j] && mapped.begin[j] < closed.end[i]) return true;
    }
  }
  return false;
}

// True when the library is still where it was recorded after its close (it
// is marked "nodelete", or something else holds it open).
bool StillMapped(const CodeEntry& entry, const OpenLibrary& library) {
  dl_find_object found;
  void* const code = reinterpret_cast<void*>(entry.begin[0]);  // NOLINT(performance-no-int-to-ptr)
  if (_dl_find_object(code, &found) != 0) return false;
  const link_map* map = found.dlfo_link_map;
  return map == library.map && map->l_addr == library.base && library.path == map->l_name;
}

// True when nothing is mapped at the page of address. Async-signal-safe.
bool Unmapped(uintptr_t address) {
  const uintptr_t page = pageBytes.load(std::memory_order_relaxed);  // published by count
  unsigned char resident = 0;
  const int savedErrno = errno;
  void* const start =
      reinterpret_cast<void*>(address & ~(page - 1));  // NOLINT(performance-no-int-to-ptr)
  const bool unmapped = mincore(start, page, &resident) != 0 && errno == ENOMEM;
  errno = savedErrno;
  return unmapped;
}

}  // namespace

bool RecordPluginCode(void* dlHandle, const wxString& fileName) {
  const size_t used = count.load(std::memory_order_relaxed);  // this thread's own writes
  if (used == kPluginCodeEntries) return false;
  link_map* library = nullptr;
  if (dlinfo(dlHandle, RTLD_DI_LINKMAP, &library) != 0 || library == nullptr) return false;
  std::atomic<CodeEntry*>& chunk = chunks[used / kPluginCodeChunkEntries];
  if (chunk.load(std::memory_order_relaxed) == nullptr) {
    CodeEntry* fresh = new (std::nothrow) CodeEntry[kPluginCodeChunkEntries];
    if (fresh == nullptr) return false;
    // Published by the release store of count below, like the entry.
    chunk.store(fresh, std::memory_order_relaxed);
  }

  pageBytes.store(static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), std::memory_order_relaxed);
  CodeEntry& entry = EntryAt(used);
  entry.segments = 0;
  entry.closed.store(false);
  entry.replaced.store(false);
  Mapped mapped;
  Search search{library, &entry, &mapped};
  dl_iterate_phdr(&CollectSegments, &search);
  if (entry.segments == 0) return false;

  const wxScopedCharBuffer bytes = fileName.utf8_str();
  const size_t length = bytes.length() < kPluginNameBytes ? bytes.length() : kPluginNameBytes;
  memcpy(entry.name, bytes.data(), length);
  entry.name[length] = '\0';

  Bookkeeping& books = Books();
  try {
    books.open[dlHandle] = OpenLibrary{used, library, library->l_addr, library->l_name};
  } catch (const std::bad_alloc&) {
    // Recorded all the same, but never marked closed: it may go on naming a
    // later library's code (a newer recorded entry is found first wherever
    // the two overlap).
  }
  std::vector<size_t>& closed = books.closed;
  for (size_t i = 0; i < closed.size();) {
    if (!Overlaps(EntryAt(closed[i]), mapped)) {
      ++i;
      continue;
    }
    EntryAt(closed[i]).replaced.store(true);
    closed[i] = closed.back();
    closed.pop_back();
  }
  count.store(used + 1, std::memory_order_release);
  return true;
}

void ForgetPluginCode(void* dlHandle) {
  Bookkeeping& books = Books();
  const auto found = books.open.find(dlHandle);
  if (found == books.open.end()) return;
  const OpenLibrary library = std::move(found->second);
  books.open.erase(found);
  CodeEntry& entry = EntryAt(library.index);
  // A library that stays mapped keeps its pages for the life of the process
  // and goes on being named like an open one.
  if (StillMapped(entry, library)) return;
  entry.closed.store(true);
  try {
    books.closed.push_back(library.index);
  } catch (const std::bad_alloc&) {
    // Never marked replaced: it is still named only where nothing is mapped.
  }
}

const char* PluginAtAddress(uintptr_t address) {
  const size_t used = count.load(std::memory_order_acquire);
  for (size_t i = used; i-- > 0;) {
    const CodeEntry& entry = EntryAt(i);
    if (entry.replaced.load()) continue;
    bool holds = false;
    for (int s = 0; s < entry.segments && !holds; ++s) {
      holds = entry.begin[s] <= address && address < entry.end[s];
    }
    if (!holds) continue;
    // A closed library's code is gone; where something is mapped again, it
    // is another library's (or data), whatever the loader knows of it. An
    // older entry can only be a closed one too.
    if (entry.closed.load() && !Unmapped(address)) continue;
    return entry.name;
  }
  return nullptr;
}
