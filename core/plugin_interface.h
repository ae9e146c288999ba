/*
 * The binary interface between the Korvid core and its plugins.
 *
 * A plugin is a shared object in the folder "plugins" beside the core's
 * executable. It exports up to eight entry points (Load, Unload, Open, Close,
 * Read, Write, Seek, IOCTL), each taking two record pointers and returning an
 * int, and it posts events back through the callback that Load hands it.
 *
 * Every record opens with two 32-bit words: its size in bytes and its version.
 * The core fills both in every record it builds and never checks them in the
 * records a plugin hands over.
 *
 * This header is frozen. Records never change; the interface grows only by new
 * records or new record versions, and the header by helpers that compile to
 * the same calls (static inline, no exported symbol). It is plain C, depends
 * on nothing but <stdint.h> and <stddef.h>, and on 32-bit x86 every offset
 * below is pinned by a static assertion. On x86_64 the same declarations give
 * the natural 64-bit layout of the same fields in the same order; the size
 * words then carry sizeof of each record.
 *
 * Supported languages: C99, C11 and C17, and C++11 to C++20, with gcc and
 * clang; the header compiles without a warning under -Wall -Wextra -pedantic
 * -Wcast-qual, and in C++ also -Wold-style-cast -Wuseless-cast. C89 and C++98
 * are not supported (the header needs inline functions, fixed-width types and
 * static assertions).
 *
 * Threads and ownership, in short (each entry point says more):
 *   - Load, Open, Close, Unload run on the core's main thread, one at a time.
 *   - Write, and IOCTL kinds 2 and 3, run on the one dispatcher thread.
 *   - Read, and IOCTL kind 1, run each on a call thread of its own.
 *   - A request belongs to the core and is valid only during the call; the
 *     plugin writes only the reply.
 *   - The callback may be called from any thread, at any time after Load has
 *     handed it over, also from inside any entry point.
 */
#ifndef KORVID_CORE_PLUGIN_INTERFACE_H_
#define KORVID_CORE_PLUGIN_INTERFACE_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks a plugin's entry points for export from its shared object. */
#define KORVID_EXPORT __attribute__((visibility("default")))

/* The interface's version. The major number counts incompatible changes of
 * the binary interface (there have been none: a plugin built against any
 * version runs in any core); the minor number counts additions to this
 * header. Minor 1 added the helpers at the end of the header. Test it with
 * #if KORVID_INTERFACE_VERSION >= KORVID_MAKE_VERSION(1, 1). */
#define KORVID_INTERFACE_MAJOR 1
#define KORVID_INTERFACE_MINOR 1
#define KORVID_MAKE_VERSION(major, minor) (((major) << 16) | (minor))
#define KORVID_INTERFACE_VERSION KORVID_MAKE_VERSION(KORVID_INTERFACE_MAJOR, KORVID_INTERFACE_MINOR)

/* ---- Identifiers --------------------------------------------------------- */

/* The core's own identifier: `source` of its posts, its holder identifier and
 * its ID in XML messages (printed signed: -2147483648). */
#define KORVID_CORE_ID 0x80000000u
/* A plugin with this identifier is put at the front of the plugin table. */
#define KORVID_FRONT_ID 0x60000u

/* ---- Event flags ----------------------------------------------------------- */

/* Event-class bits; each selects the subscription mask paired with it. */
#define KORVID_CLASS_01 0x1u /* with code bit 24: video, throttled when memory is low */
#define KORVID_CLASS_02 0x2u
#define KORVID_CLASS_04 0x4u /* the core's throttling notice */
#define KORVID_CLASS_08 0x8u
#define KORVID_CLASS_10 0x10u
#define KORVID_CLASS_20 0x20u /* its mask is also the close key */
#define KORVID_CLASS_40 0x40u /* the core's text messages */
#define KORVID_CLASS_80 0x80u
#define KORVID_CLASS_400 0x400u
/* Number of event-class bits, and so of subscription masks in PluginInfo. */
#define KORVID_CLASS_COUNT 9

