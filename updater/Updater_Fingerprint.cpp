// Reading a chip's fingerprint through its boot ROM: straight from an LPC
// chip's in-system programming, or from the live loader an i.MX RT boot ROM
// is made to run.

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "HID_SDPLoader.h"
#include "IMX1050.h"
#include "LiveLoaderRecord.h"
#include "Log.h"
#include "Module.h"
#include "NXPSerialClass.h"
#include "PrintableText.h"
#include "RecoveryPort.h"
#include "RunEndNote.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"
#include "SystemClass.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "Updater_Builds.h"
#include "Updater_Discover.h"
#include "Updater_Recover.h"
#include "aByteOrder.h"
#include "aDiscovery.h"
#include "aLinkSpecifier.h"

using Tovanire::Jorvanite::Module;
using Tovanire::Jorvanite::SystemClass;

namespace {

const UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::LEVEL_INFO;
const UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::LEVEL_ERROR;

const char* const kLatestDownload = "LATEST_DOWNLOAD";

// Before every third try for the live loader the USB context is dropped, so
// that the next enumeration sees the bus afresh.
const int kContextRefreshEvery = 3;

// Silences the display's messages for a scope (the download of a loader
// image is the fingerprint's business, not the user's).
class MutedMessages {
 public:
  explicit MutedMessages(UpdaterDisplayInterface& display) : m_display(display) { m_display.mute_messages(true); }
  ~MutedMessages() { m_display.mute_messages(false); }
  MutedMessages(const MutedMessages&) = delete;
  MutedMessages& operator=(const MutedMessages&) = delete;

 private:
  UpdaterDisplayInterface& m_display;
};

// The live loader's image: the named file, else the module's latest
// download, else the latest build fetched now. Raises std::runtime_error
// when the file found cannot be loaded. False when there is none: *missing
// says why, or is left empty once a message said it (a file named together
// with the default serial number).
bool _choose_loader_image(UpdaterDisplayInterface& display, Updater& updater, UpdaterStore& store,
                          uint32_t serialNumber, const std::string& birdPath, BirdFile& image, std::string* missing) {
  if (!birdPath.empty()) {
    if (serialNumber == DEFAULT_SERIAL_NUMBER) {
      display.message(kError, "Add serial number or remove the bird filename to use a default recovery image.");
      return false;
    }
    image = BirdFile::LoadWhole(birdPath);
    return true;
  }
  UpdaterStoreItem item;
  store.FindDevice(serialNumber, &item);
  std::string name;
  char module[16];
  std::snprintf(module, sizeof module, "%08X", serialNumber);
  if (item.IsValid()) {
    name = item.Settings().GetString(kLatestDownload);
    if (name.empty()) {
      *missing = std::string("the store holds no build for ") + module;
      return false;
    }
  } else {
    MutedMessages muted(display);
    Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
    const uint32_t build = updater.Download_Firmware(serialNumber, "", false, false);
    if (build == 0) {
      // What the download would have said: the server knows no such
      // module, or could not be reached.
      *missing = std::string("the download of one for ") + module + " failed";
      if (!display.first_muted_error().empty())
        *missing += ": " + display.first_muted_error();
      return false;
    }
    name = std::to_string(build) + ".bird";
    store.FindDevice(serialNumber, &item);
  }
  image = item.ReadBirdFile(name);
  return true;
}

// Finds the module on USB: up to LIVE_LOADER_TRIES times while it comes up,
// or one look for one already running.
bool _find_live_loader(Module& module, uint32_t serialNumber, bool once) {
  const RefindPlan plan =
      once ? RefindPlan{1, 0, 0} : RefindPlan{LIVE_LOADER_TRIES, LIVE_LOADER_RETRY_MS, kContextRefreshEvery};
  return _refind_module(module, plan, {[&](int) { return module.discoverAndConnect(LINK_USB, serialNumber); }}) ==
         aErrNone;
}

// Whether a live loader of the default recovery image is on USB, seen from
// the bus's listing alone: no link to it, so it is not disturbed.
bool _default_live_loader_on_usb() {
  linkSpec* found = aDiscovery_FindModule(LINK_USB, DEFAULT_SERIAL_NUMBER, 0);
  const bool there = found != nullptr;
  aLinkSpec_Destroy(&found);
  return there;
}

}  // namespace

