// TestHost: the plugin list, the posting callback, the record of posts and
// the payload registry.
#include "korvid_testhost.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>

#include "plugin_settings.h"
#include "testhost_internal.h"

namespace korvid {
namespace {

// The one current host, for the context-free callback, and the callbacks
// running in it (a post may wait in flow control, so the callback does not
// keep g_mu). Guarded by g_mu, which is never held with a host's own mutex.
std::mutex g_mu;
// Signalled when g_inCallback falls to 0; the destructor waits on it.
std::condition_variable g_idle;
// Null while no host exists. Callback then refuses posts, which can still come from threads of
// libraries that stay mapped.
TestHost* g_current = nullptr;
int g_inCallback = 0;

}  // namespace

void TestHostAbort(const char* what) {
  fprintf(stderr, "korvid::TestHost: %s\n", what);
  abort();
}

// first_ points at the placeholder none_ until LoadLibrary succeeds, so it is never null, and
// comparing it with &none_ tells whether a first plugin is loaded.
TestHost::TestHost() : none_(this), first_(&none_) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_current != nullptr) TestHostAbort("only one host may exist at a time");
  g_current = this;
}

TestHost::~TestHost() {
  // The loopback's threads post and call plugins: they end first.
  std::unique_ptr<Loopback> loopback;
  {
    // Moved out under mu_ but destroyed without it: a loopback thread that is just posting needs
    // mu_ in Record before it can end.
    std::lock_guard<std::mutex> lock(mu_);
    loopback = std::move(loopback_);
  }
  loopback.reset();
  {
    std::unique_lock<std::mutex> lock(g_mu);
    // Cleared before the wait, so no new callback can enter and the count can only fall. At 0 no
    // thread is left in Record and the members may go. Destroying the host from inside a callback
    // would wait for itself for ever.
    g_current = nullptr;
    g_idle.wait(lock, [] { return g_inCallback == 0; });
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copies that a plugin still holds are freed too, so a pointer kept beyond the host's life is
    // no longer valid.
    for (auto& copy : copies_) free(copy.first);
    copies_.clear();
  }
  // A library that was not unloaded stays mapped: a thread it started may
  // still run inside it.
  // NOLINTBEGIN(concurrency-mt-unsafe): see SetEnvironment.
  for (const auto& saved : savedEnvironment_) {
    // The flag tells a variable that was unset from one that was set but empty; the first is
    // removed again, the second gets its old value back.
    if (saved.second.first) {
      setenv(saved.first.c_str(), saved.second.second.c_str(), 1);
    } else {
      unsetenv(saved.first.c_str());
    }
  }
  // NOLINTEND(concurrency-mt-unsafe)
}

// A failed load leaves first_ alone, so another path can be tried. Plugins added by AddLibrary do
// not count as the first.
bool TestHost::LoadLibrary(const std::string& path) {
  if (first_ != &none_) {
    loadError_ = "LoadLibrary: the first plugin is loaded already; use AddLibrary";
    return false;
  }
  Plugin* plugin = Publish(path);
  if (plugin == nullptr) return false;
  first_ = plugin;
  return true;
}

TestHost::Plugin* TestHost::AddLibrary(const std::string& path) { return Publish(path); }

// The plugin joins the list only once its library is open, so a failure leaves nothing behind but
// loadError_. The list holds unique_ptrs, so the returned pointer stays valid as the list grows;
// the host keeps ownership.
TestHost::Plugin* TestHost::Publish(const std::string& path) {
  std::unique_ptr<Plugin> plugin(new Plugin(this));
  std::string error;
  if (!plugin->OpenLibrary(path, &error)) {
    loadError_ = error;
    return nullptr;
  }
  loadError_.clear();
  std::lock_guard<std::mutex> lock(mu_);
  plugins_.push_back(std::move(plugin));
  return plugins_.back().get();
}

// A second call keeps the loopback there is. The constructor of Loopback runs with mu_ held and
// must not lock it.
void TestHost::EnableLoopback() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!loopback_) loopback_ = std::make_unique<Loopback>(this);
}

void TestHost::StopDispatcher() {
  Loopback* loopback;
  {
    std::lock_guard<std::mutex> lock(mu_);
    loopback = loopback_.get();
  }
  // The loopback lives until the host's destructor, which runs on this thread.
  if (loopback != nullptr) loopback->Stop();
}

