#include "app/korvid_app.h"

#include <stdio.h>
#include <unistd.h>

#include <string>

#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "app/check_mode.h"
#include "app/plugin_environment.h"
#include "app/service_identity.h"
#include "app/status_client.h"
#include "app/crash_handler.h"
#include "app/pid_file.h"
#include "app/stderr_log.h"
#include "core/core.h"
#include "core/core_version.h"
#include "events/any_thread_log.h"

wxIMPLEMENT_APP_NO_MAIN(KorvidApp);
// wxAppConsole carries no class record of its own; the nearest one is
// wxEvtHandler's.
wxIMPLEMENT_CLASS(KorvidApp, wxEvtHandler);

namespace {

// Main thread only.
Core* theAppCore = nullptr;

// The log target until a mode installs its own: lines in the form of
// app/stderr_log.h, whose journal form carries each line's priority. A
// console on a terminal keeps wxBase's own form, as it always showed.
void InstallEarlyLog(bool console) {
  const bool journal = IsJournalStream(STDERR_FILENO);
  if (console && !journal) return;
  // The framework deletes the active target at exit; the one it replaces is
  // ours to delete.
  delete wxLog::SetActiveTarget(new StderrLineLog(STDERR_FILENO, journal));
  // Plain lines need no raw writer of their own: the default writes that form.
  if (journal) SetAnyThreadRawLog(&WriteJournalRawLine);
}

}  // namespace

Core* TheAppCore() { return theAppCore; }

KorvidApp::KorvidApp() = default;

KorvidApp::~KorvidApp() = default;

