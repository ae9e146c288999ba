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
 * pace sets the stream's pace. Every plugin that subscribes to the frame code
 * gets the frames of every stream, so the consumer keeps only those of its
 * own handle and lets the others go at once: a frame it kept would hold back
 * somebody else's stream.
 *
 * Its setting, in consumer.conf in the core's settings folder (see
 * plugin_settings.h): how many frames to ask for,
 *   frames = 5
 * It logs what it gets with KorvidLog, where the core logs.
 */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example_codes.h"
#include "plugin_interface.h"
#include "plugin_log.h"
#include "plugin_settings.h"

#define NAME "consumer"
#define MAX_PENDING 64
#define MAX_FRAMES 1000u

static KorvidCallback corePost;
/* Set in Load, read on call threads after it. */
static uint32_t framesWanted = EXAMPLE_FRAME_COUNT;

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
    KorvidLog(LOG_INFO, NAME, "got \"%.*s\"", (int)length, (const char*)payload);
    /* Lets go of the copy: flags 512, this pointer, our identifier. */
    KorvidPostRelease(corePost, EXAMPLE_CONSUMER_ID, payload);

    pthread_mutex_lock(&lock);
  }
  pthread_mutex_unlock(&lock);
  return NULL;
}

/* Reads consumer.conf, if there is one. A line it cannot use is logged and
 * skipped; the default stands. */
static void ReadSettings(void) {
  char path[512], key[32], value[32];
  int line = 0, got;
  FILE* file;
  if (KorvidSettingsPath(path, sizeof path, NAME) != 0 || (file = fopen(path, "r")) == NULL) return;
  while ((got = KorvidSettingsNext(file, &line, key, sizeof key, value, sizeof value)) != 0) {
    unsigned long frames;
    char* end;
    if (got > 0 && strcmp(key, "frames") == 0) {
      frames = strtoul(value, &end, 10);
      if (*value != '\0' && *end == '\0' && frames >= 1 && frames <= MAX_FRAMES) {
        framesWanted = (uint32_t)frames;
        continue;
      }
    }
    KorvidLog(LOG_WARNING, NAME, "%s line %d: not used (frames = 1 to %u)", path, line, MAX_FRAMES);
  }
  fclose(file);
}

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  corePost = params->callback;
  ReadSettings();
  info->pluginId = EXAMPLE_CONSUMER_ID;
  /* Frames are queued events: the mask of their class takes the queued key. */
  KorvidSubscribeQueued(info, EXAMPLE_CLASS, EXAMPLE_CODE_FRAME);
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
  static atomic_flag asked = ATOMIC_FLAG_INIT;
  uint32_t count = framesWanted;
  (void)reply;
  /* Every broadcast of code 0 reaches this plugin too (key 0 is in every
   * mask), and one without handle and payload looks just like the start-up
   * call; that call comes once, so ask once. */
  if (!KorvidIsStartupRead(request) || atomic_flag_test_and_set(&asked)) return 0;

  /* An immediate broadcast (source 0), delivered by Read calls. Its handle
   * ties the producer's frames to it (flow control); with a handle and a
   * payload it can never be taken for a start-up call. */
  if (KorvidPostBroadcast(corePost, EXAMPLE_CLASS, EXAMPLE_CODE_REQUEST, &count, sizeof count,
                          EXAMPLE_CONSUMER_HANDLE) == KORVID_POST_OK) {
    KorvidLog(LOG_INFO, NAME, "asked the producer for %u frames", count);
  }
  return 0;
}

KORVID_EXPORT int Write(WriteRequest* request, WriteReply* reply) {
  /* A frame of another plugin's stream: keep stays 0, so it is let go now. */
  if (request->code != EXAMPLE_CODE_FRAME || request->handle != EXAMPLE_CONSUMER_HANDLE ||
      request->payload == NULL) {
    return 0;
  }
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
