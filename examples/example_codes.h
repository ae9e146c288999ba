/*
 * Identifiers and event codes shared by the producer and consumer examples.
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

/* How many frames the consumer asks for. */
#define EXAMPLE_FRAME_COUNT 5u

#endif /* KORVID_EXAMPLES_EXAMPLE_CODES_H_ */
