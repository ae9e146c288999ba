// CallRequest and CallReply: the core's own envelopes for a call made on a
// call thread. Only their bodies cross the plugin boundary; the envelopes
// never do, so they stay out of the plugin header.
#ifndef KORVID_EVENTS_CALL_RECORDS_H_
#define KORVID_EVENTS_CALL_RECORDS_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/plugin_interface.h"

// Places of the entry points in the list Load, Unload, Open, Close, Read,
// Write, Seek, IOCTL; the two that run on call threads.
constexpr uint32_t kOperationRead = 4;
constexpr uint32_t kOperationIoctl = 7;

constexpr uint32_t kCallRequestBodySize = 192;
constexpr uint32_t kCallReplyBodySize = 64;

struct CallRequest {
  uint32_t size;  // sizeof(CallRequest): 204 on 32-bit x86
  uint32_t version;
  uint32_t operation;
  // A ReadRequest or an IoctlRequest, the remaining bytes zero. A union keeps
  // the body aligned for the pointers inside it on 64-bit builds.
  union Body {
    ReadRequest read;
    IoctlRequest ioctl;
    uint8_t bytes[kCallRequestBodySize];
  } body;
};

struct CallReply {
  uint32_t size;  // 76
  uint32_t version;
  uint32_t operation;
  union Body {
    ReadReply read;
    IoctlReply ioctl;
    uint8_t bytes[kCallReplyBodySize];
  } body;
};

static_assert(sizeof(CallReply) == 76, "CallReply");

// The reply of every IOCTL call the core makes: {28, 1, kind, 0, 0, {8, 1}}.
inline IoctlReply NewIoctlReply(uint32_t kind) {
  IoctlReply reply;
  memset(&reply, 0, sizeof reply);
  reply.size = sizeof(IoctlReply);
  reply.version = KORVID_RECORD_VERSION;
  reply.kind = kind;
  reply.nested.size = sizeof(RecordHeader);
  reply.nested.version = KORVID_RECORD_VERSION;
  return reply;
}
#if defined(__i386__)
static_assert(sizeof(CallRequest) == 204, "CallRequest");
static_assert(offsetof(CallRequest, body) == 12, "CallRequest.body");
#endif

#endif  // KORVID_EVENTS_CALL_RECORDS_H_
