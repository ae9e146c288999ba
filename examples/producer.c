/*
 * producer: streams frames to whoever asks, under the core's flow control.
 *
 * A plugin asks for frames with an immediate broadcast (source 0) of
 * EXAMPLE_CODE_REQUEST whose payload is a uint32_t count and whose handle is a
 * non-zero value of its choosing (see consumer.c). For that broadcast the core
 * calls the producer's Read on a call thread of its own. Inside that call the
 * producer posts the frames as queued events carrying the same handle:
 *
 *   - A queued post with a handle is accepted only from the thread of a
 *     broadcast Read call with a handle; from any other thread it is refused
 *     with KORVID_POST_REFUSED. So the frames are posted here, in Read.
 *   - Each such post with a payload first waits until the payload copy of the
 *     previous frame has been freed, that is until every plugin that took it
 *     has let go (a consumer that keeps a frame holds the stream back).
 *   - A block request (source 0, flags 4096) for the handle makes the next
 *     post fail with KORVID_POST_REFUSED: the producer then stops streaming.
 */
#include <stdio.h>
#include <string.h>

#include "example_codes.h"
#include "plugin_interface.h"

/* Frames per request at most, so a bad count cannot keep a call thread busy. */
#define MAX_FRAMES 1000u

static KorvidCallback corePost; /* set in Load, read on call threads after it */

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  corePost = params->callback;
  info->pluginId = EXAMPLE_PRODUCER_ID;
  /* Requests are broadcasts: the mask of their class takes the broadcast key. */
  KorvidSubscribeBroadcast(info, EXAMPLE_CLASS, EXAMPLE_CODE_REQUEST);
  info->readFlag = 1;
  return 0;
}

KORVID_EXPORT int Read(ReadRequest* request, ReadReply* reply) {
  uint32_t count, i;
  (void)reply;
  /* A request has a handle and a count; the start-up Read call (handle 0, no
   * payload) has neither. */
  if (request->handle == 0 || request->payload == NULL || request->length < sizeof count) return 0;
  memcpy(&count, request->payload, sizeof count); /* the payload may be unaligned */
  if (count > MAX_FRAMES) count = MAX_FRAMES;

  for (i = 1; i <= count; ++i) {
    char text[64];
    EventRecord event;
    int length = snprintf(text, sizeof text, "frame %u of %u", i, count);

    /* Non-zero source: a queued event. KorvidPostQueued would do, but this
     * one also carries the frame's number in `detail`, which reaches Write
     * unchanged. */
    KorvidInitEvent(&event, EXAMPLE_PRODUCER_ID, EXAMPLE_CLASS, EXAMPLE_CODE_FRAME);
    KorvidSetPayload(&event, text, (uint32_t)length); /* copied: ours again after the call */
    event.handle = request->handle;                   /* the stream's handle: flow control */
    memcpy(event.detail, &i, sizeof i);

    /* May wait for the previous frame; stops when blocked, throttled or out of memory. */
    if (KorvidPost(corePost, &event) != KORVID_POST_OK) break;
  }
  return 0;
}