bool _get_fingerprint_lpc(const std::string& port, uint32_t rate, Fingerprint& out, LpcFingerprintFailure* why) {
  LpcFingerprintFailure ignored;
  if (!why)
    why = &ignored;
  NXPSerialClass chip;
  aErr err = chip.Connect(port.c_str(), rate);
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", err);
    why->text = std::string("could not open the serial port ") + port + ": " + aError_GetErrorText(err);
    return false;
  }
  Log::log(DEBUG_APP, "\n\tSync to Device:\n");
  err = chip.Sync();
  why->lineBytes = chip.BytesSent();
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", err);
    // Nothing brings back a chip stopped in the middle of a write (a run
    // killed, a cable pulled): it takes every line as data.
    why->text = chip.Describe("the synchronisation") +
                "; an LPC chip left in the middle of a write answers nothing until it is reset into its boot ROM: "
                "reset it and run the command again";
    why->answered = chip.LastOutcome().kind != NXPSerialClass::Outcome::Silent;
    return false;
  }
  why->answered = true;
  Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
  if (chip.GetDeviceID() != aErrNone) {
    Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
    why->text = chip.Describe("the device-ID read");
    return false;
  }
  for (int i = 0; i < 4; ++i)
    out.word[i] = chip.DeviceID()[i];
  return true;
}

aErr _transfer_recovery_loader(UpdaterDisplayInterface&, BirdFile& bird, const std::string& port, uint64_t strayBytes,
                               ImxFingerprintFailure* why, const std::function<bool()>& beforeJump) {
  ImxFingerprintFailure ignored;
  if (!why)
    why = &ignored;
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  // A file without loader blocks (an LPC build, a module's firmware alone)
  // would have the ROM jump into whatever its RAM holds, and a chip that is
  // no i.MX RT would take the commands as its own: nothing is sent.
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_LOADER);
  if (blocks.empty()) {
    Log::log(DEBUG_Updater, "No loader blocks in [%s]\n", PrintableText(bird.Path()).c_str());
    why->notAsked = true;
    why->noLoaderBlocks = true;
    why->text = (bird.Path().empty() ? std::string("the BIRD file") : PrintableText(bird.Path())) +
                " holds no i.MX RT live loader (no loader blocks)";
    return aErrNotFound;
  }
  SDPLoader loader;
  // The serial transport borrows the port's text, which outlives the loader.
  if (port == RECOVERY_HID_PORT) {
    loader.setLoader(new HID_SDPLoader(IMX1050::VID, IMX1050::PID));
  } else {
    loader.setLoader(new Serial_SDPLoader(port.c_str(), strayBytes));
  }
  if (loader.init() != SDPLoader::SDP_OK) {
    why->text = "could not open " + PrintableText(port);
    // The boot ROM's HID device leaves the bus when the chip jumps; a
    // serial port that does not open says nothing of the chip.
    why->noRom = port == RECOVERY_HID_PORT;
    return aErrNotReady;
  }

  int number = 0;
  for (const BirdBlock& block : blocks) {
    // A block without its load address has nothing to place; starting a
    // loader with a piece missing would run half a program.
    if (block.length < BirdFile::ADDRESS_PREFIX_SIZE) {
      Log::log(DEBUG_Updater, "Loader block %d holds no load address\n", number);
      return aErrConnection;
    }
    const uint32_t address = aByteOrder::be32(block.data);
    std::vector<uint8_t> image(block.data + BirdFile::ADDRESS_PREFIX_SIZE, block.data + block.length);
    Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, image.size(),
             static_cast<int>(address));
    const uint8_t written = loader.writeLoader(std::move(image), address);
    if (written != SDPLoader::SDP_OK) {
      why->answered = loader.Answered();
      why->text = loader.Failure();
      why->noRom = written == SDPLoader::SDP_NO_ANSWER && !loader.Answered();
      return aErrConnection;
    }
    ++number;
  }

  uint32_t jump = IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
  const std::vector<BirdBlock> starts = bird.FindBlocks(BirdFile::BLOCK_START_ADDRESS);
  if (!starts.empty() && starts.front().length >= BirdFile::START_ADDRESS_SIZE)
    jump = aByteOrder::be32(starts.front().data);
  why->answered = true;
  if (beforeJump && !beforeJump())
    return aErrConnection;
  loader.startLoader(jump);
  return aErrNone;
}

std::string _live_loader_end_note(uint32_t serialNumber, bool recorded, const char* goesOn) {
  if ((serialNumber == 0 || serialNumber == DEFAULT_SERIAL_NUMBER) && recorded)
    return std::string("the module is left running its live loader; the same command ") + goesOn;
  return "the module is left running its live loader; power-cycle the module and run the same command";
}

