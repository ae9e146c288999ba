/*
 * The soak producer: from its start-up Read call it starts a thread that
 * posts events at a steady rate until the file SOAK_STOP_FILE appears or the
 * core closes it.
 *
 * Environment:
 *   SOAK_RATE             posts per second (default 1000)
 *   SOAK_BYTES            payload bytes, at least 8 (default 256)
 *   SOAK_BROADCAST_EVERY  every Nth post is an immediate broadcast (0: none; default 1000)
 *   SOAK_PRODUCER_STATUS  status file, rewritten once a second and at Close
 *   SOAK_STOP_FILE        its existence stops the posting
 *
 * Status: "producer state=running|stopped|closed posted= queued= broadcasts=
 * queued_ok= r0= r1= r5= rm1= rother= seconds=". The r counts are the results
 * of every post by value; queued_ok counts the queued posts that got 0.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bench/plugins/soak_common.h"
#include "core/plugin_interface.h"

static KorvidCallback post;
static uint64_t rate;
static uint32_t bytes;
static uint64_t broadcastEvery;
static const char* statusPath;
static const char* stopPath;

static pthread_t thread;
static atomic_int threadClaimed;
/* Set (release) once thread holds the started thread; Close joins it then. */
static atomic_int threadRunning;
static atomic_int quit;

/* Written by the posting thread only; read by Close after the join. */
static struct {
  uint64_t posted, queued, broadcasts, queuedOk, r0, r1, r5, rm1, rother;
  const char* state;
  double startedAt;
} counts = {0, 0, 0, 0, 0, 0, 0, 0, 0, "running", 0.0};

static void WriteStatus(void) {
  char line[512];
  snprintf(line, sizeof line,
           "producer state=%s posted=%llu queued=%llu broadcasts=%llu queued_ok=%llu r0=%llu "
           "r1=%llu r5=%llu rm1=%llu rother=%llu seconds=%.3f\n",
           counts.state, (unsigned long long)counts.posted, (unsigned long long)counts.queued,
           (unsigned long long)counts.broadcasts, (unsigned long long)counts.queuedOk,
           (unsigned long long)counts.r0, (unsigned long long)counts.r1,
           (unsigned long long)counts.r5, (unsigned long long)counts.rm1,
           (unsigned long long)counts.rother, SoakNow() - counts.startedAt);
  SoakWriteStatus(statusPath, line);
}

static void PostOne(unsigned char* payload) {
  const uint64_t sequence = counts.posted;
  memcpy(payload, &sequence, sizeof sequence);
  for (uint32_t i = SOAK_MIN_BYTES; i < bytes; ++i) payload[i] = SoakPatternByte(sequence, i);

  const int broadcast = broadcastEvery != 0 && sequence % broadcastEvery == broadcastEvery - 1;
  EventRecord event;
  memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = KORVID_RECORD_VERSION;
  event.length = bytes;
  event.payload = payload;
  event.source = broadcast ? 0u : SOAK_PRODUCER_ID;
  event.flags = KORVID_CLASS_02;
  event.code = broadcast ? SOAK_BROADCAST_CODE : SOAK_QUEUED_CODE;
  EventReply reply = {sizeof reply, KORVID_RECORD_VERSION, 12345};
  post(&event, &reply);

  ++counts.posted;
  if (broadcast) {
    ++counts.broadcasts;
  } else {
    ++counts.queued;
    if (reply.result == KORVID_POST_OK) ++counts.queuedOk;
  }
  switch (reply.result) {
    case KORVID_POST_OK:
      ++counts.r0;
      break;
    case KORVID_POST_REFUSED:
      ++counts.r1;
      break;
    case KORVID_POST_THROTTLED:
      ++counts.r5;
      break;
    case KORVID_POST_NO_MEMORY:
      ++counts.rm1;
      break;
    default:
      ++counts.rother;
      break;
  }
}

static void* Produce(void* unused) {
  (void)unused;
  unsigned char* payload = malloc(bytes);
  if (payload == NULL) return NULL;
  counts.startedAt = SoakNow();
  double lastStatus = counts.startedAt;
  double lastStopCheck = counts.startedAt;
  int stopped = 0;
  WriteStatus();
  while (!atomic_load(&quit)) {
    const double now = SoakNow();
    if (!stopped) {
      /* Posts what is due by now, so the rate holds over the run whatever
       * the sleeps' lengths. */
      const uint64_t due = (uint64_t)((now - counts.startedAt) * (double)rate);
      while (counts.posted < due && !atomic_load(&quit)) PostOne(payload);
      if (now - lastStopCheck >= 0.1) {
        lastStopCheck = now;
        if (stopPath != NULL && access(stopPath, F_OK) == 0) {
          stopped = 1;
          counts.state = "stopped";
          WriteStatus();
        }
      }
    }
    if (now - lastStatus >= 1.0) {
      lastStatus = now;
      WriteStatus();
    }
    SoakSleepMs(1);
  }
  free(payload);
  return NULL;
}

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  post = params->callback;
  rate = SoakEnvNumber("SOAK_RATE", 1000);
  const uint64_t wanted = SoakEnvNumber("SOAK_BYTES", 256);
  bytes = wanted < SOAK_MIN_BYTES ? SOAK_MIN_BYTES : (uint32_t)wanted;
  broadcastEvery = SoakEnvNumber("SOAK_BROADCAST_EVERY", 1000);
  statusPath = getenv("SOAK_PRODUCER_STATUS");
  stopPath = getenv("SOAK_STOP_FILE");
  info->pluginId = SOAK_PRODUCER_ID;
  info->readFlag = 1; /* for the start-up Read call; it subscribes to nothing */
  return 0;
}

/* The start-up call (no payload) starts the posting thread, once. */
KORVID_EXPORT int Read(ReadRequest* request, ReadReply* reply) {
  (void)reply;
  if (request->payload != NULL || request->length != 0) return 0;
  int expected = 0;
  if (!atomic_compare_exchange_strong(&threadClaimed, &expected, 1)) return 0;
  if (pthread_create(&thread, NULL, Produce, NULL) == 0) atomic_store(&threadRunning, 1);
  return 0;
}

KORVID_EXPORT int Close(CloseRequest* request, CloseReply* reply) {
  (void)request;
  (void)reply;
  atomic_store(&quit, 1);
  if (atomic_load(&threadRunning)) pthread_join(thread, NULL);
  counts.state = "closed";
  WriteStatus();
  return 0;
}

KORVID_EXPORT int Unload(UnloadRequest* request, UnloadReply* reply) {
  (void)request;
  (void)reply;
  return 0;
}
