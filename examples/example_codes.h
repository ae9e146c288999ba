/*
 * Identifiers and event codes of the example producer and consumer, and the
 * producer's protocol, for any plugin that asks the producer for frames.
 * Installed as <prefix>/include/korvid/example_codes.h:
 *   #include "example_codes.h"  or  #include <korvid/example_codes.h>
 *
 * Asking for frames: an immediate broadcast (source 0) in EXAMPLE_CLASS with
 * code EXAMPLE_CODE_REQUEST, a uint32_t frame count as payload (in the
 * machine's byte order; the producer sends at most 1,000) and a non-zero
 * handle that no other stream uses. The producer answers from the Read call
 * that the broadcast makes: one queued event per frame, source
 * EXAMPLE_PRODUCER_ID, EXAMPLE_CLASS, code EXAMPLE_CODE_FRAME, the asker's
 * handle, the text "frame I of N" as payload (no NUL) and the frame's number
 * I as a uint32_t in the first four bytes of `detail`. It posts a frame only
 * after the previous frame's payload copy is freed, and stops early when a
 * post is refused (a block request for the handle, memory throttling, no
 * memory). Every plugin subscribed to EXAMPLE_CODE_FRAME gets the frames of
 * every stream: tell yours by `handle`.
 *
 * Codes are the plugins' own business: the core only compares them with
 * subscription masks. These two have a non-zero top byte on purpose, so that
 * the two match keys differ and the examples have to use the right one:
 *
 *   code                   queued key (Write)     broadcast key (Read)
 *   EXAMPLE_CODE_FRAME     0x04000001             0x01000001
 *   EXAMPLE_CODE_REQUEST   0x04000002             0x01000002
 */
#ifndef KORVID_EXAMPLES_EXAMPLE_CODES_H_
#define KORVID_EXAMPLES_EXAMPLE_CODES_H_

#include "plugin_interface.h"

/* Plugin identifiers: unique among the plugins loaded together. */
#define EXAMPLE_PRODUCER_ID 0x2001u
#define EXAMPLE_CONSUMER_ID 0x2002u

/* Both examples post and subscribe in event class 0x2. Class 0x1 would make
 * frames with code bit 24 subject to memory throttling. */
#define EXAMPLE_CLASS KORVID_CLASS_02

/* A queued event from the producer: one frame. Payload: text. */
#define EXAMPLE_CODE_FRAME 0x02000001u
/* An immediate broadcast asking the producer for frames. Payload: a uint32_t
 * frame count. The broadcast's handle is the stream's handle. */
#define EXAMPLE_CODE_REQUEST 0x02000002u

/* The handle the consumer puts on its request (any non-zero value that no
 * other stream uses; the consumer's identifier is a handy choice). */
#define EXAMPLE_CONSUMER_HANDLE EXAMPLE_CONSUMER_ID

/* How many frames the consumer asks for, unless consumer.conf says
 * "frames = N". */
#define EXAMPLE_FRAME_COUNT 5u

#endif /* KORVID_EXAMPLES_EXAMPLE_CODES_H_ */