/* Routing flags of queued events. 0x100: IOCTL kind 2 to every plugin but the
 * source. 0x800: IOCTL kind 3 to every plugin that 0x100 does not route. */
#define KORVID_ROUTE_OTHERS 0x100u
#define KORVID_ROUTE_ALL 0x800u

/* `flags` exactly this: a release request (a holder lets go of a payload). */
#define KORVID_RELEASE_REQUEST 512u
/* `flags` exactly this with `source` 0: a block request for `handle`. */
#define KORVID_BLOCK_REQUEST 4096u

/* A queued event of class 0x1 whose code has this bit is refused while memory
 * throttling is in force. */
#define KORVID_CODE_VIDEO_BIT 0x01000000u

/* Codes of the core's own messages. */
#define KORVID_CODE_TEXT 0x1000002u /* plain text, flags 0x40 */
#define KORVID_CODE_XML 0x1000010u  /* XML document, flags 0x100 or 0x4 */

/* ---- Results of a post (EventReply.result) --------------------------------- */

#define KORVID_POST_OK 0           /* queued, started, released or blocked */
#define KORVID_POST_REFUSED 1      /* blocked handle, or a handle without a thread slot */
#define KORVID_POST_THROTTLED 5    /* memory throttling refuses this video event */
#define KORVID_POST_NO_MEMORY (-1) /* no memory for the core's copy, or a Read call not made */

/* ---- IOCTL kinds ------------------------------------------------------------ */

#define KORVID_IOCTL_POST_LOAD 1u    /* the post-load call, on a call thread */
#define KORVID_IOCTL_ROUTE_OTHERS 2u /* a queued event with flag 0x100 */
#define KORVID_IOCTL_ROUTE_ALL 3u    /* a queued event with flag 0x800 */

/* ---- Record versions -------------------------------------------------------- */

#define KORVID_RECORD_VERSION 1u      /* every record but LoadParams */
#define KORVID_LOAD_PARAMS_VERSION 3u /* LoadParams */

/* Bytes of an EventRecord's `detail`, which the core carries unread. */
#define KORVID_DETAIL_SIZE 152

/* ---- Records -------------------------------------------------------------- */

/* The common head of every record. */
typedef struct RecordHeader {
  uint32_t size;    /* the record's size in bytes */
  uint32_t version; /* the record's version */
} RecordHeader;

/* One event, posted through the callback. Read during the call only: the
 * poster may reuse the record and free the payload when the call returns. */
typedef struct EventRecord {
  uint32_t size;    /* sizeof(EventRecord): 184 on 32-bit x86 */
  uint32_t version; /* 1 */
  uint32_t length;  /* payload length in bytes */
  void* payload;    /* payload bytes, or NULL; in a release request, the copy released */
  uint32_t source;  /* the poster's identifier; 0 asks for an immediate broadcast */
  uint32_t handle;  /* flow-control handle, 0 for none */
  uint32_t flags;   /* event-class bits and routing flags, or 512 / 4096 */
  uint32_t code;    /* the kind of event, matched against subscription masks */
  uint8_t detail[KORVID_DETAIL_SIZE]; /* not read by the core; reaches Write unchanged */
} EventRecord;

/* The outcome of a post. The core writes `result` and nothing else. */
typedef struct EventReply {
  uint32_t size;    /* 12 */
  uint32_t version; /* 1 */
  int32_t result;   /* KORVID_POST_OK, _REFUSED, _THROTTLED or _NO_MEMORY */
} EventReply;

/* The core's function for posting; always returns 0, the outcome is in
 * reply->result. May be called from any thread, also re-entrantly. */
typedef int (*KorvidCallback)(EventRecord* event, EventReply* reply);

/* First argument of Load; valid during the call only. */
typedef struct LoadParams {
  uint32_t size;           /* sizeof(LoadParams): 16 on 32-bit x86 */
  uint32_t version;        /* 3 */
  void* hostContext;       /* opaque to the plugin; never expected back */
  KorvidCallback callback; /* the core's posting function; keep it */
} LoadParams;

