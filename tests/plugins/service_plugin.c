/*
 * A plugin for the tests that run the service as a process. Its hooks cannot
 * live in the test process, so the test steers it through files in the
 * folder named by SERVICE_PLUGIN_DIR (nothing happens without it):
 *
 *   calls    the plugin appends "Open", "Close" and "Unload" lines
 *   load.ids "UID EUID GID EGID GROUPS...": the process's credentials in Load
 *   control  a FIFO the test made; one byte per command (below)
 *   reply    a FIFO the test made; the plugin writes one byte per answer
 *   mask.*   the stop signals blocked on a thread: "INT TERM QUIT HUP" bits
 *   *.status /proc/self/status of a program the plugin started in Open
 *
 * Commands: 'M' records the masks of the dispatcher (Write, answers 'w') and
 * of a call thread (Read, answers 'r'); 'W' crashes in Write (event code 1,
 * 5 bytes), 'R' in a broadcast Read call (code 1, handle 8194, 1 byte), 'I'
 * in an IOCTL call (a routed event, code 1, 5 bytes), 'T' on the plugin's own
 * thread, 'A' calls abort() in Write (code 5); 'S' runs out of stack in Write
 * (code 4), 'D' in a Read call; 'B' blocks in Write (answers 'b' once inside)
 * until 'U'; 'K' forks a child that sends itself SIGTERM, and answers 'k'
 * once "fork.term" says how it ended;
 * 'P' posts an event whose Write keeps its payload (answers 'p'); 'H'
 * allocates 256 MiB on the heap (answers 'h'), 'F' frees them (answers 'f').
 * SERVICE_PLUGIN_CRASH_OPEN=1 crashes in Open, SERVICE_PLUGIN_CRASH_INIT=1 in
 * the library's initialiser (while the dynamic loader opens it) and
 * SERVICE_PLUGIN_CRASH_FINI=1 in its finaliser (while it closes it).
 * SERVICE_PLUGIN_FORK_CRASH_OPEN=1 makes Open fork a child that crashes at
 * once, wait for it and write how it ended to "fork.crash" ("signal N" or
 * "exit N").
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/plugin_interface.h"

#define PLUGIN_ID 0x4B0001u
#define CODE_CRASH 1u
#define CODE_BLOCK 2u
#define CODE_MASK 3u
#define CODE_DEEP 4u
#define CODE_ABORT 5u
#define CRASH_HANDLE 8194u
#define CODE_KEEP 6u
#define HOARD_BYTES ((size_t)256 << 20)

extern char** environ;

static KorvidCallback post;
static char folder[512];
static int controlFd = -1, replyFd = -1;
static pthread_t control;
static int controlRunning;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int released; /* guarded by lock */
static void* hoard;  /* the control thread's */

/* A store to an unmapped page; not NULL, which UndefinedBehaviorSanitizer
 * would report before the fault. */
static void Crash(void) {
  volatile int* volatile nowhere = (volatile int*)16;
  *nowhere = 1;
}

/* Recursion that runs any thread out of stack long before the depth is
 * reached, and always into the guard page below the stack: each level's
 * frame is well under a page (with a sanitizer's red zones too) and is
 * touched at both ends, so no page is stepped over. (Bigger frames, or levels
 * that the compiler merges into one, moved the stack pointer past the guard
 * page into whatever was mapped below it, such as another thread's stack.) */
__attribute__((noinline)) static int Deep(int depth) {
  volatile char frame[512];
  frame[0] = (char)depth;
  frame[sizeof frame - 1] = frame[0];
  if (depth == 0x7FFFFFFF) return frame[0];
  return Deep(depth + 1) + frame[sizeof frame - 1];
}

static int Wanted(const char* variable) {
  const char* value = getenv(variable);
  return value != NULL && strcmp(value, "1") == 0;
}

__attribute__((constructor)) static void Initialise(void) {
  if (Wanted("SERVICE_PLUGIN_CRASH_INIT")) Crash();
}

__attribute__((destructor)) static void Finalise(void) {
  if (Wanted("SERVICE_PLUGIN_CRASH_FINI")) Crash();
}

static void PathOf(const char* name, char* path, size_t size) {
  snprintf(path, size, "%s/%s", folder, name);
}

static void Append(const char* name, const char* text) {
  char path[600];
  int fd;
  PathOf(name, path, sizeof path);
  fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, text, strlen(text)) < 0) {
  }
  close(fd);
}

static void Reply(char c) {
  if (replyFd >= 0 && write(replyFd, &c, 1) < 0) {
  }
}