bool _read_live_loader_fingerprint(Module& module, Fingerprint& out) {
  SystemClass system;
  system.init(&module, 0);
  Fingerprint read;
  for (uint8_t subindex = 0; subindex < 4; ++subindex) {
    if (system.getUEI32(SYSTEM_OPTION_CHIP_ID, subindex, &read.word[3 - subindex]) != aErrNone) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", subindex);
      return false;
    }
  }
  out = read;
  return true;
}

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                          uint32_t serialNumber, const std::string& birdPath, Fingerprint& out, bool reset,
                          uint64_t strayBytes, ImxFingerprintFailure* why) {
  ImxFingerprintFailure ignored;
  if (!why)
    why = &ignored;
  // Until there is a live loader to send, the boot ROM is not asked.
  why->notAsked = true;
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, updater.storeDir, "_get_fingerprint_imx");
  if (!store)
    return false;
  if (serialNumber == 0)
    serialNumber = DEFAULT_SERIAL_NUMBER;

  BirdFile image;
  try {
    if (!_choose_loader_image(display, updater, *store, serialNumber, birdPath, image, &why->text))
      return false;
  } catch (const UpdaterStoreRefusal& refusal) {
    _show_refusal(display, refusal);
    return false;
  } catch (const BirdFile::Incomplete& e) {
    // Part of a live loader would run as if it were all of it.
    display.message(kError, "%s", e.what());
    return false;
  } catch (const std::runtime_error& e) {
    Log::log(DEBUG_APP, "%s\n", e.what());
    why->text = e.what();
    return false;
  }
  why->notAsked = false;

  // Every live loader of the default image goes by one serial number: one
  // already running is gone on through only when a run on this port left
  // it (under the module's own serial number the module running its
  // firmware would answer as well, so such a loader is never looked for).
  const bool defaultImage = serialNumber == DEFAULT_SERIAL_NUMBER;
  const std::string& storeBase = store->BasePath();
  const std::optional<LiveLoaderRecord> left =
      defaultImage ? LiveLoaderRecord_Read(storeBase, port) : std::optional<LiveLoaderRecord>();
  bool recorded = false;
  // Before the jump: a run cut short right after it leaves the record.
  const auto recordJump = [&] {
    if (!defaultImage)
      return true;
    // Another board's default-image loader already on USB could not be told
    // from the one this jump starts: the run would go on through whichever
    // the bus lists first.
    if (_default_live_loader_on_usb()) {
      why->text = "took the live loader, which was not started: a live loader already runs on USB (serial " +
                  UpdaterStore::DeviceName(DEFAULT_SERIAL_NUMBER) + ") that no run on " + PrintableText(port) +
                  " started, and a second could not be told from it; finish or power-cycle that board first";
      return false;
    }
    recorded = LiveLoaderRecord_Write(storeBase, port, LiveLoaderRecord{serialNumber, false, {}});
    return true;
  };

  // Until the live loader is found on USB the chip may be anywhere from
  // the ROM taking its first block to the loader starting; a power cycle
  // puts it back in its ROM, which takes the whole transfer again.
  RunEndNote leftRunning;
  leftRunning.Set(
      "the module's boot ROM may be left partway through starting its live loader; power-cycle the module and run "
      "the same command");
  Module module(0, 0);
  bool foundRunning = false;
  if (_transfer_recovery_loader(display, image, port, strayBytes, why, recordJump) != aErrNone) {
    if (!why->noRom) {
      // The chip is in its boot ROM: no loader it started runs any more.
      if (why->answered)
        LiveLoaderRecord_Remove(storeBase, port);
      Log::log(DEBUG_APP, "Error loading liveloader.\n");
      return false;
    }
    // A run cut short after the jump left the live loader running: the ROM
    // is gone from its line or bus, and the loader waits on USB.
    if (!left) {
      // Another board's, for all this run knows: it is not even connected to.
      if (_default_live_loader_on_usb()) {
        why->text += "; a live loader runs on USB (serial " + UpdaterStore::DeviceName(DEFAULT_SERIAL_NUMBER) +
                     ") that no run on " + PrintableText(port) + " started; it was left untouched";
      }
      Log::log(DEBUG_APP, "Error loading liveloader.\n");
      return false;
    }
    Log::log(DEBUG_APP, "No boot ROM answered; looking once for the live loader a run on this port left running.\n");
    foundRunning =
        _disableLinkSharing(module, display) == aErrNone && _find_live_loader(module, left->serialNumber, true);
    if (!foundRunning) {
      Log::log(DEBUG_APP, "Error loading liveloader.\n");
      return false;
    }
  }
  why->answered = true;

  if (!foundRunning) {
    if (_disableLinkSharing(module, display) != aErrNone)
      return false;
    if (!_find_live_loader(module, serialNumber, false)) {
      Log::log(DEBUG_APP, "Could not connect to device.\n");
      why->text = "took the live loader, which did not come up on USB";
      return false;
    }
  }
  leftRunning.Set("%s", _live_loader_end_note(serialNumber, foundRunning || recorded,
                                              reset ? "reads its fingerprint" : "finishes the recovery")
                            .c_str());

  Fingerprint read;
  if (!_read_live_loader_fingerprint(module, read)) {
    why->text = foundRunning ? "did not answer, and the live loader already running on USB did not answer the "
                               "identifier read"
                             : "started the live loader, which did not answer the identifier read";
    return false;
  }
  if (foundRunning && left->hasFingerprint && !SameFingerprint(read, left->fingerprint)) {
    why->text = "did not answer, and the live loader running on USB (serial " +
                UpdaterStore::DeviceName(left->serialNumber) + ") answers the fingerprint " + FingerprintText(read) +
                ", not " + FingerprintText(left->fingerprint) + " as the one a run on " + PrintableText(port) +
                " started did: it is another board's, and was left running as it is";
    return false;
  }
  if (foundRunning || recorded)
    LiveLoaderRecord_Write(storeBase, port, LiveLoaderRecord{serialNumber, true, read});
  if (foundRunning) {
    Log::log(DEBUG_APP, "Found the live loader already running on USB.\n");
    display.message(kInfo, "No i.MX RT boot ROM on %s (%s); found its live loader already running on USB",
                    PrintableText(port).c_str(), why->text.c_str());
  }
  out = read;
  if (reset) {
    SystemClass system;
    system.init(&module, 0);
    system.reset();
    // The module restarts out of the live loader.
    LiveLoaderRecord_Remove(storeBase, port);
  }
  return true;
}

