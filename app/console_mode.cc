// Console mode (-d/--debug): the core runs in the foreground until a
// character, or the end of input, arrives on standard input.
#include <errno.h>
#include <stdio.h>

#include <wx/intl.h>
#include <wx/log.h>

#include "app/korvid_app.h"
#include "core/core.h"

namespace {

void Say(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

}  // namespace

int KorvidApp::RunConsole() {
  Core& core = *TheAppCore();
  IgnoreBrokenPipes();
  Say("starting the core...\n");
  if (!core.Start()) {
    wxLogError(_("Core did not start."));
    return 1;
  }
  Say("\npress any key to stop the core\n\n");
  // One character, the end of input or a read error (a closed standard
  // input); only a read interrupted by a signal is tried again.
  for (;;) {
    errno = 0;
    if (getchar() != EOF || feof(stdin) || errno != EINTR) break;
    clearerr(stdin);
  }
  Say("\nstopping the core...\n\n");
  core.Stop();
  return 0;
}
