// Finding a module again after it left its link: a loader that restarted
// it, a module restarting into new firmware, a live loader that comes up on
// USB, a link that dropped.

#include <algorithm>

#include "Log.h"
#include "Updater_Discover.h"
#include "aDeadline.h"
#include "aTime.h"
#include "aUSB.h"

using Tovanire::Jorvanite::Module;

namespace {

// Spinner turns while a labelled wait pauses: a user watching sees what
// the run waits for.
const uint32_t kSpinnerTurnMs = 100;

// Pauses `ms`, cut short at `deadline` when there is one, turning the
// spinner when the plan names what it waits for.
void _pause(const RefindPlan& plan, uint32_t ms, const aDeadline* deadline) {
  const aDeadline pause(ms);
  const aDeadline& until = deadline && deadline->end() < pause.end() ? *deadline : pause;
  const bool spin = plan.display && plan.waitingFor;
  while (!until.expired()) {
    if (spin)
      plan.display->update_spinner(true, plan.waitingFor);
    aTime_MSSleep(static_cast<uint32_t>(spin ? until.pollMs(static_cast<int>(kSpinnerTurnMs)) : until.pollMs()));
  }
}

}  // namespace

aErr _refind_module(Module& module, const RefindPlan& plan, const std::vector<RefindWay>& ways) {
  module.disconnect();
  const aDeadline deadline(plan.boundMs);
  const aDeadline* bound = plan.boundMs ? &deadline : nullptr;
  // Said before the first try: the wait is named even when it is short.
  if (plan.display && plan.waitingFor)
    plan.display->update_spinner(true, plan.waitingFor);
  aErr err = aErrConnection;
  bool found = false;
  for (int attempt = 1; attempt <= plan.tries && !found; ++attempt) {
    if (plan.freshContextEvery > 0 && attempt % plan.freshContextEvery == 0) {
      Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
      Jorvanite_libusb_exit();
    }
    for (const RefindWay& way : ways) {
      err = way(attempt);
      found = module.isConnected();
      if (found)
        break;
      module.disconnect();
    }
    if (found || (bound && deadline.expired()))
      break;
    _pause(plan, plan.pauseMs, bound);
  }
  if (plan.display && plan.waitingFor)
    plan.display->update_spinner(false, plan.waitingFor);
  if (found)
    return aErrNone;
  return err != aErrNone ? err : aErrConnection;
}
