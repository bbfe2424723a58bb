// updater_waits: the updater program whose waits for claims and turns are
// bounded by JV_TEST_WAIT_MS (milliseconds) instead of the shipped bound,
// so that tests can see a wait run out.
#include <cstdio>
#include <cstdlib>

#include "AppMain.h"
#include "CLI_Display.h"
#include "HostHold.h"
#include "HostHoldSeam.h"
#include "Log.h"
#include "RunInterrupts.h"

int main(int argc, char* argv[]) {
  RunInterrupts interrupts;
  if (const char* bound = std::getenv("JV_TEST_WAIT_MS"))
    HostHold_SetWaitBound(static_cast<uint32_t>(std::strtoul(bound, nullptr, 10)));
  CLI_Display display;
  Log::SetOutput(stderr);
  return AppMain(argc, argv, display, MakeUpdater);
}
