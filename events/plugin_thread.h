// PluginThread: a one-shot, self-deleting call thread that makes one call
// into a plugin (a Read call or the post-load IOCTL call) apart from the
// thread that asked for it. It owns copies of its request, its reply and, for
// a Read call with a payload, of the payload; nobody waits for it.
//
// Life: constructed on the starting thread (records and payload copied) ->
// start() -> execute(): thread slot added (Read with a non-zero handle), the
// plugin called -> cleanup(): slot removed, payload freed, call gate left ->
// the object deletes itself. After start() the starter never touches it.
#ifndef KORVID_EVENTS_PLUGIN_THREAD_H_
#define KORVID_EVENTS_PLUGIN_THREAD_H_

#include "core/plugin_interface.h"
#include "events/call_records.h"
#include "pt/thread.h"

class CallGate;
class Core;

class PluginThread : public pt::thread {
 public:
  // Copies the records (and the Read payload) on the constructing thread.
  // gate has been entered by the starter; the thread leaves it once the
  // plugin's call has returned. If the payload copy cannot be allocated, the
  // thread makes no call at all (a Read call must never see a payload pointer
  // that points nowhere) and only leaves the gate.
  PluginThread(Core* core, KorvidEntryPoint entry, const CallRequest& request,
               const CallReply& reply, CallGate* gate);
  ~PluginThread() override;

 protected:
  void execute() override;
  void cleanup() override;

 private:
  bool IsRead() const { return request.operation == kOperationRead; }

  // Set by the constructor; afterwards used only by the call thread.
  Core* const core;  // not owned
  const KorvidEntryPoint entry;
  CallRequest request;
  CallReply reply;
  CallGate* const gate;   // not owned; lives as long as the plugin's row
  bool skipCall = false;  // the payload copy could not be made
  // What cleanup() releases, kept apart from the request: the plugin may
  // scribble over the request it is handed.
  void* payloadCopy = nullptr;  // owned; the Read call's payload block
  uint32_t slotHandle = 0;      // the handle whose slot execute() added
};

#endif  // KORVID_EVENTS_PLUGIN_THREAD_H_
