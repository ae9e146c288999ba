// The test host's loopback: routes what plugins post back to the plugins,
// with the core's rules for matching, payload copies and flow control.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "korvid_testhost.h"
#include "testhost_internal.h"

namespace korvid {

// How long Unload and the host's end wait for loopback Read calls, as the
// core's stop waits for its call threads.
constexpr auto kCallDrain = std::chrono::seconds(5);

Loopback::Loopback(TestHost* host) : host_(host), dispatcher_([this] { Dispatch(); }) {}

Loopback::~Loopback() {
  Stop();
  std::list<ReadThread> threads;
  {
    std::unique_lock<std::mutex> lock(host_->mu_);
    if (!host_->changed_.wait_for(lock, kCallDrain, [&] { return readCalls_ == 0; })) {
      TestHostAbort("a loopback Read call has not returned 5 s after the host's end");
    }
    threads.swap(readThreads_);
  }
  for (ReadThread& t : threads) t.thread.join();
}

void Loopback::Stop() {
  {
    std::lock_guard<std::mutex> lock(host_->mu_);
    stopping_ = true;
    host_->changed_.notify_all();
  }
  // Only the test's thread stops the loopback, so no two joins race.
  if (dispatcher_.joinable()) dispatcher_.join();
}

int32_t Loopback::RouteLocked(std::unique_lock<std::mutex>& lock, const EventRecord& event) {
  if (event.source != 0) return QueueLocked(lock, event);
  if (event.flags == KORVID_BLOCK_REQUEST) {
    blocked_.insert(event.handle);
    return KORVID_POST_OK;
  }
  BroadcastLocked(event);
  return KORVID_POST_OK;
}

int32_t Loopback::QueueLocked(std::unique_lock<std::mutex>& lock, const EventRecord& event) {
  // Once the dispatcher has taken its last event, nothing more is delivered.
  if (stopping_) return KORVID_POST_NO_MEMORY;
  EventRecord queued = event;
  queued.payload = host_->CopyPayloadLocked(event.payload, event.length);
  if (queued.payload == nullptr) queued.length = 0;
  if (event.handle != 0) {
    auto slot = slots_.find(std::this_thread::get_id());
    const bool refused = blocked_.count(event.handle) != 0 || slot == slots_.end();
    if (!refused && queued.payload != nullptr) {
      // One payload in flight per call: wait until the previous one is freed.
      slot->second.waiting = true;
      host_->changed_.wait(lock, [&] { return slot->second.last == nullptr || stopping_; });
      slot->second.waiting = false;
    }
    if (refused || stopping_) {
      if (queued.payload != nullptr) host_->DropHostHoldLocked(queued.payload);
      return refused ? KORVID_POST_REFUSED : KORVID_POST_NO_MEMORY;
    }
    // A post without a payload neither waits nor is waited for.
    if (queued.payload != nullptr) slot->second.last = queued.payload;
  }
  queue_.push_back(queued);
  host_->changed_.notify_all();
  return KORVID_POST_OK;
}

void Loopback::RetiredLocked(void* copy) {
  for (auto& slot : slots_) {
    if (slot.second.last == copy) slot.second.last = nullptr;
  }
}

void Loopback::EnterSlot(uint32_t handle) {
  if (handle == 0) return;
  std::lock_guard<std::mutex> lock(host_->mu_);
  Slot slot;
  slot.handle = handle;
  slots_.emplace(std::this_thread::get_id(), slot);
}

void Loopback::LeaveSlot(uint32_t handle) {
  if (handle == 0) return;
  std::lock_guard<std::mutex> lock(host_->mu_);
  slots_.erase(std::this_thread::get_id());
}

void Loopback::Dispatch() {
  std::unique_lock<std::mutex> lock(host_->mu_);
  for (;;) {
    host_->changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;  // stopping, and everything delivered
    const EventRecord event = queue_.front();
    queue_.pop_front();
    delivering_ = true;
    current_ = event;
    DeliverLocked(lock, event);
    if (event.payload != nullptr) host_->DropHostHoldLocked(event.payload);
    delivering_ = false;
    host_->changed_.notify_all();
  }
}

// One queued event to every plugin it reaches, in load order, one call after
// the other, as the core's dispatcher does.
void Loopback::DeliverLocked(std::unique_lock<std::mutex>& lock, const EventRecord& event) {
  const uint32_t key = KorvidQueuedKey(event.code);
  // The list only grows, and its plugins stay until the host's end.
  const size_t count = host_->plugins_.size();
  for (size_t i = 0; i < count; ++i) {
    TestHost::Plugin* plugin = host_->plugins_[i].get();
    if (!plugin->loaded_ || plugin->closed_) continue;
    const PluginInfo& info = plugin->info_;
    uint32_t kind;
    if ((event.flags & KORVID_ROUTE_OTHERS) != 0 && info.pluginId != event.source) {
      kind = KORVID_IOCTL_ROUTE_OTHERS;
    } else if ((event.flags & KORVID_ROUTE_ALL) != 0) {
      kind = KORVID_IOCTL_ROUTE_ALL;
    } else if (info.writeFlag != 0 && KorvidMatches(&info, event.flags, key)) {
      kind = 0;
    } else {
      continue;
    }
    if (plugin->Entry(kind == 0 ? "Write" : "IOCTL") == nullptr) continue;
    const uint32_t holder = info.pluginId;
    host_->HoldLocked(event.payload, holder);
    deliveringTo_ = plugin;
    deliveringKind_ = kind;
    lock.unlock();
    const Delivery delivery = plugin->Deliver(event, event.payload, kind);
    lock.lock();
    deliveringTo_ = nullptr;
    host_->FinishDeliveryLocked(event.payload, holder, delivery.keep);
  }
}

void Loopback::BroadcastLocked(const EventRecord& event) {
  blocked_.erase(event.handle);
  ReapLocked();
  const uint32_t key = KorvidBroadcastKey(event.code);
  for (const auto& plugin : host_->plugins_) {
    const PluginInfo& info = plugin->info_;
    if (!plugin->loaded_ || plugin->closed_ || info.readFlag == 0) continue;
    if (plugin->Entry("Read") == nullptr || !KorvidMatches(&info, event.flags, key)) continue;
    StartReadCallLocked(plugin.get(), event);
  }
}

void Loopback::StartReadCallLocked(TestHost::Plugin* plugin, const EventRecord& event) {
  // The call's own copy, made before the post returns.
  void* copy = nullptr;
  uint32_t length = 0;
  if (event.payload != nullptr && event.length != 0) {
    copy = malloc(event.length);
    if (copy == nullptr) TestHostAbort("out of memory");
    memcpy(copy, event.payload, event.length);
    length = event.length;
  }
  const uint32_t handle = event.handle;
  ++readCalls_;
  ++plugin->loopbackCalls_;
  readThreads_.emplace_back();
  ReadThread* self = &readThreads_.back();  // list nodes stay put
  self->plugin = plugin;
  self->handle = handle;
  self->thread = std::thread([this, plugin, copy, length, handle, self] {
    EnterSlot(handle);
    plugin->CallRead(copy, length, handle);
    LeaveSlot(handle);
    free(copy);
    std::lock_guard<std::mutex> lock(host_->mu_);
    --readCalls_;
    --plugin->loopbackCalls_;
    self->done = true;
    host_->changed_.notify_all();
  });
}

// Joins the Read threads that have finished. Each marks itself done as the
// last thing it does under the lock, so the joins here wait for no lock.
void Loopback::ReapLocked() {
  for (auto it = readThreads_.begin(); it != readThreads_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();
    it = readThreads_.erase(it);
  }
}

void Loopback::WaitForCallsLocked(std::unique_lock<std::mutex>& lock,
                                  const TestHost::Plugin* plugin) {
  if (!host_->changed_.wait_for(lock, kCallDrain, [&] { return plugin->loopbackCalls_ == 0; })) {
    TestHostAbort("a loopback Read call has not returned 5 s after its plugin's Unload began");
  }
}

namespace {

std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

std::string Pointer(const void* pointer) {
  char text[32];
  snprintf(text, sizeof text, "%p", pointer);
  return text;
}

const char* CallName(uint32_t ioctlKind) {
  return ioctlKind == 0                           ? "Write"
         : ioctlKind == KORVID_IOCTL_ROUTE_OTHERS ? "IOCTL kind 2"
                                                  : "IOCTL kind 3";
}

}  // namespace

void Loopback::DescribeLocked(std::string* out) const {
  if (!queue_.empty()) {
    const EventRecord& next = queue_.front();
    *out += "queued: " + std::to_string(queue_.size()) + " event" +
            (queue_.size() == 1 ? "" : "s") + ", the next code " + Hex(next.code) + " from " +
            host_->NameLocked(next.source) + "\n";
  }
  if (delivering_) {
    *out += "delivering code " + Hex(current_.code) + " from " + host_->NameLocked(current_.source);
    if (deliveringTo_ != nullptr) {
      *out += std::string(": in the ") + CallName(deliveringKind_) + " call of " +
              host_->NameLocked(deliveringTo_->info_.pluginId);
    }
    *out += "\n";
  }
  for (const ReadThread& t : readThreads_) {
    if (t.done) continue;
    *out += "Read call running: " + host_->NameLocked(t.plugin->info_.pluginId) + ", handle " +
            Hex(t.handle);
    auto slot = slots_.find(t.thread.get_id());
    if (slot != slots_.end() && slot->second.waiting) {
      *out += ", waiting in flow control until its previous payload " + Pointer(slot->second.last) +
              " is freed";
      auto copy = host_->copies_.find(slot->second.last);
      if (copy != host_->copies_.end() && !copy->second.holders.empty()) {
        std::string holders;
        for (uint32_t holder : copy->second.holders) {
          holders += (holders.empty() ? "" : ", ") + host_->NameLocked(holder);
        }
        *out += " (held by " + holders + ")";
      }
    }
    *out += "\n";
  }
}

}  // namespace korvid