/* Second argument of Load: the core zero-fills it and sets the head; the
 * plugin fills the rest. The core keeps a copy of the whole record. */
typedef struct PluginInfo {
  uint32_t size;     /* 64 */
  uint32_t version;  /* 1 */
  uint32_t pluginId; /* unique among loaded plugins; `source` of its posts */
  /* Subscription masks, one per event-class bit, in the order
   * 0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x400 (KorvidClassBit(i) is
   * the bit of masks[i]). masks[5], the mask of class 0x20, is also the close
   * key: plugins are closed largest key first. */
  uint32_t masks[KORVID_CLASS_COUNT];
  uint32_t reserved48;
  uint8_t postLoadCall; /* non-zero: call IOCTL kind 1 right after Load */
  uint8_t reserved53;
  uint8_t readFlag;  /* non-zero: take Read calls (start-up and broadcast) */
  uint8_t writeFlag; /* non-zero: take Write deliveries of matching queued events */
  uint32_t reserved56;
  int32_t loadError; /* non-zero: Load failed, whatever it returned */
} PluginInfo;

/* Open, Close and Unload records: the core sends these words and reads nothing back. */
typedef struct OpenRequest {
  uint32_t size, version;
  uint32_t reserved[3];
} OpenRequest;
typedef struct OpenReply {
  uint32_t size, version;
  uint32_t reserved[2];
} OpenReply;
typedef struct CloseRequest {
  uint32_t size, version;
  uint32_t reserved;
} CloseRequest;
typedef struct CloseReply {
  uint32_t size, version;
  uint32_t reserved;
} CloseReply;
typedef struct UnloadRequest {
  uint32_t size, version;
} UnloadRequest;
typedef struct UnloadReply {
  uint32_t size, version;
  uint32_t reserved;
} UnloadReply;

/* A Read call: the start-up call (no payload, handle 0) or a broadcast call.
 * The payload is a copy private to this call, freed when the call returns.
 * A broadcast posted with handle 0 and no payload arrives exactly like the
 * start-up call, and every broadcast of code 0 matches every plugin that
 * takes Read calls (key 0 is in every mask): post broadcasts with a handle or
 * a payload, and see KorvidIsStartupRead. */
typedef struct ReadRequest {
  uint32_t size;        /* sizeof(ReadRequest): 28 on 32-bit x86 */
  uint32_t version;     /* 1 */
  uint32_t kind;        /* 0 */
  uint8_t onCallThread; /* 1: every Read call runs on a call thread of its own */
  uint8_t reserved13[3];
  uint32_t length; /* payload length, 0 for the start-up call */
  void* payload;   /* the call's own copy of the payload, or NULL */
  uint32_t handle; /* the broadcast's handle, 0 for none */
} ReadRequest;

typedef struct ReadReply {
  uint32_t size, version;
  uint32_t reserved[3];
} ReadReply;

/* A Write delivery of one queued event, on the dispatcher thread. The fields
 * from `length` to `detail` are those of the queued EventRecord; `payload` is
 * the core's copy, valid during the call and for as long as the plugin keeps
 * it (WriteReply.keep). */
typedef struct WriteRequest {
  uint32_t size;        /* sizeof(WriteRequest): 192 on 32-bit x86 */
  uint32_t version;     /* 1 */
  uint32_t kind;        /* 0 */
  uint8_t onCallThread; /* 0: the dispatcher thread makes the call */
  uint8_t reserved13[3];
  uint32_t length;
  void* payload;
  uint32_t source;
  uint32_t handle;
  uint32_t flags;
  uint32_t code;
  uint8_t detail[KORVID_DETAIL_SIZE];
} WriteRequest;

typedef struct WriteReply {
  uint32_t size;    /* 24 */
  uint32_t version; /* 1 */
  uint32_t reserved[3];
  /* Non-zero: the plugin keeps holding the payload after the call, until it
   * posts a release request (flags 512, payload = the pointer it was given,
   * source = its identifier). */
  uint32_t keep;
} WriteReply;