// Without a loopback the host counts as idle at once. The inner block gives mu_ back before
// Pending, which locks it again for itself.
bool TestHost::WaitUntilIdle(int timeoutMs) const {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return !loopback_ || loopback_->IdleLocked(); })) {
      return true;
    }
  }
  fprintf(stderr, "korvid::TestHost: not idle after %d ms:\n%s", timeoutMs, Pending().c_str());
  return false;
}

std::string TestHost::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  if (loopback_) loopback_->DescribeLocked(&out);
  for (const auto& copy : copies_) {
    // Copies kept alive only by the host's own holds are not listed, as no plugin has to release
    // them.
    if (copy.second.holders.empty()) continue;
    std::string holders;
    for (uint32_t holder : copy.second.holders) {
      holders += (holders.empty() ? "" : ", ") + NameLocked(holder);
    }
    char head[64];
    snprintf(head, sizeof head, "payload %p (%u bytes) kept by ", copy.first, copy.second.length);
    out += head + holders + "\n";
  }
  return out;
}

std::string TestHost::NameLocked(uint32_t pluginId) const {
  char id[16];
  snprintf(id, sizeof id, "0x%08x", pluginId);
  if (pluginId == KORVID_CORE_ID) return std::string("the core (") + id + ")";
  for (const auto& plugin : plugins_) {
    // Plugins not yet loaded are passed over, while an unloaded one can still be named as a
    // holder. If two share an identifier, the first in the list is named.
    if (!plugin->loaded_ && !plugin->unloaded_) continue;
    if (plugin->info_.pluginId != pluginId) continue;
    const std::string& path = plugin->path_;
    // For a path without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is
    // used.
    return path.substr(path.rfind('/') + 1) + " (" + id + ")";
  }
  return std::string("plugin ") + id;
}

void TestHost::SetSettingsFolder(const std::string& folder) {
  SetEnvironment(KORVID_SETTINGS_DIR_ENV, folder);
}

void TestHost::SetStateFolder(const std::string& folder) {
  SetEnvironment(KORVID_STATE_DIR_ENV, folder);
}

// NOLINTBEGIN(concurrency-mt-unsafe): the test's thread, before plugins run
// (see the header).
void TestHost::SetEnvironment(const char* name, const std::string& value) {
  // Only the first call for a name saves the old value. After setting an unset variable to "a" and
  // then "b", the destructor must unset it, not restore "a".
  if (savedEnvironment_.count(name) == 0) {
    const char* old = getenv(name);
    savedEnvironment_[name] = {old != nullptr, old != nullptr ? old : ""};
  }
  setenv(name, value.c_str(), 1);
}
// NOLINTEND(concurrency-mt-unsafe)

void TestHost::SetPostResult(int32_t result) {
  std::lock_guard<std::mutex> lock(mu_);
  result_ = result;
  answer_ = nullptr;
}

// The function runs inside Record with mu_ held, so it must not call host methods that lock it,
// such as Posts. It takes precedence over the fixed result; an empty function brings that back.
void TestHost::SetPostAnswer(std::function<int32_t(const PostedEvent&)> answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answer_ = std::move(answer);
}

std::vector<PostedEvent> TestHost::Posts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return posts_;
}

// The predicate runs with mu_ held, at once and again after each change, so it must work on its
// argument and not call Posts.
bool TestHost::WaitForPosts(const std::function<bool(const std::vector<PostedEvent>&)>& pred,
                            int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return pred(posts_); });
}

std::vector<void*> TestHost::HeldPayloads() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<void*> held;
  for (const auto& copy : copies_) {
    if (!copy.second.holders.empty()) held.push_back(copy.first);
  }
  return held;
}

EventRecord TestHost::Event(uint32_t source, uint32_t flags, uint32_t code,
                            const std::string& payload, uint32_t handle) {
  EventRecord event;
  memset(&event, 0, sizeof event);
  KorvidInitEvent(&event, source, flags, code);
  event.handle = handle;
  if (!payload.empty()) {
    KorvidSetPayload(&event, payload.data(), static_cast<uint32_t>(payload.size()));
  }
  return event;
}

EventRecord TestHost::Event(uint32_t source, uint32_t flags, uint32_t code, const char* text,
                            uint32_t handle) {
  // A std::string argument picks the other overload. Passing "" instead would pick this one again
  // and recurse without end.
  static const std::string kNone;
  EventRecord event = Event(source, flags, code, kNone, handle);
  if (text != nullptr && *text != '\0') {
    KorvidSetPayload(&event, text, static_cast<uint32_t>(strlen(text)));
  }
  return event;
}

