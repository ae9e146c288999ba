#include "events/holder_map.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/plugin_interface.h"

namespace {

// Fibonacci hashing: multiply by 2^w / phi and keep the top bits, which mixes
// the low bits that malloc'd addresses share.
constexpr size_t kGolden = sizeof(size_t) == 8 ? static_cast<size_t>(0x9E3779B97F4A7C15ull)
                                               : static_cast<size_t>(0x9E3779B9u);

int Log2(size_t n) {
  int bits = 0;
  while ((size_t{1} << bits) < n) ++bits;
  return bits;
}

}  // namespace

HolderMap::HolderMap()
    : slots(initialSlots),
      mask(kInitialSlots - 1),
      shift(static_cast<int>(8 * sizeof(size_t)) - Log2(kInitialSlots)) {
  memset(initialSlots, 0, sizeof initialSlots);
}

HolderMap::~HolderMap() {
  pt::mutexlock guard(lock);
  for (size_t i = 0; i <= mask; ++i) {
    if (slots[i].payload != nullptr && slots[i].capacity > kInlineHolders) free(slots[i].heap);
  }
  if (slots != initialSlots) free(slots);
}

size_t HolderMap::Home(const void* payload) const {
  return (reinterpret_cast<uintptr_t>(payload) * kGolden) >> shift;
}

size_t HolderMap::Find(const void* payload) const {
  size_t i = Home(payload);
  while (slots[i].payload != nullptr && slots[i].payload != payload) i = (i + 1) & mask;
  return i;
}

size_t HolderMap::FirstGrowthBytes() { return 2 * kInitialSlots * sizeof(Slot); }

bool HolderMap::Grow() {
  const size_t oldSize = mask + 1;
  const size_t newSize = oldSize * 2;
  Slot* table = static_cast<Slot*>(calloc(newSize, sizeof(Slot)));
  if (table == nullptr) return false;
  Slot* old = slots;
  slots = table;
  mask = newSize - 1;
  shift -= 1;
  for (size_t i = 0; i < oldSize; ++i) {
    if (old[i].payload != nullptr) slots[Find(old[i].payload)] = old[i];
  }
  if (old != initialSlots) free(old);
  return true;
}

// Backward-shift deletion keeps every probe run unbroken without tombstones:
// later slots of the run move up unless their home lies after the hole.
void HolderMap::Erase(size_t hole) {
  size_t j = hole;
  for (;;) {
    j = (j + 1) & mask;
    if (slots[j].payload == nullptr) break;
    const size_t home = Home(slots[j].payload);
    const bool staysPut = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (staysPut) continue;
    slots[hole] = slots[j];
    hole = j;
  }
  slots[hole].payload = nullptr;
  slots[hole].count = 0;
  slots[hole].capacity = kInlineHolders;
  --used;
}

bool HolderMap::AddLocked(void* payload, uint32_t holder) {
  size_t i = Find(payload);
  if (slots[i].payload == nullptr) {
    // Keep the table at most half full so probe runs stay short; if it
    // cannot grow, go on filling it while a free slot remains after this one.
    if (2 * (used + 1) > mask + 1 && !Grow() && used + 2 > mask + 1) return false;
    i = Find(payload);
    Slot& fresh = slots[i];
    fresh.payload = payload;
    fresh.count = 1;
    fresh.capacity = kInlineHolders;
    fresh.local[0] = holder;
    ++used;
    return true;
  }
  Slot& slot = slots[i];
  uint32_t* holders = slot.Holders();
  for (uint32_t k = 0; k < slot.count; ++k) {
    if (holders[k] == holder) return true;
  }
  if (slot.count == slot.capacity) {
    const uint32_t capacity = slot.capacity * 2;
    uint32_t* grown = static_cast<uint32_t*>(malloc(capacity * sizeof(uint32_t)));
    if (grown == nullptr) return false;
    memcpy(grown, holders, slot.count * sizeof(uint32_t));
    if (slot.capacity > kInlineHolders) free(slot.heap);
    slot.heap = grown;
    slot.capacity = capacity;
    holders = grown;
  }
  holders[slot.count++] = holder;
  return true;
}

