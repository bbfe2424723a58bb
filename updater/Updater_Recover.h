#pragma once
// Reaching a module through the boot ROM of its microcontroller when its
// firmware no longer runs. An LPC chip answers its serial in-system
// programming directly: the fingerprint is its serial number, and firmware
// goes through RAM into flash. An i.MX RT chip's boot ROM is handed a live
// loader (serial download protocol over HID or a serial port), which comes
// up on USB as a module of the family: it tells the fingerprint and takes
// firmware through the module loader protocol.
//
// Everything here runs on the caller's thread and builds its own objects
// (store, BIRD file, loaders, Module) for the call; no exception leaves.

#include <cstdint>
#include <functional>
#include <string>

#include "BirdFile.h"
#include "Module.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"
#include "aError.h"

// Updater::chipType after a fingerprint.
inline constexpr uint8_t CHIP_TYPE_IMX = 1;
inline constexpr uint8_t CHIP_TYPE_LPC = 2;

// The rate the recovery reads an LPC fingerprint at, whatever it was given.
inline constexpr uint32_t RECOVERY_FINGERPRINT_RATE = 115200;

// Waiting for the live loader on USB: tries a second apart.
inline constexpr int LIVE_LOADER_TRIES = 15;
inline constexpr uint32_t LIVE_LOADER_RETRY_MS = 1000;

// The live loader's system option holding the chip identifier words
// (subindex i is fingerprint word 3 - i).
inline constexpr uint8_t SYSTEM_OPTION_CHIP_ID = 39;

// LPC flash programming: the largest piece staged in RAM and copied at
// once, and the sectors erased before programming.
inline constexpr uint32_t LPC_CHUNK_BYTES = 4096;
inline constexpr unsigned LPC_FIRST_SECTOR = 0;
inline constexpr unsigned LPC_LAST_SECTOR = 29;

// The LPC boot ROM's serial number as the fingerprint, words in the order
// the chip sends them. False when the port cannot be opened or the chip does
// not answer (log lines; *why, when given, names the step for the user).
struct LpcFingerprintFailure {
  bool answered = false;   // the chip took the handshake: it is an LPC chip
  std::string text;        // the step that failed and what the chip said
  uint64_t lineBytes = 0;  // bytes written to the port, answered or not
};
bool _get_fingerprint_lpc(const std::string& port, uint32_t rate, Fingerprint& out,
                          LpcFingerprintFailure* why = nullptr);

// Loads a live loader into the i.MX RT boot ROM's RAM and starts it, finds
// it on USB by serial number (0 stands for DEFAULT_SERIAL_NUMBER) and reads
// the four identifier words; with reset the module then restarts out of the
// live loader. The loader image is the BIRD file at birdPath (which needs a
// real serial number), else the module's latest download, else the latest
// build downloaded for the serial number. When no boot ROM is there at all
// (a run cut short after the jump), a live loader of the default recovery
// image already running on USB is looked for once and read instead, when
// a run on the same port started it (LiveLoaderRecord.h) and it answers
// with the fingerprint recorded then.
// What went wrong when no i.MX RT fingerprint was read.
struct ImxFingerprintFailure {
  bool answered = false;        // the boot ROM answered: an i.MX RT chip is there
  bool notAsked = false;        // there was no live loader to send: nothing was sent to the boot ROM
  bool noLoaderBlocks = false;  // with notAsked: the file chosen holds none (text names it)
  std::string text;             // the step that failed and what answered, or why there is no live loader;
                                // "" when a message was shown
  // No boot ROM there at all: its HID device is missing, or nothing
  // answered its status probes. A run cut short after the jump leaves it so.
  bool noRom = false;
};
// strayBytes: what the LPC probe wrote to the same serial line before.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                          uint32_t serialNumber, const std::string& birdPath, Fingerprint& out, bool reset,
                          uint64_t strayBytes = 0, ImxFingerprintFailure* why = nullptr);

// Sends the file's loader blocks to the i.MX RT boot ROM on port ("USB" for
// its HID device, else a serial device path) and jumps to the file's start
// address (IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS without one). aErrNone
// once the ROM answered and confirmed every block; aErrNotFound, with
// nothing sent and the port not opened, when the file holds no loader
// blocks; aErrNotReady when the boot ROM cannot be reached; aErrConnection
// when a block is not taken, and then no jump is made. On a serial line,
// strayBytes are what was written to it before, which the ROM has begun to
// read as a command. A failure is described in *why when given. beforeJump
// (may be empty) runs once every block is taken, right before the jump; when
// it answers false the jump is not made (aErrConnection), and it has said
// why in *why.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& bird, const std::string& port,
                               uint64_t strayBytes = 0, ImxFingerprintFailure* why = nullptr,
                               const std::function<bool()>& beforeJump = {});

// Programs the file's firmware blocks into the LPC chip's flash (all of it
// erased first) and restarts the chip from address 0. The blocks must
// already be descrambled. A block the flash cannot hold is refused before
// the chip is touched.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& bird, std::string& port, uint32_t rate,
                           Fingerprint& fingerprint);

// The words after "Ended by SIGINT: " for a run cut short while the module
// runs the live loader started for serialNumber (0 or DEFAULT_SERIAL_NUMBER:
// from the default recovery image). The same command `goesOn` ("finishes
// the recovery") only for the default image's loader, and only when the
// run recorded that its port started it (LiveLoaderRecord.h): every such
// loader goes by one serial number, and under a module's own a module
// running its firmware would answer. Else the module is to be power-cycled.
std::string _live_loader_end_note(uint32_t serialNumber, bool recorded, const char* goesOn);

// Reads the four identifier words from the live loader the module is
// connected to (system option 39, subindex i into word 3 - i). False (a log
// line) when one is not answered.
bool _read_live_loader_fingerprint(Tovanire::Jorvanite::Module& module, Fingerprint& out);

// Finds the live loader on USB (by DEFAULT_SERIAL_NUMBER or the module's
// serial number) and sends the firmware through it, rebooting the module.
// The loader must answer with the fingerprint read at the recovery's start:
// another board's is refused, untouched but for that read.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& bird, uint32_t serialNumber, bool ueiBytes,
                           const Fingerprint& fingerprint);