// The return value is 0 in every case; the outcome of a post is in reply->result.
int TestHost::Callback(EventRecord* event, EventReply* reply) {
  // Like the core, take nothing from null records.
  if (event == nullptr || reply == nullptr) return 0;
  TestHost* host;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    host = g_current;
    if (host == nullptr) {
      reply->result = KORVID_POST_REFUSED;
      return 0;
    }
    // Counted under the same lock that read g_current, so the destructor cannot miss this callback
    // and end the host under it.
    ++g_inCallback;
  }
  host->Record(event, reply);
  std::lock_guard<std::mutex> lock(g_mu);
  if (--g_inCallback == 0) g_idle.notify_all();
  return 0;
}

void TestHost::Record(EventRecord* event, EventReply* reply) {
  PostedEvent post;
  post.record = *event;
  post.thread = pthread_self();
  const char* inside = CurrentEntryPoint();
  post.inside = inside ? inside : "";
  // In a release request the payload pointer only names the copy to let go of. Its bytes are not
  // read, since that copy may already be freed.
  const bool release = event->flags == KORVID_RELEASE_REQUEST;
  if (!release && event->payload != nullptr && event->length != 0) {
    post.payload.assign(static_cast<const char*>(event->payload), event->length);
  }
  std::unique_lock<std::mutex> lock(mu_);
  post.result = answer_ ? answer_(post) : result_;
  if (post.result == KORVID_POST_OK) {
    if (release) {
      ReleaseLocked(event->payload, event->source);
    } else if (loopback_) {
      // The lock itself is handed over so that mu_ can be let go during a wait for flow control.
      // Posts are recorded after this step, thus in the order they finish, and with the loopback's
      // result in place of the first one.
      post.result = loopback_->RouteLocked(lock, post.record);
    }
  }
  reply->result = post.result;
  posts_.push_back(std::move(post));
  changed_.notify_all();
}

// Nobody holds the new copy through this call; the caller has to register the holds. Null or empty
// data gives null and no entry.
void* TestHost::CopyPayloadLocked(const void* data, uint32_t length) {
  if (data == nullptr || length == 0) return nullptr;
  void* copy = malloc(length);
  if (copy == nullptr) TestHostAbort("out of memory");
  memcpy(copy, data, length);
  Copy& entry = copies_[copy];
  entry.length = length;
  return copy;
}

void TestHost::HoldLocked(void* copy, uint32_t holder) {
  auto it = copies_.find(copy);
  if (it != copies_.end()) it->second.holders.insert(holder);
}

void TestHost::FinishDeliveryLocked(void* copy, uint32_t holder, uint32_t keep) {
  auto it = copies_.find(copy);
  // A non-zero `keep` leaves the plugin's hold in place until its release request. Otherwise the
  // hold ends here, but the copy is not freed even if that was the last one; DropHostHoldLocked
  // does that.
  if (it != copies_.end() && keep == 0) it->second.holders.erase(holder);
}

void TestHost::DropHostHoldLocked(void* copy) {
  auto it = copies_.find(copy);
  if (it == copies_.end()) return;
  --it->second.hostHolds;
  FreeIfUnheldLocked(it);
}

// A release request lets go of every hold of its source, as in the core; a
// pointer nobody holds under that identifier changes nothing.
void TestHost::ReleaseLocked(void* copy, uint32_t holder) {
  auto it = copies_.find(copy);
  // The erase comes last, so it runs only on a known copy, and a release by a non-holder stops
  // here before it can free anything.
  if (copy == nullptr || it == copies_.end() || it->second.holders.erase(holder) == 0) return;
  FreeIfUnheldLocked(it);
}

void TestHost::FreeIfUnheldLocked(Copies::iterator it) {
  if (!it->second.holders.empty() || it->second.hostHolds > 0) return;
  // Saved first, because erasing the entry invalidates the iterator. The loopback is told before
  // free, while the address cannot yet be given to a new allocation.
  void* copy = it->first;
  copies_.erase(it);
  if (loopback_) loopback_->RetiredLocked(copy);
  free(copy);
  changed_.notify_all();
}

}  // namespace korvid
