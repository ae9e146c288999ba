#include "app/korvid_app.h"

#include <stdio.h>

#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "app/crash_handler.h"
#include "core/core.h"
#include "core/core_version.h"

wxIMPLEMENT_APP_NO_MAIN(KorvidApp);
// wxAppConsole carries no class record of its own; the nearest one is
// wxEvtHandler's.
wxIMPLEMENT_CLASS(KorvidApp, wxEvtHandler);

namespace {

// Main thread only.
Core* theAppCore = nullptr;

}  // namespace

Core* TheAppCore() { return theAppCore; }

KorvidApp::KorvidApp()
    : instanceChecker(std::make_unique<wxSingleInstanceChecker>(kInstanceName, wxEmptyString)) {}

KorvidApp::~KorvidApp() = default;

void KorvidApp::OnInitCmdLine(wxCmdLineParser& parser) {
  wxAppConsole::OnInitCmdLine(parser);
  static const wxCmdLineEntryDesc kSwitches[] = {
      {wxCMD_LINE_SWITCH, "d", "debug", "do not daemonize", wxCMD_LINE_VAL_NONE, 0},
      {wxCMD_LINE_SWITCH, "f", "foreground",
       "run in the foreground under a supervisor, logging to standard error", wxCMD_LINE_VAL_NONE,
       0},
      {wxCMD_LINE_SWITCH, nullptr, "version", "print the version and exit", wxCMD_LINE_VAL_NONE, 0},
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
  if (consoleMode && foregroundMode) {
    wxLogError(wxT("-d/--debug and -f/--foreground cannot be combined."));
    return false;
  }
  if (instanceChecker->IsAnotherRunning()) {
    wxLogError(_("Korvid is already running.  Stop Korvid first."));
    return false;
  }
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

  theAppCore = new Core(executableName);
  return true;
}

int KorvidApp::OnRun() {
  if (versionRequested) {
    printf("qorbserver %s\n", CoreVersionText().c_str());
    return 0;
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
  instanceChecker = std::make_unique<wxSingleInstanceChecker>(kInstanceName, wxEmptyString);
  if (!instanceChecker->IsAnotherRunning()) return true;
  // Not ours: dropping it leaves the other instance's lock file alone.
  instanceChecker.reset();
  wxLogError(_("Korvid is already running.  Stop Korvid first."));
  return false;
}

void KorvidApp::EnterExecutableDirectory() const {
  // A failure leaves the working directory as it was; the plugin folder is
  // found from the executable's path either way.
  wxSetWorkingDirectory(executableName.GetPath(wxPATH_GET_VOLUME));
}
