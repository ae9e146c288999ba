/*
 * ballast: takes the process's heap to just below the core's heap limit, so
 * that a little more (a slow recorder's backlog) makes the core throttle
 * video. For the recording tests; steered by the environment:
 *
 *   BALLAST_LIMIT    the core's heap limit in bytes
 *   BALLAST_MARGIN   bytes to leave below it
 *   BALLAST_AFTER    how many of the camera's packets to let pass first, so
 *                    that the inputs and files are open and the heap settled
 *
 * It counts the camera's packets (Write, never kept) and, at the chosen one,
 * reads the heap as the core does (tcmalloc's allocated bytes, looked up in
 * the process) and allocates the difference in untouched blocks of 64 MiB,
 * which cost address space and nothing else. Close frees them. One line on
 * standard error says what it did:
 *   "ballast: holding N MiB; heap H MiB of the limit L MiB"
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "plugin_interface.h"
#include "video_events.h"

#define BALLAST_ID 0x7B01u
#define BLOCK (64u << 20)
#define MAX_BLOCKS 256

typedef int (*NumericProperty)(const char* name, size_t* value);

static uint64_t limit, margin, after, seen;
static void* blocks[MAX_BLOCKS];
static int blockCount;

static uint64_t Env(const char* name) {
  const char* value = getenv(name);
  return value != NULL ? strtoull(value, NULL, 10) : 0;
}

static void Fill(void) {
  NumericProperty property =
      (NumericProperty)(uintptr_t)dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty");
  size_t heap = 0;
  uint64_t want, held = 0;
  if (property == NULL || !property("generic.current_allocated_bytes", &heap)) {
    fprintf(stderr, "ballast: no heap reading in this process\n");
    return;
  }
  if (heap + margin >= limit) {
    fprintf(stderr, "ballast: the heap is at %zu already\n", heap);
    return;
  }
  want = limit - margin - heap;
  while (want > 0 && blockCount < MAX_BLOCKS) {
    size_t size = want > BLOCK ? BLOCK : (size_t)want;
    void* block = malloc(size);
    if (block == NULL) break;
    blocks[blockCount++] = block;
    held += size;
    want -= size;
  }
  fprintf(stderr, "ballast: holding %llu MiB; heap %zu MiB of the limit %llu MiB\n",
          (unsigned long long)(held >> 20), heap >> 20, (unsigned long long)(limit >> 20));
}

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  (void)params;
  limit = Env("BALLAST_LIMIT");
  margin = Env("BALLAST_MARGIN");
  after = Env("BALLAST_AFTER");
  info->pluginId = BALLAST_ID;
  KorvidSubscribeQueued(info, VIDEO_CLASS, VIDEO_CODE_PACKET);
  info->writeFlag = 1;
  return 0;
}

KORVID_EXPORT int Write(WriteRequest* request, WriteReply* reply) {
  (void)reply;
  if (request->code == VIDEO_CODE_PACKET && ++seen == after && limit != 0) Fill();
  return 0;
}

KORVID_EXPORT int Close(CloseRequest* request, CloseReply* reply) {
  (void)request;
  (void)reply;
  while (blockCount > 0) free(blocks[--blockCount]);
  return 0;
}
