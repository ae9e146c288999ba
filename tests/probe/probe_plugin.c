/*
 * The probe plugin (see probe_control.h). Compile definitions leave exports
 * out, to build variants from the same source:
 *   PROBE_NO_LOAD          no Load export (the core must skip the file)
 *   PROBE_NO_CLOSE_UNLOAD  no Close and no Unload exports
 *   PROBE_DEFAULT_ID=N     the identifier until ProbeSetup says otherwise
 *                          (for copies loaded by another process)
 */
#include <stdatomic.h>
#include <string.h>

#include "core/plugin_interface.h"
#include "tests/probe/probe_control.h"

#ifdef PROBE_DEFAULT_ID
static ProbeConfig config = {.pluginId = PROBE_DEFAULT_ID};
#else
static ProbeConfig config;
#endif
static ProbeHook hook;
static void* hookContext;
static _Atomic(KorvidCallback) coreCallback;

KORVID_EXPORT void ProbeSetup(const ProbeConfig* newConfig, ProbeHook newHook, void* context) {
  config = *newConfig;
  hook = newHook;
  hookContext = context;
}

KORVID_EXPORT KorvidCallback ProbeCoreCallback(void) { return atomic_load(&coreCallback); }

static void Report(int entry, void* request, void* reply) {
  if (hook) hook(hookContext, entry, request, reply);
}

#ifndef PROBE_NO_LOAD
KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  atomic_store(&coreCallback, params->callback);
  info->pluginId = config.pluginId;
  memcpy(info->masks, config.masks, sizeof info->masks);
  info->readFlag = config.readFlag;
  info->writeFlag = config.writeFlag;
  info->postLoadCall = config.postLoadCall;
  info->loadError = config.loadError;
  Report(PROBE_LOAD, params, info);
  return config.loadReturn;
}
#endif

#ifndef PROBE_NO_CLOSE_UNLOAD
KORVID_EXPORT int Unload(UnloadRequest* request, UnloadReply* reply) {
  Report(PROBE_UNLOAD, request, reply);
  return 0;
}

KORVID_EXPORT int Close(CloseRequest* request, CloseReply* reply) {
  Report(PROBE_CLOSE, request, reply);
  return 0;
}
#endif

KORVID_EXPORT int Open(OpenRequest* request, OpenReply* reply) {
  Report(PROBE_OPEN, request, reply);
  return config.openReturn;
}

KORVID_EXPORT int Read(ReadRequest* request, ReadReply* reply) {
  Report(PROBE_READ, request, reply);
  return 0;
}

KORVID_EXPORT int Write(WriteRequest* request, WriteReply* reply) {
  reply->keep = config.keep;
  Report(PROBE_WRITE, request, reply);
  return 0;
}

KORVID_EXPORT int Seek(void* request, void* reply) {
  Report(PROBE_SEEK, request, reply);
  return 0;
}

KORVID_EXPORT int IOCTL(IoctlRequest* request, IoctlReply* reply) {
  if (request->kind != KORVID_IOCTL_POST_LOAD) reply->keep = config.keep;
  Report(PROBE_IOCTL, request, reply);
  return 0;
}
