/*
 * Keeps the updater's settings: a null server URL or store directory becomes an empty string, and
 * UEI byte loading starts off.
 */
#include "Updater.h"

Updater::Updater(const char* url, const char* dir, UpdaterDisplayInterface& disp)
    : serverUrl(url != nullptr ? url : ""),
      storeDir(dir != nullptr ? dir : ""),
      display(disp),
      chipType(0),
      ueiBytesLoad(false),
      moduleReturnBoundMs(MODULE_RETURN_BOUND_MS) {}

Updater::~Updater() = default;

void Updater::Set_UEIBytes_Load(bool on) {
  ueiBytesLoad = on;
}
