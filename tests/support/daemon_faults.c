/* Fault injection for the service-process tests: preloaded into the
 * service, it replaces one libdaemon or libc function with one that fails.
 * Built once per fault (KORVID_FAULT_DAEMON_FORK, KORVID_FAULT_SIGNAL_INIT,
 * KORVID_FAULT_SETUID). */
#include <errno.h>
#include <sys/types.h>

#define KORVID_FAULT_EXPORT __attribute__((visibility("default")))

#ifdef KORVID_FAULT_DAEMON_FORK
KORVID_FAULT_EXPORT pid_t daemon_fork(void) {
  errno = EAGAIN;
  return -1;
}
#endif

#ifdef KORVID_FAULT_SIGNAL_INIT
KORVID_FAULT_EXPORT int daemon_signal_init(int s, ...) {
  (void)s;
  errno = EMFILE;
  return -1;
}
#endif

#ifdef KORVID_FAULT_SETUID
/* As when the user is at its process limit (RLIMIT_NPROC). */
KORVID_FAULT_EXPORT int setuid(uid_t uid) {
  (void)uid;
  errno = EAGAIN;
  return -1;
}
#endif
