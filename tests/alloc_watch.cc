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

// An open-addressing set of live watched blocks; no allocation of its own.
constexpr size_t kSlots = 1 << 16;
std::mutex mu;
void* slots[kSlots];  // guarded by mu
std::atomic<bool> watching{false};
std::atomic<size_t> minWatched{0}, maxWatched{0};
std::atomic<int> allocated{0}, freed{0};

size_t Home(const void* p) { return (reinterpret_cast<uintptr_t>(p) >> 4) % kSlots; }

void Insert(void* p) {
  std::lock_guard<std::mutex> lock(mu);
  size_t i = Home(p);
  while (slots[i] != nullptr) i = (i + 1) % kSlots;
  slots[i] = p;
}

bool Remove(void* p) {
  std::lock_guard<std::mutex> lock(mu);
  size_t i = Home(p);
  while (slots[i] != nullptr && slots[i] != p) i = (i + 1) % kSlots;
  if (slots[i] == nullptr) return false;
  // Re-insert the rest of the run so that lookups stay unbroken.
  slots[i] = nullptr;
  for (size_t j = (i + 1) % kSlots; slots[j] != nullptr; j = (j + 1) % kSlots) {
    void* moved = slots[j];
    slots[j] = nullptr;
    size_t k = Home(moved);
    while (slots[k] != nullptr) k = (k + 1) % kSlots;
    slots[k] = moved;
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
  if (block != nullptr && watching.load() && Remove(block)) freed.fetch_add(1);
  __real_free(block);
}

AllocWatch::AllocWatch(size_t minSize, size_t maxSize) {
  {
    std::lock_guard<std::mutex> lock(mu);
    for (void*& slot : slots) slot = nullptr;
  }
  allocated.store(0);
  freed.store(0);
  minWatched.store(minSize);
  maxWatched.store(maxSize);
  watching.store(true);
}

AllocWatch::~AllocWatch() { watching.store(false); }

int AllocWatch::Allocated() const { return allocated.load(); }
int AllocWatch::Freed() const { return freed.load(); }
