// The control socket of a running core, through the real executable: its
// --status, --status --json and --metrics answers, their exit statuses, the
// peers it refuses, and requests that are malformed, too long or never come.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core.h"
#include "core/core_version.h"
#include "tests/support/notify_listener.h"
#include "tests/support/operator_support.h"
#include "tests/support/service_plugin_folder.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"

namespace {

namespace fs = std::filesystem;

// Prints the keys the status document must have, one line per value that
// the test compares; a missing key ends it with an error.
constexpr const char* kJsonFields = R"(
import json, sys
d = json.load(sys.stdin)
t, q, c, s = d['throttling'], d['queue'], d['callThreads'], d['dispatcher']
print(d['version'], d['pid'] > 0, d['user'], d['mode'], d['started'].endswith('Z'))
print(t['watched'], t['active'], q['events'] >= 0, q['bytes'] >= 0, c['inFlight'] >= 0, c['cap'] > 0,
      q['bound']['events'] > 0, q['bound']['bytes'] > 0, q['refused'],
      c['share'] == max(c['cap'] // 8, 1))
print(s['state'], s['plugin'], s['call'], s['ms'] >= 0)
for p in d['plugins']:
    print(p['file'], hex(p['id']), p['opened'], p['openCode'], p['posts'], p['refused'],
          p['writes'], p['writeSeconds'] >= 0, p['reads'], p['skipped'], p['kept'],
          p['broadcastCalls'])
)";

std::string UserName() {
  const passwd* entry = getpwuid(geteuid());
  return entry != nullptr ? entry->pw_name : std::to_string(geteuid());
}

class StatusTest : public testing::Test {
 protected:
  StatusTest() : folder(service.box.Root() + "/plugin"), notify(service.box.Root() + "/notify") {
    service.AddServicePlugin();
  }

  // A foreground core, READY once this returns.
  std::unique_ptr<ServiceProcess> StartCore(std::map<std::string, std::string> env = {}) {
    env.merge(folder.Env());
    env.emplace("NOTIFY_SOCKET", notify.Path());
    auto core = std::make_unique<ServiceProcess>(service.Command({"-f"}, env));
    EXPECT_TRUE(notify.WaitFor("READY=1")) << core->Err();
    return core;
  }

  void StopCore(ServiceProcess& core) {
    SendSignal(core.Pid(), SIGTERM);
    ASSERT_TRUE(core.Wait());
    EXPECT_EQ(0, core.ExitStatus()) << core.Err();
  }

  ServiceSandbox service;
  ServicePluginFolder folder;
  NotifyListener notify;
};

// After a queued post, a broadcast and a kept payload, each form tells the
// same figures of the plugin that made them.
TEST_F(StatusTest, TextJsonAndMetricsTellWhatThePluginsDid) {
  auto core = StartCore();
  folder.Send('M');
  ASSERT_TRUE(folder.WaitReply('w'));
  ASSERT_TRUE(folder.WaitReply('r'));
  folder.Send('P');
  ASSERT_TRUE(folder.WaitReply('p'));
  const std::string bin = fs::canonical(service.box.BinDir()).string();

  const Finished text = RunToEnd(service, {"--status"});
  EXPECT_EQ(0, text.status) << text.err;
  for (const std::string& line :
       {"qorbserver " + CoreVersionText() + ", PID " + std::to_string(core->Pid()) + ", user " +
            UserName() + ", foreground mode\n",
        "plugins folder:  " + bin + "/plugins\n", "settings file:   " + bin + "/core.xml\n",
        std::string("dispatcher:      idle\n"), std::string("plugins:         2 loaded\n"),
        std::string("  service.so  ID 0x004B0001, opened, code 0, "),
        std::string("    posts 2 queued, 1 broadcast, 0 refused; Write 2 deliveries, ")}) {
    EXPECT_NE(std::string::npos, text.out.find(line)) << line << "\n" << text.out;
  }

  const Finished json = RunToEnd(service, {"--status", "--json"});
  EXPECT_EQ(0, json.status) << json.err;
  const std::string fields = Python(kJsonFields, json.out);
  std::istringstream lines(fields);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(5u, got.size()) << fields << json.out;
  EXPECT_EQ(CoreVersionText() + " True " + UserName() + " foreground True", got[0]);
  EXPECT_EQ("True False True True True True True True 0 True", got[1]);
  EXPECT_EQ("idle None None True", got[2]);
  // Directory order: either plugin may come first.
  const std::string serviceRow = "service.so 0x4b0001 True 0 3 0 2 True 2 0 1 0";
  const std::string probeRow = "probe.so 0x10000 True 0 0 0 0 True 0 0 0 0";
  EXPECT_TRUE((got[3] == serviceRow && got[4] == probeRow) ||
              (got[3] == probeRow && got[4] == serviceRow))
      << fields;

  const Finished metrics = RunToEnd(service, {"--metrics"});
  EXPECT_EQ(0, metrics.status) << metrics.err;
  EXPECT_EQ(std::vector<std::string>{}, MetricsProblems(metrics.out)) << metrics.out;
  for (const auto& [series, value] : std::vector<std::pair<std::string, std::string>>{
           {"korvid_up", "1"},
           {"korvid_plugins_loaded", "2"},
           {"korvid_throttling_active", "0"},
           {"korvid_dispatcher_stalled", "0"},
           {"korvid_plugin_posts_total{plugin=\"service.so\",path=\"queued\"}", "2"},
           {"korvid_plugin_posts_total{plugin=\"service.so\",path=\"broadcast\"}", "1"},
           {"korvid_plugin_posts_refused_total{plugin=\"service.so\"}", "0"},
           {"korvid_plugin_writes_total{plugin=\"service.so\"}", "2"},
           {"korvid_plugin_reads_total{plugin=\"service.so\"}", "2"},
           {"korvid_plugin_reads_skipped_total{plugin=\"service.so\"}", "0"},
           {"korvid_plugin_payloads_kept{plugin=\"service.so\"}", "1"},
           {"korvid_plugin_broadcast_calls_in_flight{plugin=\"service.so\"}", "0"},
           {"korvid_queue_bound_events", std::to_string(Core::kQueueBoundEvents)},
           {"korvid_queue_bound_bytes", std::to_string(Core::kQueueBoundBytes)},
           {"korvid_queue_refused_total", "0"},
       }) {
    EXPECT_EQ(value, SampleValue(metrics.out, series)) << series;
  }
  for (const char* family :
       {"korvid_start_time_seconds", "korvid_queue_events", "korvid_queue_bytes",
        "korvid_call_threads_in_flight", "korvid_call_threads_cap", "korvid_call_threads_share",
        "korvid_heap_bytes"}) {
    EXPECT_NE("", SampleValue(metrics.out, family)) << family;
  }
  EXPECT_NE("", SampleValue(metrics.out, "korvid_plugin_write_seconds_total{plugin=\"probe.so\"}"));
  StopCore(*core);
}

// 0 while healthy; 3 once the dispatcher has been in one Write longer than
// the watchdog interval, naming the plugin and the call; 0 again after it
// returns; 1 when no core answers, with korvid_up 0 from --metrics.
TEST_F(StatusTest, ExitStatusesFollowTheDispatcher) {
  constexpr int kIntervalMillis = 400;
  auto core = StartCore({{"WATCHDOG_USEC", std::to_string(kIntervalMillis * 1000)}});
  EXPECT_EQ(0, RunToEnd(service, {"--status"}).status);

  folder.Send('B');
  ASSERT_TRUE(folder.WaitReply('b'));
  const Finished stalled = RunUntilStatus(service, 3, {"--status", "--json"});
  ASSERT_EQ(3, stalled.status) << stalled.out << stalled.err;
  const std::string dispatcher = Python(R"(
import json, sys
d = json.load(sys.stdin)['dispatcher']
print(d['state'], d['plugin'], d['call'], d['ms'] > 400)
)",
                                        stalled.out);
  EXPECT_EQ("stalled service.so Write True\n", dispatcher);
  const Finished metrics = RunToEnd(service, {"--metrics"});
  EXPECT_EQ(3, metrics.status);
  EXPECT_EQ("1", SampleValue(metrics.out, "korvid_dispatcher_stalled"));

  folder.Send('U');
  EXPECT_EQ(0, RunUntilStatus(service, 0).status);
  StopCore(*core);

  const Finished down = RunToEnd(service, {"--status"});
  EXPECT_EQ(1, down.status);
  EXPECT_EQ("", down.out);
  EXPECT_NE(std::string::npos, down.err.find("qorbserver: no core answers on " + SocketOf(service)))
      << down.err;
  const Finished downMetrics = RunToEnd(service, {"--metrics"});
  EXPECT_EQ(1, downMetrics.status);
  EXPECT_EQ("0", SampleValue(downMetrics.out, "korvid_up"));
  EXPECT_EQ(std::vector<std::string>{}, MetricsProblems(downMetrics.out));
}

// What another user's process gets on a socket it can reach: refused, and
// logged; a member of the socket's group is answered.
TEST_F(StatusTest, PeersOutsideTheCoresUserAndGroupAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to ask as another user";
  auto core = StartCore();
  const std::string socketPath = SocketOf(service);
  struct stat made;
  ASSERT_EQ(0, stat(socketPath.c_str(), &made));
  EXPECT_EQ(0660u, made.st_mode & 07777);
  EXPECT_EQ(getegid(), made.st_gid);
  // Let anyone reach the socket, so that only the core's own check is left.
  ASSERT_EQ(0, chmod(service.box.Root().c_str(), 0755));
  ASSERT_EQ(0, chmod(service.Home().c_str(), 0755));
  ASSERT_EQ(0, chmod(socketPath.c_str(), 0666));

  // The answer a child with these credentials gets, through a pipe.
  const auto askAs = [&](uid_t uid, gid_t gid, std::vector<gid_t> groups) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return std::string("(no pipe)");
    const pid_t child = fork();
    if (child == 0) {
      close(pipeFds[0]);
      if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        _exit(2);
      }
      const std::string answer = Ask(socketPath, "status\n");
      (void)!write(pipeFds[1], answer.data(), answer.size());
      _exit(0);
    }
    close(pipeFds[1]);
    const std::string answer = ReadUntilClosed(pipeFds[0], 20000);
    close(pipeFds[0]);
    waitpid(child, nullptr, 0);
    return answer;
  };
  EXPECT_EQ("error refused\n", askAs(65534, 65534, {}));
  EXPECT_TRUE(core->WaitForStderr(
      ": Warning: control socket: refused a client with uid 65534, gid 65534 (PID "))
      << core->Err();
  EXPECT_EQ(0u, askAs(65534, 65534, {made.st_gid}).rfind("ok healthy\n", 0));
  EXPECT_EQ(0u, askAs(65534, made.st_gid, {}).rfind("ok healthy\n", 0));
  StopCore(*core);
}

