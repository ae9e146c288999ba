// Posting: the one way into the event bus, and the retiring of payload copies.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include <wx/buffer.h>

#include "core/core.h"
#include "core/plugin_index.h"
#include "events/allocation_backoff.h"
#include "events/thread_slot.h"

namespace {
std::atomic<Core*> callbackCore{nullptr};
}  // namespace

void SetCallbackCore(Core* core);
void SetCallbackCore(Core* core) { callbackCore.store(core); }
Core* TheCore() { return callbackCore.load(); }

extern "C" int CoreCallback(EventRecord* event, EventReply* reply) {
  // Without a record there is nothing to post, and without a reply no way to
  // say so. Any other pointer a plugin hands over is its promise.
  if (event == nullptr || reply == nullptr) return 0;
  Core* const core = TheCore();
  core->PostEvent(event, reply);
  // An accepted queued event is counted by the dispatcher when it takes it;
  // everything else that counts is counted here, off that path.
  if (event->source == 0 || reply->result != KORVID_POST_OK) {
    core->CountPost(*event, reply->result, __builtin_return_address(0));
  }
  return 0;
}

void Core::CountPost(const EventRecord& event, int32_t result, const void* caller) {
  const uint32_t flags = event.flags;
  if (flags == KORVID_RELEASE_REQUEST) return;
  const PluginIndex* index = publishedIndex.load(std::memory_order_acquire);
  if (index == nullptr) return;
  if (event.source != 0) {
    if (PluginEntry* row = index->ById(event.source)) {
      row->figures.refusedPosts.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  if (flags == KORVID_BLOCK_REQUEST) return;
  PluginEntry* row = index->ByAddress(reinterpret_cast<uintptr_t>(caller));
  if (row == nullptr) return;
  row->figures.broadcastPosts.fetch_add(1, std::memory_order_relaxed);
  if (result != KORVID_POST_OK) row->figures.refusedPosts.fetch_add(1, std::memory_order_relaxed);
}

std::vector<uint32_t> Core::BlockedHandles() {
  std::vector<uint32_t> handles;
  pt::mutexlock guard(slotLock);
  // Copied under the lock; a copy that finds no memory reports none.
  try {
    handles.assign(blockedHandles.begin(), blockedHandles.end());
  } catch (const std::bad_alloc&) {
    handles.clear();
  }
  return handles;
}

int Core::PostEvent(const EventRecord* event, EventReply* reply) {
  if (event->flags == KORVID_RELEASE_REQUEST) {
    // The core never posts release requests: its own hold is taken and
    // dropped by the dispatcher directly. One in the core's name comes from a
    // plugin and would let the copy be freed under a delivery still walking
    // the rows, so it changes nothing.
    if (event->source != KORVID_CORE_ID && holders.Release(event->payload, event->source)) {
      RetirePayload(event->payload);
    }
    // No wake-up: the dispatcher waits only for queued records.
    reply->result = KORVID_POST_OK;
    return 0;
  }
  // A stopped core delivers nothing and starts no call. Only a plugin that
  // was left loaded still runs to post at all, and it may still let go of
  // what it holds (above).
  if (stopped.load()) {
    reply->result = KORVID_POST_NO_MEMORY;
    return 0;
  }
  if (event->source != 0) {
    reply->result = PostQueuedEvent(*event);
    return 0;
  }
  if (event->flags == KORVID_BLOCK_REQUEST) {
    bool added = true;
    {
      pt::mutexlock guard(slotLock);
      // std::set reports a failed node allocation by throwing; the bus
      // answers it with a result instead.
      try {
        blockedHandles.insert(event->handle);
      } catch (const std::bad_alloc&) {
        added = false;
      }
    }
    if (!added) {
      reply->result = KORVID_POST_NO_MEMORY;
      return 0;
    }
    reply->result = KORVID_POST_OK;
    return 0;
  }
  reply->result = PostBroadcast(*event);
  return 0;
}

int32_t Core::PostQueuedEvent(const EventRecord& event) {
  // The fields that decide the path are read once; the record itself is
  // copied once, by the push, straight into the queue with the payload copy
  // in place of the poster's payload.
  const uint32_t flags = event.flags;
  const uint32_t handle = event.handle;
  if ((flags & KORVID_CLASS_01) != 0 && (event.code & KORVID_CODE_VIDEO_BIT) != 0 &&
      videoThrottled.load(std::memory_order_relaxed)) {
    return KORVID_POST_THROTTLED;
  }

  // A full queue refuses before the payload is copied.
  if (eventQueue.Full()) {
    WarnQueueFull();
    return KORVID_POST_NO_MEMORY;
  }

  void* copy = nullptr;
  uint32_t length = event.length;
  const void* const payload = event.payload;
  if (payload != nullptr && length != 0) {
    copy = AllocateWithBackoff(PayloadCopyBackoff(), length);
    if (copy == nullptr) return KORVID_POST_NO_MEMORY;
    memcpy(copy, payload, length);
  } else {
    length = 0;
  }

  if (handle != 0) {
    ThreadSlot* slot = nullptr;
    {
      pt::mutexlock guard(slotLock);
      if (blockedHandles.find(handle) == blockedHandles.end()) {
        // Only a call thread inside a broadcast Read call with a handle
        // has a slot, and it registered it for itself.
        slot = CurrentThreadSlot();
      }
    }
    if (slot == nullptr) {
      free(copy);
      return KORVID_POST_REFUSED;
    }
    if (copy != nullptr && !streamsReleased.load()) {
      // Only this thread removes its slot, so it stays valid while we wait
      // (with no lock held) for the previous copy to be retired, or for the
      // queue to close (ReleaseStreams).
      slot->semaphore.wait();
      pt::mutexlock guard(slotLock);
      slot->pendingPayload = copy;
      pendingSlotPayloads.fetch_add(1);
    }
  }

  EventQueue::Held held;
  bool wake = false;
  const EventQueue::PushResult pushed = eventQueue.Push(event, copy, length, &held, &wake);
  // Only a dispatcher that sleeps, or is about to, needs waking; one that
  // is busy or spinning finds the record itself. A refused place wakes it
  // too: it steps over the place.
  if (wake) eventQueue.Wake();
  if (pushed != EventQueue::PushResult::kQueued) {
    // The queue is closed (before the start, or from the dispatcher's last
    // batch on), full, or there is no memory to grow it: keep nothing.
    // Retiring (rather than freeing) the copy also gives back the slot's
    // semaphore if the flow control just took it for this copy.
    RetirePayload(copy);
    if (pushed == EventQueue::PushResult::kFull) WarnQueueFull();
    return KORVID_POST_NO_MEMORY;
  }
  if (held.bytes >= queueHighWaterBytes) WarnQueueHigh(held);
  return KORVID_POST_OK;
}

namespace {

// "the dispatcher waits for plugin NAME in CALL", or "the dispatcher is
// between deliveries".
wxString DispatcherAt(const CallInProgress& delivery) {
  // The dispatcher is nearly always inside some plugin when the queue
  // grows; the look fails only while it moves on to the next call.
  CallInProgress::Seen seen;
  for (int look = 0; look < 3; ++look) {
    if (delivery.Look(&seen)) break;
    seen.row = nullptr;
  }
  // Rows stay allocated until the Core is destroyed.
  if (seen.row == nullptr) return wxT("the dispatcher is between deliveries");
  // The call's name is an ASCII literal, widened here on the stack: a
  // wxString made from bytes takes a buffer of its own first, which an
  // exception for want of memory would leave behind.
  wxChar call[16] = {};
  for (size_t i = 0; i + 1 < sizeof call / sizeof call[0] && seen.call[i] != '\0'; ++i) {
    call[i] = static_cast<wxChar>(seen.call[i]);
  }
  return wxString::Format(wxT("the dispatcher waits for plugin %s in %s"), seen.row->fileName,
                          call);
}

}  // namespace

void Core::WarnQueueHigh(const EventQueue::Held& held) {
  // The scheduler gives the heap's free memory back once this has drained.
  if (!queueBacklog.load(std::memory_order_relaxed)) {
    queueBacklog.store(true, std::memory_order_relaxed);
  }
  queueWarning->LogWith(
      wxLOG_Warning,
      [&] {
        return wxString::Format(wxT("event queue holds %lu events, %lu KiB; %s"),
                                static_cast<unsigned long>(held.events),
                                static_cast<unsigned long>(held.bytes >> 10),
                                DispatcherAt(delivery));
      },
      "event queue holds more than its high-water mark");
}

void Core::WarnQueueFull() {
  queueRefusals.fetch_add(1, std::memory_order_relaxed);
  queueFullWarning->LogWith(
      wxLOG_Warning,
      [&] {
        // The refused posts' own places are no events.
        EventQueue::Figures held = QueueHeld();
        if (held.events > queueBound.events) held.events = queueBound.events;
        return wxString::Format(
            wxT("event queue full: queued posts refused (it holds %lu events, %lu KiB; at most "
                "%lu events, %lu KiB); %s"),
            static_cast<unsigned long>(held.events), static_cast<unsigned long>(held.bytes >> 10),
            static_cast<unsigned long>(queueBound.events),
            static_cast<unsigned long>(queueBound.bytes >> 10), DispatcherAt(delivery));
      },
      "event queue full: queued posts refused");
}

int32_t Core::PostBroadcast(const EventRecord& event) {
  {
    pt::mutexlock guard(slotLock);
    blockedHandles.erase(event.handle);
  }
  const uint32_t key = KorvidBroadcastKey(event.code);
  int32_t result = KORVID_POST_OK;
  for (PluginEntry* row : Plugins()) {
    // Every row has its library until the stop unloads it, and the stop
    // closes the row's call gate first; StartBroadcastReadCall enters that
    // gate, so it is the library check. (Reading row->library here would
    // race with the unload.)
    if (row->Read == nullptr || row->info.readFlag == 0) continue;
    if (!KorvidMatches(&row->info, event.flags, key)) continue;
    // Copies the payload before it returns; the call runs on its own thread.
    // A call that cannot be made does not keep the others from being made.
    if (!StartBroadcastReadCall(*row, event)) result = KORVID_POST_NO_MEMORY;
  }
  // No wake-up: the dispatcher only delivers queued records, and a
  // broadcast queues nothing. Waking it would only have it find the queue
  // empty (a futex wake-up and a context switch for every broadcast).
  return result;
}

void Core::PostText(const wxString& text) {
  // The core ignores the results of its own posts; a text it had no memory
  // to convert is not posted.
  wxScopedCharBuffer bytes;
  try {
    bytes = text.utf8_str();
  } catch (const std::bad_alloc&) {
    return;
  }
  EventRecord event;
  memset(&event, 0, sizeof event);
  event.size = sizeof(EventRecord);
  event.version = KORVID_RECORD_VERSION;
  event.length = static_cast<uint32_t>(bytes.length());
  event.payload = const_cast<char*>(bytes.data());
  event.source = KORVID_CORE_ID;
  event.flags = KORVID_CLASS_40;
  event.code = KORVID_CODE_TEXT;
  EventReply reply = {sizeof(EventReply), KORVID_RECORD_VERSION, KORVID_POST_OK};
  PostEvent(&event, &reply);
}

void Core::RetirePayload(void* payload) {
  // A null payload is never a copy; it must not match the slots that wait
  // for nothing.
  if (payload == nullptr) return;
  WakeSlotWaitingFor(payload);
  // Freed only after the slots let go of it: until then no new copy can get
  // this address, so a slot that just took a new copy is never woken for an
  // old one that happened to share it.
  free(payload);
}

void Core::WakeSlotWaitingFor(void* payload) {
  if (payload == nullptr) return;
  if (pendingSlotPayloads.load() != 0) {
    pt::mutexlock guard(slotLock);
    size_t stillPending = 0;
    for (ThreadSlot& slot : threadSlots) {
      if (slot.pendingPayload == payload) {
        slot.pendingPayload = nullptr;
        slot.semaphore.post();
      } else if (slot.pendingPayload != nullptr) {
        ++stillPending;
      }
    }
    pendingSlotPayloads.store(stillPending);
  }
}

void Core::ReleaseStreams() {
  if (streamsReleased.exchange(true)) return;
  // A post that read the flag still clear waits on its slot, or is about
  // to, and its thread registered that slot (under slotLock) before the
  // read. Had the walk below taken slotLock before that registration, the
  // exchange would have happened before the read, which would then have
  // seen it: so the walk finds the slot and lets the post through. A post
  // that reads the flag set waits for nothing. Either way the closed queue
  // refuses the post, and a well-behaved stream returns.
  pt::mutexlock guard(slotLock);
  for (ThreadSlot& slot : threadSlots) slot.semaphore.post();
}
