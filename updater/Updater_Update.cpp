// Installing a firmware build on a module: choosing the build, loading and
// patching its BIRD file, connecting (directly or through a router),
// checking the file against the module, the loader phase, the firmware
// phase, and recording the transfer once it is complete.

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "HostHold.h"
#include "Link.h"
#include "Log.h"
#include "PrintableText.h"
#include "RunEndNote.h"
#include "SystemClass.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterEntity.h"
#include "UpdaterStore.h"
#include "Updater_Builds.h"
#include "Updater_Discover.h"
#include "Updater_Update.h"
#include "aDefs.h"
#include "aOpenFailure.h"
#include "aVersion.h"

using Tovanire::Jorvanite::Module;
using Tovanire::Jorvanite::SystemClass;

namespace {

const UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::LEVEL_INFO;
const UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::LEVEL_ERROR;

// Finding the module again once its loader runs: tries a second apart, the
// USB context dropped before every third so enumeration starts afresh.
const int kRediscoverTries = 15;
const int kContextRefreshEvery = 3;
const uint32_t kRediscoverDelayMS = 1000;
// Back from its restart, the module is looked for more often: the run ends
// as soon as it is seen.
const uint32_t kReturnDelayMS = 250;

const char* const kLatestDownload = "LATEST_DOWNLOAD";
const char* const kLatestTransfer = "LATEST_TRANSFER";
const char* const kLastTransferDate = "LAST_TRANSFER_DATE";

std::string _bird_name(uint32_t build) {
  return std::to_string(build) + ".bird";
}

// A file refused for the module: the check that failed and both values.
void _refuse_bird(UpdaterDisplayInterface& display, const char* check, const char* detail) {
  display.message(kError, "Birdfile failed validation (%s): %s", check, detail);
}

// The way to a build the store lacks, for a refusal that names it.
std::string _get_build_hint(uint32_t serialNumber, uint32_t build) {
  char text[96];
  std::snprintf(text, sizeof text, " (-G -d %08X -b %u gets it from the update server)", serialNumber, build);
  return text;
}

// A load_bird failure whose cause the user has already read (the store
// could not be opened, the download was refused): one failure, one cause.
class CauseShown : public std::runtime_error {
 public:
  explicit CauseShown(const std::string& what) : std::runtime_error(what) {}
};

// The settings hold "<build>.bird" or a path; both read as their leading
// digits, and anything else as 0. Read as text so that a key the module
// lacks is not added to its settings.
uint32_t _setting_build(const KeyValueStore& settings, const char* key) {
  const std::string text = settings.GetString(key);
  const std::string_view digits = std::string_view(text).substr(0, text.find_first_not_of("0123456789"));
  uint32_t build = 0;
  if (!_parse_build(digits, build))
    return 0;
  return build;
}

// The build an update installs, and where it came from (for a refusal
// that names it).
struct SettledBuild {
  uint32_t build = 0;
  const char* source = "";
};

// The build to install when the caller named none: the server's latest,
// fetched into the store when it is not there yet, else the latest
// download, else the latest transfer; 0 when there is none. `reread` loads
// the module's store entry again once a download changed it.
SettledBuild _settle_build(Updater& updater, UpdaterStoreItem& item, uint32_t serialNumber,
                           const std::function<void()>& reread) {
  UpdaterDisplayInterface& display = updater.display;
  SettledBuild settled;
  std::string latest;
  std::string firmwareId;
  std::string why;
  const bool answered =
      UpdateServerRequest::QueryBuild(serialNumber, latest, firmwareId, updater.serverUrl.c_str(), &why);
  uint32_t build = 0;
  if (!answered) {
    display.message(kInfo, "The update server could not tell the latest build: %s", why.c_str());
  } else if (!_parse_build(latest, build)) {
    Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", latest.c_str());
    build = 0;
  }
  if (build != 0) {
    try {
      item.ReadBirdFile(_bird_name(build));
    } catch (const UpdaterStoreRefusal&) {
      throw;
    } catch (const std::runtime_error&) {
      // Installing an older stored build in its place would pass for an
      // update to the latest: the latest is fetched, as a download would.
      const uint32_t got = updater.Download_Firmware(serialNumber, std::to_string(build), false, false);
      if (got == build) {
        reread();
      } else {
        display.message(kInfo, "New firmware is available.  Updater will proceed if valid firmware is found locally.");
        build = 0;
      }
    }
  }
  if (build != 0)
    return {build, "the server's latest build"};
  build = _setting_build(item.Settings(), kLatestDownload);
  if (build != 0) {
    display.message(kInfo, "Updating with the Latest Download");
    return {build, "the latest download"};
  }
  build = _setting_build(item.Settings(), kLatestTransfer);
  if (build != 0) {
    display.message(kInfo, "Updating with the Latest Transfer");
    return {build, "the latest transfer"};
  }
  return settled;
}

// What a module runs: its build (0 when it could not be read) and version.
struct RunningBuild {
  uint32_t build = 0;
  std::string version;

