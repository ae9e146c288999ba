// HolderMap: which holders (plugins, or the core) still hold each payload copy
// of a queued event. Pairs with the same payload are kept side by side; the
// copy may be retired when its last pair is gone. Thread-safe: every operation
// takes the map's own lock (the holders lock), alone.
#ifndef KORVID_EVENTS_HOLDER_MAP_H_
#define KORVID_EVENTS_HOLDER_MAP_H_

#include <stddef.h>
#include <stdint.h>

#include "pt/mutex.h"

class HolderMap {
 public:
  HolderMap();
  ~HolderMap();
  HolderMap(const HolderMap&) = delete;
  HolderMap& operator=(const HolderMap&) = delete;

  // Adds the pair (payload, holder); a null payload does nothing.
  void AddHolder(void* payload, uint32_t holder) PT_EXCLUDES(lock);
  // Removes every pair (payload, holder). True when at least one pair was
  // removed and none with this payload remains: the caller then retires it.
  // A null payload, or a pair never added, returns false and changes nothing.
  [[nodiscard]] bool ReleaseHolder(void* payload, uint32_t holder) PT_EXCLUDES(lock);
  // Number of payloads with at least one holder (tests, diagnostics).
  size_t PayloadCount() PT_EXCLUDES(lock);

 private:
  pt::mutex lock;
};

#endif  // KORVID_EVENTS_HOLDER_MAP_H_