// Bad requests get an error line and the connection closed; requests in
// pieces are taken; clients that send nothing are dropped after the request
// time-out, and the core answers properly all along.
TEST_F(StatusTest, MalformedOversizedAndSilentRequestsLeaveTheCoreAnswering) {
  auto core = StartCore();
  const std::string socketPath = SocketOf(service);
  struct Case {
    std::string request, answer;
  };
  const Case cases[] = {
      {"bogus\n", "error unknown request\n"},
      {"status json please\n", "error unknown request\n"},
      {std::string("status\0\n", 8), "error unknown request\n"},
      {"\n", "error unknown request\n"},
      {std::string(300, 'a'), "error request too long\n"},
      {std::string(255, ' ') + "\n", "error unknown request\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 20));
    EXPECT_EQ(c.answer, Ask(socketPath, c.request));
  }
  // A request in two writes.
  int fd = Connect(socketPath);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(3, send(fd, "met", 3, MSG_NOSIGNAL));
  usleep(100 * 1000);
  ASSERT_EQ(5, send(fd, "rics\n", 5, MSG_NOSIGNAL));
  EXPECT_EQ(0u, ReadUntilClosed(fd, 15000).rfind("ok healthy\n# HELP korvid_up ", 0));
  close(fd);

  // More silent clients than the socket serves at once: each is closed
  // after the request time-out, and a real request behind them is answered.
  std::vector<int> silent;
  for (int i = 0; i < 6; ++i) silent.push_back(Connect(socketPath));
  const Finished status = RunToEnd(service, {"--status"});
  EXPECT_EQ(0, status.status) << status.err;
  for (int silentFd : silent) {
    bool closed = false;
    EXPECT_EQ("", ReadUntilClosed(silentFd, 15000, &closed));
    EXPECT_TRUE(closed);
    close(silentFd);
  }
  EXPECT_EQ(0u, Ask(socketPath, "status\r\n").rfind("ok healthy\nqorbserver ", 0));
  StopCore(*core);
  EXPECT_FALSE(fs::exists(socketPath));
}

}  // namespace