  // "101 (2.12.1)"; "101" when the version could not be read.
  std::string text() const {
    std::string out = build != 0 ? std::to_string(build) : std::string("unknown");
    if (!version.empty())
      out += " (" + version + ")";
    return out;
  }
};

RunningBuild _running_build(Module& module) {
  RunningBuild running;
  if (module.getBuild(&running.build) != aErrNone)
    running.build = 0;
  SystemClass system;
  system.init(&module, 0);
  uint32_t packed = 0;
  if (system.getVersion(&packed) == aErrNone) {
    char text[32] = "";
    aVersion_ParseString(packed, text, sizeof text);
    running.version = text;
  }
  return running;
}

// False (the refusal shown) when an update that chose its own build would
// install one older than the module runs; a build the user named stands,
// said to be a downgrade.
bool _allow_build(UpdaterDisplayInterface& display, uint32_t serialNumber, uint32_t build, const char* source,
                  const RunningBuild& running) {
  if (build == 0 || running.build == 0 || build >= running.build)
    return true;
  if (source[0] == '\0') {
    display.message(kInfo, "Installing build %u, older than build %u that module [%08X] runs, as asked", build,
                    running.build, serialNumber);
    return true;
  }
  display.message(kError,
                  "Build %u (%s) is older than build %u that module [%08X] runs: not installed. To install it on "
                  "purpose, name it: -b %u",
                  build, source, running.build, serialNumber, build);
  return false;
}

// Connects on USB, else (when the module is not on USB) over TCPIP to the
// one address that answers for it. aErrDuplicate (the refusal shown) when
// two do.
aErr _connect_usb_then_tcpip(UpdaterDisplayInterface& display, Module& module, uint32_t serialNumber) {
  // Whatever failed before this attempt must not be given as its cause.
  aOpenFailure_Clear();
  aErr err = module.connect(LINK_USB, serialNumber);
  if (err != aErrNotFound)
    return err;
  linkSpec spec{};
  err = _find_network_module(display, serialNumber, &spec);
  if (err != aErrNone)
    return err;
  return module.connectFromSpec(spec);
}

// Says that the module (or the router, `what` "link module") could not be
// reached, with why its link did not open when the library noted it; one
// that was nowhere to be found is said to be not found, where and for how
// long it was searched.
void _connect_failed(UpdaterDisplayInterface& display, const char* what, uint32_t serialNumber, aErr err,
                     std::chrono::steady_clock::time_point began) {
  // A turn refused, or two answers for the module, have named their cause.
  if (err == aErrDuplicate || HostHold_Refused())
    return;
  if (err == aErrNotFound) {
    _show_not_found(display, std::strcmp(what, "module") == 0 ? "Module" : "Router", serialNumber,
                    static_cast<linkType>(0), began);
    return;
  }
  aOpenFailure failure;
  char cause[256] = "";
  if (aOpenFailure_Last(&failure))
    aOpenFailure_Describe(failure, cause, sizeof cause);
  if (cause[0])
    display.message(kError, "Failed to connect to %s [%08X]: %s", what, serialNumber, cause);
  else
    display.message(kError, "Failed to connect to %s [%08X]", what, serialNumber);
}

// The bus address of the module behind the router, from a router scan; 0
// when the scan does not list it (the last entry of that serial number wins).
// *routerFound is false (and said so) when the router itself was not found.
uint16_t _find_network_address(Updater& updater, uint32_t serialNumber, uint32_t routerSerialNumber, bool* empty,
                               bool* routerFound) {
  updater.display.message(kInfo, "Searching for module [%08X] behind router [%08X]", serialNumber, routerSerialNumber);
  // Link type 0: the router on USB, else over TCPIP.
  std::vector<DeviceInfo> devices;
  *routerFound = updater.Discover_JVNetwork_Devices(routerSerialNumber, static_cast<linkType>(0), devices);
  *empty = devices.empty();
  uint16_t address = 0;
  for (const DeviceInfo& info : devices) {
    if (info.spec.serialNumber == serialNumber)
      address = info.networkAddress;
  }
  return address;
}

// The router an update goes through: connected, routing its I2C network to
// the host for as long as the update runs, and handed back without routing.
struct RouterSession {
  std::unique_ptr<Module> router;
  bool routing = false;