/* A payload inside an IoctlRequest of kind 2 or 3. */
typedef struct BufferRecord {
  uint32_t size;    /* sizeof(BufferRecord): 16 on 32-bit x86 */
  uint32_t version; /* 1 */
  uint32_t length;  /* the event's payload length */
  void* data;       /* the core's payload copy, or NULL; kept like a Write payload */
} BufferRecord;

typedef struct IoctlRequest {
  uint32_t size;    /* sizeof(IoctlRequest): 28 on 32-bit x86 */
  uint32_t version; /* 1 */
  uint32_t kind;    /* KORVID_IOCTL_POST_LOAD, _ROUTE_OTHERS or _ROUTE_ALL */
  /* Kinds 2 and 3: the event's payload. Kind 1: the same bytes hold a
   * RecordHeader {8, 1} followed by zero words (size 8, version 1, length 0,
   * data NULL). */
  BufferRecord buffer;
} IoctlRequest;

typedef struct IoctlReply {
  uint32_t size;    /* 28 */
  uint32_t version; /* 1 */
  uint32_t kind;    /* the request's kind */
  uint32_t reserved;
  uint32_t keep;       /* kinds 2 and 3: non-zero keeps the payload, as WriteReply.keep */
  RecordHeader nested; /* {8, 1} */
} IoctlReply;

/* ---- Entry points ------------------------------------------------------------
 * Every entry point takes two record pointers and returns an int; the core
 * resolves them by these exact names, and calls only those a plugin exports.
 *
 * Load   main thread, once. Read params, fill info; return 0 to be accepted.
 * Open   main thread, once, after every plugin is loaded. Its result is shown
 *        in the status document.
 * Read   a call thread of its own: the start-up call once the core runs (Read
 *        flag set), and one call per immediate broadcast the plugin matches.
 * Write  the dispatcher thread, once per matching queued event (Write flag set).
 *        A plugin that blocks here holds up every delivery.
 * IOCTL  kind 1 on a call thread right after Load (postLoadCall set); kinds 2
 *        and 3 on the dispatcher thread for routed queued events.
 * Close  main thread, once, at stop, largest close key first.
 * Unload main thread, once, after every plugin is closed; then the library is
 *        unloaded.
 * Seek   resolved, never called.
 * Return values other than those of Load and Open are ignored. */

/* The generic form in which the core keeps every entry point. */
typedef int (*KorvidEntryPoint)(void* request, void* reply);

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info);
KORVID_EXPORT int Unload(UnloadRequest* request, UnloadReply* reply);
KORVID_EXPORT int Open(OpenRequest* request, OpenReply* reply);
KORVID_EXPORT int Close(CloseRequest* request, CloseReply* reply);
KORVID_EXPORT int Read(ReadRequest* request, ReadReply* reply);
KORVID_EXPORT int Write(WriteRequest* request, WriteReply* reply);
KORVID_EXPORT int IOCTL(IoctlRequest* request, IoctlReply* reply);

/* ---- Matching ------------------------------------------------------------------
 * An event's code becomes a match key before it is compared with masks, and
 * the two delivery paths use different keys. A plugin matches when some class
 * bit set in `flags` has a mask holding every bit of the key. */

/* Key of a queued event: the top byte moves up one bit (code bit 31 is
 * dropped, key bit 24 is 0). 0x1000002 -> 0x2000002. */
static inline uint32_t KorvidQueuedKey(uint32_t code) {
  return (code & 0x00FFFFFFu) | ((code & 0x7F000000u) << 1);
}

/* Key of an immediate broadcast: the top byte moves down one bit (key bit 23
 * is code bit 23 or code bit 24; key bit 31 is 0). 0x1000002 -> 0x800002. */
static inline uint32_t KorvidBroadcastKey(uint32_t code) {
  return (code & 0x00FFFFFFu) | ((code & 0xFF000000u) >> 1);
}