static void RecordMask(const char* name) {
  static const int kStop[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
  sigset_t set;
  char text[64] = "";
  size_t i;
  pthread_sigmask(SIG_BLOCK, NULL, &set);
  for (i = 0; i < sizeof kStop / sizeof kStop[0]; ++i) {
    strcat(text, sigismember(&set, kStop[i]) ? "1" : "0");
  }
  strcat(text, "\n");
  Append(name, text);
}

/* Starts /bin/cat /proc/self/status with its output in the named file, by
 * fork and exec or by posix_spawn, and waits for it. */
static void StartProgram(const char* name, int spawn) {
  char path[600];
  char* argv[] = {"cat", "/proc/self/status", NULL};
  pid_t pid;
  int status;
  PathOf(name, path, sizeof path);
  if (spawn) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid, "/bin/cat", &actions, NULL, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  } else {
    pid = fork();
    if (pid == 0) {
      int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
      execv("/bin/cat", argv);
      _exit(127);
    }
  }
  if (pid > 0) waitpid(pid, &status, 0);
}

/* Starts a child with fork (no exec) that crashes at once (crash non-zero)
 * or sends itself SIGTERM, as a plugin stops a worker, waits for it and
 * writes how it ended to the file named. */
static void ForkChild(int crash, const char* name) {
  char text[32];
  int status = 0;
  const pid_t pid = fork();
  if (pid == 0) {
    if (crash) Crash();
    kill(getpid(), SIGTERM);
    _exit(0);
  }
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    Append(name, "fork failed\n");
    return;
  }
  if (WIFSIGNALED(status)) {
    snprintf(text, sizeof text, "signal %d\n", WTERMSIG(status));
  } else {
    snprintf(text, sizeof text, "exit %d\n", WEXITSTATUS(status));
  }
  Append(name, text);
}

static void PostWith(uint32_t source, uint32_t flags, uint32_t code, const char* payload,
                     uint32_t handle) {
  EventRecord event;
  EventReply reply = {sizeof(EventReply), KORVID_RECORD_VERSION, 0};
  memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = KORVID_RECORD_VERSION;
  event.source = source;
  event.flags = flags;
  event.handle = handle;
  event.code = code;
  event.payload = (void*)payload;
  event.length = payload != NULL ? (uint32_t)strlen(payload) : 0;
  post(&event, &reply);
}

static void Post(uint32_t source, uint32_t code, const char* payload) {
  PostWith(source, KORVID_CLASS_02, code, payload, 0);
}

/* Waits in poll before each read: ThreadSanitizer runs a signal handler
 * that it deferred only when the thread enters a call it knows to block, and
 * read is none, so a stop signal that the kernel gave this thread would wait
 * for the next command. */
static int NextCommand(char* c) {
  struct pollfd readable = {controlFd, POLLIN, 0};
  while (poll(&readable, 1, -1) < 0) {
  }
  return read(controlFd, c, 1) == 1;
}

static void* Control(void* unused) {
  char c;
  (void)unused;
  while (NextCommand(&c)) {
    switch (c) {
      case 'M':
        Post(PLUGIN_ID, CODE_MASK, NULL);
        Post(0, CODE_MASK, "M");
        break;
      case 'W':
        Post(PLUGIN_ID, CODE_CRASH, "crash");
        break;
      case 'R':
        PostWith(0, KORVID_CLASS_02, CODE_CRASH, "R", CRASH_HANDLE);
        break;
      case 'I':
        PostWith(PLUGIN_ID, KORVID_CLASS_02 | KORVID_ROUTE_ALL, CODE_CRASH, "crash", 0);
        break;
      case 'A':
        Post(PLUGIN_ID, CODE_ABORT, NULL);
        break;
      case 'S':
        Post(PLUGIN_ID, CODE_DEEP, NULL);
        break;
      case 'D':
        Post(0, CODE_DEEP, "D");
        break;
      case 'T':
        Crash();
        break;
      case 'K':
        ForkChild(0, "fork.term");
        Reply('k');
        break;
      case 'B':
        Post(PLUGIN_ID, CODE_BLOCK, NULL);
        break;
      case 'P':
        Post(PLUGIN_ID, CODE_KEEP, "kept");
        break;
      case 'H':
        /* Counted by the heap, never touched: no resident memory. */
        if (hoard == NULL) hoard = malloc(HOARD_BYTES);
        Reply(hoard != NULL ? 'h' : 'n');
        break;
      case 'F':
        free(hoard);
        hoard = NULL;
        Reply('f');
        break;
      case 'U':
        pthread_mutex_lock(&lock);
        released = 1;
        pthread_cond_broadcast(&changed);
        pthread_mutex_unlock(&lock);
        break;
      case 'Q':
        return NULL;
      default:
        break;
    }
  }
  return NULL;
}