  ~RouterSession() {
    if (!routing)
      return;
    SystemClass system;
    system.init(router.get(), 0);
    system.routeToMe(0);
  }
};

// Connects the module through its router. False (the message shown) when
// the update cannot go on; otherwise *err is the connection's result.
bool _connect_through_router(Updater& updater, Module& module, uint32_t serialNumber, uint32_t routerSerialNumber,
                             RouterSession& session, aErr* err) {
  if (module.getModuleAddress() == 0) {
    bool empty = false;
    bool routerFound = true;
    const uint16_t address = _find_network_address(updater, serialNumber, routerSerialNumber, &empty, &routerFound);
    if (!routerFound)
      return false;
    if (empty) {
      // A refused turn has said why already.
      if (!HostHold_Refused())
        updater.display.message(kError, "Unable to find modules on Network");
      return false;
    }
    if (address == 0) {
      updater.display.message(kError,
                              "Module address required for indirect firmware update, could not find serial "
                              "number [0x%08X] on network",
                              serialNumber);
      return false;
    }
    module.setModuleAddress(static_cast<uint8_t>(address & 0xFF));
  }

  session.router = std::make_unique<Module>(0, 0);
  Module& router = *session.router;
  *err = _disableLinkSharing(router, updater.display);
  if (*err != aErrNone)
    return true;
  const auto began = std::chrono::steady_clock::now();
  *err = _connect_usb_then_tcpip(updater.display, router, routerSerialNumber);
  if (*err != aErrNone) {
    _connect_failed(updater.display, "link module", routerSerialNumber, *err, began);
    return false;
  }
  // The router scan hands routing back when it ends; without it the module
  // behind the router would never be heard.
  SystemClass system;
  system.init(&router, 0);
  *err = system.routeToMe(1);
  if (*err != aErrNone) {
    updater.display.message(kError, "Error %d on route to me", *err);
    return false;
  }
  session.routing = true;
  aOpenFailure_Clear();
  *err = module.connectThroughLinkModule(&router);
  if (*err != aErrNone)
    _connect_failed(updater.display, "module", serialNumber, *err == aErrNotFound ? aErrConnection : *err, began);
  return true;
}

linkType _link_type(const Module& module) {
  linkSpec spec{};
  if (module.getLinkSpecifier(&spec) != aErrNone)
    return LINK_USB;
  return spec.type;
}

// How the module is looked for once it left its link: within `boundMs`
// (0: the tries alone bound it), turning the spinner under `waitingFor`
// when there is one.
struct RefindBound {
  uint32_t boundMs = 0;
  UpdaterDisplayInterface* display = nullptr;
  const char* waitingFor = nullptr;
};

// After the loader starts, or after the reboot into new firmware, the module
// may have left and come back: find it again. A USB module is looked for
// again; a network one comes back where it was; one behind `router` is
// reached through it again. Back in its firmware (a bound given), it counts
// as back only once it answers: a link opened to a module still starting,
// or one behind a router whose link never dropped, proves nothing. The
// result is not an error of its own after the loader starts: a module still
// gone fails the firmware phase at its first request.
aErr _rediscover(Module& module, uint32_t serialNumber, Module* router = nullptr, const RefindBound& bound = {}) {
  const bool usb = router == nullptr && _link_type(module) == LINK_USB;
  const int tries = bound.boundMs != 0 ? INT_MAX : kRediscoverTries;
  const uint32_t pause = bound.boundMs != 0 ? kReturnDelayMS : kRediscoverDelayMS;
  const RefindPlan plan{tries, pause, usb ? kContextRefreshEvery : 0, bound.boundMs, bound.display, bound.waitingFor};
  return _refind_module(module, plan, {[&](int) {
                          aErr err = router ? module.connectThroughLinkModule(router)
                                     : usb  ? module.discoverAndConnect(LINK_USB, serialNumber)
                                            : module.reconnect();
                          uint32_t build = 0;
                          if (err == aErrNone && bound.boundMs != 0)
                            err = module.getBuild(&build);
                          if (err != aErrNone)
                            module.disconnect();
                          return err;
                        }});
}

// Connects to a module that a run before this one was updating, which may
// have left it restarting: it is looked for the way it is after its loader
// starts.
aErr _connect_after_turn(UpdaterDisplayInterface& display, Module& module, uint32_t serialNumber) {
  const RefindPlan plan{kRediscoverTries, kRediscoverDelayMS, kContextRefreshEvery};
  // A refusal (two answers for the module, a turn not given) is said once
  // and stands: it is not asked again.
  aErr refusal = aErrNone;
  return _refind_module(module, plan, {[&](int) {
                          if (refusal == aErrNone) {
                            const aErr err = _connect_usb_then_tcpip(display, module, serialNumber);
                            if (err == aErrDuplicate || err == aErrBusy)
                              refusal = err;
                            return err;
                          }
                          return refusal;
                        }});
}

// After the reboot request: waits for the module to come back and says what
// it runs. True when it runs `expected` (0: any build, the file named
// none); false, saying so, when it runs another or did not come back.
bool _verify_return(Updater& updater, Module& module, uint32_t serialNumber, Module* router, uint32_t expected,
                    const RunningBuild& before) {
  UpdaterDisplayInterface& display = updater.display;
  char waitingFor[96];
  std::snprintf(waitingFor, sizeof waitingFor, "Waiting for module %08X to come back from its restart", serialNumber);
  const aErr found = _rediscover(module, serialNumber, router, {updater.moduleReturnBoundMs, &display, waitingFor});
  if (found != aErrNone) {
    display.message(kError,
                    "The firmware was written, but module [%08X] did not come back within %.0f s of its restart "
                    "[%d, %s]",
                    serialNumber, updater.moduleReturnBoundMs / 1000.0, found, aError_GetErrorText(found));
    return false;
  }
  const RunningBuild after = _running_build(module);
  if (expected != 0 && after.build != expected) {
    display.message(kError, "Module %08X came back on build %s, not on build %u that was written", serialNumber,
                    after.text().c_str(), expected);
    return false;
  }
  display.message(kInfo, "Module %08X: build %s -> %s", serialNumber, before.text().c_str(), after.text().c_str());
  return true;
}

std::string _local_time_text() {
  char text[64] = "";
  const time_t now = time(nullptr);
  if (ctime_r(&now, text) == nullptr)
    return "";
  std::string out(text);
  if (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

}  // namespace

bool _validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& bird, Module& module, uint32_t serialNumber) {
  if (bird.BlockCount() == 0) {
    _refuse_bird(display, "blocks", "the BIRD file holds no blocks");
    return false;
  }
  const std::string foreign = _bird_serial_problem(bird, serialNumber);
  if (!foreign.empty()) {
    _refuse_bird(display, "serial number", foreign.c_str());
    return false;
  }

  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  system.init(&module, 0);
  uint32_t moduleSerial = 0;
  aErr err = system.getSerialNumber(&moduleSerial);
  if (err != aErrNone)
    moduleSerial = 0;
  if (moduleSerial != serialNumber) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", err);
    char text[160];
    if (err != aErrNone)
      std::snprintf(text, sizeof text, "the module reached did not tell its serial number [%d, %s], expected [%08X]",
                    err, aError_GetErrorText(err), serialNumber);
    else
      std::snprintf(text, sizeof text, "the module reached is [%08X], not [%08X]", moduleSerial, serialNumber);
    _refuse_bird(display, "placement", text);
    return false;
  }

