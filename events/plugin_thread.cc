// Placeholder until the plugin host lands.
#include "events/plugin_thread.h"

#include "core/core.h"

PluginThread::PluginThread(Core* owner, KorvidEntryPoint call, const CallRequest& req,
                           const CallReply& rep, CallGate* callGate)
    : pt::thread(true), core(owner), entry(call), request(req), reply(rep), gate(callGate) {}
PluginThread::~PluginThread() = default;
void PluginThread::execute() {}
void PluginThread::cleanup() {}
void Core::StartPostLoadIoctlCall(PluginEntry&) {}
void Core::StartStartupReadCall(PluginEntry&) {}
void Core::StartBroadcastReadCall(PluginEntry&, const EventRecord&) {}
void Core::AddThreadSlot(uint32_t, pthread_t) {}
void Core::RemoveThreadSlot(uint32_t, pthread_t) {}