bool Updater::Get_Fingerprint(Fingerprint& out, std::string port, uint32_t serialNumber, std::string birdPath,
                              uint32_t rate, bool reset) {
  RecoveryPortTurn portTurn;
  if (!TakeRecoveryPort(display, port, &portTurn))
    return false;
  LpcFingerprintFailure lpc;
  if (_get_fingerprint_lpc(port, rate, out, &lpc)) {
    chipType = CHIP_TYPE_LPC;
    return true;
  }
  // A chip that took the LPC handshake is one: its failure is the answer.
  if (lpc.answered) {
    chipType = CHIP_TYPE_LPC;
    display.message(kError, "Fingerprint failed: %s", lpc.text.c_str());
    return false;
  }
  chipType = CHIP_TYPE_IMX;
  // The LPC question is still in the line: the i.MX RT boot ROM has begun a
  // command with it.
  ImxFingerprintFailure imx;
  if (_get_fingerprint_imx(display, *this, port, serialNumber, birdPath, out, reset, lpc.lineBytes, &imx))
    return true;
  if (imx.answered) {
    display.message(kError, "Fingerprint failed: the i.MX RT boot ROM on %s %s", PrintableText(port).c_str(),
                    imx.text.c_str());
  } else if (imx.notAsked) {
    // The LPC failure comes first: a chip left in the middle of a write
    // answers nothing, and its text says how to bring it back.
    std::string notAsked;
    if (imx.noLoaderBlocks) {
      notAsked = ", as " + imx.text;
    } else if (!imx.text.empty()) {
      notAsked = ", as there is no live loader to send it (" + imx.text +
                 "): give its BIRD file with -f and the module's serial number with -d, or -d SERIAL for a module "
                 "whose build the store holds or the update server offers";
    }
    // Without a text, why there is no live loader was said already.
    display.message(kError,
                    "Fingerprint failed: no LPC chip answered on %s (%s); an i.MX RT boot ROM there was not asked%s",
                    PrintableText(port).c_str(), lpc.text.c_str(), notAsked.c_str());
  } else if (!imx.text.empty()) {
    display.message(kError, "Fingerprint failed: no LPC chip answered on %s (%s), nor an i.MX RT boot ROM (%s)",
                    PrintableText(port).c_str(), lpc.text.c_str(), imx.text.c_str());
  } else {
    display.message(kError, "Fingerprint failed: no LPC chip answered on %s (%s), nor an i.MX RT boot ROM",
                    PrintableText(port).c_str(), lpc.text.c_str());
  }
  return false;
}