  uint8_t model = 0;
  err = system.getModel(&model);
  const char* name = aDefs_GetModelName(model);
  if (!bird.ValidateModel(name)) {
    Log::log(DEBUG_Updater, "Connected device model and Bird file model do not match [%s] (%d)\n", name, err);
    const std::string text = "the BIRD file is made for model [" + PrintableText(bird.GetModel()) +
                             "], the module is a [" + std::string(name) + "]";
    _refuse_bird(display, "model", text.c_str());
    return false;
  }
  return true;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, const BirdFile& bird) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, false);
  aErr err = entity.LoaderInit();
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, aError_GetErrorText(err));
    return err;
  }

  display.message(kInfo, "Transferring loader to device");
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_LOADER);
  display.display_progress(true);
  int number = 1;
  uint32_t total = 0;
  for (const BirdBlock& block : blocks) {
    display.message(kInfo, "Transferring loader block %d of %d, %d bytes", number, static_cast<int>(blocks.size()),
                    static_cast<int>(block.length));
    uint16_t blockSize = 0;
    err = entity.TransferPrepare(block.data, block.length, block.flags, &blockSize);
    // A prepare left unanswered does not stop the block; a refused one does.
    if (err != aErrNone && err != aErrTimeout) {
      Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err, aError_GetErrorText(err));
      break;
    }
    err = entity.LoaderTransfer(block.data, block.length);
    if (err != aErrNone) {
      // The loader would start with a block missing: stop before LOAD.
      Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, aError_GetErrorText(err));
      break;
    }
    total += block.length;
    ++number;
  }
  display.message(kInfo, "Transferred %d blocks, %d total bytes", number - 1, static_cast<int>(total));
  display.display_progress(false);

  if (err == aErrNone) {
    display.message(kInfo, "Starting Load on Device");
    err = entity.LoaderStart();
    if (err == aErrTimeout) {
      Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
      err = aErrNone;
    } else if (err != aErrNone) {
      display.message(kError, "Error starting loader [%d, %s]", err, aError_GetErrorText(err));
    }
  }
  return err;
}