void KorvidApp::OnInitCmdLine(wxCmdLineParser& parser) {
  wxAppConsole::OnInitCmdLine(parser);
  static const wxCmdLineEntryDesc kSwitches[] = {
      {wxCMD_LINE_SWITCH, "d", "debug", "do not daemonize", wxCMD_LINE_VAL_NONE, 0},
      {wxCMD_LINE_SWITCH, "f", "foreground",
       "run in the foreground under a supervisor, logging to standard error", wxCMD_LINE_VAL_NONE,
       0},
      {wxCMD_LINE_OPTION, nullptr, "log-level", "the lines to log: error, warning, info or debug",
       wxCMD_LINE_VAL_STRING, 0},
      {wxCMD_LINE_OPTION, "u", "user",
       "started as root: become this user, with its groups, before any plugin is loaded",
       wxCMD_LINE_VAL_STRING, 0},
      {wxCMD_LINE_OPTION, nullptr, "pid-file",
       "daemon mode: write the PID file here instead of /run/qorbserver.pid", wxCMD_LINE_VAL_STRING,
       0},
      {wxCMD_LINE_SWITCH, nullptr, "version", "print the version and exit", wxCMD_LINE_VAL_NONE, 0},
      {wxCMD_LINE_SWITCH, nullptr, "status",
       "print what the running core is doing (exit 0 healthy, 1 no core, 3 stalled)",
       wxCMD_LINE_VAL_NONE, 0},
      {wxCMD_LINE_SWITCH, nullptr, "json", "with --status: one JSON document", wxCMD_LINE_VAL_NONE,
       0},
      {wxCMD_LINE_SWITCH, nullptr, "metrics",
       "print the running core's figures in the Prometheus text format", wxCMD_LINE_VAL_NONE, 0},
      {wxCMD_LINE_SWITCH, "t", "check",
       "check core.xml and every plugin as a start would, without starting", wxCMD_LINE_VAL_NONE,
       0},
      {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
  };
  parser.SetDesc(kSwitches);
}

bool KorvidApp::OnCmdLineParsed(wxCmdLineParser& parser) {
  if (!wxAppConsole::OnCmdLineParsed(parser)) return false;
  versionRequested = parser.Found("version");
  if (versionRequested) return true;
  consoleMode = parser.Found("debug");
  foregroundMode = parser.Found("foreground");
  InstallEarlyLog(consoleMode);
  if (consoleMode && foregroundMode) {
    wxLogError(wxT("-d/--debug and -f/--foreground cannot be combined."));
    return false;
  }
  wxString value;
  if (parser.Found("pid-file", &value)) {
    if (consoleMode || foregroundMode) {
      wxLogError(wxT("--pid-file is for daemon mode: -d and -f write no PID file."));
      return false;
    }
    if (value.empty()) {
      wxLogError(wxT("--pid-file needs a path."));
      return false;
    }
    // Relative to the folder it was started in, which the daemon leaves.
    wxFileName path(value);
    path.MakeAbsolute();
    UsePidFile(path.GetFullPath().ToStdString());
  }
  if (parser.Found("user", &value)) {
    std::string error;
    if (!LookUpUser(value.ToStdString(), &serviceUser, &error)) {
      wxLogError(wxT("%s"), error);
      return false;
    }
    userRequested = true;
  }
  wxString level;
  if (parser.Found("log-level", &level) && !ParseLogLevel(level, &logLevel)) {
    wxLogError(wxT("--log-level %s: use error, warning, info or debug."), level);
    return false;
  }
  const bool status = parser.Found("status");
  const bool metrics = parser.Found("metrics");
  checkRequested = parser.Found("check");
  if (parser.Found("json") && !status) {
    wxLogError(wxT("--json goes with --status."));
    return false;
  }
  if (static_cast<int>(status) + static_cast<int>(metrics) + static_cast<int>(checkRequested) +
          static_cast<int>(consoleMode || foregroundMode) >
      1) {
    wxLogError(wxT("--status, --metrics, -t/--check and a run mode cannot be combined."));
    return false;
  }
  if (status)
    statusRequest =
        parser.Found("json") ? ControlRequest::kStatusJson : ControlRequest::kStatusText;
  if (metrics) statusRequest = ControlRequest::kMetrics;
  return true;
}

bool KorvidApp::OnInit() {
  if (!wxAppConsole::OnInit()) return false;
  if (versionRequested) return true;

  executableName.Assign(argc > 0 ? argv[0] : wxString(), wxPATH_NATIVE);
  if (!executableName.IsAbsolute() && executableName.GetDirCount() == 0) {
    // Invoked by a bare name: find the file on PATH, as the shell did. A
    // relative name with a directory part ("./qorbserver", "bin/qorbserver")
    // is, as for the shell, relative to the working directory; so is a bare
    // name that PATH does not hold. Normalize makes either absolute.
    wxPathList path;
    path.AddEnvList(wxT("PATH"));
    const wxString found = path.FindAbsoluteValidPath(executableName.GetFullPath());
    if (!found.empty()) executableName.Assign(found, wxPATH_NATIVE);
  }
  // Everything but case folding (the old wxPATH_NORM_ALL).
  executableName.Normalize(wxPATH_NORM_ENV_VARS | wxPATH_NORM_DOTS | wxPATH_NORM_TILDE |
                           wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT);
  EnterExecutableDirectory();
  installation = FindInstallation(executableName.GetPath(wxPATH_GET_VOLUME).ToStdString());
  // They ask a running core, or look at the files: no lock, no Core.
  if (checkRequested || statusRequest != ControlRequest::kUnknown) return true;
  if (!TakeInstanceLock()) return false;

  theAppCore = new Core(executableName);
  return true;
}

int KorvidApp::OnRun() {
  if (versionRequested) {
    printf("qorbserver %s\n", CoreVersionText().c_str());
    return 0;
  }
  if (statusRequest != ControlRequest::kUnknown) {
    return RunStatusClient(installation.ControlSocket(), statusRequest);
  }
  if (checkRequested) {
    // The plugins' Load sees what it sees in a start (where to log, its
    // settings and state folders); the check's own lines go to stdout.
    ExportPluginEnvironment(PluginLogTarget::kStderr, ::ApplyLogLevel(logLevel, true),
                            installation.stateDir);
    return RunCheck(executableName);
  }
  if (consoleMode) return RunConsole();
  return foregroundMode ? RunForeground() : RunDaemon();
}

int KorvidApp::OnExit() {
  // A call that outlived the stop's wait still runs inside a plugin and may
  // post: the core it reaches stays alive (and reachable) until the process
  // ends.
  if (theAppCore == nullptr || !theAppCore->LeftLoaded()) {
    SetCrashDispatcher(nullptr);
    delete theAppCore;
    theAppCore = nullptr;
  }
  return wxAppConsole::OnExit();
}

bool KorvidApp::TakeInstanceLock() {
  const std::string path = installation.LockFile();
  switch (instanceLock.Take(path)) {
    case InstanceLock::Outcome::kTaken:
      return true;
    case InstanceLock::Outcome::kHeldElsewhere:
      wxLogError(_("Korvid is already running.  Stop Korvid first."));
      return false;
    case InstanceLock::Outcome::kFailed:
      break;
  }
  // Whether another core runs cannot be told: not starting is the safe side.
  wxLogError(wxT("single-instance lock %s cannot be taken: %s; Korvid does not start without it"),
             path, instanceLock.Error());
  return false;
}

ServiceIdentity KorvidApp::LogIdentity(const char* mode, int64_t stallMillis) const {
  // One walk to core.xml and one read of it: the line names the file and
  // says what it sets.
  const SettingsInEffect settings = ReadSettingsInEffect();
  ServiceIdentity identity = DescribeService(mode, executableName, settings.file, stallMillis);
  wxLogInfo(IdentityLine(identity, settings.watch));
  return identity;
}

bool KorvidApp::BecomeServiceUser() {
  if (!userRequested) return true;
  std::string error;
  if (!BecomeUser(serviceUser, &error)) {
    wxLogError(wxT("%s"), error);
    return false;
  }
  wxLogInfo(wxT("running as user %s (%s)"), serviceUser.name, CredentialsText());
  return true;
}

void KorvidApp::EnterExecutableDirectory() const {
  // A failure leaves the working directory as it was; the plugin folder is
  // found from the executable's path either way.
  wxSetWorkingDirectory(executableName.GetPath(wxPATH_GET_VOLUME));
}
