/*
 * Passes records from posting threads to one consumer thread per bus, which hands them to the
 * entry points. Post copies the payload on the caller's thread and queues the record by value; the
 * consumer ends with Deliver, which frees that copy, so ownership travels with the record. The two
 * buses share these helpers and differ in the queue and in how the consumer is woken and ended:
 * flags under a mutex, or a marker record in the queue itself. Posting must be over before a bus
 * is destroyed.
 */
#include "bench/reference_buses.h"

#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <concurrentqueue/blockingconcurrentqueue.h>

void CallWrite(KorvidEntryPoint write, const EventRecord& record) {
  WriteRequest request;
  request.size = sizeof request;
  request.version = KORVID_RECORD_VERSION;
  request.kind = 0;
  request.onCallThread = 0;
  memset(request.reserved13, 0, sizeof request.reserved13);
  // One copy takes every field from length to the end of the record, so WriteRequest must lay out
  // that stretch exactly as EventRecord does.
  memcpy(&request.length, &record.length, sizeof(EventRecord) - offsetof(EventRecord, length));
  WriteReply reply;
  memset(&reply, 0, sizeof reply);
  reply.size = sizeof reply;
  reply.version = KORVID_RECORD_VERSION;
  write(&request, &reply);
}

void* CopyPayload(const EventRecord& event) {
  if (event.payload == nullptr || event.length == 0) return nullptr;
  void* copy = malloc(event.length);
  if (copy == nullptr) abort();
  memcpy(copy, event.payload, event.length);
  return copy;
}

void Deliver(const std::vector<KorvidEntryPoint>& writes, uint32_t classes,
             const EventRecord& record) {
  if ((record.flags & classes) != 0) {
    for (KorvidEntryPoint write : writes) CallWrite(write, record);
  }
  // Runs even when no class bit matched, so a skipped record does not leak. The payload must
  // therefore be null or a malloc'd block such as CopyPayload returns.
  free(record.payload);
}

const char* ReferenceName(Reference reference) {
  return reference == Reference::kIdeal ? "ideal" : "lockfree";
}

namespace {

class IdealBus : public ReferenceBus {
 public:
  IdealBus(std::vector<KorvidEntryPoint> writes, uint32_t classes)
      : writes_(std::move(writes)), classes_(classes), consumer_([this] { Consume(); }) {}
  ~IdealBus() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    consumer_.join();
  }

  void Post(const EventRecord& event) override {
    EventRecord record = event;
    record.payload = CopyPayload(event);
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(record);
      flag_ = true;
    }
    wake_.notify_one();
  }

 private:
  void Consume() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return flag_ || stop_; });
      // Cleared under the lock before draining: a Post during a delivery sets it again, which
      // costs at most one extra pass over an empty queue.
      flag_ = false;
      while (!queue_.empty()) {
        const EventRecord record = queue_.front();
        queue_.pop_front();
        // Posters can append while the entry points run; the record was copied out first, so the
        // deque may change freely.
        lock.unlock();
        Deliver(writes_, classes_, record);
        lock.lock();
      }
      // The lock has been held since the queue was seen empty, so nothing queued before the stop
      // is left behind.
      if (stop_) return;
    }
  }

  const std::vector<KorvidEntryPoint> writes_;
  const uint32_t classes_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<EventRecord> queue_;  // guarded by mu_
  bool flag_ = false;              // guarded by mu_
  bool stop_ = false;              // guarded by mu_
  // Declared last because members are initialised in declaration order: the thread uses all the
  // others at once.
  std::thread consumer_;
};

// Producers enqueue without tokens (the queue keeps one sub-queue per
// producing thread by itself); the consumer takes up to a batch at a time.
// A record with source 0 (no poster uses it) ends the consumer.
class LockfreeBus : public ReferenceBus {
 public:
  LockfreeBus(std::vector<KorvidEntryPoint> writes, uint32_t classes)
      : writes_(std::move(writes)), classes_(classes), consumer_([this] { Consume(); }) {}
  ~LockfreeBus() override {
    EventRecord end;
    memset(&end, 0, sizeof end);
    queue_.enqueue(end);
    consumer_.join();
  }

  void Post(const EventRecord& event) override {
    EventRecord record = event;
    record.payload = CopyPayload(event);
    if (!queue_.enqueue(record)) abort();
  }

 private:
  static constexpr size_t kBatch = 64;

  void Consume() {
    moodycamel::ConsumerToken token(queue_);
    EventRecord batch[kBatch];
    for (;;) {
      const size_t n = queue_.wait_dequeue_bulk(token, batch, kBatch);
      bool ended = false;
      for (size_t i = 0; i < n; ++i) {
        if (batch[i].source == 0) {
          // The rest of the batch is still delivered: with n = 3 and the end at index 1, index 2
          // goes out before the final drain.
          ended = true;
        } else {
          Deliver(writes_, classes_, batch[i]);
        }
      }
      if (ended) {
        // The bus is destroyed only once its posters are done, but their
        // sub-queues may still hold records that come out after the end.
        size_t more;
        while ((more = queue_.try_dequeue_bulk(token, batch, kBatch)) != 0) {
          for (size_t i = 0; i < more; ++i) Deliver(writes_, classes_, batch[i]);
        }
        return;
      }
    }
  }

  const std::vector<KorvidEntryPoint> writes_;
  const uint32_t classes_;
  moodycamel::BlockingConcurrentQueue<EventRecord> queue_;
  std::thread consumer_;
};

}  // namespace

std::unique_ptr<ReferenceBus> NewReferenceBus(Reference reference,
                                              std::vector<KorvidEntryPoint> writes,
                                              uint32_t classes) {
  if (reference == Reference::kIdeal) {
    return std::make_unique<IdealBus>(std::move(writes), classes);
  }
  return std::make_unique<LockfreeBus>(std::move(writes), classes);
}
