/*
 * Runs the updater's command line: it parses the parameters, shows the version and usage text when
 * asked or on bad input, prepares the store folder and builds the updater through the factory it
 * is given. After that it runs the commands in a fixed order: the fingerprint, then the download,
 * then at most one final command. Each failing step raises the exit status to 1. UpdaterAdapter
 * forwards every UpdaterCommands call to a real Updater, and MakeUpdater and MakeUpdaterWith
 * return it behind that interface. The usage text is assembled from tables of entries and samples
 * by padding helpers that put each line in fixed columns.
 */
#include "AppMain.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "BuildPath.h"
#include "HostHold.h"
#include "LiveLoaderRecord.h"
#include "Log.h"
#include "PrintableText.h"
#include "RecoveryPort.h"
#include "UpdateServerRequest.h"
#include "UpdaterStorePath.h"
#include "Updater_Builds.h"
#include "aDefs.h"
#include "aDirectory.h"
#include "aError.h"
#include "aVersion.h"

namespace {

typedef UpdaterDisplayInterface::Level Level;
const Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
const Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// This name opens both the version line and the short usage line.
const char kAppName[] = "Updater";
const char kReleaseDate[] = "Oct 13 2025";
// Characters of each build-table column; longer fields are cut.
const size_t kBuildColumn = 15;
// The notice is shown after bad parameters and with the help text.
const char kRightsNotice[] = "Copyright (c) the Jorvanite updater authors.";

// The real Updater, operation for operation.
class UpdaterAdapter : public UpdaterCommands {
 public:
  UpdaterAdapter(const char* url, const char* dir, UpdaterDisplayInterface& display) : updater(url, dir, display) {}
  // This accessor exposes the wrapped Updater so that MakeUpdaterWith can configure it directly.
  Updater& real() { return updater; }

  void Set_UEIBytes_Load(bool on) override { updater.Set_UEIBytes_Load(on); }
  std::vector<DeviceInfo> Discover_Devices(linkType type) override { return updater.Discover_Devices(type); }
  std::vector<DeviceInfo> Discover_JVNetwork_Devices(uint32_t router, linkType type) override {
    return updater.Discover_JVNetwork_Devices(router, type);
  }
  // This maps to the three-argument overload, which fills the caller's vector and returns success,
  // not the two-argument one that returns the list.
  bool Scan_Router(uint32_t router, linkType type, std::vector<DeviceInfo>& devices) override {
    return updater.Discover_JVNetwork_Devices(router, type, devices);
  }
  bool Get_BuildList(uint32_t serial, BuildMap& builds) override { return updater.Get_BuildList(serial, builds); }
  bool Get_BuildListLocal(uint32_t serial, BuildMap& builds) override {
    return updater.Get_BuildListLocal(serial, builds);
  }
  uint32_t Download_Firmware(uint32_t serial, std::string build, bool override, bool noCal) override {
    return updater.Download_Firmware(serial, std::move(build), override, noCal);
  }
  bool Update_Firmware(uint32_t serial, uint32_t build, std::string path, uint8_t address, uint32_t router,
                       bool override) override {
    return updater.Update_Firmware(serial, build, std::move(path), address, router, override);
  }
  bool Get_Fingerprint(Fingerprint& out, std::string port, uint32_t serial, std::string path, uint32_t rate,
                       bool reset) override {
    return updater.Get_Fingerprint(out, std::move(port), serial, std::move(path), rate, reset);
  }
  bool Recover_Firmware(std::string port, uint32_t build, uint32_t rate, uint32_t serial, std::string path,
                        bool override) override {
    return updater.Recover_Firmware(std::move(port), build, rate, serial, std::move(path), override);
  }
  bool Check_BirdFile(const std::string& path, uint32_t serial) override {
    return updater.Check_BirdFile(path, serial);
  }
  bool View_DeviceInfo(uint32_t serial) override { return updater.View_DeviceInfo(serial); }

