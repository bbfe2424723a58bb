// updater_imxsim: the updater program with an i.MX RT boot ROM in serial
// download mode on a pseudo-terminal and as its HID device (port "USB") and,
// once the ROM jumps, the live loader on a simulated USB bus, all in this
// process.
//
//   updater_imxsim [--unknown-silent] [--silent] [--write-status HEX]
//                  [--jumped [--mid-piece]] [--stall-download] [--live-serial HEX]
//                  [--chip-id W0:W1:W2:W3] [--other-board PATH] [--pty-fd N]
//                  [--image-out PATH] [--stats-out PATH] [--transcript PATH]
//                  -- [updater options]
//
// "PTY" among the updater options stands for the pseudo-terminal's path.
// --unknown-silent: the ROM answers nothing to a command it does not know
// (else it answers with its bad-command status); --silent and
// --write-status as the sdprom program's. --jumped: the ROM has jumped to
// the live loader before the updater starts, as a run cut short after the
// jump leaves it: the pseudo-terminal is silent, the HID device is gone
// and the live loader is on the bus. --mid-piece: that run had also opened
// a firmware block in the live loader and sent part of a piece, unwritten.
// --stall-download: the ROM's HID device takes the first data report of a
// loader block and then hangs (the write never returns), after saying
// "updater_imxsim: the boot ROM stalls in the download" on standard output:
// the run is mid-download until a signal ends it, as the program's own
// would (SIGINT, SIGTERM). --live-serial: the serial number the live loader
// goes by (DEADDEAD, the default recovery image's, unless given), as one
// started from a module's own image does. --chip-id: the words the live
// loader answers at option 39's subindex 0 to 3 (hex), for another chip
// than the usual one. --other-board: another board's live loader of the
// default recovery image (other words at option 39) is on the bus from the
// start, listed first, as one a run on another port left running; PATH
// gets its transcript (what the host sent it, one a line) at the end.
// --pty-fd: the ROM's line is the pseudo-terminal whose master descriptor N
// this program inherited, so runs one after another use one serial port.
// --image-out: the firmware the live loader took, its bytes in address
// order. --stats-out: "reboots=N" (the live loader's REBOOTs) and
// "resets=N" (its system resets), one a line. --transcript: the ROM's
// events, one a line. The exit status is the updater's.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AppMain.h"
#include "CLI_Display.h"
#include "EntityClass.h"
#include "HostHoldSeam.h"
#include "IMX1050.h"
#include "Log.h"
#include "Module.h"
#include "RunInterrupts.h"
#include "SdpHidEndpoint.h"
#include "SdpPty.h"
#include "SdpRom.h"
#include "SdpTestSupport.h"
#include "SimLiveLoader.h"
#include "Updater_Discover.h"
#include "UsbSimBus.h"

namespace {

// The live loader's system option 39 at subindex 0 to 3.
const jvsim::ChipId kChipId = {0xA0A0A0A0u, 0xB1B1B1B1u, 0xC2C2C2C2u, 0xD3D3D3D3u};
const jvsim::ChipId kOtherBoardChipId = {0x0B0B0B0Bu, 0x1B1B1B1Bu, 0x2B2B2B2Bu, 0x3B3B3B3Bu};
const uint32_t kDefaultLiveSerial = 0xDEADDEAD;

// Where --jumped has the ROM jump to, and where --mid-piece's block lies.
const uint32_t kJumpAddress = 0x20000400;
const uint32_t kMidPieceAddress = 0x60008000;
const size_t kMidPieceBytes = 26;  // one DATA packet's worth

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "updater_imxsim: %s\n", why);
  std::fprintf(stderr,
               "usage: updater_imxsim [--unknown-silent] [--silent] [--write-status HEX]\n"
               "                      [--jumped [--mid-piece]] [--stall-download] [--live-serial HEX]\n"
               "                      [--chip-id W0:W1:W2:W3] [--other-board PATH] [--pty-fd N]\n"
               "                      [--image-out PATH] [--stats-out PATH] [--transcript PATH]\n"
               "                      -- [updater options]\n");
  std::exit(2);
}

