/*
 * The storm plugin: a plugin that floods the core with call threads on its
 * own, for tests that run the real executable.
 *
 * Its Open posts one immediate broadcast that the plugin matches itself.
 * Every broadcast Read call posts two more and then sleeps until Close, so
 * the calls in flight multiply until the core refuses them. Open returns once
 * the storm has taken all it can, so the core's start-up Read calls come
 * after it. The first call that is refused also posts a queued event to the
 * plugin's own Write, to show that deliveries go on during the storm. It
 * reports on standard output, one line each:
 *   "storm: refused"                     the first broadcast answered -1
 *   "storm: delivered during the storm"  that queued event reached Write
 *   "storm: closed, N calls made"        from Close; N counts the broadcast calls
 *                                        entered before Close
 *   "storm: unloaded, N calls still in Read"  from Unload
 */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/plugin_interface.h"

#define STORM_ID 0x5100u
#define STORM_CODE 0x7u
#define PING_CODE 0x8u

static KorvidCallback post;
static atomic_int made;   /* broadcast Read calls entered */
static atomic_int inRead; /* broadcast Read calls not yet returned */
static atomic_int pinged;
static atomic_flag toldRefused = ATOMIC_FLAG_INIT;

/* The storm's counts, all under one lock so that Open sees them at once. */
static pthread_mutex_t closeLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t closeChanged = PTHREAD_COND_INITIALIZER;
static int closing;  /* guarded by closeLock */
static int posting;  /* guarded by closeLock: broadcasts not yet answered */
static int accepted; /* guarded by closeLock: broadcasts answered 0 */
static int refused;  /* guarded by closeLock: broadcasts answered -1 */
static int asleep;   /* guarded by closeLock: broadcast Read calls waiting for Close */

static void Say(const char* line) {
  char text[128];
  const int n = snprintf(text, sizeof text, "%s\n", line);
  if (write(1, text, (size_t)n) != n) return;
}

static int32_t Post(uint32_t source, uint32_t code, const char* payload);

/* One more broadcast of the storm, counted. */
static int32_t Storm(void) {
  pthread_mutex_lock(&closeLock);
  ++posting;
  pthread_mutex_unlock(&closeLock);
  const int32_t result = Post(0, STORM_CODE, "storm");
  pthread_mutex_lock(&closeLock);
  --posting;
  ++*(result == KORVID_POST_OK ? &accepted : &refused);
  pthread_mutex_unlock(&closeLock);
  return result;
}

/* The storm holds all it can: a broadcast was refused, every one has its
 * answer, and every one accepted has its call asleep. (A call not yet asleep
 * was accepted, or its broadcast is still unanswered.) */
static int Settled(void) {
  pthread_mutex_lock(&closeLock);
  const int settled = refused > 0 && posting == 0 && asleep == accepted;
  pthread_mutex_unlock(&closeLock);
  return settled;
}

static int32_t Post(uint32_t source, uint32_t code, const char* payload) {
  EventRecord event;
  memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = KORVID_RECORD_VERSION;
  event.length = (uint32_t)strlen(payload);
  event.payload = (void*)payload;
  event.source = source;
  event.flags = KORVID_CLASS_02;
  event.code = code;
  EventReply reply = {sizeof reply, KORVID_RECORD_VERSION, 0};
  post(&event, &reply);
  return reply.result;
}

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  post = params->callback;
  info->pluginId = STORM_ID;
  info->masks[1] = 0xFFFFFFFFu; /* class 0x2, every key */
  info->readFlag = 1;
  info->writeFlag = 1;
  return 0;
}

KORVID_EXPORT int Open(OpenRequest* request, OpenReply* reply) {
  (void)request;
  (void)reply;
  Storm();
  /* A minute is slack for a storm of a few thousand threads under the
   * sanitizers on a loaded machine. */
  for (int waited = 0; waited < 60000 && !Settled(); ++waited) usleep(1000);
  return 0;
}

KORVID_EXPORT int Read(ReadRequest* request, ReadReply* reply) {
  (void)reply;
  if (request->payload == NULL) return 0; /* the start-up call */
  atomic_fetch_add(&made, 1);
  atomic_fetch_add(&inRead, 1);
  for (int i = 0; i < 2; ++i) {
    if (Storm() != KORVID_POST_NO_MEMORY) continue;
    if (!atomic_flag_test_and_set(&toldRefused)) {
      Say("storm: refused");
      Post(STORM_ID, PING_CODE, "ping");
    }
  }
  pthread_mutex_lock(&closeLock);
  ++asleep;
  while (!closing) pthread_cond_wait(&closeChanged, &closeLock);
  pthread_mutex_unlock(&closeLock);
  atomic_fetch_sub(&inRead, 1);
  return 0;
}

KORVID_EXPORT int Write(WriteRequest* request, WriteReply* reply) {
  (void)reply;
  if (request->code == PING_CODE && atomic_fetch_add(&pinged, 1) == 0) {
    Say("storm: delivered during the storm");
  }
  return 0;
}

KORVID_EXPORT int Close(CloseRequest* request, CloseReply* reply) {
  (void)request;
  (void)reply;
  /* Counted before the calls are let go: a released call that had not yet
   * reached the wait posts its two broadcasts and returns at once, and those
   * calls return at once too, so from here on the calls made grow freely
   * while no more than the cap are ever in flight. */
  const int madeBeforeClose = atomic_load(&made);
  pthread_mutex_lock(&closeLock);
  closing = 1;
  pthread_cond_broadcast(&closeChanged);
  pthread_mutex_unlock(&closeLock);
  char line[96];
  snprintf(line, sizeof line, "storm: closed, %d calls made", madeBeforeClose);
  Say(line);
  return 0;
}

KORVID_EXPORT int Unload(UnloadRequest* request, UnloadReply* reply) {
  (void)request;
  (void)reply;
  char line[96];
  snprintf(line, sizeof line, "storm: unloaded, %d calls still in Read", atomic_load(&inRead));
  Say(line);
  return 0;
}

KORVID_EXPORT int Seek(void* request, void* reply) {
  (void)request;
  (void)reply;
  return 0;
}

KORVID_EXPORT int IOCTL(IoctlRequest* request, IoctlReply* reply) {
  (void)request;
  (void)reply;
  return 0;
}