/* The class bit whose subscription mask is PluginInfo.masks[index], index 0 to 8. */
static inline uint32_t KorvidClassBit(int index) {
  return index < 8 ? (1u << index) : KORVID_CLASS_400;
}

/* Non-zero when some class bit in flags has a mask containing the whole key. */
static inline int KorvidMatches(const PluginInfo* info, uint32_t flags, uint32_t key) {
  int i;
  for (i = 0; i < KORVID_CLASS_COUNT; ++i) {
    if ((flags & KorvidClassBit(i)) && (key & info->masks[i]) == key) return 1;
  }
  return 0;
}

/* The close key: the mask of class 0x20. */
static inline uint32_t KorvidCloseKey(const PluginInfo* info) { return info->masks[5]; }

/* ---- Helpers -------------------------------------------------------------------
 * Functions that fill records and post them the way hand-written code does;
 * each compiles to the same stores and the same call of the callback. A post
 * helper returns the post's result (KORVID_POST_...), or KORVID_POST_REFUSED
 * without posting when `post` is NULL (no callback yet). Payloads are read
 * only: the core copies what it keeps before the callback returns. */

/* A null pointer that C++ warnings accept. */
#ifdef __cplusplus
#define KORVID_NULL nullptr
#else
#define KORVID_NULL NULL
#endif

/* The index in PluginInfo.masks of one event-class bit (KORVID_CLASS_...), or
 * -1 when classBit is not exactly one class bit. */
static inline int KorvidClassIndex(uint32_t classBit) {
  int i;
  for (i = 0; i < KORVID_CLASS_COUNT; ++i) {
    if (KorvidClassBit(i) == classBit) return i;
  }
  return -1;
}

/* Subscribes to `code` in every class bit of `classBits`, for the path the
 * code will come by: adds the code's queued key (Write deliveries) or its
 * broadcast key (Read calls) to the mask of each class. Returns the number of
 * masks changed; 0 means that classBits holds no class bit. A mask takes every
 * code whose key bits it holds, so two codes subscribed in one class also
 * bring in every code made of their key bits together, code 0 always. */
static inline int KorvidSubscribeKey(PluginInfo* info, uint32_t classBits, uint32_t key) {
  int i, changed = 0;
  for (i = 0; i < KORVID_CLASS_COUNT; ++i) {
    if ((classBits & KorvidClassBit(i)) != 0) {
      info->masks[i] |= key;
      ++changed;
    }
  }
  return changed;
}
static inline int KorvidSubscribeQueued(PluginInfo* info, uint32_t classBits, uint32_t code) {
  return KorvidSubscribeKey(info, classBits, KorvidQueuedKey(code));
}
static inline int KorvidSubscribeBroadcast(PluginInfo* info, uint32_t classBits, uint32_t code) {
  return KorvidSubscribeKey(info, classBits, KorvidBroadcastKey(code));
}

/* Non-zero for a Read call with handle 0 and no payload: the start-up call,
 * or a broadcast that was posted with neither; nothing tells those two apart.
 * The start-up call comes once: a plugin that acts on it can note that. */
static inline int KorvidIsStartupRead(const ReadRequest* request) {
  return request->handle == 0 && request->payload == KORVID_NULL && request->length == 0;
}

/* Fills every field of `event`: a well-formed record with the given source,
 * flags and code, no payload, handle 0 and a zero detail. */
static inline void KorvidInitEvent(EventRecord* event, uint32_t source, uint32_t flags,
                                   uint32_t code) {
  int i;
  event->size = sizeof(EventRecord);
  event->version = KORVID_RECORD_VERSION;
  event->length = 0;
  event->payload = KORVID_NULL;
  event->source = source;
  event->handle = 0;
  event->flags = flags;
  event->code = code;
  for (i = 0; i < KORVID_DETAIL_SIZE; ++i) event->detail[i] = 0;
}