 private:
  // The adapter owns its Updater by value; it lives exactly as long as the adapter.
  Updater updater;
};

// Usage layout: an option entry is five blanks, the option in 25 columns,
// "- " and its first line; further lines are indented by 32 blanks. A
// sample is its command in 31 columns and its first line; further lines are
// indented by 31 blanks.
struct Entry {
  // The text for the 25-column option field.
  const char* option;
  // The first line shares the option's row; each later line goes on its own row, indented by 32
  // blanks.
  std::vector<const char*> lines;
  // When set, an empty line follows the entry.
  bool blankAfter;
};

// The text is never cut. For example, "-d <device>" (11 characters) gets 14 blanks for width 25,
// and text at or past the width comes back unchanged.
std::string _pad(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Each entry must hold at least one line, since lines[0] is read without a check.
void _append_entries(std::string& out, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    out += "     " + _pad(e.option, 25) + "- " + e.lines[0] + "\n";
    for (size_t i = 1; i < e.lines.size(); ++i)
      out += std::string(32, ' ') + e.lines[i] + "\n";
    if (e.blankAfter)
      out += "\n";
  }
}

struct Sample {
  const char* command;
  std::vector<const char*> lines;
};

// When lastStandsAlone is set, the last sample's command goes alone on its row and all of its
// lines follow, indented by 31. Every other sample needs at least one line. Each sample ends with
// an empty line.
void _append_samples(std::string& out, const std::vector<Sample>& samples, bool lastStandsAlone) {
  for (size_t s = 0; s < samples.size(); ++s) {
    const Sample& sample = samples[s];
    size_t first = 0;
    if (lastStandsAlone && s + 1 == samples.size()) {
      out += std::string(sample.command) + "\n";
    } else {
      out += _pad(sample.command, 31) + sample.lines[0] + "\n";
      first = 1;
    }
    for (size_t i = first; i < sample.lines.size(); ++i)
      out += std::string(31, ' ') + sample.lines[i] + "\n";
    out += "\n";
  }
}

// The name is left-justified in 20 columns, followed by the bit as eight hex digits; a bit of 0x10
// prints as 0x00000010. snprintf cuts anything beyond the 64-byte buffer.
std::string _log_package_line(const char* name, uint32_t bit) {
  char buf[64];
  snprintf(buf, sizeof buf, "%-20s0x%08X", name, static_cast<unsigned>(bit));
  return buf;
}

std::string _short_usage() {
  std::string out = "\nApplication Usage:\n";
  out += kAppName;
  out +=
      " <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
      "    [-d serial_num]\n"
      "    [-t transport] [-r router_serial]\n"
      "    [-s serial_port] [-o baud_rate]\n"
      "\n"
      "  Jorvanite Update and Maintenance Application\n"
      "    -H -h or --help for full usage information.\n"
      "\n";
  return out;
}

// The basic parameter and command lists, shown only with full usage.
std::string _usage_block_a() {
  std::string out = "  Parameters to commands:\n";
  _append_entries(out, {
                           {"-i <tovanire_directory>",
                            {"The Tovanire directory used for storage of ", "firmware files. [Default: ~/.tovanire ]."},
                            false},
                           {"-b <build number>",
                            {"Build version of the firmware to transfer.", "[Default: latest version available]."},
                            false},
                           {"-d <device>", {"Device serial number of the device to access."}, false},
                           {"-t <transport type>", {"communications method [USB,TCP,RECOVER]."}, false},
                           {"-f <bird file>", {"Firmware file to be transferred to device."}, false},
                           {"-r <router serial>", {"indirect connection through router device"}, false},
                           {"-s <serial port>", {"name of serial port to use for recovery"}, false},
                           {"-o <baud rate>",
                            {"baud rate for serial port (2400, 4800, 9600,", "19200, 38400, 57600, 115200, 230400)"},
                            false},
                       });
  out += "  Commands:\n";
  _append_entries(
      out, {
               {"-B", {"list the Builds available for given device."}, true},
               {"-L", {"list the local Builds available for given device."}, true},
               {"-D",
                {"Discover devices connected by USB; with \"-t TCPIP\"",
                 "those on the network, with \"-r\" those behind", "the given router."},
                true},
               {"-G",
                {"Get build file from the Tovanire server and", "store on local machine for download to device.",
                 "Must specify a specific device [\"-d\" option].", "Default is to obtain the latest build for the",
                 "given device, override with \"-b\" option."},
                true},
               {"-U",
                {"Update the firmware on device specified.", "Must specify a specific device [\"-d\" option].",
                 "Default is to download the latest build for the", "given device, override with \"-b\" option or",
                 "specify specific BIRD file using \"-f\" option."},
                false},
               {"-H or -h", {"Display extended usage information."}, false},
           });
  out += "\n";
  return out;
}

std::string _usage_block_b() {
  // The default server is derived from the built-in URL, so this line always states the port that
  // will be used.
  const std::string defaultServer = "Default: " + _server_host_port(JV_UPDATE_SERVER_URL);
  std::string out = "  Extended Parameters:\n";
  _append_entries(out,
                  {
                      {"-e", {"accepted; recovery does not echo bytes."}, true},
                      {"-m", {"Attemps to use UEIBytes for faster loading"}, false},
                      {"-l 'log message'", {"accepted; no device history log is kept."}, false},
                      {"-k <filename>", {"accepted; log messages go to standard error."}, false},
                      {"-u <host:port>", {"The hostname and port of the update server", defaultServer.c_str()}, false},
                  });
  out += "  Extended Commands:\n";
  _append_entries(out, {
                           {"-I",
                            {"View stored device information: stored builds,", "latest download and transfer.",
                             "Must specify a specific device [\"-d\" option]."},
                            true},
                           {"-OVERRIDE",
                            {"Override the model checks for BIRD firmware files.",
                             "This option should only be used when authorized by", "Tovanire development engineers."},
                            true},
                           {"-N", {"Get fingerprint from a device, requires -s"}, true},
                       });

  // The log packages, grouped; an empty name stands for an empty line.
  static const struct {
    // An empty name means an empty line rather than a package.
    const char* name;
    // The bit value shown for the package in the -X list.
    uint32_t bit;
  } packages[] = {
      {"DEBUG_Updater", DEBUG_Updater},
      {"DEBUG_History", DEBUG_History},
      {"DEBUG_Attributes", DEBUG_Attributes},
      {"DEBUG_BirdFile", DEBUG_BirdFile},
      {"DEBUG_Network", DEBUG_Network_Legacy},
      {"DEBUG_ServerComm", DEBUG_ServerComm},
      {"", 0},
      {"DEBUG_Network", DEBUG_Network},
      {"DEBUG_Network_SR", DEBUG_Network_SR},
      {"DEBUG_Network_FIRM", DEBUG_Network_FIRM},
      {"", 0},
      {"DEBUG_NXPSerial", DEBUG_NXPSerial},
      {"DEBUG_NXPSerial_E", DEBUG_NXPSerial_E},
      {"DEBUG_NXPSerial_SR", DEBUG_NXPSerial_SR},
      {"", 0},
      {"DEBUG_APP", DEBUG_APP},
      {"", 0},
      {"DEBUG_iMXSerial", DEBUG_iMXSerial},
      {"", 0},
  };
  // The -X option is written by hand because its following rows come from the package table rather
  // than from an entry's lines.
  out += "     " + _pad("-X <BIT_MASK>", 25) + "- Bitmask for Logging\n";
  for (const auto& p : packages) {
    // Only the first character is tested; the empty name is the group separator.
    if (p.name[0] == '\0')
      out += "\n";
    else
      out += std::string(32, ' ') + _log_package_line(p.name, p.bit) + "\n";
  }
  _append_entries(
      out, {{"-C",
             {"Check the BIRDFILE given with \"-f\" as an update", "would, and show its build, version and model."},
             false}});
  out += "\n";
  return out;
}

// The two sample groups differ only in layout: the network group prints its last command alone on
// its row.
std::string _usage_block_c() {
  std::string out = " Sample usage:\n\n";
  _append_samples(
      out,
      {
          {"-D", {"Discover all devices connected by USB."}},
          {"-D -t TCPIP", {"Discover all devices on the network."}},
          {"-I -d 40F5849A", {"Show what the updater has stored for the given device."}},
          {"-C -f 99528558.bird", {"Check a BIRD file before updating a device with it."}},
          {"-G -d 40F5849A",
           {"Get the latest firmware for the given device.",
            "Downloads the firmware file into the updater specific device directory."}},
          {"-U -d 40F5849A",
           {"Update the firmware on the specific device.", "Without other options, this command will try to locate",
            "the latest firmware version to be used for updating the device."}},
          {"-G -d 40F5849A -b 99528558",
           {"Get the specified build's firmware for the given device.",
            "Downloads the firmware file into the updater's specific",
            "device directory with the build number as the filename."}},
          {"-G -U -d 40F5849A",
           {"Get the latest firmware for the given device.", "Downloads the firmware file into the updater specific",
            "device directory. After download, update the firmware", "using the latest release."}},
          {"-U -t RECOVER -s /dev/serial",
           {"Update the firmware as described above, but uses the serial interface",
            "in communicating with the device to install the latest firmware."}},
      },
      false);
  out += " Sample usage for network discovery and updates:\n\n";
  _append_samples(
      out,
      {
          {"-D -r D272031D",
           {"Discover all devices connected to the I2C Jorvanite network", "of the given routing device D272031D."}},
          {"-G -U -d 2181F0EE -r D272031D",
           {"Get and Update to the latest firmware for device 2181F0EE",
            "indirectly through routing device D272031D."}},
      },
      true);
  return out;
}

// Decimal text (as -b and a download leave it) to a build number; empty
// means 0, the latest build.
// 0 (no build) for text that is not a whole 32-bit number.
uint32_t _build_number(const std::string& build) {
  // _parse_build writes into number; when it fails, 0 is returned, the same value that empty text
  // gives.
  uint32_t number = 0;
  return _parse_build(build, number) ? number : 0;
}

int _run_discover(UpdaterDisplayInterface& display, UpdaterCommands& updater, const Parameters& params) {
  // LINK_STREAM marks "no transport given". A RECOVER transport is ignored for discovery, and any
  // other transport value is used directly as the link type.
  linkType type = LINK_STREAM;
  if (params.transportGiven && params.transport != TRANSPORT_RECOVER)
    type = static_cast<linkType>(params.transport);
  if (params.routerSerialNumber != 0) {
    display.message(INFO, "Searching for Jorvanite Network devices connected to %08X", params.routerSerialNumber);
    std::vector<DeviceInfo> devices;
    // When the router scan fails, the function returns 1 without printing any list.
    if (!updater.Scan_Router(params.routerSerialNumber, type, devices))
      return 1;
    // With -r and no -t, the type is still LINK_STREAM here, so the list heading reads "Unknown".
    _display_device_list(display, devices, type);
    return HostHold_Refused() ? 1 : 0;
  }
  display.message(INFO, "Searching for Jorvanite devices");
  // Without -t the direct search covers USB only.
  if (type == LINK_STREAM)
    type = LINK_USB;
  _display_device_list(display, updater.Discover_Devices(type), type);
  // A search refused its turn on the reply port: the list is not whole.
  return HostHold_Refused() ? 1 : 0;
}

// False (said so) when the build given with -b for a download and the
// update after it is one the server answers it does not offer: the update
// is not run on a build that cannot be had. A server that cannot be asked
// is left to the download to report; a download alone says it itself.
bool _build_offered(UpdaterDisplayInterface& display, UpdaterCommands& updater, const Parameters& params) {
  // The check is skipped when there is no -b, when the model override is given, or when no update
  // follows the download.
  if (params.build.empty() || params.override || !params.commands.IsSet(CMD_UPDATE))
    return true;
  const uint32_t build = _build_number(params.build);
  BuildMap builds;
  // A build that parses to 0, or a build list the server cannot supply, passes the check; the
  // download then reports its own failure.
  if (build == 0 || !updater.Get_BuildList(params.serialNumber, builds))
    return true;
  for (const auto& entry : builds) {
    // Both sides are compared as parsed numbers. A listed build whose text does not parse gives 0,
    // which never matches the nonzero build here.
    if (_build_number(entry.first) == build)
      return true;
  }
  display.message(
      ERROR, "Build %u is not offered for module [%08X] by the update server (-B -d %08X lists the builds it offers)",
      build, params.serialNumber, params.serialNumber);
  return false;
}

int _run_update(UpdaterDisplayInterface& display, UpdaterCommands& updater, const Parameters& params) {
  uint32_t build = _build_number(params.build);
  // The UEIBytes setting is applied before either path, so it covers recovery too.
  updater.Set_UEIBytes_Load(params.ueiBytes);
  // The recovery path needs no serial number; only a direct update insists on one.
  if (params.transport == TRANSPORT_RECOVER)
    return updater.Recover_Firmware(params.serialPort, build, params.baudRate, params.serialNumber, params.birdFile,
                                    params.override)
               ? 0
               : 1;
  if (params.serialNumber == 0) {
    display.message(ERROR, "Must specify the specific device to be updated");
    return 1;
  }
  return updater.Update_Firmware(params.serialNumber, build, params.birdFile, params.moduleAddress,
                                 params.routerSerialNumber, params.override)
             ? 0
             : 1;
}

int _run_list(UpdaterDisplayInterface& display, UpdaterCommands& updater, const Parameters& params, FILE* usage) {
  // When both list commands are set, the remote listing wins.
  const bool remote = params.commands.IsSet(CMD_LIST_BUILDS);
  if (params.serialNumber == 0) {
    display.message(ERROR, remote ? "Error must supply a serial number for the List Builds command"
                                  : "Error must supply a serial number for the List Local Builds command");
    _display_usage(false, false, usage);
    return 1;
  }
  BuildMap builds;
  // A server that could not be asked is no proof that it has no builds.
  if (remote && !updater.Get_BuildList(params.serialNumber, builds))
    return 1;
  if (!remote && !updater.Get_BuildListLocal(params.serialNumber, builds))
    return 1;
  // An empty list that was fetched successfully still returns 0, after saying no builds were
  // found.
  _display_builds(display, builds, params.serialNumber);
  return 0;
}

// The one command a run ends with, when there is one; its exit status.
int _run_final_command(UpdaterDisplayInterface& display, UpdaterCommands& updater, const Parameters& params,
                       FILE* usage) {
  // The checks follow a fixed order, so if several commands were set only the first one in this
  // order would run.
  if (params.commands.IsSet(CMD_DISCOVER))
    return _run_discover(display, updater, params);
  if (params.commands.IsSet(CMD_UPDATE))
    return _run_update(display, updater, params);
  if (params.commands.IsSet(CMD_LIST_BUILDS) || params.commands.IsSet(CMD_LIST_LOCAL_BUILDS))
    return _run_list(display, updater, params, usage);
  if (params.commands.IsSet(CMD_CHECK_BIRD))
    return updater.Check_BirdFile(params.birdFile, params.serialNumber) ? 0 : 1;
  if (params.commands.IsSet(CMD_VIEW_INFO))
    return updater.View_DeviceInfo(params.serialNumber) ? 0 : 1;
  // A run with no final command, for example -G or -N alone, leaves the status to the earlier
  // steps.
  return 0;
}

}  // namespace

