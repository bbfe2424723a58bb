// Bringing back a module whose firmware no longer starts: its fingerprint
// tells the update server which module and build it is, and the firmware
// goes in through the chip's boot ROM (LPC) or the live loader (i.MX RT).

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BuildPath.h"
#include "HostHold.h"
#include "LiveLoaderRecord.h"
#include "Log.h"
#include "Module.h"
#include "NXPSerialClass.h"
#include "PrintableText.h"
#include "RecoveryPort.h"
#include "RunEndNote.h"
#include "RunInterrupts.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "Updater_Builds.h"
#include "Updater_Discover.h"
#include "Updater_Recover.h"
#include "Updater_Update.h"
#include "aError.h"

using Tovanire::Jorvanite::Module;

namespace {

const UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::LEVEL_INFO;
const UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::LEVEL_ERROR;

// A firmware block whose payload is exactly this long marks the end of the
// firmware: it and any block after it are not programmed.
const uint32_t kLpcEndMarkerBytes = 4;

// Flash reads this where nothing was programmed.
const uint8_t kErasedByte = 0xFF;

// One piece of a firmware block as it is staged in RAM and copied to flash.
struct LpcPiece {
  uint32_t address;  // in flash
  uint32_t offset;   // into the block's payload
  uint32_t size;     // payload bytes
  uint32_t copy;     // bytes staged and copied (size rounded up to a copy size)
  unsigned firstSector;
  unsigned lastSector;
};

// The pieces of a payload of `length` bytes at `address`. The sectors cover
// every byte the copy writes, not only the payload's.
std::vector<LpcPiece> _lpc_pieces(uint32_t address, uint32_t length) {
  std::vector<LpcPiece> pieces;
  for (uint32_t offset = 0; offset < length;) {
    LpcPiece piece{};
    piece.address = address + offset;
    piece.offset = offset;
    piece.size = std::min(LPC_CHUNK_BYTES, length - offset);
    piece.copy = NXPSerialClass::CopyLength(piece.size);
    piece.firstSector = NXPSerialClass::SectorFromAddress(piece.address);
    piece.lastSector = NXPSerialClass::SectorFromAddress(piece.address + piece.copy - 1);
    pieces.push_back(piece);
    offset += piece.size;
  }
  return pieces;
}

// The firmware blocks that are programmed: those before the end marker.
std::vector<BirdBlock> _lpc_blocks(const std::vector<BirdBlock>& blocks) {
  std::vector<BirdBlock> out;
  for (const BirdBlock& block : blocks) {
    if (block.length == BirdFile::ADDRESS_PREFIX_SIZE + kLpcEndMarkerBytes)
      break;
    out.push_back(block);
  }
  return out;
}

// A block the chip cannot take would fail only after the whole flash was
// erased, leaving the module with nothing: such files are refused up front.
bool _lpc_block_fits(const BirdBlock& block) {
  if (block.length < BirdFile::ADDRESS_PREFIX_SIZE)
    return false;
  if (block.address % 256 != 0)
    return false;
  for (const LpcPiece& piece : _lpc_pieces(block.address, block.length - BirdFile::ADDRESS_PREFIX_SIZE)) {
    if (piece.lastSector > LPC_LAST_SECTOR)
      return false;
  }
  return true;
}

// Names the step that failed and what the chip said to it, without -X:
// "Recovery failed: the chip did not answer the erase of sectors 0 to 29
// within 5 s".
__attribute__((format(printf, 3, 4))) void _lpc_failed(UpdaterDisplayInterface& display, const NXPSerialClass& chip,
                                                       const char* step, ...) {
  char named[256];
  va_list args;
  va_start(args, step);
  std::vsnprintf(named, sizeof named, step, args);
  va_end(args);
  display.message(kError, "Recovery failed: %s", chip.Describe(named).c_str());
}

// Shows the progress bar for a scope.
class ProgressBar {
 public:
  explicit ProgressBar(UpdaterDisplayInterface& display) : m_display(display) { m_display.display_progress(true); }
  ~ProgressBar() { m_display.display_progress(false); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

 private:
  UpdaterDisplayInterface& m_display;
};

// Stages each piece of one block in RAM and copies it to flash. The last
// piece is padded with the erased value up to its copy size, so the flash
// after the image holds what an erased chip holds rather than stale RAM.
bool _lpc_program_block(UpdaterDisplayInterface& display, NXPSerialClass& chip, const BirdBlock& block,
                        uint32_t* transferred) {
  const uint8_t* payload = block.data + BirdFile::ADDRESS_PREFIX_SIZE;
  const uint32_t length = block.length - BirdFile::ADDRESS_PREFIX_SIZE;
  ProgressBar bar(display);
  Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", static_cast<int>(length),
           block.address);
  std::vector<uint8_t> staged(LPC_CHUNK_BYTES);
  for (const LpcPiece& piece : _lpc_pieces(block.address, length)) {
    Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(piece.size),
             piece.address);
    Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(piece.copy),
             NXPSerialClass::WRITE_ADDRESS);
    std::fill(staged.begin(), staged.end(), kErasedByte);
    std::memcpy(staged.data(), payload + piece.offset, piece.size);
    aErr written = aErrNone;
    // Set only once a write failed: a chip whose write did not end takes
    // whatever comes next as data.
    std::optional<RunEndNote> unfinished;
    {
      // Stopped between its data lines, a write leaves the chip taking
      // whatever comes next as data, where no later run can find it: the
      // write ends first, within its own bounds.
      RunInterrupts::Deferred whole("finishing the write to the chip's RAM first");
      written = chip.Write(NXPSerialClass::WRITE_ADDRESS, piece.copy, staged.data());
      if (written != aErrNone)
        unfinished.emplace().Set(
            "the chip may be left in the middle of a write to its RAM; reset it into its boot ROM "
            "and run the same command again");
    }
    if (written != aErrNone) {
      Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
      _lpc_failed(display, chip, "the write of %u bytes to RAM for flash at 0x%08X", piece.copy, piece.address);
      return false;
    }
    Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", piece.firstSector, piece.lastSector);
    if (chip.Prepare(piece.firstSector, piece.lastSector) != aErrNone) {
      Log::log(DEBUG_Updater, "\t Prepare failed\n");
      _lpc_failed(display, chip, "the preparation of sectors %u to %u", piece.firstSector, piece.lastSector);
      return false;
    }
    Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(piece.copy),
             NXPSerialClass::WRITE_ADDRESS, piece.address);
    if (chip.CopyToFlash(piece.address, NXPSerialClass::WRITE_ADDRESS, piece.copy) != aErrNone) {
      Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
      _lpc_failed(display, chip, "the copy of %u bytes to flash at 0x%08X", piece.copy, piece.address);
      return false;
    }
    display.update_progress(static_cast<double>(piece.offset + piece.size) / length, nullptr);
  }
  *transferred += length;
  return true;
}

