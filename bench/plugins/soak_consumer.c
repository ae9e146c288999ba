/*
 * The soak consumer: takes the producer's queued events with its Write flag
 * and its broadcasts with Read calls, checks every payload, keeps every Nth
 * queued payload and lets it go again from a thread of its own a little
 * later, so that what it holds stays bounded.
 *
 * Environment:
 *   SOAK_BYTES            the payload length the producer posts (default 256)
 *   SOAK_KEEP_EVERY       keep every Nth delivered payload (0: none; default 10)
 *   SOAK_HOLD_MS          how long a kept payload is held (default 20)
 *   SOAK_CONSUMER_STATUS  status file, rewritten once a second and at Close
 *
 * Status: "consumer state=running|closed delivered= kept= released=
 * release_failed= held= keep_skipped= corrupt= out_of_order= broadcasts=
 * startup_reads= heap=". heap is the allocator's count of bytes in use in the
 * whole process (the core's copies included), or -1 when the process's
 * allocator does not offer one; the consumer finds it by symbol, without
 * linking it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bench/plugins/soak_common.h"
#include "core/plugin_interface.h"

typedef int (*NumericPropertyFn)(const char* property, size_t* value);

static KorvidCallback post;
static uint32_t bytes;
static uint64_t keepEvery;
static double holdSeconds;
static const char* statusPath;
static NumericPropertyFn numericProperty;

/* Payloads kept and not yet released, oldest first; guarded by holdLock.
 * Write (the dispatcher thread) adds, the release thread and Close take. */
#define HOLD_CAPACITY 65536u
static struct {
  void* payload;
  double keptAt;
} held[HOLD_CAPACITY];
static uint32_t heldFirst, heldCount; /* guarded by holdLock */
static pthread_mutex_t holdLock = PTHREAD_MUTEX_INITIALIZER;

/* Started by the first start-up Read call; joined by Close. */
static pthread_t releaser;
static atomic_int releaserRunning;
static atomic_int quit;

/* Written by the dispatcher thread (Write) only, but read by the release
 * thread's status writes: atomics. lastSequence is Write's alone. */
static atomic_uint_fast64_t delivered, kept, keepSkipped, corrupt, outOfOrder;
static atomic_uint_fast64_t released, releaseFailed, broadcasts, startupReads;
static uint64_t lastSequence;
static int sawSequence;

static int PayloadIsIntact(const void* payload, uint32_t length, uint64_t* sequence) {
  if (payload == NULL || length != bytes) return 0;
  const unsigned char* p = payload;
  memcpy(sequence, p, sizeof *sequence);
  for (uint32_t i = SOAK_MIN_BYTES; i < length; ++i) {
    if (p[i] != SoakPatternByte(*sequence, i)) return 0;
  }
  return 1;
}

static void Release(void* payload) {
  EventRecord event;
  memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = KORVID_RECORD_VERSION;
  event.payload = payload;
  event.source = SOAK_CONSUMER_ID;
  event.flags = KORVID_RELEASE_REQUEST;
  EventReply reply = {sizeof reply, KORVID_RECORD_VERSION, 12345};
  post(&event, &reply);
  atomic_fetch_add(reply.result == KORVID_POST_OK ? &released : &releaseFailed, 1);
}

/* Takes the oldest held payload if it was kept before cutoff (any, for a
 * negative cutoff); NULL when there is none. */
static void* TakeHeld(double cutoff) {
  void* payload = NULL;
  pthread_mutex_lock(&holdLock);
  if (heldCount != 0 && (cutoff < 0 || held[heldFirst].keptAt <= cutoff)) {
    payload = held[heldFirst].payload;
    heldFirst = (heldFirst + 1) % HOLD_CAPACITY;
    --heldCount;
  }
  pthread_mutex_unlock(&holdLock);
  return payload;
}

static void WriteStatus(const char* state) {
  size_t heap = 0;
  long long heapReading = -1;
  if (numericProperty != NULL && numericProperty("generic.current_allocated_bytes", &heap) != 0) {
    heapReading = (long long)heap;
  }
  pthread_mutex_lock(&holdLock);
  const uint32_t holding = heldCount;
  pthread_mutex_unlock(&holdLock);
  char line[512];
  snprintf(line, sizeof line,
           "consumer state=%s delivered=%llu kept=%llu released=%llu release_failed=%llu "
           "held=%u keep_skipped=%llu corrupt=%llu out_of_order=%llu broadcasts=%llu "
           "startup_reads=%llu heap=%lld\n",
           state, (unsigned long long)atomic_load(&delivered),
           (unsigned long long)atomic_load(&kept), (unsigned long long)atomic_load(&released),
           (unsigned long long)atomic_load(&releaseFailed), holding,
           (unsigned long long)atomic_load(&keepSkipped), (unsigned long long)atomic_load(&corrupt),
           (unsigned long long)atomic_load(&outOfOrder),
           (unsigned long long)atomic_load(&broadcasts),
           (unsigned long long)atomic_load(&startupReads), heapReading);
  SoakWriteStatus(statusPath, line);
}

