// The buses the benchmarks run beside the core, in the same process, calling
// the same Write entry points of the same plugin copies with the same records:
//   ideal     std::mutex + std::deque + a condition-variable flag
//   lockfree  a lock-free queue with a blocking consumer (Debian's
//             libconcurrentqueue-dev); its order is per producer only, which
//             the core's one FIFO across producers must not be, so it is a
//             reference and never the core's queue
// Both do the core's per-event work without its bookkeeping: the poster
// copies the payload into a malloc'd block, one consumer thread calls the
// Write entry points in turn with a fresh request and reply for each, and
// frees the copy after the last.
#ifndef KORVID_BENCH_REFERENCE_BUSES_H_
#define KORVID_BENCH_REFERENCE_BUSES_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "core/plugin_interface.h"

// A Write call as the dispatcher makes it.
void CallWrite(KorvidEntryPoint write, const EventRecord& record);
// The poster's malloc + copy; null for no payload.
void* CopyPayload(const EventRecord& event);
// The consumer's work for one record: the Write calls when its flags share a
// class bit with `classes` (the subscribers' one subscription), then the free.
void Deliver(const std::vector<KorvidEntryPoint>& writes, uint32_t classes,
             const EventRecord& record);

class ReferenceBus {
 public:
  virtual ~ReferenceBus() = default;
  // Any thread; copies the payload.
  virtual void Post(const EventRecord& event) = 0;
};

enum class Reference { kIdeal, kLockfree };
const char* ReferenceName(Reference reference);
// Starts the bus's consumer thread; destroying the bus delivers what is
// queued and joins it.
std::unique_ptr<ReferenceBus> NewReferenceBus(Reference reference,
                                              std::vector<KorvidEntryPoint> writes,
                                              uint32_t classes);

#endif  // KORVID_BENCH_REFERENCE_BUSES_H_