/* Points `event` at `length` bytes at `payload`, which may be read-only (a
 * string literal): the core never writes through a posted payload. */
static inline void KorvidSetPayload(EventRecord* event, const void* payload, uint32_t length) {
#ifdef __cplusplus
  event->payload = const_cast<void*>(payload);
#else
  union {
    const void* in;
    void* out;
  } pointer;
  pointer.in = payload;
  event->payload = pointer.out;
#endif
  event->length = payload != KORVID_NULL ? length : 0;
}

/* Posts `event` with a well-formed reply and returns the result. */
static inline int32_t KorvidPost(KorvidCallback post, EventRecord* event) {
  EventReply reply;
  reply.size = sizeof(EventReply);
  reply.version = KORVID_RECORD_VERSION;
  reply.result = KORVID_POST_REFUSED;
  if (post == KORVID_NULL) return KORVID_POST_REFUSED;
  post(event, &reply);
  return reply.result;
}

/* A queued event from `source`, the plugin's own identifier: Write to every
 * plugin with a mask that holds the code's queued key in one of the class
 * bits of `flags` (routing flags deliver it through IOCTL instead). `handle`
 * is 0 except in a stream posted from inside a broadcast Read call that
 * carries that handle (flow control). */
static inline int32_t KorvidPostQueued(KorvidCallback post, uint32_t source, uint32_t flags,
                                       uint32_t code, const void* payload, uint32_t length,
                                       uint32_t handle) {
  EventRecord event;
  KorvidInitEvent(&event, source, flags, code);
  KorvidSetPayload(&event, payload, length);
  event.handle = handle;
  return KorvidPost(post, &event);
}

/* A queued event whose payload is `text` without its terminating NUL. */
static inline int32_t KorvidPostText(KorvidCallback post, uint32_t source, uint32_t flags,
                                     uint32_t code, const char* text) {
  uint32_t length = 0;
  if (text != KORVID_NULL) {
    while (text[length] != '\0') ++length;
  }
  return KorvidPostQueued(post, source, flags, code, text, length, 0);
}

/* A release request: `source`, the plugin's own identifier, lets go of a
 * payload that it kept after a Write or IOCTL delivery (keep != 0). */
static inline int32_t KorvidPostRelease(KorvidCallback post, uint32_t source, const void* payload) {
  EventRecord event;
  KorvidInitEvent(&event, source, KORVID_RELEASE_REQUEST, 0);
  KorvidSetPayload(&event, payload, 0);
  return KorvidPost(post, &event);
}

/* An immediate broadcast: a Read call, each on a call thread of its own, for
 * every plugin with the Read flag and a mask that holds the code's broadcast
 * key in one of the class bits of `flags`; it also unblocks `handle`. Give it
 * a non-zero handle or a payload: with neither, it reaches every receiver
 * exactly like its start-up Read call. */
static inline int32_t KorvidPostBroadcast(KorvidCallback post, uint32_t flags, uint32_t code,
                                          const void* payload, uint32_t length, uint32_t handle) {
  return KorvidPostQueued(post, 0, flags, code, payload, length, handle);
}

/* A block request: later queued posts that carry `handle` are refused with
 * KORVID_POST_REFUSED, until a broadcast with that handle unblocks it. */
static inline int32_t KorvidPostBlock(KorvidCallback post, uint32_t handle) {
  EventRecord event;
  KorvidInitEvent(&event, 0, KORVID_BLOCK_REQUEST, 0);
  event.handle = handle;
  return KorvidPost(post, &event);
}

/* ---- Layout -------------------------------------------------------------------- */

#ifdef __cplusplus
#define KORVID_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KORVID_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* The fields of WriteRequest from `length` on are those of EventRecord,
 * 8 bytes further on, so a delivery copies them as one block. */