// The ROM as its HID device; with `stall` it hangs once it has taken the
// first data report of a loader block.
class RomHid : public aHIDTestDevice {
 public:
  RomHid(sdpsim::SdpHidEndpoint& endpoint, bool stall) : endpoint_(endpoint), stall_(stall) {}
  int write(const uint8_t* data, size_t length) override {
    const int n = endpoint_.write(data, length);
    const uint8_t kDataReport = 2;
    if (stall_ && length > 0 && data[0] == kDataReport) {
      std::printf("updater_imxsim: the boot ROM stalls in the download\n");
      std::fflush(stdout);
      // The signals are taken on a thread of their own, which ends the run.
      for (;;) pause();
    }
    return n;
  }
  int read(uint8_t* data, size_t length, int timeoutMs) override { return endpoint_.read(data, length, timeoutMs); }

 private:
  sdpsim::SdpHidEndpoint& endpoint_;
  const bool stall_;
};

// The ROM's own JUMP_ADDRESS command, as a run that got that far sent it.
void jump(sdpsim::SdpRom& rom) {
  uint8_t command[16] = {sdpsim::kJumpAddress, sdpsim::kJumpAddress};
  for (int i = 0; i < 4; ++i) command[2 + i] = static_cast<uint8_t>(kJumpAddress >> (24 - 8 * i));
  rom.command(command);
}