std::unique_ptr<UpdaterCommands> MakeUpdater(const char* serverUrl, const char* storeDir,
                                             UpdaterDisplayInterface& display) {
  return std::make_unique<UpdaterAdapter>(serverUrl, storeDir, display);
}

std::unique_ptr<UpdaterCommands> MakeUpdaterWith(const char* serverUrl, const char* storeDir,
                                                 UpdaterDisplayInterface& display,
                                                 const std::function<void(Updater&)>& setUp) {
  auto made = std::make_unique<UpdaterAdapter>(serverUrl, storeDir, display);
  // setUp runs on the real Updater before the adapter is returned, so its settings are in place
  // before any command.
  setUp(made->real());
  return made;
}

void _display_app_version(UpdaterDisplayInterface& display) {
  char version[64];
  // The version string and release date are joined, and the whole is shown in parentheses after
  // the application name.
  snprintf(version, sizeof version, "Version: %s %s", aVersion_GetString(), kReleaseDate);
  display.message(INFO, "%s (%s)", kAppName, version);
}

void _display_rights_notice(UpdaterDisplayInterface& display) {
  display.message(INFO, "%s", kRightsNotice);
}

// The scheme is taken off, then everything from the first '/', '?' or '#', then any user part up
// to the last '@'. For example, https with host h and no port gives "h:443".
std::string _server_host_port(const std::string& url) {
  std::string rest = url;
  std::string scheme;
  size_t colonSlashes = rest.find("://");
  if (colonSlashes != std::string::npos) {
    scheme = rest.substr(0, colonSlashes);
    rest = rest.substr(colonSlashes + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  if (at != std::string::npos)
    rest = rest.substr(at + 1);
  size_t bracket = rest.rfind(']');
  size_t colon = rest.rfind(':');
  // A colon counts as a port only when it comes after any ']'. A bracketed IPv6 literal without a
  // port therefore still gets one added.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket))
    return rest;
  // Any scheme other than https, or no scheme at all, gets port 80.
  return rest + (scheme == "https" ? ":443" : ":80");
}

// The extended block is added only when full is also set; the short usage always comes first.
std::string _usage_text(bool extended, bool full) {
  std::string out = _short_usage();
  if (full)
    out += _usage_block_a();
  if (full && extended)
    out += _usage_block_b();
  if (full)
    out += _usage_block_c();
  return out;
}

void _display_usage(bool extended, bool full, FILE* out) {
  std::string text = _usage_text(extended, full);
  // The text is written as raw bytes to the given stream.
  fwrite(text.data(), 1, text.size(), out);
}

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices, linkType type) {
  // The heading follows the type argument, but each row follows its own device's link type.
  const char* typeName = type == LINK_USB ? "USB" : type == LINK_TCPIP ? "TCPIP" : "Unknown";
  display.message(INFO, "Discovered Devices: (%s)", typeName);
  if (devices.empty()) {
    display.message(INFO, "    No devices found.");
    return;
  }
  if (type == LINK_USB)
    display.message(INFO, "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
  else
    display.message(INFO,
                    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]"
                    "       Device Name");
  for (const DeviceInfo& d : devices) {
    const linkSpec& s = d.spec;
    const char* model = aDefs_GetModelName(s.model);
    char address[20] = "";
    const std::string name = PrintableText(d.name);
    if (s.type == LINK_TCPIP) {
      unsigned char ip[4];
      // The four address bytes are printed in the order they lie in memory.
      memcpy(ip, &s.address, sizeof ip);
      snprintf(address, sizeof address, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
    }
    // A held device's row shows no name, and an IP address is appended after two blanks only when
    // there is one.
    if (d.heldBy != 0) {
      // Not connected to: the row holds what its discovery answer said.
      display.message(INFO, "    %08X  %02X       %02X      %-12s [Being updated by %s]%s%s", s.serialNumber, s.module,
                      s.router, model, d.heldByText.c_str(), address[0] ? "  " : "", address);
    } else if (s.type == LINK_TCPIP) {
      // TCPIP rows print their version even when the device reports an error; only the other rows
      // turn an error into a warning.
      display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s", s.serialNumber,
                      s.module, s.router, model, d.major, d.minor, static_cast<int>(d.patch), d.build, address,
                      name.c_str());
    } else if (d.error != 0) {
      display.message(INFO, "    %08X  [Error (%d): Is someone else connected to this device?]", s.serialNumber,
                      d.error);
    } else {
      display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s", s.serialNumber,
                      s.module, s.router, model, d.major, d.minor, static_cast<int>(d.patch), d.build, name.c_str());
    }
  }
}

