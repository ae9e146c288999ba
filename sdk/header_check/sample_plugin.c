/*
 * A plugin that uses every helper of the plugin headers. It is compiled, as C
 * and as C++, under every supported standard and warning set by
 * header_check.sh; it is never loaded.
 */
#include "plugin_interface.h"
#include "plugin_log.h"
#include "plugin_settings.h"

#if KORVID_INTERFACE_VERSION < KORVID_MAKE_VERSION(1, 1)
#error "the helpers came with interface version 1.1"
#endif

#define SAMPLE_ID 0x7101u
#define SAMPLE_CODE 0x02000003u

/* Load stores the callback before its own first post; Read and Write depend on it afterwards. */
static KorvidCallback post;

/* Reads the plugin's settings file, if it has one, logging what it holds. */
static void ReadSettings(void) {
  char path[256], key[32], value[128];
  int line = 0, got;
  FILE* file;
  if (KorvidSettingsPath(path, sizeof path, "sample") != 0) return;
  file = fopen(path, "r");
  if (!file) return;
  while ((got = KorvidSettingsNext(file, &line, key, sizeof key, value, sizeof value)) != 0) {
    if (got < 0) {
      KorvidLog(LOG_WARNING, "sample", "%s line %d is no \"key = value\"", path, line);
    } else if (KorvidLogEnabled(LOG_DEBUG)) {
      KorvidLog(LOG_DEBUG, "sample", "%s = %s", key, value);
    }
  }
  fclose(file);
  if (KorvidStatePath(path, sizeof path, "sample") == 0)
    KorvidLog(LOG_INFO, "sample", "state in %s", path);
}

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  post = params->callback;
  ReadSettings();
  info->pluginId = SAMPLE_ID;
  if (KorvidSubscribeQueued(info, KORVID_CLASS_40, KORVID_CODE_TEXT) != 1) return 1;
  if (KorvidSubscribeBroadcast(info, KORVID_CLASS_02 | KORVID_CLASS_08, SAMPLE_CODE) != 2) return 1;
  info->masks[KorvidClassIndex(KORVID_CLASS_20)] = 0x10u; /* the close key */
  info->readFlag = 1;
  info->writeFlag = 1;
  return KorvidPostText(post, SAMPLE_ID, KORVID_CLASS_40, KORVID_CODE_TEXT, "loaded") ==
                 KORVID_POST_OK
             ? 0
             : 1;
}

KORVID_EXPORT int Read(ReadRequest* request, ReadReply* reply) {
  static const char kAsk[] = "ask";
  uint32_t frame = 1;
  (void)reply;
  if (KorvidIsStartupRead(request)) {
    /* Subtracting 1 drops the terminating zero, so "ask" is sent as 3 bytes. */
    return KorvidPostBroadcast(post, KORVID_CLASS_02, SAMPLE_CODE, kAsk, sizeof kAsk - 1,
                               SAMPLE_ID);
  }
  return KorvidPostQueued(post, SAMPLE_ID, KORVID_CLASS_02, SAMPLE_CODE, &frame, sizeof frame,
                          request->handle);
}

KORVID_EXPORT int Write(WriteRequest* request, WriteReply* reply) {
  EventRecord event;
  /* Events of other classes are answered below with a KORVID_CLASS_08 event. Handling that class
     here, by keeping and releasing the payload, stops such an event from causing another. */
  if (request->flags == KORVID_CLASS_08) {
    reply->keep = 1;
    return KorvidPostRelease(post, SAMPLE_ID, request->payload);
  }
  /* The local record starts uninitialised, so this call precedes the payload and detail
     assignments. */
  KorvidInitEvent(&event, SAMPLE_ID, KORVID_CLASS_08, SAMPLE_CODE);
  KorvidSetPayload(&event, request->payload, request->length);
  event.detail[0] = 1;
  return KorvidPost(post, &event) == KORVID_POST_OK ? 0 : KorvidPostBlock(post, SAMPLE_ID);
}
