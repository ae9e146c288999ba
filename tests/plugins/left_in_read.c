/*
 * A plugin whose start-up Read call never returns: it and three threads it
 * starts post in a tight loop (queued events, release requests, block
 * requests) for as long as the process lives, through the core's stop and
 * after it. The stop gives up waiting for the call and leaves the plugin
 * loaded.
 */
#include <pthread.h>
#include <string.h>

#include "core/plugin_interface.h"

#define LEFT_IN_READ_ID 0x4C00u

static KorvidCallback post;

static void Send(uint32_t source, uint32_t flags, void* payload, uint32_t length) {
  EventRecord event;
  memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = KORVID_RECORD_VERSION;
  event.source = source;
  event.flags = flags;
  event.code = 0x42;
  event.handle = flags == KORVID_BLOCK_REQUEST ? 99 : 0;
  event.payload = payload;
  event.length = length;
  EventReply reply = {sizeof reply, KORVID_RECORD_VERSION, 0};
  post(&event, &reply);
}

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  post = params->callback;
  info->pluginId = LEFT_IN_READ_ID;
  info->readFlag = 1;
  return 0;
}

static void* PostForEver(void* unused) {
  (void)unused;
  char bytes[64];
  memset(bytes, 'r', sizeof bytes);
  for (;;) {
    Send(LEFT_IN_READ_ID, KORVID_CLASS_02, bytes, sizeof bytes);
    Send(LEFT_IN_READ_ID, KORVID_RELEASE_REQUEST, bytes, 0);
    Send(0, KORVID_BLOCK_REQUEST, NULL, 0);
  }
  return NULL;
}

KORVID_EXPORT int Read(ReadRequest* request, ReadReply* reply) {
  (void)reply;
  if (request->handle != 0 || request->payload != NULL) return 0;
  for (int i = 0; i < 3; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, PostForEver, NULL) == 0) pthread_detach(thread);
  }
  PostForEver(NULL);
  return 0;
}

KORVID_EXPORT int Close(CloseRequest* request, CloseReply* reply) {
  (void)request;
  (void)reply;
  return 0;
}

KORVID_EXPORT int Unload(UnloadRequest* request, UnloadReply* reply) {
  (void)request;
  (void)reply;
  return 0;
}
