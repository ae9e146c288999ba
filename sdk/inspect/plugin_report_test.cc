// The inspector in process (probe copies configured before it loads them) and
// qorb-inspect as a process: a plugins folder with refused files, its JSON
// read back by python3, the command line.
#include "sdk/inspect/plugin_report.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/inspect/inspection.h"
#include "sdk/inspect/report_format.h"
#include "sdk/sdk_test_util.h"

namespace korvid {
namespace {

// Makes a fresh copy under `name` and then configures that copy by its path, so one test can
// inspect several probes with different identities. The copy has to exist before ConfigureProbe is
// given its path. A hook and its context belong to that copy alone.
std::string ConfiguredProbe(const ProbeConfig& config, ProbeHook hook = nullptr,
                            void* context = nullptr, const char* name = "probe.so") {
  std::string path = sdktest::FreshCopy(KORVID_PROBE_SO, name);
  sdktest::ConfigureProbe(path, config, hook, context);
  return path;
}

// Keeps order and duplicates. The tests depend on both: a plugin with three unexported entry
// points is expected to give flag-without-export three times, and notes are compared in the order
// reported.
std::vector<std::string> Ids(const std::vector<Finding>& findings) {
  std::vector<std::string> ids;
  for (const Finding& f : findings) ids.push_back(f.id);
  return ids;
}

// A nonzero Load return and a nonzero load error each refuse the plugin on their own, with the
// same status, and the reason text quotes both numbers to tell them apart.
TEST(PluginInspector, VerdictFollowsTheCoresLoadRules) {
  struct Case {
    const char* name;
    uint32_t id;
    int32_t loadReturn, loadError;
    InspectStatus status;
    const char* reason;
  };
  const Case cases[] = {
      {"accepted", 0x1001, 0, 0, kInspectAccepted, ""},
      {"Load returns 3", 0x1001, 3, 0, kInspectLoadFailed, "Load returned 3, load error 0"},
      {"load error 7 with Load returning 0", 0x1001, 0, 7, kInspectLoadFailed,
       "Load returned 0, load error 7"},
      {"the core's identifier", KORVID_CORE_ID, 0, 0, kInspectIdentifier,
       "identifier 0x80000000 is the core's own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeConfig config = sdktest::ProbeIdentity(c.id);
    config.loadReturn = c.loadReturn;
    // Set apart from loadReturn: this value ends up in the report's PluginInfo, where it is
    // checked below, while the other is what the call itself returns.
    config.loadError = c.loadError;
    InspectReport report = InspectPlugin(ConfiguredProbe(config), InspectOptions());
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(report.reason, c.reason);
    // Holds for the refused cases too, since the identifier and the load error are known only once
    // Load has run.
    EXPECT_TRUE(report.loadCalled);
    EXPECT_EQ(report.info.loadError, c.loadError);
    // Counts instead of comparing the whole list, so only a report that Seek is not exported fails
    // here.
    EXPECT_EQ(std::count(report.missing.begin(), report.missing.end(), "Seek"), 0);
  }
}

// Hooks that make a probe post from Load or from its Read calls, or hold a
// Read call. The probe calls run in the inspector's child process, with the
// hooks' static state as it was when the child began.
KorvidCallback g_post;

void KeepCallback(int entry, void* request) {
  if (entry == PROBE_LOAD) g_post = static_cast<LoadParams*>(request)->callback;
}

bool IsStartupLike(int entry, void* request) {
  return entry == PROBE_READ && KorvidIsStartupRead(static_cast<ReadRequest*>(request));
}

// Broadcasts code 0, no handle, no payload, from Load: the six-line plugin
// that set off a storm when it did so from its start-up call.
void BroadcastCodeZeroFromLoad(void*, int entry, void* request, void*) {
  if (entry != PROBE_LOAD) return;
  KorvidPostBroadcast(static_cast<LoadParams*>(request)->callback, KORVID_CLASS_01, 0, nullptr, 0,
                      0);
}

// The same from every Read call that looks like the start-up call.
void BroadcastCodeZeroFromRead(void*, int entry, void* request, void*) {
  KeepCallback(entry, request);
  if (IsStartupLike(entry, request)) {
    KorvidPostBroadcast(g_post, KORVID_CLASS_01, 0, nullptr, 0, 0);
  }
}

// Asks for a stream (a broadcast with handle and payload, which it does not
// match) from every such call, or only from the first.
void AskFromEveryStartupLikeRead(void*, int entry, void* request, void*) {
  KeepCallback(entry, request);
  if (IsStartupLike(entry, request)) KorvidPostBroadcast(g_post, KORVID_CLASS_02, 9, "n", 1, 7);
}
void AskOnce(void*, int entry, void* request, void*) {
  static std::atomic_flag asked = ATOMIC_FLAG_INIT;
  KeepCallback(entry, request);
  if (IsStartupLike(entry, request) && !asked.test_and_set()) {
    KorvidPostBroadcast(g_post, KORVID_CLASS_02, 9, "n", 1, 7);
  }
}

// A start-up call that runs as a main loop: every such call, or only the
// first (later ones return at once).
[[noreturn]] void Forever() {
  for (;;) pause();  // the inspector ends the child
}
void HoldEveryRead(void*, int entry, void* request, void*) {
  if (IsStartupLike(entry, request)) Forever();
}
void HoldTheFirstRead(void*, int entry, void* request, void*) {
  static std::atomic<int> calls{0};
  if (IsStartupLike(entry, request) && calls++ == 0) Forever();
}
void AbortInRead(void*, int entry, void* request, void*) {
  if (IsStartupLike(entry, request)) abort();
}
void ExitInRead(void*, int entry, void* request, void*) {
  if (IsStartupLike(entry, request)) exit(3);
}

TEST(PluginInspector, WarnsAboutWhatLoadsButWillNotWorkAsMeant) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::vector<std::string> warnings, notes;
    const char* text = "";  // in the text of a warning
    // How long the probe waits for a Read call: long for the calls that
    // return at once (slack for a loaded machine), short for those that never do.
    int probeMillis = 5000;
  };
  auto probe = [](uint32_t id, uint8_t read, uint32_t mask) {
    ProbeConfig config = sdktest::ProbeIdentity(id);
    config.readFlag = read;
    config.writeFlag = 1;
    config.masks[1] = mask;
    return config;
  };
  auto hooked = [&](ProbeHook hook, uint32_t mask = 0x4) {
    return [=] { return ConfiguredProbe(probe(0x10, 1, mask), hook); };
  };
  const Case cases[] = {
      {"identifier 0", [&] { return ConfiguredProbe(probe(0, 1, 0x4)); }, {"identifier-zero"}, {}},
      {"takes Read calls: nothing shows a risk", hooked(nullptr), {}, {}},
      {"Read with every mask 0", hooked(nullptr, 0), {}, {"startup-read-trap"}},
      {"and broadcasting code 0 from Load",
       hooked(&BroadcastCodeZeroFromLoad, 0),
       {"code-0-broadcasts", "matches-own-broadcast"},
       {"startup-read-trap"},
       "broadcast code 0 during Load: every plugin that takes Read calls gets it"},
      {"broadcasting code 0 from its start-up call",
       hooked(&BroadcastCodeZeroFromRead, 0),
       {"code-0-broadcasts", "matches-own-broadcast"},
       {"startup-read-trap"},
       "from a Read call without handle and payload: every plugin"},
      {"asking for a stream from every call without handle and payload",
       hooked(&AskFromEveryStartupLikeRead),
       {"code-0-broadcasts"},
       {},
       "posted 1 event from a second Read call without handle and payload"},
      {"asking once", hooked(&AskOnce), {}, {}},
      {"a main loop in every such call",
       hooked(&HoldEveryRead),
       {"code-0-broadcasts"},
       {},
       "a second Read call without handle and payload had not returned after 100 ms",
       100},
      {"a main loop in the first call only", hooked(&HoldTheFirstRead), {}, {}, "", 300},
      {"aborting in such a call",
       hooked(&AbortInRead),
       {"read-crashed"},
       {},
       "ended the process with signal 6 (SIGABRT)"},
      {"exiting in such a call",
       hooked(&ExitInRead),
       {"read-crashed"},
       {},
       "ended the process with exit status 3"},
      {"exports without flags",
       [&] { return ConfiguredProbe(probe(0x60000, 0, 0x4)); },
       {},
       {"export-without-flag", "front"}},
      {"flags without exports",
       [] { return sdktest::FreshCopy(KORVID_FLAGS_ONLY_SO, "f.so"); },
       {"flag-without-export", "flag-without-export", "flag-without-export"},
       {}},
      {"exports beyond the entry points",
       [] { return sdktest::FreshCopy(KORVID_EXPORTS_SO, "e.so"); },
       {"extra-exports"},
       {"library-exports"},
       "exports 1 symbol besides its entry points, which the dynamic loader may bind other code "
       "to: fixture::Helper (build with -fvisibility=hidden"},
      {"a name the core does not list",
       [&] { return ConfiguredProbe(probe(0x11, 0, 0), nullptr, nullptr, "probe.so.1"); },
       {"name"},
       {"export-without-flag"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InspectOptions options;
    options.probeMillis = c.probeMillis;
    const std::string path = c.make();
    InspectReport report = InspectPlugin(path, options);
    EXPECT_EQ(report.status, kInspectAccepted) << report.reason;
    // Run as root or not, file ownership adds its own finding, and the
    // probe's control functions are exports of their own: left out here.
    std::vector<std::string> warnings;
    const Finding* first = nullptr;
    for (const Finding& f : report.warnings) {
      if (f.id == "root-refuses") continue;
      if (f.id == "extra-exports" && path.find("/probe.so") != std::string::npos) continue;
      warnings.push_back(f.id);
      if (first == nullptr) first = &f;
    }
    std::sort(warnings.begin(), warnings.end());
    std::vector<std::string> expected = c.warnings;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(warnings, expected);
    EXPECT_EQ(Ids(report.notes), c.notes);
    if (c.text[0] != '\0') {
      std::string all;
      for (const Finding& f : report.warnings) all += f.text + "\n";
      EXPECT_NE(all.find(c.text), std::string::npos) << all;
    }
  }
  // A core running as root refuses a file that others may write.
  std::string path = ConfiguredProbe(probe(0x12, 0, 0));
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  InspectOptions user, asRoot;
  asRoot.asRoot = true;
  std::vector<std::string> ids = Ids(InspectPlugin(path, user).warnings);
  ids.erase(std::remove(ids.begin(), ids.end(), "extra-exports"), ids.end());
  EXPECT_EQ(ids, std::vector<std::string>{"root-refuses"});
  InspectReport refused = InspectPlugin(path, asRoot);
  EXPECT_EQ(refused.status, kInspectFileRules);
  EXPECT_FALSE(refused.loadCalled);
}

TEST(PluginInspector, SaysWhichCodesEachMaskTakes) {
  ProbeConfig config = sdktest::ProbeIdentity(0x80000001u);
  config.masks[1] = KorvidQueuedKey(0x02000001u);
  config.masks[5] = 0x1234u;  // class 0x20: also the close key
  config.writeFlag = 1;
  Inspection set = InspectFiles({ConfiguredProbe(config)}, InspectOptions());
  std::string text = FormatText({set});
  for (const char* line : {
           ": accepted\n",
           "  exports: Load Unload Open Close Read Write IOCTL Seek\n",
           "  identifier: 0x80000001 (-2147483647 in the status document)\n",
           "  close key: 0x00001234\n",
           "  class 0x002, mask 0x04000001:\n"
           "    queued, by Write: codes 0x00000000, 0x00000001, 0x02000000 and 0x02000001, and "
           "each of them with bit 31 set\n"
           "    broadcast, by Read: codes 0x00000000, 0x00000001, 0x08000000 and 0x08000001 (but "
           "it takes no Read calls)\n",
           "  class 0x020, mask 0x00001234:\n",
           "  classes 0x001 0x004 0x008 0x010 0x040 0x080 0x400, mask 0: queued, codes 0x00000000 "
           "and 0x80000000 (key 0); broadcast, code 0 only\n",
           "  note: Read is exported, but the Read flag is 0: no Read calls\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << "missing \"" << line << "\" in\n" << text;
  }
  // The classes of mask 0 come last, after every other mask.
  EXPECT_GT(text.find("  classes 0x001 0x004"), text.find("  class 0x020, mask 0x00001234:"));
}

// ---- qorb-inspect as a process -------------------------------------------------

struct Outcome {
  // The exit code, or -1 when the command did not end by exiting, for example when a signal ended
  // it.
  int status;
  std::string out;
};

// Runs `command` through the shell; its standard output and exit status.
Outcome Shell(const std::string& command) {
  // Only standard output comes through the pipe. A caller that wants standard error as well puts
  // 2>&1 in the command.
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose returns a wait status, not an exit code, so it has to be taken apart before use.
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Inside single quotes the shell splits and expands nothing, so spaces, dollar signs and
// backslashes arrive unchanged.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

// qorb-inspect --json ARGS, read back by python3 into lines of the form
// "name status [warning ids]", "ignored name", "load a b", "close a b",
// "status N".
Outcome InspectJson(const std::string& args) {
  const char* summary =
      "import json, sys\n"
      "d = json.load(sys.stdin)\n"
      "for s in d['sets']:\n"
      "    for p in s['plugins']:\n"
      "        ids = sorted(w['id'] for w in p['warnings'] if w['id'] != 'root-refuses')\n"
      "        print(p['name'], p['status'], *ids)\n"
      "        print('notes', p['name'], *sorted(n['id'] for n in p['notes']))\n"
      "    for i in s['ignored']:\n"
      "        print('ignored', i['name'])\n"
      "    for w in s['warnings']:\n"
      "        print('folder', w['id'])\n"
      "    print('load', *s['loadOrder'])\n"
      "    print('close', *s['closeOrder'])\n"
      "print('status', d['status'])\n";
  std::string script = sdktest::TempDir() + "/summary.py";
  sdktest::WriteFile(script, summary);
  Outcome json = Shell(std::string(KORVID_INSPECT_EXE) + " --json " + args + " 2>/dev/null");
  Outcome parsed = Shell("printf %s " + Quote(json.out) + " | python3 " + script + " 2>&1");
  EXPECT_EQ(parsed.status, 0) << parsed.out << "\n" << json.out;
  std::filesystem::remove_all(script.substr(0, script.rfind('/')));
  return {json.status, parsed.out};
}

// The regular entries of `dir` in the order the folder lists them.
std::vector<std::string> ListingOrder(const std::string& dir) {
  // readdir yields each name in the folder, \".\", \"..\" and subfolders included; the caller
  // skips names it expects nothing of.
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (const dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  return names;
}

TEST(QorbInspect, AFolderInTheCoresOrderWithEveryRefusal) {
  // The tool runs in a process of its own, where every probe copy has the
  // probe's built-in identity: identifier 0, no flags, close key 0.
  std::string dir = sdktest::TempDir();
  std::filesystem::copy_file(KORVID_PROBE_SO, dir + "/first.so");
  std::filesystem::copy_file(KORVID_PROBE_SO, dir + "/second.so");
  std::filesystem::copy_file(KORVID_PROBE_NOLOAD_SO, dir + "/noload.so");
  std::filesystem::copy_file(KORVID_FOREIGN_WORD_SO, dir + "/foreign.so");
  std::filesystem::copy_file(KORVID_FLAGS_ONLY_SO, dir + "/flags.so");
  sdktest::WriteFile(dir + "/garbage.so", "not an ELF file");
  ASSERT_EQ(mkfifo((dir + "/fifo.so").c_str(), 0644), 0);  // the loader would block on it
  ASSERT_EQ(mkdir((dir + "/dir.so").c_str(), 0755), 0);
  sdktest::WriteFile(dir + "/.hidden.so", "");
  sdktest::WriteFile(dir + "/README", "");
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) chmod(entry.path().c_str(), 0644);
  }
  const bool root = geteuid() == 0;
  if (root) {
    std::filesystem::copy_file(KORVID_FLAGS_ONLY_SO, dir + "/owned.so");
    ASSERT_EQ(chown((dir + "/owned.so").c_str(), 1000, 1000), 0);
  }
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);

  // Of the two plugins with identifier 0, the one listed first is kept.
  const std::vector<std::string> order = ListingOrder(dir);
  auto at = [&](const char* name) { return std::find(order.begin(), order.end(), name); };
  const std::string kept = at("first.so") < at("second.so") ? "first.so" : "second.so";
  const std::string dropped = kept == "first.so" ? "second.so" : "first.so";
  const std::string flagWarnings = " flag-without-export flag-without-export flag-without-export";
  std::map<std::string, std::string> expected = {
      {kept, "0 extra-exports identifier-zero"},
      {dropped, "5 extra-exports identifier-zero"},
      {"noload.so", "3"},
      {"foreign.so", "2"},
      {"flags.so", "0" + flagWarnings},
      {"garbage.so", "2"},
      {"fifo.so", "2"},
  };
  if (root) expected["owned.so"] = "6";
  const Outcome run = InspectJson(Quote(dir));

  std::vector<std::string> lines;
  for (size_t begin = 0, end; (end = run.out.find('\n', begin)) != std::string::npos;
       begin = end + 1) {
    lines.push_back(run.out.substr(begin, end - begin));
  }
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  int firstRefusal = 0;
  std::string load = "load";
  for (const std::string& name : order) {
    auto it = expected.find(name);
    if (it == expected.end()) continue;
    EXPECT_TRUE(has(name + " " + it->second)) << name << " " << it->second << " in\n" << run.out;
    const int status = std::stoi(it->second);
    if (firstRefusal == 0) firstRefusal = status;
    if (status == 0) load += " " + name;
  }
  for (const char* name : {"dir.so", ".hidden.so", "README"}) {
    EXPECT_TRUE(has(std::string("ignored ") + name)) << run.out;
  }
  EXPECT_TRUE(has("folder folder-writable")) << run.out;
  EXPECT_TRUE(has(load)) << run.out;  // listing order, as every close key is 0
  EXPECT_EQ(run.status, firstRefusal);
  EXPECT_TRUE(has("status " + std::to_string(firstRefusal))) << run.out;
  std::filesystem::remove_all(dir);
}

// The table's orders, for identities only this process can give the probes.
TEST(PluginInspector, LoadOrderPutsTheFrontIdentifierFirstAndClosesByKey) {
  // The mask at index 5 doubles as the close key.
  auto probe = [](uint32_t id, uint32_t closeKey) {
    ProbeConfig config = sdktest::ProbeIdentity(id);
    config.masks[5] = closeKey;
    return ConfiguredProbe(config);
  };
  // The front identifier moves ahead and the others keep the order given, so loading goes 1, 0, 2,
  // 3. Closing goes by falling key: 9, then 7 and 7, then 0, which is 2, 1, 3, 0. Index 4 repeats
  // identifier 0x3, is refused and appears in neither order.
  Inspection set = InspectFiles(
      {probe(0x1, 0), probe(KORVID_FRONT_ID, 7), probe(0x3, 9), probe(0x4, 7), probe(0x3, 1)},
      InspectOptions());
  EXPECT_EQ(set.loadOrder, (std::vector<size_t>{1, 0, 2, 3}));
  EXPECT_EQ(set.closeOrder, (std::vector<size_t>{2, 1, 3, 0}));
  EXPECT_EQ(set.plugins[4].status, kInspectIdentifier);
  // The reason names the file that holds the identifier already; the copies here are all called
  // probe.so.
  EXPECT_EQ(set.plugins[4].reason, "identifier 0x00000003 already loaded from probe.so");
  EXPECT_EQ(set.status, kInspectIdentifier);
  // Indexes 1 and 3 share key 7, so the text report must add its remark on ties.
  EXPECT_NE(FormatText({set}).find("plugins with equal close keys are closed in either order"),
            std::string::npos);
}

TEST(QorbInspect, CommandLine) {
  std::string dir = sdktest::TempDir();
  std::filesystem::copy_file(KORVID_PROBE_SO, dir + "/mine.so");
  chmod((dir + "/mine.so").c_str(), 0644);
  const std::string tool = KORVID_INSPECT_EXE;
  struct Case {
    std::string command;
    int status;
    // A part of the output that has to appear, not the whole of it.
    std::string expected;
  };
  // The usage text for an unknown option is read through 2>&1, with exit status 1. Files that do
  // not exist give 2 whether or not the name ends in .so, and \"--\" is followed by a folder that
  // must still be inspected.
  const Case cases[] = {
      {tool + " --help", 0, "usage: qorb-inspect [--json] [FILE.so | FOLDER]..."},
      {tool + " --version", 0, "qorb-inspect 8.2.1 (plugin interface 1.1)\n"},
      {tool + " --bogus 2>&1", 1, "usage: qorb-inspect"},
      // A bare name is a file in the current folder, not a search of the loader's.
      {"cd " + Quote(dir) + " && " + tool + " mine.so", 0, "plugin mine.so: accepted\n"},
      {tool + " " + Quote(dir + "/absent.so"), 2, "cannot be read: No such file or directory"},
      {tool + " " + Quote(dir + "/nothing-here"), 2, "cannot be read"},
      {tool + " -- " + Quote(dir), 0, "folder " + dir + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Outcome run = Shell(c.command);
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_NE(run.out.find(c.expected), std::string::npos) << run.out;
  }
  std::filesystem::remove_all(dir);
}

// The examples, as shipped, in one folder: every one accepted, and nothing to
// warn about or note, the probe Read calls made (each takes Read calls).
TEST(QorbInspect, TheShippedExamplesHaveNoFindings) {
  std::string dir = sdktest::TempDir();
  for (const char* name : {"event_logger.so", "producer.so", "consumer.so"}) {
    std::filesystem::copy_file(std::string(KORVID_EXAMPLES_DIR) + "/" + name, dir + "/" + name);
    chmod((dir + "/" + name).c_str(), 0644);
  }
  Outcome run = InspectJson(Quote(dir));
  EXPECT_EQ(run.status, 0) << run.out;
  for (const char* name : {"event_logger.so", "producer.so", "consumer.so"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(run.out.find(std::string(name) + " 0\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(std::string("notes ") + name + "\n"), std::string::npos) << run.out;
  }
  std::filesystem::remove_all(dir);
}

// The event logger prints from Load; with --json its lines go to standard
// error, and standard output stays one JSON document.
TEST(QorbInspect, PluginOutputStaysOffTheReport) {
  Outcome run = InspectJson(Quote(std::string(KORVID_EXAMPLES_DIR) + "/event_logger.so"));
  EXPECT_EQ(run.status, 0);
  // Searched for as a part of the line, so warning ids may follow the status. Plugin output mixed
  // into the document would already have failed the parse in InspectJson.
  EXPECT_NE(run.out.find("event_logger.so 0"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace korvid