void _display_builds(UpdaterDisplayInterface& display, const BuildMap& builds, uint32_t serialNumber) {
  // An empty map gives a single message and no table header.
  if (builds.empty()) {
    display.message(INFO, "No builds found for device [%08X]", serialNumber);
    return;
  }
  // The trailing newline adds an empty line before the column header.
  display.message(INFO, "Build List for device [%08X]:\n", serialNumber);
  display.message(INFO, "%s\t%s", PrintableColumn("Build", kBuildColumn).c_str(),
                  PrintableColumn("Version", kBuildColumn).c_str());
  // Both fields come from the server or the store's file names and files.
  for (const auto& row : UpdateServerRequest::SortBuildsByVersion(builds))
    display.message(INFO, "%s\t%s", PrintableColumn(row.first, kBuildColumn).c_str(),
                    PrintableColumn(row.second, kBuildColumn).c_str());
}

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fp) {
  display.message(INFO, "%s", FingerprintText(fp).c_str());
}

int AppMain(int argc, char* argv[], UpdaterDisplayInterface& display, const UpdaterFactory& makeUpdater, FILE* usage,
            FILE* help) {
  Parameters params;
  // Bad parameters produce the version, the notice and the short usage on the usage stream, and
  // exit status 1.
  if (_get_params(display, argc, argv, params) != 0) {
    _display_app_version(display);
    _display_rights_notice(display);
    _display_usage(false, false, usage);
    return 1;
  }
  _display_app_version(display);
  // Help, or no command from kCommandMask, prints the usage to the help stream and returns 0. The
  // full text needs params.help, and its extended part also needs a log mask.
  if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(kCommandMask)) {
    _display_rights_notice(display);
    _display_usage(params.logMaskGiven, params.help, help);
    return 0;
  }

  std::string base = params.storeDirectory;
  if (base.empty()) {
    char home[2048];
    // Without -i, the home directory is required; the default base is home/.tovanire.
    aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
    if (err != aErrNone) {
      Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", static_cast<int>(err));
      display.message(ERROR, "Could not find the home directory (%s); name a storage directory with -i",
                      aError_GetErrorText(err));
      return 1;
    }
    base = BuildPath(home, ".tovanire", nullptr);
  }
  // The updater folder under the base is always created if needed and always checked.
  const std::string storeDir = BuildPath(base.c_str(), "updater", nullptr);
  // The folders the store's entries go in must be the user's own, checked
  // before anything is made in them: another user who made one first (in a
  // folder everyone may write to), or who chose where it leads, could swap
  // or hide what the store holds. A folder given with -i that was there
  // already is the user's choice.
  const auto ensureOwnFolder = [&](const std::string& folder) {
    // The folder is created with mode 0755 if absent. The error names storeDir even when it is the
    // base that failed.
    if (aDirectory_Ensure(folder.c_str(), 0755) != aErrNone) {
      display.message(ERROR, "Could not find updater directory at %s", PrintableText(storeDir).c_str());
      return false;
    }
    // A file in the folder's place is the store's to report.
    struct stat seen {};
    // lstat does not follow links, so a link in the folder's place still goes to the refusal
    // check; only a plain non-folder is skipped here.
    const bool file = ::lstat(folder.c_str(), &seen) == 0 && !S_ISDIR(seen.st_mode) && !S_ISLNK(seen.st_mode);
    const std::string refusal = file ? std::string() : UpdaterStorePath_FolderRefusal(folder);
    if (!refusal.empty())
      display.message(ERROR, "Store folder refused: %s", refusal.c_str());
    return refusal.empty();
  };
  struct stat seen {};
  // This must be computed before ensureOwnFolder(base) can create the base. A base given with -i
  // is checked only when it did not exist before this run; the default base is always checked.
  const bool baseMadeHere = params.storeDirectory.empty() || ::lstat(base.c_str(), &seen) != 0;
  // Short-circuiting checks the base first, and the store folder is never made under a refused
  // base.
  if ((baseMadeHere && !ensureOwnFolder(base)) || !ensureOwnFolder(storeDir))
    return 1;

  // From here on, every command goes through whatever the factory built.
  std::unique_ptr<UpdaterCommands> updater = makeUpdater(params.serverUrl.c_str(), storeDir.c_str(), display);
  int status = 0;

  // The fingerprint runs first; its failure sets the status but the run goes on.
  if (params.commands.IsSet(CMD_FINGERPRINT)) {
    // The serial number given goes with the file given: the live loader
    // made from it comes up under that number.
    const uint32_t serial = params.serialNumber != 0 ? params.serialNumber : DEFAULT_SERIAL_NUMBER;
    Fingerprint fingerprint;
    // The final argument, true, asks for a reset on the fingerprint call.
    if (updater->Get_Fingerprint(fingerprint, params.serialPort, serial, params.birdFile, params.baudRate, true)) {
      _display_fingerprint(display, fingerprint);
    } else {
      // A port refused before any chip was asked has said so already.
      if (!RecoveryPort_Refused())
        display.message(ERROR, "Got no response from chip");
      status = 1;
    }
  }

  if (params.commands.IsSet(CMD_GET_BUILD)) {
    if (params.serialNumber == 0) {
      display.message(ERROR, "-G must specify a specific device via -d");
      display.message(ERROR, "--help for usage information");
      // A missing serial ends the run at once, skipping the download and any final command.
      return 1;
    }
    // A build the server does not offer stops the run before any download or update.
    if (!_build_offered(display, *updater, params))
      return 1;
    display.message(INFO, "Retrieving firmware for device with serial number %08X", params.serialNumber);
    if (params.build.empty()) {
      display.message(INFO, "No build specified");
      display.message(INFO, "Using Latest build");
    } else {
      display.message(INFO, "Retrieving firmware build %s", params.build.c_str());
    }
    // The returned build number of what was stored is 0 when the download failed; noCal is always
    // false here.
    uint32_t got = updater->Download_Firmware(params.serialNumber, params.build, params.override, false);
    if (got == 0) {
      status = 1;
    } else if (!params.build.empty()) {
      // A following update installs exactly the build just stored. Without
      // -b it chooses as it would alone (the server's latest, now stored):
      // a build the run picked is never installed over a newer one.
      params.build = std::to_string(got);
    }
  }

  // The command line holds at most one of the commands below. A step that
  // failed before it fails the run whatever the command then does: a
  // listing that follows a failed download is no proof that it happened.
  return std::max(status, _run_final_command(display, *updater, params, usage));
}
