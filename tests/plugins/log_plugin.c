/*
 * A plugin that logs through KorvidLog, for the tests that run the service
 * in each mode: a notice from Load, and from a thread of its own (started in
 * Load, joined in Unload) a warning and a debug line.
 */
#include <pthread.h>

#include "core/plugin_interface.h"
#include "core/plugin_log.h"

static pthread_t thread;
static int started;

static void* Speak(void* unused) {
  (void)unused;
  KorvidLog(LOG_WARNING, "logplugin", "from a thread, %d of %s", 1, "2");
  KorvidLog(LOG_DEBUG, "logplugin", "a debug line");
  return NULL;
}

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  (void)params;
  info->pluginId = 0x4B0002u;
  KorvidLog(LOG_NOTICE, "logplugin", "from Load");
  started = pthread_create(&thread, NULL, Speak, NULL) == 0;
  return 0;
}

KORVID_EXPORT int Unload(UnloadRequest* request, UnloadReply* reply) {
  (void)request;
  (void)reply;
  if (started) pthread_join(thread, NULL);
  started = 0;
  return 0;
}