static void RecordIds(void) {
  gid_t groups[64];
  char text[1024];
  int count = getgroups(64, groups), i;
  size_t used = (size_t)snprintf(text, sizeof text, "%u %u %u %u", (unsigned)getuid(),
                                 (unsigned)geteuid(), (unsigned)getgid(), (unsigned)getegid());
  for (i = 0; i < count && used < sizeof text - 16; ++i) {
    used += (size_t)snprintf(text + used, sizeof text - used, " %u", (unsigned)groups[i]);
  }
  snprintf(text + used, sizeof text - used, "\n");
  Append("load.ids", text);
}

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  const char* dir = getenv("SERVICE_PLUGIN_DIR");
  post = params->callback;
  if (dir != NULL) {
    snprintf(folder, sizeof folder, "%s", dir);
    RecordIds();
  }
  info->pluginId = PLUGIN_ID;
  info->masks[1] = 0xFFFFFFFFu; /* class 0x2: every code */
  info->readFlag = 1;
  info->writeFlag = 1;
  return 0;
}

KORVID_EXPORT int Open(OpenRequest* request, OpenReply* reply) {
  char path[600];
  (void)request;
  (void)reply;
  if (folder[0] == '\0') return 0;
  Append("calls", "Open\n");
  if (Wanted("SERVICE_PLUGIN_CRASH_OPEN")) Crash();
  if (Wanted("SERVICE_PLUGIN_FORK_CRASH_OPEN")) ForkChild(1, "fork.crash");
  RecordMask("mask.open");
  StartProgram("fork.status", 0);
  StartProgram("spawn.status", 1);
  PathOf("reply", path, sizeof path);
  replyFd = open(path, O_RDWR | O_CLOEXEC);
  PathOf("control", path, sizeof path);
  /* Read and write: the open never waits for a writer, and the test's
   * writes land in the pipe even before the thread reads. */
  controlFd = open(path, O_RDWR | O_CLOEXEC);
  if (controlFd >= 0) controlRunning = pthread_create(&control, NULL, Control, NULL) == 0;
  return 0;
}

KORVID_EXPORT int Write(WriteRequest* request, WriteReply* reply) {
  switch (request->code) {
    case CODE_CRASH:
      Crash();
      break;
    case CODE_DEEP:
      Deep(0);
      break;
    case CODE_ABORT:
      abort();
    case CODE_MASK:
      RecordMask("mask.write");
      Reply('w');
      break;
    case CODE_KEEP:
      reply->keep = 1;
      Reply('p');
      break;
    case CODE_BLOCK:
      Reply('b');
      pthread_mutex_lock(&lock);
      while (!released) pthread_cond_wait(&changed, &lock);
      released = 0;
      pthread_mutex_unlock(&lock);
      break;
    default:
      break;
  }
  return 0;
}

KORVID_EXPORT int Read(ReadRequest* request, ReadReply* reply) {
  (void)reply;
  if (request->payload == NULL || request->length == 0) return 0; /* the start-up call */
  if (((const char*)request->payload)[0] == 'R') Crash();
  if (((const char*)request->payload)[0] == 'D') Deep(0);
  if (((const char*)request->payload)[0] == 'M') {
    RecordMask("mask.read");
    Reply('r');
  }
  return 0;
}

KORVID_EXPORT int IOCTL(IoctlRequest* request, IoctlReply* reply) {
  (void)reply;
  if (request->kind == KORVID_IOCTL_ROUTE_ALL) Crash();
  return 0;
}

KORVID_EXPORT int Close(CloseRequest* request, CloseReply* reply) {
  (void)request;
  (void)reply;
  if (folder[0] == '\0') return 0;
  Append("calls", "Close\n");
  if (controlRunning) {
    char quit = 'Q';
    if (write(controlFd, &quit, 1) == 1) pthread_join(control, NULL);
    controlRunning = 0;
  }
  return 0;
}

KORVID_EXPORT int Unload(UnloadRequest* request, UnloadReply* reply) {
  (void)request;
  (void)reply;
  if (folder[0] == '\0') return 0;
  Append("calls", "Unload\n");
  if (controlFd >= 0) close(controlFd);
  if (replyFd >= 0) close(replyFd);
  controlFd = replyFd = -1;
  return 0;
}
