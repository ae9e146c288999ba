// ThreadSlot: what a broadcast Read call with a non-zero handle owns while it
// runs, so that it streams at most one payload copy at a time; and
// ThreadSlotList, the core's registry of the slots of the calls running now.
//
// A slot lives inside the call thread that owns it (no allocation when a call
// starts), is registered by that thread for the length of one call
// (Core::AddThreadSlot / RemoveThreadSlot) and is found by posting on that
// same thread (CurrentThreadSlot) and by RetirePayload on any thread, always
// under Core::slotLock.
#ifndef KORVID_EVENTS_THREAD_SLOT_H_
#define KORVID_EVENTS_THREAD_SLOT_H_

#include <pthread.h>

#include "pt/semaphore.h"

// Fields other than semaphore are guarded by Core::slotLock while the slot is
// registered.
//   semaphore        count 1; taken by each post with a payload from the
//                    slot's thread, given back when that copy is retired
//   pendingPayload   the copy posted last and not yet retired, or null;
//                    written by the slot's thread after its wait returned,
//                    cleared under the slot lock before the matching post
//   thread           the call thread that owns the slot
struct ThreadSlot {
  explicit ThreadSlot(pthread_t owner) : thread(owner) {}
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  pt::semaphore semaphore{1};
  void* pendingPayload = nullptr;
  const pthread_t thread;

 private:
  friend class ThreadSlotList;
  ThreadSlot* prev = nullptr;
  ThreadSlot* next = nullptr;
};

// The slots registered now, linked through the slots themselves: inserting
// and removing never allocate. Not thread-safe: the owner's lock guards it.
class ThreadSlotList {
 public:
  class iterator {
   public:
    explicit iterator(ThreadSlot* at) : at_(at) {}
    ThreadSlot& operator*() const { return *at_; }
    iterator& operator++() {
      at_ = at_->next;
      return *this;
    }
    bool operator!=(const iterator& other) const { return at_ != other.at_; }

   private:
    ThreadSlot* at_;
  };

  ThreadSlotList() = default;
  ThreadSlotList(const ThreadSlotList&) = delete;
  ThreadSlotList& operator=(const ThreadSlotList&) = delete;

  // slot is in no list.
  void Insert(ThreadSlot* slot) {
    slot->prev = nullptr;
    slot->next = head_;
    if (head_ != nullptr) head_->prev = slot;
    head_ = slot;
  }
  // slot is in this list.
  void Remove(ThreadSlot* slot) {
    if (slot->prev != nullptr) {
      slot->prev->next = slot->next;
    } else {
      head_ = slot->next;
    }
    if (slot->next != nullptr) slot->next->prev = slot->prev;
    slot->prev = slot->next = nullptr;
  }
  iterator begin() const { return iterator(head_); }
  iterator end() const { return iterator(nullptr); }

 private:
  ThreadSlot* head_ = nullptr;
};

// The slot of the call the calling thread is running, or null: only a call
// thread inside a broadcast Read call with a non-zero handle has one. Set and
// cleared by that thread alone (Core::AddThreadSlot / RemoveThreadSlot), so
// reading it needs no lock; the slot's fields still do.
ThreadSlot* CurrentThreadSlot();

#endif  // KORVID_EVENTS_THREAD_SLOT_H_