static void* ReleaseLoop(void* unused) {
  (void)unused;
  double lastStatus = 0;
  while (!atomic_load(&quit)) {
    const double now = SoakNow();
    void* payload;
    while ((payload = TakeHeld(now - holdSeconds)) != NULL) Release(payload);
    if (now - lastStatus >= 1.0) {
      lastStatus = now;
      WriteStatus("running");
    }
    SoakSleepMs(2);
  }
  return NULL;
}

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  post = params->callback;
  const uint64_t wanted = SoakEnvNumber("SOAK_BYTES", 256);
  bytes = wanted < SOAK_MIN_BYTES ? SOAK_MIN_BYTES : (uint32_t)wanted;
  keepEvery = SoakEnvNumber("SOAK_KEEP_EVERY", 10);
  holdSeconds = (double)SoakEnvNumber("SOAK_HOLD_MS", 20) / 1000.0;
  statusPath = getenv("SOAK_CONSUMER_STATUS");
  numericProperty = (NumericPropertyFn)dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty");
  info->pluginId = SOAK_CONSUMER_ID;
  /* Class 0x2, every key within the low byte: both the queued code and the
   * broadcast code, whose keys are the codes themselves. */
  info->masks[1] = 0xFFu;
  info->readFlag = 1;
  info->writeFlag = 1;
  return 0;
}

KORVID_EXPORT int Write(WriteRequest* request, WriteReply* reply) {
  const uint64_t n = atomic_fetch_add_explicit(&delivered, 1, memory_order_relaxed) + 1;
  uint64_t sequence = 0;
  if (!PayloadIsIntact(request->payload, request->length, &sequence) ||
      request->source != SOAK_PRODUCER_ID || request->code != SOAK_QUEUED_CODE) {
    atomic_fetch_add(&corrupt, 1);
    return 0;
  }
  /* One dispatcher delivers first in first out: sequence numbers rise. */
  if (sawSequence && sequence <= lastSequence) atomic_fetch_add(&outOfOrder, 1);
  sawSequence = 1;
  lastSequence = sequence;

  if (keepEvery == 0 || n % keepEvery != 0) return 0;
  int stored = 0;
  pthread_mutex_lock(&holdLock);
  if (heldCount < HOLD_CAPACITY) {
    const uint32_t at = (heldFirst + heldCount) % HOLD_CAPACITY;
    held[at].payload = request->payload;
    held[at].keptAt = SoakNow();
    ++heldCount;
    stored = 1;
  }
  pthread_mutex_unlock(&holdLock);
  if (stored) {
    reply->keep = 1;
    atomic_fetch_add(&kept, 1);
  } else {
    atomic_fetch_add(&keepSkipped, 1);
  }
  return 0;
}

/* The start-up call has no payload and starts the release thread (once the
 * core runs, so a plugin that the core then rejects leaves no thread behind);
 * every other call is a broadcast. */
KORVID_EXPORT int Read(ReadRequest* request, ReadReply* reply) {
  (void)reply;
  if (request->payload == NULL && request->length == 0) {
    if (atomic_fetch_add(&startupReads, 1) == 0 &&
        pthread_create(&releaser, NULL, ReleaseLoop, NULL) == 0) {
      atomic_store(&releaserRunning, 1);
    }
    return 0;
  }
  uint64_t sequence = 0;
  atomic_fetch_add(
      PayloadIsIntact(request->payload, request->length, &sequence) ? &broadcasts : &corrupt, 1);
  return 0;
}

/* No more Write calls come once the core closes plugins: let go of the rest. */
KORVID_EXPORT int Close(CloseRequest* request, CloseReply* reply) {
  (void)request;
  (void)reply;
  atomic_store(&quit, 1);
  if (atomic_load(&releaserRunning)) pthread_join(releaser, NULL);
  void* payload;
  while ((payload = TakeHeld(-1)) != NULL) Release(payload);
  WriteStatus("closed");
  return 0;
}

KORVID_EXPORT int Unload(UnloadRequest* request, UnloadReply* reply) {
  (void)request;
  (void)reply;
  return 0;
}
