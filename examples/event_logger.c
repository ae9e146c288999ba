/*
 * event_logger: prints every call and event the core hands it, one line each,
 * on standard output.
 *
 * Put event_logger.so into the plugins folder beside the core's executable and
 * start the core in console mode (-d): the lines show the plugin's lifecycle
 * (Load, the post-load IOCTL call, Open, the start-up Read call, Close, Unload)
 * and every event on the bus, the core's own messages among them:
 *   - the status document and the settings document: XML, routed to every
 *     plugin with flag 0x100, so they arrive as IOCTL kind 2;
 *   - the throttling notice: XML in class 0x4, a Write delivery;
 *   - text messages (clock jumps, memory low/ok): class 0x40, Write.
 *
 * The logger subscribes to every code of every class (masks of all ones), and
 * never keeps a payload, so it never has to post release requests.
 */
#include <ctype.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include "plugin_interface.h"

#define LOGGER_ID 0x1001u
#define LOGGER_NAME "event_logger"

/* The longest payload printed in full; longer ones are cut with "...". */
#define MAX_SHOWN 4096u

/* What a payload from the core is, told from its bytes. Routed events (IOCTL
 * kinds 2 and 3) carry only the payload, so the content is all there is. */
static const char* Describe(const char* text, uint32_t length, uint32_t code, uint32_t flags) {
  if (length >= 5 && memcmp(text, "<?xml", 5) == 0) {
    /* memmem is a GNU extension; the documents are short, a bounded copy will do. */
    char head[512];
    uint32_t n = length < sizeof head - 1 ? length : (uint32_t)sizeof head - 1;
    memcpy(head, text, n);
    head[n] = '\0';
    if (strstr(head, "<Modules>")) return "status document";
    if (strstr(head, "<Memory") && strstr(head, "Time=")) return "throttling notice";
    if (strstr(head, "<Memory")) return "settings document";
    return "XML message";
  }
  if (code == KORVID_CODE_TEXT && (flags & KORVID_CLASS_40)) return "text message";
  return NULL;
}

static int Printable(const unsigned char* bytes, uint32_t length) {
  uint32_t i;
  for (i = 0; i < length; ++i) {
    if (!isprint(bytes[i]) && bytes[i] != '\t' && bytes[i] != '\n' && bytes[i] != '\r') return 0;
  }
  return 1;
}

/* Prints ": <what>: <payload>" for a payload, as text when every byte is
 * printable (line breaks shown as \n), else as hex. */
static void PrintPayload(const void* payload, uint32_t length, uint32_t code, uint32_t flags) {
  const unsigned char* bytes = (const unsigned char*)payload;
  uint32_t shown = length < MAX_SHOWN ? length : MAX_SHOWN;
  uint32_t i;
  const char* what;
  if (bytes == NULL || length == 0) {
    fputs(", no payload", stdout);
    return;
  }
  what = Describe((const char*)bytes, length, code, flags);
  if (what) printf(", %s", what);
  if (Printable(bytes, shown)) {
    fputs(": \"", stdout);
    for (i = 0; i < shown; ++i) {
      if (bytes[i] == '\n')
        fputs("\\n", stdout);
      else if (bytes[i] == '\r')
        fputs("\\r", stdout);
      else
        putchar(bytes[i]);
    }
    putchar('"');
  } else {
    fputs(": hex", stdout);
    if (shown > 64) shown = 64;
    for (i = 0; i < shown; ++i) printf(" %02x", bytes[i]);
  }
  if (shown < length) fputs(" ...", stdout);
}

static void PrintSource(uint32_t source) {
  if (source == KORVID_CORE_ID)
    printf(" source 0x%08x (core)", source);
  else
    printf(" source 0x%08x", source);
}

/* Entry points run on several threads (main, dispatcher, call threads): each
 * line is written under the stdout lock and flushed, so lines never mix and
 * show up at once even when stdout is a pipe. */
static void BeginLine(void) {
  flockfile(stdout);
  fputs(LOGGER_NAME ": ", stdout);
}

static void EndLine(void) {
  putchar('\n');
  fflush(stdout);
  funlockfile(stdout);
}

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  int i;
  (void)params; /* the logger posts nothing, so it needs no callback */
  info->pluginId = LOGGER_ID;
  /* Every code of every class; masks[5] (class 0x20) doubles as the close
   * key, so all ones also makes the logger the first plugin to be closed. */
  for (i = 0; i < KORVID_CLASS_COUNT; ++i) info->masks[i] = 0xFFFFFFFFu;
  info->writeFlag = 1;    /* Write deliveries of queued events */
  info->readFlag = 1;     /* the start-up Read call and broadcast Read calls */
  info->postLoadCall = 1; /* IOCTL kind 1 right after Load */
  info->loadError = 0;
  BeginLine();
  printf("Load: identifier 0x%04x, every code of every class", LOGGER_ID);
  EndLine();
  return 0;
}

KORVID_EXPORT int Open(OpenRequest* request, OpenReply* reply) {
  (void)request;
  (void)reply;
  BeginLine();
  fputs("Open", stdout);
  EndLine();
  return 0;
}

KORVID_EXPORT int Read(ReadRequest* request, ReadReply* reply) {
  static atomic_flag startupSeen = ATOMIC_FLAG_INIT;
  (void)reply;
  BeginLine();
  if (KorvidIsStartupRead(request)) {
    /* A broadcast posted without handle and payload looks the same as the
     * start-up call, which comes once: the first is taken for it. */
    fputs(atomic_flag_test_and_set(&startupSeen) ? "Read: broadcast, no handle, no payload"
                                                 : "Read: start-up call",
          stdout);
  } else {
    /* A broadcast Read call: the request has the payload and the handle, not
     * the code or the flags. The payload copy is freed when Read returns. */
    printf("Read: broadcast, handle %u, length %u", request->handle, request->length);
    PrintPayload(request->payload, request->length, 0, 0);
  }
  EndLine();
  return 0;
}

KORVID_EXPORT int Write(WriteRequest* request, WriteReply* reply) {
  BeginLine();
  printf("Write: code 0x%08x, flags 0x%03x,", request->code, request->flags);
  PrintSource(request->source);
  printf(", handle %u, length %u", request->handle, request->length);
  PrintPayload(request->payload, request->length, request->code, request->flags);
  EndLine();
  reply->keep = 0; /* done with the payload when Write returns */
  return 0;
}

KORVID_EXPORT int IOCTL(IoctlRequest* request, IoctlReply* reply) {
  BeginLine();
  if (request->kind == KORVID_IOCTL_POST_LOAD) {
    fputs("IOCTL kind 1: post-load call", stdout);
  } else {
    printf("IOCTL kind %u: %s, length %u", request->kind,
           request->kind == KORVID_IOCTL_ROUTE_OTHERS ? "routed to every plugin but the source"
                                                      : "routed to every plugin",
           request->buffer.length);
    PrintPayload(request->buffer.data, request->buffer.length, 0, 0);
    reply->keep = 0;
  }
  EndLine();
  return 0;
}

KORVID_EXPORT int Close(CloseRequest* request, CloseReply* reply) {
  (void)request;
  (void)reply;
  BeginLine();
  fputs("Close", stdout);
  EndLine();
  return 0;
}

KORVID_EXPORT int Unload(UnloadRequest* request, UnloadReply* reply) {
  (void)request;
  (void)reply;
  BeginLine();
  fputs("Unload", stdout);
  EndLine();
  return 0;
}
