#pragma once
// What the tests read of the process-wide beacon interface
// (aLinkServerDiscovery.h) to see that a search or a server set and restored
// it; nothing that runs needs to read it back.

#include <string>

// The current setting; the second after taking the lock (release it with
// zBeaconInterface_unlock).
std::string zBeaconInterface_get();
std::string zBeaconInterface_getAndLock();

// The setting saved by zBeaconInterface_backupSetAndLock.
std::string zBeaconInterface_getBackup();
std::string zBeaconInterface_getBackupAndLock();
