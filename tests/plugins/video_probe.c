/*
 * video_probe: a second plugin beside the camera and the recorder, for the
 * recording tests, steered by the environment:
 *
 *   VIDEO_PROBE_ASK      non-empty: asks for every input the camera offers,
 *                        as a second consumer with handles of its own, and
 *                        counts the packets of its streams (never keeping
 *                        one); Close prints "video probe: N packets"
 *   VIDEO_PROBE_LIMIT    the core's heap limit in bytes: the probe brings the
 *   VIDEO_PROBE_MARGIN   heap to MARGIN bytes below it after the camera's
 *   VIDEO_PROBE_AFTER    AFTER-th packet (the inputs and files open, the heap
 *                        settled), so that a little more (a slow recorder's
 *                        backlog) makes the core throttle video
 *
 * The heap is read as the core reads it (tcmalloc's allocated bytes, looked
 * up in the process) and filled with untouched blocks of 64 MiB, which cost
 * address space and nothing else; Close frees them. It says what it did:
 *   "video probe: holding N MiB; heap H MiB of the limit L MiB"
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plugin_interface.h"
#include "video_events.h"

#define PROBE_ID 0x7B01u
#define BLOCK (64u << 20)
#define MAX_BLOCKS 256

typedef int (*NumericProperty)(const char* name, size_t* value);

/* Set in Load. */
static KorvidCallback post;
static int ask;
static uint64_t limit, margin, after;
/* The dispatcher's (Write), then Close's. */
static uint64_t seen, counted;
static uint32_t handles;
static void* blocks[MAX_BLOCKS];
static int blockCount;

static uint64_t Env(const char* name) {
  const char* value = getenv(name);
  return value != NULL ? strtoull(value, NULL, 10) : 0;
}

static void Fill(void) {
  NumericProperty property =
      (NumericProperty)(uintptr_t)dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty");
  size_t heap = 0;
  uint64_t want, held = 0;
  if (property == NULL || !property("generic.current_allocated_bytes", &heap)) {
    fprintf(stderr, "video probe: no heap reading in this process\n");
    return;
  }
  if (heap + margin >= limit) {
    fprintf(stderr, "video probe: the heap is at %zu already\n", heap);
    return;
  }
  want = limit - margin - heap;
  while (want > 0 && blockCount < MAX_BLOCKS) {
    size_t size = want > BLOCK ? BLOCK : (size_t)want;
    void* block = malloc(size);
    if (block == NULL) break;
    blocks[blockCount++] = block;
    held += size;
    want -= size;
  }
  fprintf(stderr, "video probe: holding %llu MiB; heap %zu MiB of the limit %llu MiB\n",
          (unsigned long long)(held >> 20), heap >> 20, (unsigned long long)(limit >> 20));
}

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  const char* value = getenv("VIDEO_PROBE_ASK");
  post = params->callback;
  ask = value != NULL && value[0] != '\0';
  limit = Env("VIDEO_PROBE_LIMIT");
  margin = Env("VIDEO_PROBE_MARGIN");
  after = Env("VIDEO_PROBE_AFTER");
  info->pluginId = PROBE_ID;
  KorvidSubscribeQueued(info, VIDEO_CLASS, VIDEO_CODE_OFFER);
  KorvidSubscribeQueued(info, VIDEO_CLASS, VIDEO_CODE_PACKET);
  info->writeFlag = 1;
  return 0;
}

KORVID_EXPORT int Write(WriteRequest* request, WriteReply* reply) {
  (void)reply;
  if (request->code == VIDEO_CODE_OFFER && ask && request->length == sizeof(VideoOffer)) {
    VideoOffer offer;
    VideoRequest want;
    memcpy(&offer, request->payload, sizeof offer);
    want.size = sizeof want;
    want.version = VIDEO_LAYOUT_VERSION;
    want.camera = request->source;
    want.input = offer.input;
    KorvidPostBroadcast(post, VIDEO_CLASS, VIDEO_CODE_REQUEST, &want, sizeof want,
                        (PROBE_ID << 16) | ++handles);
  }
  if (request->code != VIDEO_CODE_PACKET) return 0;
  if ((request->handle >> 16) == PROBE_ID) ++counted;
  if (++seen == after && limit != 0) Fill();
  return 0;
}

KORVID_EXPORT int Close(CloseRequest* request, CloseReply* reply) {
  (void)request;
  (void)reply;
  if (ask) fprintf(stderr, "video probe: %llu packets\n", (unsigned long long)counted);
  while (blockCount > 0) free(blocks[--blockCount]);
  return 0;
}
