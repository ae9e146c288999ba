/*
 * unit_probe: a plugin for the test of the packages under a real systemd,
 * built against the plugin header only, for each architecture the packages
 * are built for. Everything it keeps is in the core's state folder
 * (KORVID_STATE_DIR), which the units' sandbox lets it write:
 *
 *   unit_probe.log   one line per call it gets from the core:
 *                    "CALL PID UID MS" for Load, Open, Close and Unload (MS:
 *                    the wall clock in milliseconds); at Load "overlap ..."
 *                    instead when the lock below is taken, "nolock ..." when
 *                    its file cannot be opened
 *   unit_probe.lock  locked (flock, exclusive) from Load until the end of
 *                    Unload: two cores with this plugin loaded at once are
 *                    caught, however short the overlap, not timed
 *   unit_probe.port  "PORT\n", written at Open (a new file each time, so it
 *                    belongs to the user the core runs as): a TCP socket on
 *                    127.0.0.1 that takes one command line per connection
 *
 * Commands: "ping" answers "pong PID"; "stall" answers "stalling" and makes
 * the Write delivery of an event it posts to itself block for good (a
 * stalled dispatcher, for the watchdog); "crash" answers "crashing" and
 * makes that Write crash (SIGSEGV). The log and the lock file are made by
 * the test beforehand, writable by the users of both units.
 */
#define _GNU_SOURCE /* accept4 */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "core/plugin_interface.h"
#include "core/plugin_settings.h"

#define PROBE_ID 0x4B0021u
#define CODE_STALL 1u
#define CODE_CRASH 2u

static KorvidCallback post;
/* Set on the main thread (Load, Open), read by the server thread it starts
 * after setting them, and closed in Close after joining it. */
static int lockFd = -1;
static int listener = -1;
static pthread_t server;
static int serverRunning;

static void Log(const char* call) {
  char path[512], line[128];
  struct timespec now;
  int fd, length;
  if (KorvidStatePath(path, sizeof path, "unit_probe.log") != 0) return;
  clock_gettime(CLOCK_REALTIME, &now);
  length = snprintf(line, sizeof line, "%s %ld %ld %lld\n", call, (long)getpid(), (long)getuid(),
                    (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000);
  fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  /* One write of a short line with O_APPEND: lines of two processes never mix. */
  if (write(fd, line, (size_t)length) < 0) {
  }
  close(fd);
}

/* Writes "PORT\n" as a new unit_probe.port (a temporary file renamed over it). */
static void PublishPort(unsigned port) {
  char path[512], temporary[520], text[16];
  int fd, length;
  if (KorvidStatePath(path, sizeof path, "unit_probe.port") != 0) return;
  snprintf(temporary, sizeof temporary, "%s.new", path);
  unlink(temporary);
  fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  length = snprintf(text, sizeof text, "%u\n", port);
  if (write(fd, text, (size_t)length) == length && close(fd) == 0) {
    rename(temporary, path);
  } else {
    unlink(temporary);
  }
}

static void Answer(int connection, const char* text) {
  if (write(connection, text, strlen(text)) < 0) {
  }
}

/* The server thread: one command line per connection, until Close shuts the
 * listening socket down. */
static void* Serve(void* unused) {
  (void)unused;
  for (;;) {
    char command[64];
    ssize_t got;
    int connection = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return NULL;
    }
    got = read(connection, command, sizeof command - 1);
    command[got > 0 ? got : 0] = '\0';
    if (strncmp(command, "ping", 4) == 0) {
      char reply[32];
      snprintf(reply, sizeof reply, "pong %ld\n", (long)getpid());
      Answer(connection, reply);
    } else if (strncmp(command, "stall", 5) == 0) {
      Answer(connection, "stalling\n");
      KorvidPostQueued(post, PROBE_ID, KORVID_CLASS_02, CODE_STALL, NULL, 0, 0);
    } else if (strncmp(command, "crash", 5) == 0) {
      Answer(connection, "crashing\n");
      KorvidPostQueued(post, PROBE_ID, KORVID_CLASS_02, CODE_CRASH, NULL, 0, 0);
    } else {
      Answer(connection, "unknown command\n");
    }
    close(connection);
  }
}

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  char path[512];
  post = params->callback;
  info->pluginId = PROBE_ID;
  KorvidSubscribeQueued(info, KORVID_CLASS_02, CODE_STALL);
  KorvidSubscribeQueued(info, KORVID_CLASS_02, CODE_CRASH);
  info->writeFlag = 1;
  if (KorvidStatePath(path, sizeof path, "unit_probe.lock") == 0) {
    lockFd = open(path, O_RDONLY | O_CLOEXEC);
  }
  if (lockFd < 0) {
    Log("nolock");
  } else {
    Log(flock(lockFd, LOCK_EX | LOCK_NB) == 0 ? "Load" : "overlap");
  }
  return 0;
}

KORVID_EXPORT int Open(OpenRequest* request, OpenReply* reply) {
  struct sockaddr_in address;
  socklen_t length = sizeof address;
  (void)request;
  (void)reply;
  Log("Open");
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 8) != 0 || getsockname(listener, (struct sockaddr*)&address, &length) != 0) {
    return 1; /* the status document shows it as OpenCode */
  }
  serverRunning = pthread_create(&server, NULL, Serve, NULL) == 0;
  if (serverRunning) PublishPort(ntohs(address.sin_port));
  return serverRunning ? 0 : 1;
}

KORVID_EXPORT int Write(WriteRequest* request, WriteReply* reply) {
  (void)reply;
  if (request->code == CODE_CRASH) {
    /* A store to an unmapped page (not NULL, which a sanitizer would catch first). */
    volatile int* volatile nowhere = (volatile int*)16;
    *nowhere = 1;
  }
  while (request->code == CODE_STALL) sleep(3600);
  return 0;
}

KORVID_EXPORT int Close(CloseRequest* request, CloseReply* reply) {
  (void)request;
  (void)reply;
  Log("Close");
  if (serverRunning) {
    /* Makes the blocked accept fail, which ends the thread. */
    shutdown(listener, SHUT_RDWR);
    pthread_join(server, NULL);
    serverRunning = 0;
  }
  if (listener >= 0) close(listener);
  listener = -1;
  return 0;
}

KORVID_EXPORT int Unload(UnloadRequest* request, UnloadReply* reply) {
  (void)request;
  (void)reply;
  Log("Unload");
  /* Last: the next core's Load finds the lock free only after this line. */
  if (lockFd >= 0) close(lockFd);
  lockFd = -1;
  return 0;
}