// A host that opened a firmware block in the live loader, sent part of its
// first piece, and went away before the piece's sum and write.
bool leaveMidPiece(UpdaterDisplayInterface& display, uint32_t liveSerial) {
  using Tovanire::Jorvanite::EntityClass;
  using Tovanire::Jorvanite::Module;
  const uint8_t kUpgrade = 0x5F;
  Module module(0, 0);
  if (_disableLinkSharing(module, display) != aErrNone || module.discoverAndConnect(LINK_USB, liveSerial) != aErrNone)
    return false;
  EntityClass loader;
  loader.init(&module, kUpgrade, 0);
  // One request and the third byte of its reply: the status, or the count
  // of bytes taken.
  const auto ask = [&](const std::vector<uint8_t>& request, uint8_t replyOption, uint8_t* third) {
    const uint8_t prefix[2] = {kUpgrade, replyOption};
    uint8_t reply[28];
    uint8_t length = sizeof prefix;
    if (loader.sendPacket(kUpgrade, static_cast<uint8_t>(request.size()), request.data()) != aErrNone ||
        loader.receivePacket(prefix, &length, reply) != aErrNone || length < 3)
      return false;
    *third = reply[2];
    return true;
  };
  std::vector<uint8_t> prepare{3, 0};
  for (int i = 0; i < 4; ++i) prepare.push_back(static_cast<uint8_t>(kMidPieceAddress >> (24 - 8 * i)));
  std::vector<uint8_t> data(1 + kMidPieceBytes, 0xEE);
  data[0] = 1;
  uint8_t status = 0xFF, taken = 0;
  const bool sent = ask(prepare, 7, &status) && status == 0 && ask(data, 1, &taken) && taken == kMidPieceBytes;
  module.disconnect();
  return sent;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Claims under the scope of the test that runs this program (HostHoldScope.cpp): test processes
  // side by side each reach a boot ROM of their own through the same USB IDs.
  if (const char* scope = std::getenv("JV_TEST_HOLD_SCOPE")) HostHold_SetScope(scope);
  RunInterrupts interrupts;
  sdpsim::Config config;
  std::string imageOut, statsOut, transcriptOut, otherBoardOut;
  jvsim::ChipId chipId = kChipId;
  int ptyFd = -1;
  bool jumped = false, midPiece = false, stallDownload = false;
  uint32_t liveSerial = kDefaultLiveSerial;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--unknown-silent") {
      config.faults.unknownSilent = true;
    } else if (a == "--silent") {
      config.faults.silent = true;
    } else if (a == "--write-status" && hasValue) {
      config.faults.writeStatus = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 16));
    } else if (a == "--jumped") {
      jumped = true;
    } else if (a == "--mid-piece") {
      midPiece = true;
    } else if (a == "--stall-download") {
      stallDownload = true;
    } else if (a == "--live-serial" && hasValue) {
      liveSerial = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 16));
    } else if (a == "--chip-id" && hasValue) {
      if (std::sscanf(argv[++i], "%x:%x:%x:%x", &chipId[0], &chipId[1], &chipId[2], &chipId[3]) != 4)
        usage("--chip-id takes four hex words W0:W1:W2:W3");
    } else if (a == "--pty-fd" && hasValue) {
      ptyFd = std::atoi(argv[++i]);
    } else if (a == "--other-board" && hasValue) {
      otherBoardOut = argv[++i];
    } else if (a == "--image-out" && hasValue) {
      imageOut = argv[++i];
    } else if (a == "--stats-out" && hasValue) {
      statsOut = argv[++i];
    } else if (a == "--transcript" && hasValue) {
      transcriptOut = argv[++i];
    } else {
      usage(("unknown option " + a).c_str());
    }
  }
  if (i >= argc) usage("the updater's options follow \"--\"");
  if (midPiece && !jumped) usage("--mid-piece needs --jumped");

  sdpsim::SdpRom rom(config);
  sdpsim::SdpHidEndpoint endpoint(rom);
  RomHid hidDevice(endpoint, stallDownload);
  jvsim::LiveLoader live =
      jvsim::LiveLoader::make(jvsim::SimModule::overPipe(jvsim::LiveLoader::linkConfig(liveSerial)), chipId);
  jvsim::LiveLoader otherBoard =
      jvsim::LiveLoader::make(jvsim::SimModule::overPipe(jvsim::LiveLoader::linkConfig()), kOtherBoardChipId);
  int status = 1;
  {
    sdptest::HidSeamGuard hid;
    aHIDSeamTest::attach(IMX1050::VID, IMX1050::PID, &hidDevice);
    UsbSimBus bus;
    // The chip that runs the live loader is no longer the ROM's HID device.
    rom.onJump([&] {
      aHIDSeamTest::attach(IMX1050::VID, IMX1050::PID, nullptr);
      char serial[16];
      std::snprintf(serial, sizeof serial, "%08X", liveSerial);
      bus.plug(serial, *live.module->pipeTransport());
    });
    live.module->start();
    if (!otherBoardOut.empty()) {
      otherBoard.module->start();
      char serial[16];
      std::snprintf(serial, sizeof serial, "%08X", jvsim::kDefaultRecoverySerial);
      bus.plug(serial, *otherBoard.module->pipeTransport());
    }
    std::unique_ptr<sdpsim::SdpPty> pty =
        ptyFd >= 0 ? std::make_unique<sdpsim::SdpPty>(rom, ptyFd) : std::make_unique<sdpsim::SdpPty>(rom);
    sdpsim::SdpPty& line = *pty;
    CLI_Display display;
    Log::SetOutput(stderr);
    if (jumped)
      jump(rom);
    if (midPiece && !leaveMidPiece(display, liveSerial)) {
      std::fprintf(stderr, "updater_imxsim: the live loader did not take the part of a piece\n");
      live.module->stop();
      return 2;
    }
    std::vector<std::string> args;
    for (int k = i + 1; k < argc; ++k) args.push_back(std::strcmp(argv[k], "PTY") == 0 ? line.slavePath() : argv[k]);
    std::vector<char*> updaterArgs{argv[0]};
    for (std::string& a : args) updaterArgs.push_back(a.data());
    updaterArgs.push_back(nullptr);

    status = AppMain(static_cast<int>(updaterArgs.size()) - 1, updaterArgs.data(), display, MakeUpdater);
    live.module->stop();
    if (!otherBoardOut.empty()) otherBoard.module->stop();
  }

  if (!imageOut.empty()) {
    std::ofstream out(imageOut, std::ios::binary | std::ios::trunc);
    for (const auto& [address, bytes] : live.loader->firmwareImage())
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  if (!statsOut.empty()) {
    std::ofstream out(statsOut, std::ios::trunc);
    out << "reboots=" << live.loader->stats().reboots << "\n";
    out << "resets=" << live.commands->callCount(jvsim::kOptReset) << "\n";
  }
  if (!otherBoardOut.empty()) {
    std::ofstream out(otherBoardOut, std::ios::trunc);
    out << otherBoard.module->transcript().text();
  }
  if (!transcriptOut.empty()) {
    std::ofstream out(transcriptOut, std::ios::trunc);
    for (const std::string& event : rom.transcript()) out << event << "\n";
  }
  return status;
}