#define KORVID_WRITE_SHIFT(field) (offsetof(WriteRequest, field) - offsetof(EventRecord, field))
KORVID_STATIC_ASSERT(KORVID_WRITE_SHIFT(length) == 8, "WriteRequest.length");
KORVID_STATIC_ASSERT(KORVID_WRITE_SHIFT(payload) == 8, "WriteRequest.payload");
KORVID_STATIC_ASSERT(KORVID_WRITE_SHIFT(source) == 8, "WriteRequest.source");
KORVID_STATIC_ASSERT(KORVID_WRITE_SHIFT(handle) == 8, "WriteRequest.handle");
KORVID_STATIC_ASSERT(KORVID_WRITE_SHIFT(flags) == 8, "WriteRequest.flags");
KORVID_STATIC_ASSERT(KORVID_WRITE_SHIFT(code) == 8, "WriteRequest.code");
KORVID_STATIC_ASSERT(KORVID_WRITE_SHIFT(detail) == 8, "WriteRequest.detail");
KORVID_STATIC_ASSERT(sizeof(WriteRequest) - offsetof(WriteRequest, length) ==
                         sizeof(EventRecord) - offsetof(EventRecord, length),
                     "WriteRequest event block");

/* Records without pointers have one layout everywhere. */
KORVID_STATIC_ASSERT(sizeof(RecordHeader) == 8, "RecordHeader");
KORVID_STATIC_ASSERT(sizeof(EventReply) == 12, "EventReply");
KORVID_STATIC_ASSERT(sizeof(PluginInfo) == 64, "PluginInfo");
KORVID_STATIC_ASSERT(offsetof(PluginInfo, pluginId) == 8, "PluginInfo.pluginId");
KORVID_STATIC_ASSERT(offsetof(PluginInfo, masks) == 12, "PluginInfo.masks");
KORVID_STATIC_ASSERT(offsetof(PluginInfo, masks[5]) == 32, "PluginInfo close key");
KORVID_STATIC_ASSERT(offsetof(PluginInfo, masks[8]) == 44, "PluginInfo mask 0x400");
KORVID_STATIC_ASSERT(offsetof(PluginInfo, postLoadCall) == 52, "PluginInfo.postLoadCall");
KORVID_STATIC_ASSERT(offsetof(PluginInfo, readFlag) == 54, "PluginInfo.readFlag");
KORVID_STATIC_ASSERT(offsetof(PluginInfo, writeFlag) == 55, "PluginInfo.writeFlag");
KORVID_STATIC_ASSERT(offsetof(PluginInfo, loadError) == 60, "PluginInfo.loadError");
KORVID_STATIC_ASSERT(sizeof(OpenRequest) == 20, "OpenRequest");
KORVID_STATIC_ASSERT(sizeof(OpenReply) == 16, "OpenReply");
KORVID_STATIC_ASSERT(sizeof(CloseRequest) == 12, "CloseRequest");
KORVID_STATIC_ASSERT(sizeof(CloseReply) == 12, "CloseReply");
KORVID_STATIC_ASSERT(sizeof(UnloadRequest) == 8, "UnloadRequest");
KORVID_STATIC_ASSERT(sizeof(UnloadReply) == 12, "UnloadReply");
KORVID_STATIC_ASSERT(sizeof(ReadReply) == 20, "ReadReply");
KORVID_STATIC_ASSERT(sizeof(WriteReply) == 24, "WriteReply");
KORVID_STATIC_ASSERT(offsetof(WriteReply, keep) == 20, "WriteReply.keep");
KORVID_STATIC_ASSERT(sizeof(IoctlReply) == 28, "IoctlReply");
KORVID_STATIC_ASSERT(offsetof(IoctlReply, keep) == 16, "IoctlReply.keep");
KORVID_STATIC_ASSERT(offsetof(IoctlReply, nested) == 20, "IoctlReply.nested");
KORVID_STATIC_ASSERT(offsetof(EventRecord, length) == 8, "EventRecord.length");
KORVID_STATIC_ASSERT(offsetof(ReadRequest, onCallThread) == 12, "ReadRequest.onCallThread");
KORVID_STATIC_ASSERT(offsetof(ReadRequest, length) == 16, "ReadRequest.length");
KORVID_STATIC_ASSERT(offsetof(WriteRequest, onCallThread) == 12, "WriteRequest.onCallThread");
KORVID_STATIC_ASSERT(offsetof(WriteRequest, length) == 16, "WriteRequest.length");

