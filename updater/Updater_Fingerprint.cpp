// Reading a chip's fingerprint through its boot ROM: straight from an LPC
// chip's in-system programming, or from the live loader an i.MX RT boot ROM
// is made to run.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "HID_SDPLoader.h"
#include "IMX1050.h"
#include "Log.h"
#include "Module.h"
#include "NXPSerialClass.h"
#include "PrintableText.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"
#include "SystemClass.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "Updater_Builds.h"
#include "Updater_Discover.h"
#include "Updater_Recover.h"
#include "aByteOrder.h"

using Tovanire::Jorvanite::Module;
using Tovanire::Jorvanite::SystemClass;

namespace {

const UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::LEVEL_ERROR;

const char* const kLatestDownload = "LATEST_DOWNLOAD";

// The name the boot ROM's HID device goes by instead of a device path.
const char* const kHidPort = "USB";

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
// when there is none to load; false (message shown) for a file named
// together with the default serial number.
bool _choose_loader_image(UpdaterDisplayInterface& display, Updater& updater, UpdaterStore& store,
                          uint32_t serialNumber, const std::string& birdPath, BirdFile& image) {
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
  if (item.IsValid()) {
    name = item.Settings().GetString(kLatestDownload);
  } else {
    MutedMessages muted(display);
    Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
    const uint32_t build = updater.Download_Firmware(serialNumber, "", false, false);
    if (build != 0) {
      name = std::to_string(build) + ".bird";
      store.FindDevice(serialNumber, &item);
    }
  }
  image = item.ReadBirdFile(name);
  return true;
}

// Finds the module on USB, up to LIVE_LOADER_TRIES times.
bool _find_live_loader(Module& module, uint32_t serialNumber) {
  const RefindPlan plan{LIVE_LOADER_TRIES, LIVE_LOADER_RETRY_MS, kContextRefreshEvery};
  return _refind_module(module, plan, {[&](int) { return module.discoverAndConnect(LINK_USB, serialNumber); }}) ==
         aErrNone;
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
                               ImxFingerprintFailure* why) {
  ImxFingerprintFailure ignored;
  if (!why)
    why = &ignored;
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  SDPLoader loader;
  // The serial transport borrows the port's text, which outlives the loader.
  if (port == kHidPort) {
    loader.setLoader(new HID_SDPLoader(IMX1050::VID, IMX1050::PID));
  } else {
    loader.setLoader(new Serial_SDPLoader(port.c_str(), strayBytes));
  }
  if (loader.init() != SDPLoader::SDP_OK) {
    why->text = "could not open " + PrintableText(port);
    return aErrNotReady;
  }

  int number = 0;
  for (const BirdBlock& block : bird.FindBlocks(BirdFile::BLOCK_LOADER)) {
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
    if (loader.writeLoader(std::move(image), address) != SDPLoader::SDP_OK) {
      why->answered = loader.Answered();
      why->text = loader.Failure();
      return aErrConnection;
    }
    ++number;
  }

  uint32_t jump = IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
  const std::vector<BirdBlock> starts = bird.FindBlocks(BirdFile::BLOCK_START_ADDRESS);
  if (!starts.empty() && starts.front().length >= BirdFile::START_ADDRESS_SIZE)
    jump = aByteOrder::be32(starts.front().data);
  loader.startLoader(jump);
  return aErrNone;
}

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                          uint32_t serialNumber, const std::string& birdPath, Fingerprint& out, bool reset,
                          uint64_t strayBytes, ImxFingerprintFailure* why) {
  ImxFingerprintFailure ignored;
  if (!why)
    why = &ignored;
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, updater.storeDir, "_get_fingerprint_imx");
  if (!store)
    return false;
  if (serialNumber == 0)
    serialNumber = DEFAULT_SERIAL_NUMBER;

  BirdFile image;
  try {
    if (!_choose_loader_image(display, updater, *store, serialNumber, birdPath, image))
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
    return false;
  }

  if (_transfer_recovery_loader(display, image, port, strayBytes, why) != aErrNone) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    return false;
  }
  why->answered = true;

  Module module(0, 0);
  if (_disableLinkSharing(module, display) != aErrNone)
    return false;
  if (!_find_live_loader(module, serialNumber)) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    why->text = "took the live loader, which did not come up on USB";
    return false;
  }

  SystemClass system;
  system.init(&module, 0);
  Fingerprint read;
  for (uint8_t subindex = 0; subindex < 4; ++subindex) {
    if (system.getUEI32(SYSTEM_OPTION_CHIP_ID, subindex, &read.word[3 - subindex]) != aErrNone) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", subindex);
      why->text = "started the live loader, which did not answer the identifier read";
      return false;
    }
  }
  out = read;
  if (reset)
    system.reset();
  return true;
}

bool Updater::Get_Fingerprint(Fingerprint& out, std::string port, uint32_t serialNumber, std::string birdPath,
                              uint32_t rate, bool reset) {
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
  } else if (!imx.text.empty()) {
    display.message(kError, "Fingerprint failed: no LPC chip answered on %s (%s), nor an i.MX RT boot ROM (%s)",
                    PrintableText(port).c_str(), lpc.text.c_str(), imx.text.c_str());
  } else {
    display.message(kError, "Fingerprint failed: no LPC chip answered on %s (%s), nor an i.MX RT boot ROM",
                    PrintableText(port).c_str(), lpc.text.c_str());
  }
  return false;
}