bool HolderMap::ReleaseLocked(void* payload, uint32_t holder) {
  const size_t i = Find(payload);
  Slot& slot = slots[i];
  if (slot.payload == nullptr) return false;
  uint32_t* holders = slot.Holders();
  uint32_t k = 0;
  while (k < slot.count && holders[k] != holder) ++k;
  if (k == slot.count) return false;
  holders[k] = holders[--slot.count];  // order among holders carries no meaning
  if (slot.count > 0) return true;
  if (slot.capacity > kInlineHolders) free(slot.heap);
  Erase(i);
  return true;
}

bool HolderMap::HasPayload(const void* payload) const {
  return slots[Find(payload)].payload != nullptr;
}

bool HolderMap::AddHolder(void* payload, uint32_t holder) {
  if (payload == nullptr) return true;
  pt::mutexlock guard(lock);
  return AddLocked(payload, holder);
}

bool HolderMap::ReleaseHolder(void* payload, uint32_t holder) {
  if (payload == nullptr) return false;
  pt::mutexlock guard(lock);
  return ReleaseLocked(payload, holder) && !HasPayload(payload);
}

bool HolderMap::AddHolders(void* payload, uint32_t first, uint32_t second) {
  if (payload == nullptr) return true;
  pt::mutexlock guard(lock);
  const bool hadFirst = HoldsLocked(payload, first);
  if (!AddLocked(payload, first)) return false;
  if (AddLocked(payload, second)) return true;
  // Undo only a pair this call added, so a failure changes nothing.
  if (!hadFirst) (void)ReleaseLocked(payload, first);
  return false;
}

bool HolderMap::AddHolderList(void* payload, const uint32_t* list, size_t count) {
  if (payload == nullptr) return true;
  pt::mutexlock guard(lock);
  // Which pairs this call adds (the rest were there before), to undo them on
  // a failure so that it changes nothing. A payload the map does not know yet
  // (the dispatcher's case) needs no look-up per holder.
  const bool known = HasPayload(payload);
  uint32_t added = 0;
  for (size_t i = 0; i < count; ++i) {
    if (known && HoldsLocked(payload, list[i])) continue;
    if (AddLocked(payload, list[i])) {
      added |= uint32_t{1} << i;
      continue;
    }
    for (size_t k = 0; k < i; ++k) {
      if ((added & (uint32_t{1} << k)) != 0) (void)ReleaseLocked(payload, list[k]);
    }
    return false;
  }
  return true;
}

bool HolderMap::ReleaseHolderList(void* payload, const uint32_t* list, size_t count) {
  if (payload == nullptr) return false;
  pt::mutexlock guard(lock);
  bool removed = false;
  for (size_t i = 0; i < count; ++i) removed = ReleaseLocked(payload, list[i]) || removed;
  return removed && !HasPayload(payload);
}

bool HolderMap::HandOver(void* payload, uint32_t from, uint32_t to) {
  if (payload == nullptr) return true;
  pt::mutexlock guard(lock);
  (void)ReleaseLocked(payload, from);
  return AddLocked(payload, to);
}

bool HolderMap::ReleaseHolders(void* payload, uint32_t first, uint32_t second) {
  if (payload == nullptr) return false;
  pt::mutexlock guard(lock);
  const bool removedFirst = ReleaseLocked(payload, first);
  const bool removedSecond = ReleaseLocked(payload, second);
  return (removedFirst || removedSecond) && !HasPayload(payload);
}

uintptr_t HolderMap::EnterCall(void* payload, uint32_t holder) {
  // Only this thread writes the ticket, so a relaxed load reads its own.
  const uintptr_t ticket = callTicket.load(std::memory_order_relaxed) + 2;
  callTicket.store(ticket - 1, std::memory_order_relaxed);
  if (ticket == 0) {
    // The tickets came round: a ticket left in releasedInCall by a call
    // that kept nothing would match this round's call of the same ticket,
    // which would then record no hold for a plugin that keeps the copy.
    // Cleared under the lock once the odd ticket is out: a release that
    // takes the lock after this sees the odd ticket or a later one (the
    // unlock orders the store before it), and one that took it before has
    // its mark cleared here.
    pt::mutexlock guard(lock);
    releasedInCall = kNoTicket;
  }
  // Release: a reader that sees a value stored here also sees the odd
  // ticket stored before it, and so rejects a pair it read half-written.
  callPayload.store(payload, std::memory_order_release);
  callHolder.store(holder, std::memory_order_release);
  // Release: a reader that loads this ticket sees the pair.
  callTicket.store(ticket, std::memory_order_release);
  return ticket;
}