namespace {

// Whether the module's link was lost since the watch began: down, or its
// connection replaced (a stream that reconnected on its own still carries a
// loader that forgot the block under way).
class LinkWatch {
 public:
  explicit LinkWatch(Module& module) : module_(module) { haveEpoch_ = _epoch(&epoch_); }
  bool lost() const {
    if (!module_.isConnected())
      return true;
    uint64_t now = 0;
    return haveEpoch_ && _epoch(&now) && now != epoch_;
  }

 private:
  bool _epoch(uint64_t* epoch) const {
    Tovanire::Jorvanite::Link* link = module_.getLink();
    return link && link->getConnectionEpoch(epoch) == aErrNone;
  }
  Module& module_;
  uint64_t epoch_ = 0;
  bool haveEpoch_ = false;
};

// A prepare the module refused in words (an error status), or a block it
// cannot be given: trying again changes nothing. (A wrong sum or a refused
// write of a piece is worth another try.)
bool _refused(aErr err) {
  return err == aErrInvalidOption || err == aErrParam;
}

void _show_block_failure(UpdaterDisplayInterface& display, unsigned number, unsigned count, int tries, aErr err,
                         bool lost) {
  char cause[128];
  if (lost) {
    std::snprintf(cause, sizeof cause, "the link to the module was lost");
  } else if (err == aErrTimeout || err == aErrPacket) {
    std::snprintf(cause, sizeof cause, "the module did not answer in time");
  } else {
    std::snprintf(cause, sizeof cause, "the module answered error %d (%s)", err, aError_GetErrorText(err));
  }
  display.message(kError, "Firmware block %u of %u failed after %d %s: %s", number, count, tries,
                  tries == 1 ? "try" : "tries", cause);
}

enum class PhaseEnd { Done, Failed, LinkLost };

// One pass of the firmware phase over the module's current link.
PhaseEnd _firmware_pass(UpdaterDisplayInterface& display, Module& module, const BirdFile& bird, bool noRebootWait,
                        bool ueiBytes, bool mayStartOver, aErr* result) {
  const LinkWatch watch(module);
  UpdaterEntity entity;
  entity.init(&module, 0, true, noRebootWait);
  if (ueiBytes && entity.CheckUEIDataSupport() == aErrNone)
    entity.CheckPooledPacketsSupport();

  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", PrintableText(bird.Path()).c_str());
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  const unsigned count = static_cast<unsigned>(blocks.size());
  unsigned number = 1;
  uint32_t total = 0;
  aErr err = aErrNone;
  bool lost = false;
  for (const BirdBlock& block : blocks) {
    int tries = 0;
    while (tries < BLOCK_RETRIES) {
      display.message(kInfo, "Transferring firmware block %u of %u, %d bytes", number, count,
                      static_cast<int>(block.length));
      if (tries > 0)
        display.message(kInfo, "  Retry %d", tries);
      ++tries;
      uint16_t blockSize = 0;
      err = entity.TransferPrepare(block.data, block.length, block.flags, &blockSize);
      const bool refused = _refused(err);
      if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err, aError_GetErrorText(err));
      } else {
        err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
        if (err == aErrNone)
          break;
        Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err, aError_GetErrorText(err));
      }
      // A lost link is not retried on: the module's loader is elsewhere now.
      lost = watch.lost();
      if (lost || refused)
        break;
    }
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
      if (!(lost && mayStartOver))
        _show_block_failure(display, number, count, tries, err, lost);
      break;
    }
    total += block.length;
    ++number;
  }
  display.message(kInfo, "Transferred %d blocks, %d total bytes", static_cast<int>(number - 1),
                  static_cast<int>(total));
  *result = err;
  if (err != aErrNone)
    return lost ? PhaseEnd::LinkLost : PhaseEnd::Failed;
  *result = entity.LoaderReboot(display);
  return *result == aErrNone ? PhaseEnd::Done : PhaseEnd::Failed;
}

}  // namespace