// Finds the live loader on USB: by the default recovery image's serial
// number, or by the module's own.
bool _find_recovering_module(Module& module, uint32_t serialNumber) {
  std::vector<RefindWay> ways{[&](int) { return module.discoverAndConnect(LINK_USB, DEFAULT_SERIAL_NUMBER); }};
  // Serial number 0 would take whichever module comes first.
  if (serialNumber != 0 && serialNumber != DEFAULT_SERIAL_NUMBER) {
    ways.push_back([&](int) { return module.discoverAndConnect(LINK_USB, serialNumber); });
  }
  // The recovery's own wait never drops the USB context.
  return _refind_module(module, RefindPlan{LIVE_LOADER_TRIES, LIVE_LOADER_RETRY_MS, 0}, ways) == aErrNone;
}

// The recovery's verdict, as an update's names the build it leaves: what the
// chip was started on, from the file written (the server's numbers where the
// file's descriptor lacks them).
void _show_recovered(UpdaterDisplayInterface& display, const BirdFile& bird, uint32_t serialNumber, uint32_t build) {
  if (serialNumber == 0 || serialNumber == DEFAULT_SERIAL_NUMBER)
    serialNumber = bird.GetSerialNumber();
  const uint32_t written = bird.GetBuild() != 0 ? bird.GetBuild() : build;
  std::string text = written != 0 ? std::to_string(written) : std::string("unknown");
  const std::string version = PrintableText(bird.GetVersion());
  if (!version.empty())
    text += " (" + version + ")";
  display.message(kInfo, "Module %08X: recovered, now runs build %s", serialNumber, text.c_str());
}

}  // namespace

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& bird, std::string& port, uint32_t rate,
                           Fingerprint&) {
  const std::vector<BirdBlock> all = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  const std::vector<BirdBlock> blocks = _lpc_blocks(all);
  for (const BirdBlock& block : blocks) {
    if (!_lpc_block_fits(block)) {
      display.message(kError, "Firmware block at 0x%08X cannot be programmed into this chip's flash", block.address);
      return false;
    }
  }

  NXPSerialClass chip;
  const aErr opened = chip.Connect(port.c_str(), rate);
  if (opened != aErrNone) {
    Log::log(DEBUG_Network, "Could not connect to %s\n", PrintableText(port).c_str());
    display.message(kError, "Recovery failed: could not open the serial port %s: %s", PrintableText(port).c_str(),
                    aError_GetErrorText(opened));
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
  if (chip.Unlock() != aErrNone) {
    Log::log(DEBUG_Network, "Could not unlock\n");
    _lpc_failed(display, chip, "unlock");
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
  if (chip.Prepare(LPC_FIRST_SECTOR, LPC_LAST_SECTOR) != aErrNone) {
    Log::log(DEBUG_Network, "Could not prepare\n");
    _lpc_failed(display, chip, "the preparation of sectors %u to %u", LPC_FIRST_SECTOR, LPC_LAST_SECTOR);
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
  if (chip.Erase(LPC_FIRST_SECTOR, LPC_LAST_SECTOR) != aErrNone) {
    Log::log(DEBUG_Network, "Could not erase\n");
    _lpc_failed(display, chip, "the erase of sectors %u to %u", LPC_FIRST_SECTOR, LPC_LAST_SECTOR);
    return false;
  }
  // Without the echo the data lines go at full speed. A switch the chip did
  // not confirm leaves its echo unknown, and every exchange after it would
  // be read wrongly: the failure is the switch's, not the first write's.
  if (chip.SetEcho(false) != aErrNone) {
    _lpc_failed(display, chip, "the echo switch \"A 0\"");
    return false;
  }

  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", PrintableText(bird.Path()).c_str());
  // The blocks that are written: an end marker, when the file has one, and
  // whatever follows it are not.
  const int shown = static_cast<int>(blocks.size());
  uint32_t transferred = 0;
  int number = 1;
  for (const BirdBlock& block : blocks) {
    display.message(kInfo, "Transferring firmware block %d of %d, %d bytes", number, shown,
                    static_cast<int>(block.length - BirdFile::ADDRESS_PREFIX_SIZE));
    if (!_lpc_program_block(display, chip, block, &transferred))
      return false;
    ++number;
  }
  display.message(kInfo, "Transferred %d blocks, %d total bytes", shown, static_cast<int>(transferred));

  // Every block is in flash and confirmed by now: a lost answer to the
  // echo switch must not leave a good image unstarted.
  if (chip.SetEcho(true) != aErrNone) {
    display.message(kError, "The firmware is written, but %s; starting it all the same",
                    chip.Describe("the echo switch \"A 1\"").c_str());
  }
  display.message(kInfo, "Rebooting Device");
  // Once the start command is out, the chip may run the firmware, where no
  // rerun finds its boot ROM.
  RunEndNote starting;
  starting.Set(
      "the chip was told to start the recovered firmware; should it not run it, reset the chip into its "
      "boot ROM and run the same command again");
  // The chip runs the firmware only once it said so: a refusal (read
  // protection, an address it will not jump to) or no answer is a failed
  // recovery, whatever the flash holds.
  if (chip.ExecuteFrom(0) != aErrNone) {
    _lpc_failed(display, chip, "Go");
    return false;
  }
  return true;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& bird, uint32_t serialNumber, bool ueiBytes,
                           const Fingerprint& fingerprint) {
  Module module(0, 0);
  aErr err = _disableLinkSharing(module, display);
  if (err == aErrNone) {
    if (!_find_recovering_module(module, serialNumber)) {
      display.message(kError, "Could not connect to device");
      return false;
    }
    // Live loaders of the default image all go by one serial number: the
    // one found now may be another board's than the one the fingerprint
    // came from.
    Fingerprint found;
    if (!_read_live_loader_fingerprint(module, found)) {
      display.message(kError,
                      "Recovery failed: the live loader found on USB did not answer the identifier read; "
                      "no firmware was sent");
      return false;
    }
    if (!SameFingerprint(found, fingerprint)) {
      display.message(kError,
                      "Recovery failed: the live loader found on USB answers the fingerprint %s, not %s as the one "
                      "this recovery started from did: it is another board's, and no firmware was sent to it",
                      FingerprintText(found).c_str(), FingerprintText(fingerprint).c_str());
      return false;
    }
    err = _transfer_firmware(display, module, bird, false, ueiBytes);
  }
  if (err != aErrNone) {
    display.message(kError, "Failed to transfer firmware");
    return false;
  }
  return true;
}

namespace {

// Claims the store entry of the module a recovery installs on; with
// `create` a module new to the store gets its entry for it, else only an
// existing entry is held (a module the store does not know yet is how the
// fingerprint step learns to download its loader). The default image's
// serial number names no one module. False (message shown) when another run
// has the entry.
bool _hold_recovering(UpdaterDisplayInterface& display, const std::string& storeDir, uint32_t serialNumber, bool create,
                      UpdaterStoreHold& hold) {
  if (serialNumber == 0 || serialNumber == DEFAULT_SERIAL_NUMBER)
    return true;
  std::string entry;
  try {
    UpdaterStore store(storeDir);
    if (create) {
      entry = store.AddDevice(serialNumber).Path();
    } else if (store.FindDevice(serialNumber, nullptr)) {
      entry = BuildPath(storeDir.c_str(), UpdaterStore::DeviceName(serialNumber).c_str(), nullptr);
    } else {
      return true;
    }
  } catch (const UpdaterStoreRefusal& refusal) {
    _show_refusal(display, refusal);
    return false;
  } catch (const std::runtime_error& e) {
    // The recovery's own store steps report a store that cannot be used.
    Log::log(DEBUG_Updater, "Going on without a hold on module [%08X]: %s\n", serialNumber, e.what());
    return true;
  }
  return _hold_module(display, entry, serialNumber, hold);
}

}  // namespace

bool Updater::Recover_Firmware(std::string port, uint32_t build, uint32_t rate, uint32_t serialNumber,
                               std::string birdPath, bool) {
  const auto start = std::chrono::steady_clock::now();
  // The module named on the command line is held from the start when the
  // store knows it; the module the recovery settles on, once it is known.
  // Both until the recovery returns.
  UpdaterStoreHold namedHold, settledHold;
  if (!_hold_recovering(display, storeDir, serialNumber, false, namedHold))
    return false;
  // One run at a time on the port, through both the fingerprint and the
  // programming: another run's bytes between them would leave the chip
  // erased and unstarted.
  RecoveryPortTurn portTurn;
  if (!TakeRecoveryPort(display, port, &portTurn))
    return false;
  const uint32_t namedSerial = serialNumber;
  // Reset off: an i.MX RT module stays in its live loader for the firmware.
  Fingerprint fingerprint;
  if (!Get_Fingerprint(fingerprint, port, serialNumber, birdPath, RECOVERY_FINGERPRINT_RATE, false)) {
    display.message(kError, "Could not get Device Identifier");
    return false;
  }
  RunEndNote leftRunning;
  if (chipType == CHIP_TYPE_LPC)
    leftRunning.Set("the chip is left in its boot ROM; the same command finishes the recovery");
  else
    leftRunning.Set("%s", _live_loader_end_note(namedSerial, LiveLoaderRecord_Read(storeDir, port).has_value(),
                                                "finishes the recovery")
                              .c_str());

  if (birdPath.empty()) {
    // An answer without its serial line leaves the serial number given.
    uint32_t serverSerial = serialNumber;
    uint32_t serverBuild = 0;
    // Serial number 0 names no module: the firmware would go to whichever
    // module turned up first.
    std::string why;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.word, serverSerial, serverBuild, serverUrl.c_str(), &why) ||
        serverSerial == 0) {
      if (why.empty())
        why = "the answer names no module";
      display.message(kError, "Failed to retrieve recovery information from Tovanire server: %s", why.c_str());
      return false;
    }
    serialNumber = serverSerial;
    if (build == 0)
      build = serverBuild;
  } else {
    build = 0;
  }

  // Without a file the loading makes the module's entry anyway. One lock
  // per entry and process: a second would let go of both when it went.
  if ((!namedHold.Held() || serialNumber != namedSerial) &&
      !_hold_recovering(display, storeDir, serialNumber, birdPath.empty(), settledHold)) {
    return false;
  }
  // Seen by every run on this host: a listing does not connect to it.
  HostHold claim;
  if (serialNumber != 0 && serialNumber != DEFAULT_SERIAL_NUMBER) {
    claim = TakeHostHold(display, "Module", serialNumber);
    if (!claim.Held() && !claim.Ours())
      return false;
  }

  BirdFile bird;
  if (!load_flow_bird(bird, "Recovering", birdPath, serialNumber, build, true))
    return false;
  if (bird.HasSerialOffsets()) {
    display.message(kError, "Updater does not support offline recovery");
    return false;
  }
  if (bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty()) {
    // Erasing or rebooting a module for a file of nothing would report a
    // recovery that never happened.
    display.message(kError, "The BIRD file holds no firmware");
    return false;
  }

  bool result = false;
  switch (chipType) {
    case CHIP_TYPE_IMX:
      result = _recover_firmware_imx(display, bird, serialNumber, ueiBytesLoad, fingerprint);
      // The live loader took the firmware and rebooted: none runs any more.
      if (result)
        LiveLoaderRecord_Remove(storeDir, port);
      break;
    case CHIP_TYPE_LPC:
      bird.DecodeFirmwareBlocks(fingerprint.word);
      result = _recover_firmware_lpc(display, bird, port, rate, fingerprint);
      break;
    default:
      display.message(kError, "Unknown device");
      break;
  }
  if (!result)
    return false;
  _show_recovered(display, bird, serialNumber, build);
  _show_update_time(display, start);
  return true;
}
