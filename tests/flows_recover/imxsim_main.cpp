// updater_imxsim: the updater program with an i.MX RT boot ROM in serial
// download mode on a pseudo-terminal and, once the ROM jumps, the live
// loader on a simulated USB bus, all in this process.
//
//   updater_imxsim [--unknown-silent] [--silent] [--write-status HEX]
//                  [--image-out PATH] [--transcript PATH] -- [updater options]
//
// "PTY" among the updater options stands for the pseudo-terminal's path.
// --unknown-silent: the ROM answers nothing to a command it does not know
// (else it answers with its bad-command status); --silent and
// --write-status as the sdprom program's. --image-out: the firmware
// the live loader took, its bytes in address order. --transcript: the ROM's
// events, one a line. The exit status is the updater's.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "AppMain.h"
#include "CLI_Display.h"
#include "Log.h"
#include "SdpPty.h"
#include "SdpRom.h"
#include "SimLiveLoader.h"
#include "UsbSimBus.h"

namespace {

// The live loader's system option 39 at subindex 0 to 3.
const jvsim::ChipId kChipId = {0xA0A0A0A0u, 0xB1B1B1B1u, 0xC2C2C2C2u, 0xD3D3D3D3u};
const uint32_t kLiveSerial = 0xDEADDEAD;

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "updater_imxsim: %s\n", why);
  std::fprintf(stderr,
               "usage: updater_imxsim [--unknown-silent] [--silent] [--write-status HEX]\n"
               "                      [--image-out PATH] [--transcript PATH] -- [updater options]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char* argv[]) {
  sdpsim::Config config;
  std::string imageOut, transcriptOut;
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
    } else if (a == "--image-out" && hasValue) {
      imageOut = argv[++i];
    } else if (a == "--transcript" && hasValue) {
      transcriptOut = argv[++i];
    } else {
      usage(("unknown option " + a).c_str());
    }
  }
  if (i >= argc) usage("the updater's options follow \"--\"");

  sdpsim::SdpRom rom(config);
  jvsim::LiveLoader live =
      jvsim::LiveLoader::make(jvsim::SimModule::overPipe(jvsim::LiveLoader::linkConfig(kLiveSerial)), kChipId);
  int status = 1;
  {
    UsbSimBus bus;
    rom.onJump([&] { bus.plug("DEADDEAD", *live.module->pipeTransport()); });
    live.module->start();
    sdpsim::SdpPty line(rom);
    std::vector<std::string> args;
    for (int k = i + 1; k < argc; ++k) args.push_back(std::strcmp(argv[k], "PTY") == 0 ? line.slavePath() : argv[k]);
    std::vector<char*> updaterArgs{argv[0]};
    for (std::string& a : args) updaterArgs.push_back(a.data());
    updaterArgs.push_back(nullptr);

    CLI_Display display;
    Log::SetOutput(stderr);
    status = AppMain(static_cast<int>(updaterArgs.size()) - 1, updaterArgs.data(), display, MakeUpdater);
    live.module->stop();
  }

  if (!imageOut.empty()) {
    std::ofstream out(imageOut, std::ios::binary | std::ios::trunc);
    for (const auto& [address, bytes] : live.loader->firmwareImage())
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  if (!transcriptOut.empty()) {
    std::ofstream out(transcriptOut, std::ios::trunc);
    for (const std::string& event : rom.transcript()) out << event << "\n";
  }
  return status;
}
