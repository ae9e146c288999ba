/*
 * A plugin whose Load starts a thread that runs the plugin's own code for as
 * long as the process lives, then returns. Its identifier is the hexadecimal
 * number in THREAD_IN_LOAD_ID (0x7000 without it), and Load fails (returns
 * 3) when THREAD_IN_LOAD_FAIL is set. Unload ends the thread, as a plugin
 * must; copies that the core refuses after their Load ran get no Unload and
 * leave the thread running.
 */
#include <pthread.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <time.h>

#include "core/plugin_interface.h"

static sem_t started;
static volatile unsigned long rounds;
static pthread_t thread;
static atomic_int stop;

static void* RunHere(void* unused) {
  (void)unused;
  sem_post(&started);
  while (!atomic_load(&stop)) {
    // Back in this library's code after every sleep.
    ++rounds;
    const struct timespec pause = {0, 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  return NULL;
}

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  (void)params;
  const char* id = getenv("THREAD_IN_LOAD_ID");
  info->pluginId = id != NULL ? (uint32_t)strtoul(id, NULL, 16) : 0x7000u;
  sem_init(&started, 0, 0);
  if (pthread_create(&thread, NULL, RunHere, NULL) != 0) return 1;
  while (sem_wait(&started) != 0) {
  }
  return getenv("THREAD_IN_LOAD_FAIL") != NULL ? 3 : 0;
}

KORVID_EXPORT int Unload(UnloadRequest* request, UnloadReply* reply) {
  (void)request;
  (void)reply;
  atomic_store(&stop, 1);
  pthread_join(thread, NULL);
  return 0;
}
