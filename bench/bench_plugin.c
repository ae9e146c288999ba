/* The benchmark plugin (see bench_plugin.h): as little work per call as a
 * real subscriber could do, so the figures are the core's. */
#include "bench/bench_plugin.h"

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static BenchPluginConfig config;
static int configured;
static BenchDoneFn doneFn;
static void* doneContext;
static _Atomic(KorvidCallback) coreCallback;
static atomic_uint_fast64_t calls;
static atomic_uint_fast64_t target;
/* Where a call leaves the first byte of its payload, so the read is kept. */
static atomic_uint payloadSum;
static _Atomic(int64_t*) latencySamples;
static atomic_uint_fast64_t latencyCapacity;
static atomic_uint_fast64_t latencyCount;
static atomic_uint writeDelayMicros;

KORVID_EXPORT void BenchSetup(const BenchPluginConfig* newConfig, BenchDoneFn done, void* context) {
  config = *newConfig;
  configured = 1;
  doneFn = done;
  doneContext = context;
}

KORVID_EXPORT void BenchArm(uint64_t count) {
  atomic_store(&target, count);
  atomic_store(&latencyCount, 0);
  atomic_store(&calls, 0);
}

KORVID_EXPORT void BenchRecordLatency(int64_t* samples, uint64_t capacity) {
  atomic_store(&latencyCapacity, capacity);
  atomic_store(&latencySamples, samples);
}

static void RecordLatency(const void* payload, uint32_t length) {
  int64_t* samples = atomic_load_explicit(&latencySamples, memory_order_acquire);
  if (samples == NULL || payload == NULL || length < sizeof(int64_t)) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t stamp;
  memcpy(&stamp, payload, sizeof stamp);
  const uint64_t i = atomic_fetch_add_explicit(&latencyCount, 1, memory_order_relaxed);
  if (i < atomic_load_explicit(&latencyCapacity, memory_order_relaxed)) {
    samples[i] = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec - stamp;
  }
}

KORVID_EXPORT void BenchSetWriteDelay(uint32_t micros) { atomic_store(&writeDelayMicros, micros); }

KORVID_EXPORT uint64_t BenchCount(void) { return atomic_load(&calls); }

KORVID_EXPORT KorvidCallback BenchCallback(void) { return atomic_load(&coreCallback); }

static void Count(const void* payload, uint32_t length) {
  if (payload != NULL && length != 0) {
    atomic_fetch_add_explicit(&payloadSum, *(const unsigned char*)payload, memory_order_relaxed);
  }
  const uint64_t n = atomic_fetch_add_explicit(&calls, 1, memory_order_acq_rel) + 1;
  if (n == atomic_load_explicit(&target, memory_order_relaxed) && doneFn != NULL) {
    doneFn(doneContext);
  }
}

/* An unconfigured copy takes the page number of its own data as its
 * identifier: every copy is mapped at pages of its own, and 28 bits of the
 * page number tell apart copies within a terabyte. Bit 28 keeps it clear of 0,
 * 0x60000 and the core's own. (Looking the copy's file name up with dladdr
 * would walk every loaded library: a start with N copies would cost N^2.) */
static uint32_t IdFromAddress(void) {
  return 0x10000000u | (uint32_t)(((uintptr_t)&config >> 12) & 0x0FFFFFFFu);
}

static void PostFromLoad(KorvidCallback post) {
  void* bytes = config.loadBytes != 0 ? calloc(1, config.loadBytes) : NULL;
  EventRecord event;
  memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = KORVID_RECORD_VERSION;
  event.length = config.loadBytes;
  event.payload = bytes;
  event.source = config.pluginId;
  event.flags = config.loadFlags;
  event.code = config.loadCode;
  for (uint32_t i = 0; i < config.loadPosts; ++i) {
    EventReply reply = {sizeof reply, KORVID_RECORD_VERSION, 0};
    post(&event, &reply);
  }
  free(bytes);
}

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  atomic_store(&coreCallback, params->callback);
  if (!configured) {
    info->pluginId = IdFromAddress();
    return 0;
  }
  info->pluginId = config.pluginId;
  memcpy(info->masks, config.masks, sizeof info->masks);
  info->readFlag = config.readFlag;
  info->writeFlag = config.writeFlag;
  if (config.loadPosts != 0) PostFromLoad(params->callback);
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
  return 0;
}

KORVID_EXPORT int Close(CloseRequest* request, CloseReply* reply) {
  (void)request;
  (void)reply;
  return 0;
}

KORVID_EXPORT int Read(ReadRequest* request, ReadReply* reply) {
  (void)reply;
  Count(request->payload, request->length);
  return 0;
}

KORVID_EXPORT int Write(WriteRequest* request, WriteReply* reply) {
  const unsigned delay = atomic_load_explicit(&writeDelayMicros, memory_order_relaxed);
  (void)reply;
  if (delay != 0) {
    const struct timespec pause = {(time_t)(delay / 1000000), (long)(delay % 1000000) * 1000};
    nanosleep(&pause, NULL);
  }
  RecordLatency(request->payload, request->length);
  Count(request->payload, request->length);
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
