// The updater executable.
#include <csignal>
#include <cstdio>

#include "AppMain.h"
#include "CLI_Display.h"
#include "Log.h"
#include "RunInterrupts.h"

int main(int argc, char* argv[]) {
  // First, so that every thread the run starts leaves the signals to it.
  RunInterrupts interrupts;
  // A reader that goes away (a pipe into "grep -m1" or "head") must not end
  // an update half done: what it would have read is dropped, and the run
  // goes on to its end and its exit status.
  std::signal(SIGPIPE, SIG_IGN);
  CLI_Display display;
  Log::SetOutput(stderr);
  return AppMain(argc, argv, display, MakeUpdater);
}
