/*
 * Counts the heap blocks of a chosen size range that are allocated, and later freed, while an
 * AllocWatch is alive. The linker's --wrap option sends malloc and free to the __wrap_ functions,
 * which pass on to the real ones. The malloc side records each matching block in a sharded table,
 * and the free side counts only blocks it finds there. Table, range and counters are global, so
 * only one watch can be in use at a time.
 */
#include "tests/alloc_watch.h"

#include <stdint.h>

#include <atomic>
#include <mutex>

extern "C" {
void* __real_malloc(size_t bytes);
void __real_free(void* block);
void* __wrap_malloc(size_t bytes);
void __wrap_free(void* block);
}

namespace {

// Open-addressing sets of live watched blocks, sharded by address so that
// threads freeing different blocks rarely meet on a lock; no allocation.
constexpr size_t kShards = 64;
constexpr size_t kSlots = 2048;  // per shard
struct Shard {
  std::mutex mu;
  void* slots[kSlots];  // guarded by mu
};
Shard shards[kShards];
std::atomic<bool> watching{false};
std::atomic<size_t> minWatched{0}, maxWatched{0};
std::atomic<int> allocated{0}, freed{0};

uint64_t Hash(const void* p) {
  return (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) >> 4) * 0x9E3779B97F4A7C15ull;
}
// The top 6 bits give 0 to 63, matching kShards; change both together. Home uses lower bits, so
// blocks of one shard still spread over its slots.
Shard& ShardOf(const void* p) { return shards[Hash(p) >> 58]; }
size_t Home(const void* p) { return (Hash(p) >> 20) % kSlots; }

void Insert(void* p) {
  Shard& shard = ShardOf(p);
  std::lock_guard<std::mutex> lock(shard.mu);
  size_t i = Home(p);
  while (shard.slots[i] != nullptr) i = (i + 1) % kSlots;
  shard.slots[i] = p;
}

bool Remove(void* p) {
  Shard& shard = ShardOf(p);
  std::lock_guard<std::mutex> lock(shard.mu);
  size_t i = Home(p);
  while (shard.slots[i] != nullptr && shard.slots[i] != p) i = (i + 1) % kSlots;
  if (shard.slots[i] == nullptr) return false;
  // Re-insert the rest of the run so that lookups stay unbroken.
  shard.slots[i] = nullptr;
  // Say p sat in slot 5 and q, also at home in 5, in slot 6: with 5 emptied, a search for q would
  // stop there, so q moves back to 5.
  for (size_t j = (i + 1) % kSlots; shard.slots[j] != nullptr; j = (j + 1) % kSlots) {
    void* moved = shard.slots[j];
    shard.slots[j] = nullptr;
    size_t k = Home(moved);
    while (shard.slots[k] != nullptr) k = (k + 1) % kSlots;
    shard.slots[k] = moved;
  }
  return true;
}

}  // namespace

void* __wrap_malloc(size_t bytes) {
  void* block = __real_malloc(bytes);
  if (block != nullptr && watching.load() && bytes >= minWatched.load() &&
      bytes <= maxWatched.load()) {
    Insert(block);
    allocated.fetch_add(1);
  }
  return block;
}

void __wrap_free(void* block) {
  // Removed before the real free: afterwards another thread could be given the same address and
  // record it anew.
  if (block != nullptr && watching.load() && Remove(block)) freed.fetch_add(1);
  __real_free(block);
}

AllocWatch::AllocWatch(size_t minSize, size_t maxSize) {
  for (Shard& shard : shards) {
    std::lock_guard<std::mutex> lock(shard.mu);
    for (void*& slot : shard.slots) slot = nullptr;
  }
  allocated.store(0);
  freed.store(0);
  minWatched.store(minSize);
  maxWatched.store(maxSize);
  // Turned on last, once table, counters and range are ready.
  watching.store(true);
}

AllocWatch::~AllocWatch() { watching.store(false); }

int AllocWatch::Allocated() const { return allocated.load(); }
int AllocWatch::Freed() const { return freed.load(); }
