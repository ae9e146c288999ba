/* Preloaded into the service for the throttling tests: a machine with
 * KORVID_TEST_RAM_MIB MiB of memory (so a heap limit that a test can pass),
 * and a wall clock that runs ahead of the real one by the seconds written in
 * the file KORVID_TEST_CLOCK_FILE (so that a minute passes at once). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT int sysinfo(struct sysinfo* info) {
  const char* mib = getenv("KORVID_TEST_RAM_MIB");
  if (syscall(SYS_sysinfo, info) != 0) return -1;
  if (mib != NULL) {
    info->totalram = (unsigned long)strtoul(mib, NULL, 10);
    info->mem_unit = 1u << 20;
  }
  return 0;
}

static long long Now(void) {
  struct timespec now;
  const char* file = getenv("KORVID_TEST_CLOCK_FILE");
  long ahead = 0;
  clock_gettime(CLOCK_REALTIME, &now);
  if (file != NULL) {
    FILE* in = fopen(file, "r");
    if (in != NULL) {
      if (fscanf(in, "%ld", &ahead) != 1) ahead = 0;
      fclose(in);
    }
  }
  return (long long)now.tv_sec + ahead;
}

EXPORT time_t time(time_t* out) {
  const time_t now = (time_t)Now();
  if (out != NULL) *out = now;
  return now;
}

#if defined(__i386__)
/* The 32-bit core reads the clock with a 64-bit time_t, which glibc names
 * __time64. */
EXPORT long long __time64(long long* out) {
  const long long now = Now();
  if (out != NULL) *out = now;
  return now;
}
#endif
