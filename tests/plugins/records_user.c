/* A library whose initialiser records the effective user it runs as, one
 * line per load, in the file that KORVID_TEST_RAN_AS names: tests that swap
 * files under a core started as root use it as the foreign code that must
 * never run. It exports nothing: its code runs as soon as it is mapped. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void RecordUser(void) {
  const char* path = getenv("KORVID_TEST_RAN_AS");
  if (path == NULL) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[32];
  int length = snprintf(line, sizeof line, "%u\n", (unsigned)geteuid());
  if (length > 0 && write(fd, line, (size_t)length) != length) length = -1;
  close(fd);
}
