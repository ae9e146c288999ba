/*
 * What the two soak plugins share: reading their settings from the
 * environment, a monotonic clock, and writing a status line.
 *
 * A status line is "name key=value key=value ...\n". It replaces the file
 * named by an environment variable as a whole (written beside it, then
 * renamed over it), so a reader never sees half a line.
 */
#ifndef KORVID_BENCH_PLUGINS_SOAK_COMMON_H_
#define KORVID_BENCH_PLUGINS_SOAK_COMMON_H_

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* The queued events the producer posts, and its immediate broadcasts. */
#define SOAK_QUEUED_CODE 0x51u
#define SOAK_BROADCAST_CODE 0x52u
#define SOAK_PRODUCER_ID 0x51000u
#define SOAK_CONSUMER_ID 0x52000u
/* Every payload opens with the producer's sequence number; the byte at
 * offset i (past the number) is SoakPatternByte(sequence, i). */
#define SOAK_MIN_BYTES 8u

static inline unsigned char SoakPatternByte(uint64_t sequence, uint32_t offset) {
  return (unsigned char)(sequence * 31u + offset);
}

static inline uint64_t SoakEnvNumber(const char* name, uint64_t fallback) {
  const char* text = getenv(name);
  if (text == NULL || *text == '\0') return fallback;
  char* end = NULL;
  const unsigned long long value = strtoull(text, &end, 10);
  return (end != NULL && *end == '\0') ? (uint64_t)value : fallback;
}

static inline double SoakNow(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

static inline void SoakSleepMs(unsigned ms) {
  struct timespec pause = {(time_t)(ms / 1000u), (long)(ms % 1000u) * 1000000L};
  nanosleep(&pause, NULL);
}

/* Replaces the file at path with line; a missing path writes nothing. */
static inline void SoakWriteStatus(const char* path, const char* line) {
  if (path == NULL || *path == '\0') return;
  char temporary[4096];
  if ((size_t)snprintf(temporary, sizeof temporary, "%s.tmp", path) >= sizeof temporary) return;
  const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const size_t length = strlen(line);
  const ssize_t written = write(fd, line, length);
  close(fd);
  if (written == (ssize_t)length) rename(temporary, path);
}

#endif /* KORVID_BENCH_PLUGINS_SOAK_COMMON_H_ */