#if defined(__i386__)
/* The reference layout: 32-bit little-endian x86, 4-byte pointers. */
KORVID_STATIC_ASSERT(sizeof(LoadParams) == 16, "LoadParams");
KORVID_STATIC_ASSERT(offsetof(LoadParams, hostContext) == 8, "LoadParams.hostContext");
KORVID_STATIC_ASSERT(offsetof(LoadParams, callback) == 12, "LoadParams.callback");
KORVID_STATIC_ASSERT(sizeof(EventRecord) == 184, "EventRecord");
KORVID_STATIC_ASSERT(offsetof(EventRecord, payload) == 12, "EventRecord.payload");
KORVID_STATIC_ASSERT(offsetof(EventRecord, source) == 16, "EventRecord.source");
KORVID_STATIC_ASSERT(offsetof(EventRecord, handle) == 20, "EventRecord.handle");
KORVID_STATIC_ASSERT(offsetof(EventRecord, flags) == 24, "EventRecord.flags");
KORVID_STATIC_ASSERT(offsetof(EventRecord, code) == 28, "EventRecord.code");
KORVID_STATIC_ASSERT(offsetof(EventRecord, detail) == 32, "EventRecord.detail");
KORVID_STATIC_ASSERT(sizeof(ReadRequest) == 28, "ReadRequest");
KORVID_STATIC_ASSERT(offsetof(ReadRequest, payload) == 20, "ReadRequest.payload");
KORVID_STATIC_ASSERT(offsetof(ReadRequest, handle) == 24, "ReadRequest.handle");
KORVID_STATIC_ASSERT(sizeof(WriteRequest) == 192, "WriteRequest");
KORVID_STATIC_ASSERT(offsetof(WriteRequest, payload) == 20, "WriteRequest.payload");
KORVID_STATIC_ASSERT(offsetof(WriteRequest, source) == 24, "WriteRequest.source");
KORVID_STATIC_ASSERT(offsetof(WriteRequest, code) == 36, "WriteRequest.code");
KORVID_STATIC_ASSERT(offsetof(WriteRequest, detail) == 40, "WriteRequest.detail");
KORVID_STATIC_ASSERT(sizeof(BufferRecord) == 16, "BufferRecord");
KORVID_STATIC_ASSERT(offsetof(BufferRecord, data) == 12, "BufferRecord.data");
KORVID_STATIC_ASSERT(offsetof(IoctlRequest, buffer) == 12, "IoctlRequest.buffer");
KORVID_STATIC_ASSERT(sizeof(IoctlRequest) == 28, "IoctlRequest");
#elif defined(__x86_64__)
/* The natural 64-bit layout of the same fields. */
KORVID_STATIC_ASSERT(sizeof(LoadParams) == 24, "LoadParams");
KORVID_STATIC_ASSERT(sizeof(EventRecord) == 192, "EventRecord");
KORVID_STATIC_ASSERT(offsetof(EventRecord, payload) == 16, "EventRecord.payload");
KORVID_STATIC_ASSERT(offsetof(EventRecord, detail) == 40, "EventRecord.detail");
KORVID_STATIC_ASSERT(sizeof(ReadRequest) == 40, "ReadRequest");
KORVID_STATIC_ASSERT(sizeof(WriteRequest) == 200, "WriteRequest");
KORVID_STATIC_ASSERT(sizeof(BufferRecord) == 24, "BufferRecord");
KORVID_STATIC_ASSERT(sizeof(IoctlRequest) == 40, "IoctlRequest");
#endif

#undef KORVID_WRITE_SHIFT
#undef KORVID_NULL

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KORVID_CORE_PLUGIN_INTERFACE_H_ */