void _show_update_time(UpdaterDisplayInterface& display, std::chrono::steady_clock::time_point start,
                       uint64_t notCountedMs) {
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start) -
                    std::chrono::milliseconds(notCountedMs);
  display.message(kInfo, "Update time: %.4f sec", static_cast<double>(std::max<int64_t>(took.count(), 0)) / 1000.0);
}

bool _hold_module(UpdaterDisplayInterface& display, const std::string& entryPath, uint32_t serialNumber,
                  UpdaterStoreHold& hold) {
  hold = UpdaterStoreHold::Take(entryPath);
  if (!hold.Refusal().empty()) {
    _show_refusal(display, UpdaterStoreRefusal(hold.Refusal()));
    return false;
  }
  if (hold.Holder() != 0) {
    display.message(kError, "Another run (process %ld) is updating module [%08X]; try again when it ends.",
                    static_cast<long>(hold.Holder()), serialNumber);
    return false;
  }
  // Without a usable lock file (a store this user may not write to) the
  // run goes on as a lone run would; what it then cannot write it reports.
  if (!hold.Held()) {
    Log::log(DEBUG_Updater, "Going on without a hold on module [%08X]: %s\n", serialNumber, hold.Problem().c_str());
  }
  return true;
}

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, const BirdFile& bird, bool noRebootWait,
                        bool ueiBytes, const FirmwareRefind& refind) {
  aErr err = aErrNone;
  for (int pass = 0;; ++pass) {
    const bool mayStartOver = refind && pass < kFirmwarePhaseRestarts;
    if (_firmware_pass(display, module, bird, noRebootWait, ueiBytes, mayStartOver, &err) != PhaseEnd::LinkLost ||
        !mayStartOver) {
      return err;
    }
    display.message(kInfo, "The link to the module was lost; finding it again (%d of %d)", pass + 1,
                    kFirmwarePhaseRestarts);
    const aErr found = refind();
    if (found != aErrNone) {
      display.message(kError, "Could not find the module again after its link was lost [%d, %s]", found,
                      aError_GetErrorText(found));
      return found;
    }
  }
}

BirdFile Updater::load_bird(const char* action, std::string path, uint32_t serialNumber, uint32_t build,
                            bool allowDownload) {
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDir, "load_bird");
  if (!store)
    throw CauseShown("the store could not be opened");
  if (!path.empty()) {
    display.message(kInfo, "%s from Birdfile: %s", action, path.c_str());
    // A refusal goes to the caller, whose message names its cause.
    return BirdFile::LoadWhole(path);
  }
  // What the store lacks and the run may not fetch is no reason to make
  // the module an entry.
  UpdaterStoreItem item;
  const bool known = store->FindDevice(serialNumber, &item);
  if (!known && allowDownload)
    item = store->AddDevice(serialNumber);
  display.message(kInfo, "%s firmware with build: %u", action, build);
  std::string name = _bird_name(build);
  const auto read = [&] { return item.ReadBirdFile(name); };
  try {
    if (!known && !allowDownload)
      throw std::runtime_error("the store holds nothing for module " + UpdaterStore::DeviceName(serialNumber));
    return read();
  } catch (const UpdaterStoreRefusal&) {
    // Not the store's file: nothing is fetched over it.
    throw;
  } catch (const BirdFile::Incomplete& e) {
    if (!allowDownload)
      throw;
    // Said now: the copy fetched next takes its place.
    display.message(kError, "%s", e.what());
  } catch (const std::runtime_error& e) {
    if (!allowDownload)
      throw std::runtime_error("Error reading birdfile: " + BirdFile::FailureText(e) +
                               _get_build_hint(serialNumber, build));
  }
  display.message(kInfo, "Downloading firmware build %u", build);
  // Build 0 downloads the latest, stored under its own number: read that.
  const uint32_t downloaded = Download_Firmware(serialNumber, std::to_string(build), false, false);
  // Nothing was stored: reading it would only add a second cause.
  if (downloaded == 0)
    throw CauseShown("the download of build " + std::to_string(build) + " failed");
  name = _bird_name(downloaded);
  return read();
}