HolderMap::Kept HolderMap::KeepAfterCall(void* payload, uint32_t holder, uintptr_t ticket,
                                         bool withCore) {
  pt::mutexlock guard(lock);
  // Under the lock, like the release that sets it: a release during the
  // call came before this, one after it finds the pair recorded here.
  if (releasedInCall == ticket) return Kept::kReleasedInCall;
  if (withCore) {
    if (!AddLocked(payload, KORVID_CORE_ID)) return Kept::kNoMemory;
    if (AddLocked(payload, holder)) return Kept::kRecorded;
    (void)ReleaseLocked(payload, KORVID_CORE_ID);
    return Kept::kNoMemory;
  }
  return AddLocked(payload, holder) ? Kept::kRecorded : Kept::kNoMemory;
}

bool HolderMap::Release(void* payload, uint32_t holder) {
  if (payload == nullptr) return false;
  pt::mutexlock guard(lock);
  if (ReleaseLocked(payload, holder)) return !HasPayload(payload);
  // Acquire on the pair's loads keeps the second load of the ticket after
  // them (and pairs with the writer's release stores).
  const uintptr_t before = callTicket.load(std::memory_order_acquire);
  void* const calledWith = callPayload.load(std::memory_order_acquire);
  const uint32_t calledHolder = callHolder.load(std::memory_order_acquire);
  const uintptr_t after = callTicket.load(std::memory_order_relaxed);
  // A call that already ended leaves its pair behind; marking it changes
  // nothing, since its ticket is not asked about again before the tickets
  // come round, and EnterCall clears the mark then.
  if (before == after && (before & 1) == 0 && calledWith == payload && calledHolder == holder) {
    releasedInCall = before;
  }
  return false;
}

void HolderMap::CountHolds(std::pair<uint32_t, uint64_t>* counts, size_t count) {
  pt::mutexlock guard(lock);
  for (size_t i = 0; i <= mask; ++i) {
    Slot& slot = slots[i];
    if (slot.payload == nullptr) continue;
    const uint32_t* holders = slot.Holders();
    for (uint32_t h = 0; h < slot.count; ++h) {
      std::pair<uint32_t, uint64_t>* at =
          std::lower_bound(counts, counts + count, holders[h],
                           [](const std::pair<uint32_t, uint64_t>& entry, uint32_t key) {
                             return entry.first < key;
                           });
      if (at != counts + count && at->first == holders[h]) ++at->second;
    }
  }
}

size_t HolderMap::PayloadCount() {
  pt::mutexlock guard(lock);
  return used;
}

bool HolderMap::Holds(void* payload, uint32_t holder) {
  if (payload == nullptr) return false;
  pt::mutexlock guard(lock);
  return HoldsLocked(payload, holder);
}

bool HolderMap::HoldsLocked(const void* payload, uint32_t holder) {
  Slot& slot = slots[Find(payload)];
  if (slot.payload == nullptr) return false;
  const uint32_t* holders = slot.Holders();
  for (uint32_t k = 0; k < slot.count; ++k) {
    if (holders[k] == holder) return true;
  }
  return false;
}

void* HolderMap::TakeAnyPayload() {
  pt::mutexlock guard(lock);
  for (size_t i = 0; used != 0 && i <= mask; ++i) {
    Slot& slot = slots[i];
    if (slot.payload == nullptr) continue;
    void* payload = slot.payload;
    if (slot.capacity > kInlineHolders) free(slot.heap);
    Erase(i);
    return payload;
  }
  return nullptr;
}
