// KorvidApp: the process. The framework's entry (wxEntry, called by main)
// creates it, then calls OnInit, OnRun and OnExit:
//
//   OnInit           parses the command line (the framework's switches,
//                    -d/--debug "do not daemonize", -f/--foreground,
//                    -u/--user NAME, --pid-file PATH, --log-level,
//                    --version, --status [--json], --metrics and
//                    -t/--check); resolves the executable's absolute path, through PATH when it was
//                    invoked by a bare name; makes its directory the working
//                    directory; takes the single-instance lock of the
//                    installation (app/instance_lock.h), refusing to start
//                    when another core holds it or when it cannot be taken;
//                    constructs the one Core. False makes wxEntry return -1
//                    (exit status 255).
//   OnRun            console mode (-d), foreground mode (-f) or daemon mode,
//                    or prints the version (--version); its result is the
//                    exit status.
//   OnExit           destroys the Core (stopped or never started).
//
// --version skips everything else: no lock, no Core. So do the requests to
// a running core (--status, --metrics: app/status_client.h) and the check
// (-t/--check: app/check_mode.h), which only find the installation and
// enter the executable's directory.
//
// Everything runs on the main thread. In daemon mode the core is constructed
// before the fork, so both processes hold a copy; the foreground process never
// starts its copy.
//
// The single-instance lock: taken before the Core exists and held until the
// process ends. In daemon mode the background process inherits it through
// the fork, so it is never free between the start and the daemon's end.
//
// Log lines before a mode installs its own target go to standard error in
// that mode's form (app/stderr_log.h): with the journal's priority prefix
// when standard error is the journal. Console mode otherwise keeps wxBase's
// own form.
#ifndef KORVID_APP_KORVID_APP_H_
#define KORVID_APP_KORVID_APP_H_

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/filename.h>

#include "app/installation.h"
#include "app/control_request.h"
#include "app/log_level.h"
#include "app/status_snapshot.h"
#include "app/instance_lock.h"
#include "app/privilege_drop.h"

class Core;

class KorvidApp : public wxAppConsole {
 public:
  KorvidApp();
  ~KorvidApp() override;

  bool OnInit() override;
  int OnRun() override;
  int OnExit() override;
  void OnInitCmdLine(wxCmdLineParser& parser) override;
  bool OnCmdLineParsed(wxCmdLineParser& parser) override;

  // The daemon identifier: names the PID file and is the syslog identity.
  static constexpr const char* kDaemonIdent = "qorbserver";

 private:
  // console_mode.cc
  int RunConsole();
  // foreground_mode.cc
  int RunForeground();
  // daemon_mode.cc: the fork and the foreground's wait; the background's
  // life from the fork to its shutdown. startErr: a duplicate of the
  // foreground's standard error, or -1.
  int RunDaemon();
  int RunBackground(int startErr);

  // Takes the single-instance lock; false, with the already-running error
  // or the reason the lock cannot be taken logged, otherwise.
  bool TakeInstanceLock();
  // Becomes the -u/--user user, if one was given; false, with the error
  // logged, when that failed and the process must not go on.
  bool BecomeServiceUser();
  // Makes the executable's directory the working directory.
  void EnterExecutableDirectory() const;
  // The identity line of a mode's start; the ServiceIdentity is the one the
  // status answers carry.
  ServiceIdentity LogIdentity(const char* mode, int64_t stallMillis) const;
  // The highest priority for plugins, once the mode's level is applied.
  int ApplyLogLevel() const { return ::ApplyLogLevel(logLevel, consoleMode); }

  // Main thread only. Held from OnInit to the end of the process.
  InstanceLock instanceLock;
  // Absolute and normalised once OnInit has run.
  wxFileName executableName;
  // Found from the executable's folder by OnInit.
  Installation installation;
  // Set by OnCmdLineParsed.
  bool consoleMode = false;       // -d/--debug
  bool foregroundMode = false;    // -f/--foreground
  bool versionRequested = false;  // --version
  bool checkRequested = false;    // -t/--check
  // --status (kStatusText, or kStatusJson with --json), --metrics; else
  // kUnknown.
  ControlRequest statusRequest = ControlRequest::kUnknown;
  LogLevel logLevel = LogLevel::kDefault;  // --log-level
  bool userRequested = false;              // -u/--user, found in the user database
  ServiceUser serviceUser;                 // valid when userRequested

  wxDECLARE_CLASS(KorvidApp);
  wxDECLARE_NO_COPY_CLASS(KorvidApp);
};

// The one Core of the process, set by OnInit and cleared by OnExit; null
// before and after. Main thread only.
Core* TheAppCore();

#endif  // KORVID_APP_KORVID_APP_H_
