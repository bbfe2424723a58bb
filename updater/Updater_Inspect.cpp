// Looking without touching a module: a BIRD file checked the way an update
// checks it before it connects, and what the store holds for one module.

#include <stdexcept>
#include <string>

#include "BirdFile.h"
#include "PrintableText.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "Updater_Builds.h"
#include "Updater_Update.h"

namespace {

// Checks a BIRD file the way an install would and shows what the store holds for one module.
// Check_BirdFile loads the whole file, then tests it in order: no firmware or an unwritable serial
// number, then no descriptor, then a serial mismatch when a serial number is given. Only the first
// problem found is shown, and the check then returns false. View_DeviceInfo finds the module's
// store entry and local build list before printing its latest download and transfer and its builds
// sorted by version.
const UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::LEVEL_INFO;
const UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::LEVEL_ERROR;

// One settings entry and the date that goes with it, as one line.
void _show_record(UpdaterDisplayInterface& display, const KeyValueStore& settings, const char* what, const char* key,
                  const char* dateKey) {
  // An empty setting counts as no record, and its date is not read; a record without a date still
  // shows, as "no date".
  const std::string name = settings.GetString(key);
  if (name.empty()) {
    display.message(kInfo, "    %s: none", what);
    return;
  }
  const std::string date = settings.GetString(dateKey);
  display.message(kInfo, "    %s: %s (%s)", what, name.c_str(), date.empty() ? "no date" : date.c_str());
}

}  // namespace

// An empty string means the file passes; otherwise the first problem found is returned as text.
// The serial number check runs only for files with serial offsets.
std::string _bird_install_problem(const BirdFile& bird) {
  if (bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty()) {
    // Rebooting the module and recording a transfer of nothing would report
    // an update that never happened.
    return "The BIRD file holds no firmware";
  }
  if (bird.HasSerialOffsets()) {
    const std::string why = bird.SerialNumberProblem();
    if (!why.empty())
      return "Unable to write the serial number into " + bird.Path() + ": " + why;
  }
  return "";
}

// A file with serial offsets takes any module's number, so only files without them are compared: a
// file made for 1234ABCD checked against 42 reads "made for module [1234ABCD], not [00000042]".
std::string _bird_serial_problem(const BirdFile& bird, uint32_t serialNumber) {
  if (bird.HasSerialOffsets() || bird.ValidateSerialNumber(serialNumber))
    return "";
  char text[128];
  snprintf(text, sizeof text, "The BIRD file is made for module [%08X], not [%08X]", bird.GetSerialNumber(),
           serialNumber);
  return text;
}

bool Updater::Check_BirdFile(const std::string& birdPath, uint32_t serialNumber) {
  if (birdPath.empty()) {
    display.message(kError, "-C must name the BIRD file to check via -f");
    return false;
  }
  BirdFile bird;
  try {
    bird = BirdFile::LoadWhole(birdPath);
  } catch (const std::runtime_error& e) {
    display.message(kError, "Failed to load bird file: %s", BirdFile::FailureText(e).c_str());
    return false;
  }
  std::string problem = _bird_install_problem(bird);
  // Without a descriptor no module's model can match the file.
  if (problem.empty() && bird.FindBlocks(BirdFile::BLOCK_DESCRIPTOR).empty())
    problem = "The BIRD file holds no descriptor";
  // Serial number 0 names no module, so the match check is skipped.
  if (problem.empty() && serialNumber != 0)
    problem = _bird_serial_problem(bird, serialNumber);
  if (!problem.empty()) {
    display.message(kError, "%s", problem.c_str());
    return false;
  }
  display.message(kInfo, "%s is valid: build %u, version %s, model %s", PrintableText(birdPath).c_str(),
                  bird.GetBuild(), PrintableText(bird.GetVersion()).c_str(), PrintableText(bird.GetModel()).c_str());
  return true;
}

bool Updater::View_DeviceInfo(uint32_t serialNumber) {
  // 0 names no module, so there is no entry to look up.
  if (serialNumber == 0) {
    display.message(kError, "-I must specify a specific device via -d");
    return false;
  }
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDir, "View_DeviceInfo");
  if (!store)
    return false;
  UpdaterStoreItem item;
  try {
    if (!store->FindDevice(serialNumber, &item)) {
      display.message(kError, "No stored information for device [%08X] in %s", serialNumber,
                      PrintableText(store->BasePath()).c_str());
      return false;
    }
  } catch (const UpdaterStoreRefusal& refusal) {
    // A refusal from the store is shown and ends the view.
    _show_refusal(display, refusal);
    return false;
  }
  BuildMap builds;
  // This failure returns false with no message of its own here.
  if (!Get_BuildListLocal(serialNumber, builds))
    return false;
  display.message(kInfo, "Stored information for device [%08X] in %s:", serialNumber,
                  PrintableText(item.Path()).c_str());
  _show_record(display, item.Settings(), "Latest download", "LATEST_DOWNLOAD", "LAST_DOWNLOAD_DATE");
  _show_record(display, item.Settings(), "Latest transfer", "LATEST_TRANSFER", "LAST_TRANSFER_DATE");
  // A module with no stored builds is still a successful view.
  if (builds.empty()) {
    display.message(kInfo, "    Stored builds: none");
    return true;
  }
  display.message(kInfo, "    Stored builds:");
  // Each row pairs a build name with its version, and an empty version is shown as "(no version)".
  for (const auto& row : UpdateServerRequest::SortBuildsByVersion(builds))
    display.message(kInfo, "        %s  %s", row.first.c_str(),
                    row.second.empty() ? "(no version)" : row.second.c_str());
  return true;
}
