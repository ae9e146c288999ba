#include "sdk/inspect/read_probe.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "korvid_testhost.h"

namespace korvid {
namespace {

// The child's exit status when it could not make the calls at all.
constexpr int kNoProbe = 125;

// One message of the child: a post (call 1 or 2) or, with `kind` set, the
// news that a call returned or that the first is still running.
struct Message {
  enum Kind : int32_t { kPost = 0, kReturned = 1, kStillRunning = 2 };
  int32_t kind;
  ProbedPost post;
};

void Send(int fd, const Message& message) {
  // One message per write, far below PIPE_BUF: written whole or not at all.
  while (write(fd, &message, sizeof message) < 0 && errno == EINTR) {
  }
}

// The first call runs on a thread of its own, so that the child can make the
// second while it runs.
struct FirstCall {
  TestHost* host;
  std::mutex mu;
  std::condition_variable done;
  bool started = false, returned = false;
  pthread_t thread;
};

void* RunFirstCall(void* context) {
  auto* first = static_cast<FirstCall*>(context);
  {
    std::lock_guard<std::mutex> lock(first->mu);
    first->started = true;
    first->done.notify_all();
  }
  first->host->Read();
  std::lock_guard<std::mutex> lock(first->mu);
  first->returned = true;
  first->done.notify_all();
  return nullptr;
}

// Sends every post that `thread` made.
void SendPosts(TestHost* host, int fd, int call, pthread_t thread) {
  for (const PostedEvent& p : host->Posts()) {
    if (pthread_equal(p.thread, thread)) Send(fd, Message{Message::kPost, ProbedPostOf(call, p)});
  }
}

[[noreturn]] void Child(TestHost* host, int fd, int waitMillis) {
  FirstCall first;
  first.host = host;
  if (pthread_create(&first.thread, nullptr, RunFirstCall, &first) != 0) _exit(kNoProbe);
  bool returned;
  {
    // The wait starts when the call does, however late its thread runs.
    std::unique_lock<std::mutex> lock(first.mu);
    first.done.wait(lock, [&] { return first.started; });
    returned = first.done.wait_for(lock, std::chrono::milliseconds(waitMillis),
                                   [&] { return first.returned; });
  }
  // A call still running is left to run until the child ends.
  if (returned) {
    pthread_join(first.thread, nullptr);
  } else {
    pthread_detach(first.thread);
  }
  SendPosts(host, fd, 1, first.thread);
  Send(fd, Message{returned ? Message::kReturned : Message::kStillRunning,
                   ProbedPost{1, 0, 0, 0, 0, 0, 0}});
  host->Read();
  SendPosts(host, fd, 2, pthread_self());
  Send(fd, Message{Message::kReturned, ProbedPost{2, 0, 0, 0, 0, 0, 0}});
  fflush(nullptr);
  _exit(0);
}

}  // namespace

ProbedPost ProbedPostOf(int call, const PostedEvent& post) {
  const EventRecord& e = post.record;
  return {call,
          e.source,
          e.flags,
          e.code,
          e.handle,
          static_cast<uint8_t>(e.payload != nullptr && e.length != 0),
          static_cast<uint8_t>(post.IsBroadcast())};
}

ReadProbe ProbeReadCalls(TestHost* host, int waitMillis) {
  ReadProbe probe;
  int fds[2];
  if (pipe(fds) != 0) return probe;
  fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return probe;
  }
  if (child == 0) {
    close(fds[0]);
    Child(host, fds[1], waitMillis);
  }
  close(fds[1]);

  // The child has twice the wait, and a second more, before it is ended.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * waitMillis + 1000);
  bool killed = false;
  Message message;
  size_t have = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p = {fds[0], POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      kill(child, SIGKILL);
      killed = true;
      break;
    }
    const ssize_t got =
        read(fds[0], reinterpret_cast<char*>(&message) + have, sizeof message - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the child is gone
    have += static_cast<size_t>(got);
    if (have < sizeof message) continue;
    have = 0;
    const int call = message.post.call;
    if (call != 1 && call != 2) continue;
    if (message.kind == Message::kPost) {
      probe.posts.push_back(message.post);
    } else if (message.kind == Message::kReturned) {
      probe.returned[call - 1] = true;
    } else if (message.kind == Message::kStillRunning) {
      probe.overlapped = true;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!killed && WIFSIGNALED(status)) probe.signal = WTERMSIG(status);
  if (!killed && WIFEXITED(status) && !probe.returned[1] && WEXITSTATUS(status) != kNoProbe) {
    probe.exitStatus = WEXITSTATUS(status);
  }
  return probe;
}

}  // namespace korvid
