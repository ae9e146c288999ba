// Unit tests of the recorder and the monitor with the test host, as their
// author writes them: the plugins' settings and state folders set through
// the host, their log lines read from standard error.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "example_codes.h"
#include "korvid_testhost.h"

namespace {

std::string TempDir() {
  char pattern[] = "/tmp/korvid-author-XXXXXX";
  return mkdtemp(pattern) != nullptr ? pattern : "";
}

// The temporary stream closes at the end of the statement, so the text is in the file before a
// plugin is loaded.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A file that cannot be opened reads as "", so a recording that was never written fails the
// comparison with its expected text.
std::string ReadFile(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// What the plugins write to standard error (KorvidLog's lines) while `run` runs.
std::string Stderr(const std::function<void()>& run) {
  const std::string file = TempDir() + "/stderr";
  // Descriptor 2 belongs to the whole process, so lines from other threads are caught as well
  // while it is diverted.
  const int saved = dup(STDERR_FILENO);
  const int to = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(to, STDERR_FILENO);
  close(to);
  // A failed ASSERT inside run returns from that lambda alone, so standard error is still put back
  // below.
  run();
  dup2(saved, STDERR_FILENO);
  close(saved);
  return ReadFile(file);
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The source is compared because the list may hold releases by more than one plugin; each match
// adds 1 to the count.
size_t Releases(const std::vector<korvid::PostedEvent>& posts, uint32_t source) {
  size_t n = 0;
  for (const auto& p : posts) n += p.IsRelease() && p.record.source == source;
  return n;
}

TEST(Recorder, WritesEveryFrameOfItsOwnStreamAndLetsOthersGo) {
  const std::string settings = TempDir(), state = TempDir();
  // Both values differ from the defaults that the next test expects, 20 frames and recording.txt,
  // so settings that were not read would show up.
  WriteFile(settings + "/recorder.conf", "# seven frames\nframes = 7\nfile = r.txt\n");
  korvid::TestHost host;
  host.SetSettingsFolder(settings);
  host.SetStateFolder(state);
  ASSERT_TRUE(host.LoadLibrary(RECORDER_SO)) << host.LoadError();
  korvid::TestHost::Plugin* producer = host.AddLibrary(PRODUCER_SO);
  ASSERT_NE(producer, nullptr) << host.LoadError();
  // The capture lasts until after Close(), since one of the lines looked for reports the recording
  // as closed.
  const std::string log = Stderr([&] {
    ASSERT_EQ(host.Load(), 0);
    ASSERT_EQ(producer->Load(), 0);
    ASSERT_EQ(host.Open(), 0);
    // A frame of the consumer's stream: not the recorder's to keep.
    korvid::Delivery other = host.Write(korvid::TestHost::Event(
        EXAMPLE_PRODUCER_ID, EXAMPLE_CLASS, EXAMPLE_CODE_FRAME, "frame 1 of 5", 0x2002));
    // A keep of 0 leaves the payload with the host. Had the recorder taken this "1 of 5" frame,
    // the recording would also differ from the expected lines, which all end in "of 7".
    EXPECT_EQ(other.keep, 0u);
    host.EnableLoopback();
    host.Read();  // the start-up call asks the producer
    EXPECT_TRUE(host.WaitForPosts([](const auto& posts) { return Releases(posts, 0x7201) == 7; }))
        << host.Pending();
    // The seventh release need not be the last thing to happen, so the host must be idle before
    // Close() is called.
    ASSERT_TRUE(host.WaitUntilIdle()) << host.Pending();
    EXPECT_EQ(host.Close(), 0);
  });
  std::string expected;
  // Each line is the number, a space and the payload: i = 1 gives "1 frame 1 of 7". The whole file
  // is compared, so a lost, repeated or misplaced frame fails.
  for (int i = 1; i <= 7; ++i) {
    expected += std::to_string(i) + " frame " + std::to_string(i) + " of 7\n";
  }
  const std::string recording = state + "/recorder/r.txt";
  EXPECT_EQ(ReadFile(recording), expected);
  for (const std::string& line : {": Info: recorder: recording 7 frames to " + recording + "\n",
                                  ": Info: recorder: recorded 7 of 7 frames to " + recording + "\n",
                                  ": Info: recorder: closed " + recording + " after 7 frames\n"}) {
    EXPECT_TRUE(Has(log, line)) << line << " in\n" << log;
  }
  // Seven frames kept and seven released must leave nothing held.
  EXPECT_TRUE(host.HeldPayloads().empty());
  producer->Unload();
  host.Unload();
}

TEST(Recorder, SettingsItCannotUseAreLoggedAndItsFolderMustBeMade) {
  struct Case {
    const char* name;
    std::string settings;
    bool stateIsAFile;  // the state folder cannot hold the recorder's folder
    int openCode;
    std::vector<std::string> lines;
  };
  // SETTINGS and STATE stand for folders made anew in each case. The second row has a frame count
  // of 0, a file name that leaves the folder and a line without "=", and must still record with
  // the defaults of the first row.
  const Case cases[] = {
      {"defaults", "", false, 0, {"recording 20 frames to STATE/recorder/recording.txt"}},
      {"lines it cannot use",
       "frames = 0\nframes = many\nfile = ../escape\nspeed = 3\nno equals sign\n",
       false,
       0,
       {"Warning: recorder: SETTINGS/recorder.conf line 1: not used",
        "Warning: recorder: SETTINGS/recorder.conf line 3: not used",
        "Warning: recorder: SETTINGS/recorder.conf line 5: not used",
        "recording 20 frames to STATE/recorder/recording.txt"}},
      {"no folder", "", true, 1, {"Error: recorder: cannot make the folder STATE/recorder: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string settings = TempDir(), dir = TempDir();
    // In the last row the state folder is a plain file, so no folder can be made below it even by
    // root, whom missing write permission would not stop.
    const std::string state = c.stateIsAFile ? dir + "/file" : dir;
    if (c.stateIsAFile) WriteFile(state, "");
    WriteFile(settings + "/recorder.conf", c.settings);
    korvid::TestHost host;
    host.SetSettingsFolder(settings);
    host.SetStateFolder(state);
    ASSERT_TRUE(host.LoadLibrary(RECORDER_SO)) << host.LoadError();
    const std::string log = Stderr([&] {
      ASSERT_EQ(host.Load(), 0);
      // EXPECT rather than ASSERT, so that Close() is also called after an Open() that gave
      // another code.
      EXPECT_EQ(host.Open(), c.openCode);
      host.Close();
    });
    for (std::string line : c.lines) {
      for (auto [name, value] : {std::pair<std::string, std::string>{"SETTINGS", settings},
                                 std::pair<std::string, std::string>{"STATE", state}}) {
        const size_t at = line.find(name);
        if (at != std::string::npos) line.replace(at, name.size(), value);
      }
      // A part of a line is enough: the folder error is compared only up to its last ": ", and
      // what follows is left open.
      EXPECT_TRUE(Has(log, line)) << line << " in\n" << log;
    }
    host.Unload();
  }
}

TEST(Monitor, TellsTheCoresDocumentsApart) {
  // Three Plugin elements, of which the monitor drops the first as the core's own, hence "2
  // plugins" below. The identifiers are signed decimals: 29186 is 0x7202, and -2147483647 becomes
  // 0x80000001 as an unsigned 32-bit number.
  const std::string status =
      "<?xml ?><Qorb Delta=\"0\"><Modules><Module Name=\"Core\" Version=\"8.2.1.107318\" "
      "ID=\"-2147483648\"><Plugin Filename=\"qorbserver\" Opened=\"1\" OpenCode=\"0\" "
      "ID=\"-2147483648\" /><Plugin Filename=\"monitor.so\" Opened=\"1\" OpenCode=\"0\" "
      "LoadTime=\"2\" OpenTime=\"0\" ID=\"29186\" /><Plugin Filename=\"odd.so\" Opened=\"1\" "
      "OpenCode=\"7\" LoadTime=\"0\" OpenTime=\"1\" ID=\"-2147483647\" "
      "/></Module></Modules></Qorb>";
  // Almost the same as the notice below: the monitor tells them apart by Delta="0" in the head,
  // and by the way they arrive, this one through IOCTL and the notice through Write.
  const std::string settingsDocument =
      "<?xml ?><Qorb Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\" /></Qorb>";
  const std::string notice =
      "<?xml ?><Qorb><Memory ID=\"-2147483648\" Throttling=\"1\" Time=\"1700000000\" /></Qorb>";
  const std::string plugins =
      "monitor: plugin monitor.so: identifier 0x00007202, Open returned 0, Load 2 ms, Open 0 ms\n";
  struct Case {
    const char* name;
    const char* settings;
    bool listsPlugins;
    const char* file;  // where it keeps the status document
  };
  const Case cases[] = {
      {"defaults", "", true, "status.xml"},
      {"settings", "plugins = no\nstatus = last.xml\n", false, "last.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string settings = TempDir(), state = TempDir();
    WriteFile(settings + "/monitor.conf", c.settings);
    korvid::TestHost host;
    // The monitor reads its settings file in Load(), so the file and both folders must be in place
    // before that call.
    host.SetSettingsFolder(settings);
    host.SetStateFolder(state);
    ASSERT_TRUE(host.LoadLibrary(MONITOR_SO)) << host.LoadError();
    const std::string log = Stderr([&] {
      ASSERT_EQ(host.Load(), 0);
      // The routed documents come without a code: only their bytes tell.
      host.Ioctl(KORVID_IOCTL_ROUTE_OTHERS, status);
      host.Ioctl(KORVID_IOCTL_ROUTE_OTHERS, settingsDocument);
      // This matches neither head that the monitor's IOCTL compares, so it is passed over without
      // a log line.
      host.Ioctl(KORVID_IOCTL_ROUTE_OTHERS, "<?xml ?><Qorb Delta=\"0\"><Other /></Qorb>");
      host.Write(korvid::TestHost::Event(KORVID_CORE_ID, KORVID_CLASS_04, KORVID_CODE_XML, notice));
      host.Write(korvid::TestHost::Event(KORVID_CORE_ID, KORVID_CLASS_40, KORVID_CODE_TEXT,
                                         "system time changed by 3 seconds"));
      // Not the core's: not shown.
      host.Write(korvid::TestHost::Event(0x2001, KORVID_CLASS_40, KORVID_CODE_TEXT, "a plugin's"));
    });
    for (const char* line : {
             ": Info: monitor: core 8.2.1.107318 with 2 plugins\n",
             ": Info: monitor: memory watched: yes\n",
             ": Info: monitor: video throttled: yes (time 1700000000)\n",
             ": Info: monitor: the core says: system time changed by 3 seconds\n",
         }) {
      EXPECT_TRUE(Has(log, line)) << line << " in\n" << log;
    }
    // One comparison covers both cases: the line must be there by default and must be absent with
    // plugins = no.
    EXPECT_EQ(Has(log, plugins), c.listsPlugins) << log;
    EXPECT_EQ(Has(log, "monitor: plugin odd.so: identifier 0x80000001, Open returned 7"),
              c.listsPlugins)
        << log;
    EXPECT_FALSE(Has(log, "a plugin's")) << log;
    EXPECT_FALSE(Has(log, "Warning")) << log;
    // The newline is added by KeepStatus(). The document is kept in the second case too, because
    // plugins = no ends only the loop that lists the plugins.
    EXPECT_EQ(ReadFile(state + "/monitor/" + c.file), status + "\n");
    host.Unload();
  }
}

}  // namespace
