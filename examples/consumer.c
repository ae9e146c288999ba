/*
 * consumer: asks the producer for frames and works on them off the
 * dispatcher thread, keeping each payload until it is done with it.
 *
 * Write runs on the core's one dispatcher thread, and every delivery to every
 * plugin waits while it runs, so the consumer does not work there. It answers
 * keep = 1, which lets it hold on to the core's payload copy after Write
 * returns, and hands the pointer to a worker thread. When the worker is done
 * it posts a release request (flags 512, the pointer it was given, its own
 * identifier as source); the core frees the copy once nobody holds it.
 *
 * The frames come from a stream with a handle (see producer.c): the producer
 * posts the next frame only after this one's copy is freed, so the worker's
 * pace sets the stream's pace.
 */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "example_codes.h"
#include "plugin_interface.h"

#define MAX_PENDING 64

static KorvidCallback corePost;

/* Frames handed from Write to the worker. Guarded by lock. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static struct {
  void* payload;
  uint32_t length;
} pending[MAX_PENDING];
static int pendingCount;
static int stopping;
static int workerRunning; /* written on the main thread, under lock */
static pthread_t worker;

/* Lets go of a payload copy that a Write delivery kept. */
static void Release(void* payload) {
  EventRecord event;
  EventReply result = {sizeof(EventReply), KORVID_RECORD_VERSION, 0};
  memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = KORVID_RECORD_VERSION;
  event.payload = payload;
  event.source = EXAMPLE_CONSUMER_ID;
  event.flags = KORVID_RELEASE_REQUEST;
  corePost(&event, &result);
}

static void* Work(void* unused) {
  (void)unused;
  pthread_mutex_lock(&lock);
  for (;;) {
    void* payload;
    uint32_t length;
    while (pendingCount == 0 && !stopping) pthread_cond_wait(&changed, &lock);
    if (pendingCount == 0) break; /* stopping, and nothing left */
    payload = pending[0].payload;
    length = pending[0].length;
    memmove(pending, pending + 1, sizeof pending[0] * (size_t)--pendingCount);
    pthread_mutex_unlock(&lock);

    /* The work itself, without the lock. The payload is valid until released. */
    printf("consumer: got \"%.*s\"\n", (int)length, (const char*)payload);
    fflush(stdout);
    Release(payload);

    pthread_mutex_lock(&lock);
  }
  pthread_mutex_unlock(&lock);
  return NULL;
}

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  corePost = params->callback;
  info->pluginId = EXAMPLE_CONSUMER_ID;
  /* Frames are queued events, so the mask holds the queued key. */
  info->masks[EXAMPLE_CLASS_INDEX] = KorvidQueuedKey(EXAMPLE_CODE_FRAME);
  info->writeFlag = 1;
  info->readFlag = 1; /* for the start-up Read call, which sends the request */
  return 0;
}

KORVID_EXPORT int Open(OpenRequest* request, OpenReply* reply) {
  (void)request;
  (void)reply;
  pthread_mutex_lock(&lock);
  stopping = 0;
  workerRunning = pthread_create(&worker, NULL, Work, NULL) == 0;
  pthread_mutex_unlock(&lock);
  return workerRunning ? 0 : 1; /* the status document shows it as OpenCode */
}

/* The start-up Read call runs once the core is fully up, on a call thread:
 * a good moment to ask for the stream. */
KORVID_EXPORT int Read(ReadRequest* request, ReadReply* reply) {
  uint32_t count = EXAMPLE_FRAME_COUNT;
  EventRecord event;
  EventReply result = {sizeof(EventReply), KORVID_RECORD_VERSION, 0};
  (void)reply;
  if (request->handle != 0 || request->payload != NULL) return 0; /* not the start-up call */

  memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = KORVID_RECORD_VERSION;
  event.length = sizeof count;
  event.payload = &count;
  event.source = 0; /* source 0: an immediate broadcast, delivered by Read calls */
  event.handle = EXAMPLE_CONSUMER_HANDLE;
  event.flags = EXAMPLE_CLASS;
  event.code = EXAMPLE_CODE_REQUEST;
  corePost(&event, &result);
  return 0;
}

KORVID_EXPORT int Write(WriteRequest* request, WriteReply* reply) {
  if (request->code != EXAMPLE_CODE_FRAME || request->payload == NULL) return 0;
  pthread_mutex_lock(&lock);
  if (workerRunning && pendingCount < MAX_PENDING) {
    pending[pendingCount].payload = request->payload;
    pending[pendingCount].length = request->length;
    ++pendingCount;
    reply->keep = 1; /* the worker releases it */
    pthread_cond_signal(&changed);
  }
  /* Otherwise keep stays 0: the core lets go of the copy when Write returns. */
  pthread_mutex_unlock(&lock);
  return 0;
}

/* Close runs after the last Write: the worker finishes what it holds and ends. */
KORVID_EXPORT int Close(CloseRequest* request, CloseReply* reply) {
  int running;
  (void)request;
  (void)reply;
  pthread_mutex_lock(&lock);
  running = workerRunning;
  workerRunning = 0; /* later Write deliveries are not kept */
  stopping = 1;
  pthread_cond_signal(&changed);
  pthread_mutex_unlock(&lock);
  if (running) pthread_join(worker, NULL);
  return 0;
}
