/*
 * A plugin that floods the core with small queued events and takes them
 * itself, slowly, for the tests that run the service as a process. Steered by
 * the environment:
 *
 *   FLOOD_BYTES       payload bytes of each flood event (default 16)
 *   FLOOD_REFUSALS    refused posts after which the flood ends (default 100000)
 *   FLOOD_CAP_MIB     the flood also ends once the events it got accepted and
 *                     their payloads come to this many MiB (default 6144)
 *   FLOOD_LIMIT_AS    if set, Load limits the process's address space to this
 *                     many MiB (as `ulimit -v` does), where that is less than
 *                     the process has anyway
 *   FLOOD_BROADCASTS  after the drain, posts this many broadcasts that its own
 *                     Read calls take, once the file FLOOD_DIR/go exists
 *
 * Open starts a thread that posts until the flood ends, while every Write of
 * a flood event sleeps 1 ms; then Write takes them at full speed, and the
 * thread waits until every accepted event was delivered. It reports on
 * standard output:
 *
 *   flood: full after A accepted, W written, rss K kB     (the first refusal)
 *   flood: refused R, accepted A                          (the flood's end)
 *   flood: drained                                        (every event delivered)
 *   flood: broadcasts made M of N, read C                 (after the broadcasts)
 */
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/plugin_interface.h"

#define PLUGIN_ID 0x4F0001u
#define CODE_FLOOD 0x21u
#define CODE_BROADCAST 0x22u

static KorvidCallback post;
static pthread_t flooder;
static int flooderRunning;
static atomic_int flooding;
static atomic_int stopping;
static atomic_uint_fast64_t written; /* flood events delivered */
static atomic_uint_fast64_t reads;   /* broadcasts taken */

static unsigned long Setting(const char* name, unsigned long otherwise) {
  const char* value = getenv(name);
  return value != NULL && *value != '\0' ? strtoul(value, NULL, 10) : otherwise;
}

static void Sleep(long micros) {
  const struct timespec pause = {micros / 1000000, (micros % 1000000) * 1000};
  nanosleep(&pause, NULL);
}

static unsigned long ResidentKib(void) {
  unsigned long pages = 0, resident = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == NULL) return 0;
  if (fscanf(statm, "%lu %lu", &pages, &resident) != 2) resident = 0;
  fclose(statm);
  return resident * (unsigned long)(sysconf(_SC_PAGESIZE) / 1024);
}

static int32_t Post(uint32_t source, uint32_t code, const void* payload, uint32_t length) {
  EventRecord event;
  EventReply reply = {sizeof(EventReply), KORVID_RECORD_VERSION, 0};
  KorvidInitEvent(&event, source, KORVID_CLASS_02, code);
  KorvidSetPayload(&event, payload, length);
  post(&event, &reply);
  return reply.result;
}

static int GoFileExists(void) {
  char path[600];
  struct stat status;
  const char* dir = getenv("FLOOD_DIR");
  if (dir == NULL) return 1;
  snprintf(path, sizeof path, "%s/go", dir);
  return stat(path, &status) == 0;
}

static void* Flood(void* unused) {
  const uint32_t bytes = (uint32_t)Setting("FLOOD_BYTES", 16);
  const unsigned long refusalsWanted = Setting("FLOOD_REFUSALS", 100000);
  const uint64_t capBytes = (uint64_t)Setting("FLOOD_CAP_MIB", 6144) << 20;
  const unsigned long broadcasts = Setting("FLOOD_BROADCASTS", 0);
  char* payload = calloc(bytes != 0 ? bytes : 1, 1);
  unsigned long refused = 0, accepted = 0, made = 0, i;
  (void)unused;

  atomic_store(&flooding, 1);
  while (refused < refusalsWanted && !atomic_load(&stopping) &&
         (uint64_t)accepted * (sizeof(EventRecord) + bytes) < capBytes) {
    if (Post(PLUGIN_ID, CODE_FLOOD, payload, bytes) == KORVID_POST_OK) {
      ++accepted;
    } else if (refused++ == 0) {
      printf("flood: full after %lu accepted, %lu written, rss %lu kB\n", accepted,
             (unsigned long)atomic_load(&written), ResidentKib());
      fflush(stdout);
    }
  }
  atomic_store(&flooding, 0);
  printf("flood: refused %lu, accepted %lu\n", refused, accepted);
  fflush(stdout);

  while (atomic_load(&written) < accepted && !atomic_load(&stopping)) Sleep(1000);
  printf("flood: drained\n");
  fflush(stdout);

  if (broadcasts == 0) goto done;
  while (!GoFileExists() && !atomic_load(&stopping)) Sleep(10000);
  for (i = 0; i < broadcasts && !atomic_load(&stopping); ++i) {
    made += Post(0, CODE_BROADCAST, "b", 1) == KORVID_POST_OK;
  }
  /* Every call made comes; a few seconds of slack for a loaded machine. */
  for (i = 0; i < 30000 && atomic_load(&reads) < made; ++i) Sleep(1000);
  printf("flood: broadcasts made %lu of %lu, read %lu\n", made, broadcasts,
         (unsigned long)atomic_load(&reads));
  fflush(stdout);
done:
  free(payload);
  return NULL;
}

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  const unsigned long limitMib = Setting("FLOOD_LIMIT_AS", 0);
  post = params->callback;
  /* A 32-bit process has 4 GiB at most, which its rlim_t cannot even say. */
  if (limitMib != 0 && ((uint64_t)limitMib << 20) <= (uint64_t)(rlim_t)-1) {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = (rlim_t)((uint64_t)limitMib << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) perror("flood: setrlimit");
  }
  info->pluginId = PLUGIN_ID;
  info->masks[1] = 0xFFFFFFFFu; /* class 0x2, every code on both paths */
  info->readFlag = 1;
  info->writeFlag = 1;
  return 0;
}

KORVID_EXPORT int Unload(UnloadRequest* request, UnloadReply* reply) {
  (void)request;
  (void)reply;
  return 0;
}

KORVID_EXPORT int Open(OpenRequest* request, OpenReply* reply) {
  (void)request;
  (void)reply;
  flooderRunning = pthread_create(&flooder, NULL, Flood, NULL) == 0;
  return 0;
}

KORVID_EXPORT int Close(CloseRequest* request, CloseReply* reply) {
  (void)request;
  (void)reply;
  atomic_store(&stopping, 1);
  if (flooderRunning) pthread_join(flooder, NULL);
  flooderRunning = 0;
  return 0;
}

KORVID_EXPORT int Read(ReadRequest* request, ReadReply* reply) {
  (void)reply;
  /* The broadcasts' payload; the start-up call has none. */
  if (request->length == 1 && ((const char*)request->payload)[0] == 'b') {
    atomic_fetch_add(&reads, 1);
  }
  return 0;
}

KORVID_EXPORT int Write(WriteRequest* request, WriteReply* reply) {
  (void)reply;
  if (request->code != CODE_FLOOD) return 0;
  if (atomic_load(&flooding)) Sleep(1000);
  atomic_fetch_add(&written, 1);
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