bool Updater::load_flow_bird(BirdFile& out, const char* action, const std::string& path, uint32_t serialNumber,
                             uint32_t build, bool allowDownload) {
  try {
    out = load_bird(action, path, serialNumber, build, allowDownload);
    return true;
  } catch (const CauseShown& e) {
    Log::log(DEBUG_Updater, "load_bird: %s\n", e.what());
  } catch (const std::runtime_error& e) {
    display.message(kError, "Failed to load bird file: %s", BirdFile::FailureText(e).c_str());
  }
  return false;
}

bool Updater::_load_update_bird(BirdFile& bird, const std::string& birdPath, uint32_t serialNumber, uint32_t build,
                                bool override) {
  if (!load_flow_bird(bird, "Updating", birdPath, serialNumber, build, false))
    return false;
  const std::string problem = _bird_install_problem(bird);
  if (!problem.empty()) {
    display.message(kError, "%s", problem.c_str());
    return false;
  }
  const std::string foreign = override ? "" : _bird_serial_problem(bird, serialNumber);
  if (!foreign.empty()) {
    _refuse_bird(display, "serial number", foreign.c_str());
    return false;
  }
  return true;
}

bool Updater::Update_Firmware(uint32_t serialNumber, uint32_t build, std::string birdPath, uint8_t moduleAddress,
                              uint32_t routerSerialNumber, bool override) {
  if (serialNumber == 0) {
    display.message(kError, "Update command must specify the specific device");
    return false;
  }
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDir, "Update_Firmware");
  if (!store)
    return false;

  // A file or a build the user named is loaded and checked before the
  // module gets a store entry or is spoken to: a refusal leaves nothing.
  const bool named = !birdPath.empty() || build != 0;
  BirdFile bird;
  if (named && !_load_update_bird(bird, birdPath, serialNumber, build, override))
    return false;

  UpdaterStoreItem item;
  try {
    if (!store->FindDevice(serialNumber, &item))
      item = store->AddDevice(serialNumber);
  } catch (const UpdaterStoreRefusal& refusal) {
    _show_refusal(display, refusal);
    return false;
  } catch (const std::runtime_error& e) {
    display.message(kError, "Could not create directory for storing BIRD file: %s", e.what());
    return false;
  }
  // Kept until the update returns: a second update of the module, started
  // meanwhile, would talk to a module in its loader.
  UpdaterStoreHold hold;
  if (!_hold_module(display, item.Path(), serialNumber, hold))
    return false;
  // Also kept for every run on this host, whatever its store: a listing
  // leaves the module alone, and a run through the same router (which
  // carries one host connection at a time) waits its turn.
  // A claim not given is not taken: going on would write into a module
  // another run is updating.
  const HostHold moduleClaim = TakeHostHold(display, "Module", serialNumber);
  if (!moduleClaim.Held() && !moduleClaim.Ours())
    return false;
  const HostHold routerClaim =
      routerSerialNumber != 0 ? TakeHostHold(display, "Router", routerSerialNumber) : HostHold();
  if (routerSerialNumber != 0 && !routerClaim.Held() && !routerClaim.Ours())
    return false;

  const auto start = std::chrono::steady_clock::now();
  // Waits for turns on the way (a search's reply port) are not the update's.
  const uint64_t waitedBefore = HostHold_WaitedMS();
  // Where the build came from when the update chose it; empty when the user
  // named it (a build or a file).
  const char* chosenFrom = "";
  if (!named) {
    try {
      const SettledBuild settled =
          _settle_build(*this, item, serialNumber, [&] { store->FindDevice(serialNumber, &item); });
      build = settled.build;
      chosenFrom = settled.source;
    } catch (const UpdaterStoreRefusal& refusal) {
      _show_refusal(display, refusal);
      return false;
    }
    if (build == 0) {
      display.message(kError, "Could not find valid build for this device.");
      return false;
    }
  }

  if (!named && !_load_update_bird(bird, birdPath, serialNumber, build, override))
    return false;

  if (bird.HasSerialOffsets()) {
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!bird.ReplaceSerialNumber(serialNumber)) {
      Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
      display.message(kError, "Unable to write the serial number into %s: %s", bird.Path().c_str(),
                      bird.SerialNumberProblem().c_str());
      return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  }

  RunEndNote leftRunning;
  leftRunning.Set("module %08X still runs its firmware; the same command updates it", serialNumber);
  RouterSession routerSession;
  Module module(moduleAddress, 0);
  aErr err = _disableLinkSharing(module, display);
  if (err == aErrNone) {
    if (routerSerialNumber != 0) {
      if (!_connect_through_router(*this, module, serialNumber, routerSerialNumber, routerSession, &err)) {
        return false;
      }
    } else {
      const auto began = std::chrono::steady_clock::now();
      // The run this one waited for may have left the module restarting.
      err = moduleClaim.Waited() ? _connect_after_turn(display, module, serialNumber)
                                 : _connect_usb_then_tcpip(display, module, serialNumber);
      if (err != aErrNone)
        _connect_failed(display, "module", serialNumber, err, began);
    }
  }

  // Read before anything is written: an update that chose its own build
  // never installs one older than this, and the verdict names it.
  RunningBuild before;
  if (err == aErrNone)
    before = _running_build(module);
  const uint32_t installing = birdPath.empty() ? build : bird.GetBuild();
  if (err == aErrNone && !_allow_build(display, serialNumber, installing, chosenFrom, before))
    return false;

  if (err == aErrNone && !override && !_validate_birdfile(display, bird, module, serialNumber))
    return false;
  if (err == aErrNone)
    err = _transfer_loader(display, module, bird);
  if (err == aErrNone)
    leftRunning.Set("module %08X is left running its loader; the same command finishes the update", serialNumber);
  // A module that its re-find window did not bring back is not looked for a
  // second time by the firmware phase: the verdict would only come later.
  bool refound = true;
  if (err == aErrNone && !module.isConnected())
    refound = _rediscover(module, serialNumber) == aErrNone;
  // Behind a router the module's reboot leaves the router's link up: no
  // drop to wait for.
  // A module that loses its link in the firmware phase is looked for the way
  // it was found after its loader started.
  FirmwareRefind refind;
  if (refound)
    refind = [&] { return _rediscover(module, serialNumber); };
  if (err == aErrNone) {
    err = _transfer_firmware(display, module, bird, routerSerialNumber != 0, ueiBytesLoad, refind);
  }

  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
    return false;
  }
  leftRunning.Set("module %08X is restarting on the firmware just written; the same command finishes the update",
                  serialNumber);

  // Recorded only now that every block was verified and written and the
  // module rebooted; the settings file is replaced whole or not at all. A
  // transfer the store does not know of leaves the next update choosing its
  // build from stale settings, so an unrecorded update is not a success,
  // though the module does run the new firmware.
  KeyValueStore& settings = item.Settings();
  settings.Add(kLatestTransfer, birdPath.empty() ? _bird_name(build) : birdPath);
  settings.Add(kLastTransferDate, _local_time_text());
  const bool recorded = settings.Save();
  if (!recorded) {
    display.message(kError, "Could not record the transfer in %s", settings.Path().c_str());
    if (!settings.SaveProblem().empty())
      display.message(kError, "%s", settings.SaveProblem().c_str());
  }
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  // The run ends only once the module is back (or given up): the next run
  // then finds it, and the verdict is what the module runs, not what was sent.
  const bool back = _verify_return(*this, module, serialNumber, routerSession.router.get(), installing, before);
  if (back) {
    // Waits for turns on the way (a search's reply port) are not the update's.
    _show_update_time(display, start, HostHold_WaitedMS() - waitedBefore);
  }
  return recorded && back;
}
