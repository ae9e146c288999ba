// Placeholder until the event bus lands.
#include <stdlib.h>

#include <atomic>

#include "core/core.h"

namespace {
std::atomic<Core*> callbackCore{nullptr};
}  // namespace

void SetCallbackCore(Core* core);
void SetCallbackCore(Core* core) { callbackCore.store(core); }
Core* TheCore() { return callbackCore.load(); }

extern "C" int CoreCallback(EventRecord* event, EventReply* reply) {
  return TheCore()->PostEvent(event, reply);
}

int Core::PostEvent(const EventRecord*, EventReply* reply) {
  reply->result = KORVID_POST_OK;
  return 0;
}
void Core::PostText(const wxString&) {}
void Core::RetirePayload(void* payload) { free(payload); }
void Core::WakeDispatcher() {
  if (pt::trigger* t = wakeTrigger.load()) t->post();
}
