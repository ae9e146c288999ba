/*
 * recorder: asks the example producer for a stream of frames and writes
 * every frame of it to a file in the core's state folder.
 *
 * A plugin as its author writes it from the plugin guide alone: the settings
 * file, the state folder, KorvidLog, the producer's protocol, the filter by
 * handle, keep and release from a writer thread of its own.
 *
 * recorder.conf, in the core's settings folder:
 *   frames = 20              how many frames to ask for (1 to 1000)
 *   file = recording.txt     the file, in the folder "recorder" of the state folder
 */
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "example_codes.h"
#include "plugin_interface.h"
#include "plugin_log.h"
#include "plugin_settings.h"

#define NAME "recorder"
#define RECORDER_ID 0x7201u
#define RECORDER_HANDLE RECORDER_ID
#define MAX_FRAMES 1000u
#define MAX_PENDING 16

static KorvidCallback post;

/* Set in Load and Open, on the main thread, before any other call. */
static uint32_t framesWanted = 20;
static char fileName[128] = "recording.txt";
static char path[1024];

/* Frames handed from Write to the writer. Guarded by lock. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static struct {
  void* payload;
  uint32_t length, number;
} pending[MAX_PENDING];
static int pendingCount;
static int stopping;
static int writing; /* the writer runs */
static pthread_t writer;

/* The writer's own. */
static FILE* out;
static uint32_t written;

static void ReadSettings(void) {
  char settings[512], key[32], value[128];
  int line = 0, got;
  FILE* file;
  if (KorvidSettingsPath(settings, sizeof settings, NAME) != 0 ||
      (file = fopen(settings, "r")) == NULL) {
    return;
  }
  while ((got = KorvidSettingsNext(file, &line, key, sizeof key, value, sizeof value)) != 0) {
    if (got > 0 && strcmp(key, "frames") == 0) {
      char* end;
      unsigned long n = strtoul(value, &end, 10);
      if (value[0] != '\0' && *end == '\0' && n >= 1 && n <= MAX_FRAMES) {
        framesWanted = (uint32_t)n;
        continue;
      }
    } else if (got > 0 && strcmp(key, "file") == 0) {
      /* One file name in the recorder's folder, never a path. */
      if (value[0] != '\0' && strchr(value, '/') == NULL && strcmp(value, ".") != 0 &&
          strcmp(value, "..") != 0) {
        snprintf(fileName, sizeof fileName, "%s", value);
        continue;
      }
    }
    KorvidLog(LOG_WARNING, NAME, "%s line %d: not used", settings, line);
  }
  fclose(file);
}

static void* WriteFrames(void* unused) {
  (void)unused;
  pthread_mutex_lock(&lock);
  for (;;) {
    void* payload;
    uint32_t length, number;
    while (pendingCount == 0 && !stopping) pthread_cond_wait(&changed, &lock);
    if (pendingCount == 0) break;
    payload = pending[0].payload;
    length = pending[0].length;
    number = pending[0].number;
    memmove(pending, pending + 1, sizeof pending[0] * (size_t)--pendingCount);
    pthread_mutex_unlock(&lock);

    if (fprintf(out, "%u %.*s\n", number, (int)length, (const char*)payload) < 0 ||
        fflush(out) != 0) {
      KorvidLog(LOG_ERR, NAME, "cannot write %s: %s", path, strerror(errno));
    } else if (++written == framesWanted) {
      KorvidLog(LOG_INFO, NAME, "recorded %u of %u frames to %s", written, framesWanted, path);
    }
    KorvidPostRelease(post, RECORDER_ID, payload);

    pthread_mutex_lock(&lock);
  }
  pthread_mutex_unlock(&lock);
  return NULL;
}

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  post = params->callback;
  ReadSettings();
  info->pluginId = RECORDER_ID;
  KorvidSubscribeQueued(info, EXAMPLE_CLASS, EXAMPLE_CODE_FRAME);
  info->writeFlag = 1;
  info->readFlag = 1; /* for the start-up Read call, which asks */
  return 0;
}

KORVID_EXPORT int Open(OpenRequest* request, OpenReply* reply) {
  char folder[512];
  (void)request;
  (void)reply;
  if (KorvidStatePath(folder, sizeof folder, NAME) != 0 ||
      (mkdir(folder, 0750) != 0 && errno != EEXIST)) {
    KorvidLog(LOG_ERR, NAME, "cannot make the folder %s: %s", folder, strerror(errno));
    return 1;
  }
  snprintf(path, sizeof path, "%s/%s", folder, fileName);
  out = fopen(path, "w");
  if (out == NULL) {
    KorvidLog(LOG_ERR, NAME, "cannot write %s: %s", path, strerror(errno));
    return 1;
  }
  pthread_mutex_lock(&lock);
  stopping = 0;
  writing = pthread_create(&writer, NULL, WriteFrames, NULL) == 0;
  pthread_mutex_unlock(&lock);
  if (!writing) {
    fclose(out);
    return 1;
  }
  KorvidLog(LOG_INFO, NAME, "recording %u frames to %s", framesWanted, path);
  return 0;
}

KORVID_EXPORT int Read(ReadRequest* request, ReadReply* reply) {
  static atomic_flag asked = ATOMIC_FLAG_INIT;
  uint32_t count = framesWanted;
  (void)reply;
  if (!KorvidIsStartupRead(request) || atomic_flag_test_and_set(&asked)) return 0;
  if (KorvidPostBroadcast(post, EXAMPLE_CLASS, EXAMPLE_CODE_REQUEST, &count, sizeof count,
                          RECORDER_HANDLE) != KORVID_POST_OK) {
    KorvidLog(LOG_ERR, NAME, "the core refused the request for frames");
  }
  return 0;
}

KORVID_EXPORT int Write(WriteRequest* request, WriteReply* reply) {
  uint32_t number;
  /* Frames of another plugin's stream are let go when Write returns. */
  if (request->code != EXAMPLE_CODE_FRAME || request->handle != RECORDER_HANDLE ||
      request->payload == NULL) {
    return 0;
  }
  memcpy(&number, request->detail, sizeof number);
  pthread_mutex_lock(&lock);
  if (writing && pendingCount < MAX_PENDING) {
    pending[pendingCount].payload = request->payload;
    pending[pendingCount].length = request->length;
    pending[pendingCount].number = number;
    ++pendingCount;
    reply->keep = 1; /* the writer releases it once it is on disk */
    pthread_cond_signal(&changed);
  }
  pthread_mutex_unlock(&lock);
  return 0;
}

KORVID_EXPORT int Close(CloseRequest* request, CloseReply* reply) {
  int running;
  (void)request;
  (void)reply;
  pthread_mutex_lock(&lock);
  running = writing;
  writing = 0;
  stopping = 1;
  pthread_cond_signal(&changed);
  pthread_mutex_unlock(&lock);
  if (!running) return 0;
  pthread_join(writer, NULL);
  fclose(out);
  KorvidLog(LOG_INFO, NAME, "closed %s after %u frames", path, written);
  return 0;
}
