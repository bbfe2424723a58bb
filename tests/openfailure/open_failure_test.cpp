// Why a link open failed, as the opening thread reads it afterwards: each
// transport's failures through its seam (a scripted USB bus, a node that
// answers as the kernel driver does) or a real socket and serial path,
// the link table and Link on top of them, the debug text the library's
// switches write at the failure, and the record's life per thread.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ClosedPort.h"
#include "DarkPort.h"
#include "FreshNetwork.h"
#include "Link.h"
#include "TakenPort.h"
#include "aDebug.h"
#include "aDiscovery.h"
#include "aDiscoverySeam.h"
#include "aLinkTable.h"
#include "aOpenFailure.h"
#include "aStreamSerial.h"
#include "aStreamSocket.h"
#include "aUSB.h"
#include "aUSBNodeSeam.h"
#include "aUSBSeamScript.h"
#include "aUSBStream.h"

namespace {

using Tovanire::Jorvanite::Link;

constexpr uint32_t kSerial = 0x40F5849A;
const char* const kSerialText = "40F5849A";

std::string Describe(const aOpenFailure& failure) {
  char text[256];
  aOpenFailure_Describe(failure, text, sizeof text);
  return text;
}

std::string CodeText(const aOpenFailure& failure) {
  char text[64];
  aOpenFailure_CodeText(failure, text, sizeof text);
  return text;
}

// A loopback port with nothing listening: a connect is refused at once.
uint16_t ClosedPort() { return jvtest::ClosedPort(htonl(INADDR_LOOPBACK)); }

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

aErr OpenUsb(const aUSBScriptDevice& device) {
  aUSBScript script({device});
  aStream* stream = nullptr;
  const aErr err = aStream_CreateUSB(kSerial, &stream);
  if (stream) aStream_Destroy(&stream);
  return err;
}

aUSBScriptDevice Module(void (*change)(aUSBScriptDevice&)) {
  aUSBScriptDevice d = aUSBScriptDevice::Module(kSerialText);
  change(d);
  return d;
}

// The family's kernel node, present as a file of the test's own, whose
// open fails with the errno given.
int sNodeErrno = 0;
int sFailingOpen(const char*, int) {
  errno = sNodeErrno;
  return -1;
}

aErr OpenNode(int openErrno) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("open-failure-node-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / ("node." + std::string(kSerialText)));
  jvusb_set_node_path_format((dir / "node.%08X").c_str());
  aUSBNodeSeam seam = aUSBNodeSeam_System;
  seam.open = sFailingOpen;
  sNodeErrno = openErrno;
  const aUSBNodeSeam* previous = aUSBNodeSeam_Install(&seam);
  aStream* stream = nullptr;
  const aErr err = aStream_CreateUSB(kSerial, &stream);
  if (stream) aStream_Destroy(&stream);
  aUSBNodeSeam_Install(previous);
  jvusb_set_node_path_format(nullptr);
  std::filesystem::remove_all(dir);
  return err;
}

aErr OpenSocket(uint16_t port) {
  aStream* stream = nullptr;
  const aErr err = aStream_CreateSocket(kLoopback, port, &stream);
  if (stream) aStream_Destroy(&stream);
  return err;
}

aErr OpenSerial(const char* path) {
  aStream* stream = nullptr;
  const aErr err = aStream_CreateSerial(path, 6, 0, 0, 0, &stream);
  if (stream) aStream_Destroy(&stream);
  return err;
}

struct FailureCase {
  const char* name;
  std::function<aErr()> open;
  aErr result;  // the open's own code, as it always was
  aOpenStep step;
  aOpenCause cause;
  int code;
  const char* text;
  const char* codeText;
  // Opened in a network namespace of its own (skipped without root): a
  // loopback that is down is its only interface, and fixed ports are free.
  bool ownNetwork = false;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class OpenFailures : public ::testing::TestWithParam<FailureCase> {
 protected:
  void SetUp() override { aOpenFailure_Clear(); }
};

TEST_P(OpenFailures, CauseIsKeptForTheOpeningThread) {
  const FailureCase& c = GetParam();
  std::optional<jvtest::FreshNetwork> network;
  if (c.ownNetwork) {
    network.emplace();
    if (!network->unavailable().empty()) GTEST_SKIP() << network->unavailable();
  }
  EXPECT_EQ(c.result, c.open());
  aOpenFailure failure;
  ASSERT_TRUE(aOpenFailure_Last(&failure));
  EXPECT_EQ(c.step, failure.step);
  EXPECT_EQ(c.cause, failure.cause);
  EXPECT_EQ(c.code, failure.code);
  EXPECT_EQ(c.text, Describe(failure));
  EXPECT_EQ(c.codeText, CodeText(failure));
}

// Two modules on the bus, neither the one asked for.
aErr OpenAbsentUsb() {
  aUSBScript script({aUSBScriptDevice::Module("00000001"), aUSBScriptDevice::Module("00000002")});
  aStream* stream = nullptr;
  const aErr err = aStream_CreateUSB(kSerial, &stream);
  if (stream) aStream_Destroy(&stream);
  return err;
}

std::string Vendor() {
  char vendor[8];
  std::snprintf(vendor, sizeof vendor, "%04X", static_cast<unsigned>(kJorvaniteUSBVendorID));
  return vendor;
}

const std::string kAbsentText = std::string("no module with serial number ") + kSerialText +
                                " on USB: it has no kernel driver node, and none of the 2 devices of the family "
                                "found (vendor ID 0x" +
                                Vendor() + ") carries that serial number (seen: 00000001, 00000002)";

// A connect that finds its module by discovery first, on a bus of these
// devices; sharing and its fallback off.
aErr DiscoverUsb(std::vector<aUSBScriptDevice> devices, uint32_t serial, uint8_t model) {
  aUSBScript script(std::move(devices));
  Link link("Link");
  Tovanire::Jorvanite::aLanicConfig config;
  config.enabled = false;
  config.fallback = false;
  link.setConfig(config);
  return link.discoverAndConnect(LINK_USB, serial, model);
}

std::vector<aUSBScriptDevice> Modules(std::initializer_list<std::pair<const char*, uint16_t>> serialsAndProducts) {
  std::vector<aUSBScriptDevice> devices;
  for (const auto& [serial, product] : serialsAndProducts) {
    devices.push_back(aUSBScriptDevice::Module(serial));
    devices.back().productId = product;
  }
  return devices;
}

const std::string kDiscoveryAbsentText = std::string("no module with serial number ") + kSerialText +
                                         " on USB: none of the 2 devices of the family found (vendor ID 0x" +
                                         Vendor() + ") carries that serial number (seen: 00000001, 00000002)";
const std::string kModelAbsentText = "no module of model 91 on USB: none of the 2 devices of the family found "
                                     "(vendor ID 0x" +
                                     Vendor() + ") is of that model (seen: 00000001 of model 19, 00000002 of model 2)";
const std::string kManyAbsentText = std::string("no module with serial number ") + kSerialText +
                                    " on USB: none of the 10 devices of the family found (vendor ID 0x" + Vendor() +
                                    ") carries that serial number (seen: 00000001, 00000002, 00000003, 00000004, "
                                    "00000005, 00000006, 00000007, 00000008 and 2 more)";

// A search for network modules, its reply port held by another socket
// when portTaken, its interfaces listed by `interfaces` (when not null).
aErr SearchNetwork(bool portTaken, aDiscoveryListInterfacesProc interfaces) {
  std::optional<jvtest::TakenPort> port;
  if (portTaken && port.emplace(kDiscoveryReplyPort).error() != 0) return aErrUnknown;
  if (interfaces) aDiscovery_SetInterfaceListing(interfaces, [](ifaddrs*) {});
  Link link("Link");
  const aErr err = link.discoverAndConnect(LINK_TCPIP, kSerial, 0);
  aDiscovery_SetInterfaceListing(nullptr, nullptr);
  return err;
}

int ListNothing(ifaddrs**) { return -1; }

// One interface whose address the host does not have: no request can be
// sent out of it.
int ListForeignInterface(ifaddrs** list) {
  static sockaddr_in address;
  static ifaddrs entry;
  static char name[] = "foreign0";
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, "192.0.2.1", &address.sin_addr);
  entry = ifaddrs{};
  entry.ifa_name = name;
  entry.ifa_flags = IFF_UP | IFF_MULTICAST;
  entry.ifa_addr = reinterpret_cast<sockaddr*>(&address);
  *list = &entry;
  return 0;
}

const std::string kSearchNotRun =
    std::string("the search for serial number ") + kSerialText + " on the network could not run: ";
const std::string kPortTakenText = kSearchNotRun + "its reply port 9889 is in use by another socket";
const std::string kNoInterfaceText =
    kSearchNotRun + "no network interface to send its request from (none but loopback has an IPv4 address)";
const std::string kNoRouteText = kSearchNotRun + "its request could not be sent: Network is unreachable";
const std::string kRefusedText = kSearchNotRun + "its request could not be sent: Cannot assign requested address";

const FailureCase kFailures[] = {
    {"UsbModuleAbsent", OpenAbsentUsb, aErrNotFound, aOpenStepFindModule, aOpenCauseNone, 0, kAbsentText.c_str(), ""},
    // A connect that looks for the module first says what it found instead:
    // discovery does not look for kernel driver nodes.
    {"DiscoveredUsbModuleAbsent",
     [] { return DiscoverUsb(Modules({{"00000001", 0x0113}, {"00000002", 0x0102}}), kSerial, 0); }, aErrNotFound,
     aOpenStepFindModule, aOpenCauseNone, 0, kDiscoveryAbsentText.c_str(), ""},
    {"DiscoveredUsbModelAbsent",
     [] { return DiscoverUsb(Modules({{"00000001", 0x0113}, {"00000002", 0x0102}}), 0, 0x5B); }, aErrNotFound,
     aOpenStepFindModule, aOpenCauseNone, 0, kModelAbsentText.c_str(), ""},
    {"DiscoveredUsbModuleAbsentAmongMany",
     [] {
       return DiscoverUsb(Modules({{"00000001", 1}, {"00000002", 1}, {"00000003", 1}, {"00000004", 1},
                                   {"00000005", 1}, {"00000006", 1}, {"00000007", 1}, {"00000008", 1},
                                   {"00000009", 1}, {"0000000A", 1}}),
                          kSerial, 0);
     },
     aErrNotFound, aOpenStepFindModule, aOpenCauseNone, 0, kManyAbsentText.c_str(), ""},
    // A device the search could not read may be the module: that says more.
    {"DiscoveryCouldNotReadADevice",
     [] {
       std::vector<aUSBScriptDevice> devices = Modules({{"00000001", 0x0113}});
       devices[0].openResult = LIBUSB_ERROR_ACCESS;
       return DiscoverUsb(devices, kSerial, 0);
     },
     aErrNotFound, aOpenStepReadSerial, aOpenCauseLibusb, LIBUSB_ERROR_ACCESS,
     "a device of the family could not be opened to read its serial number: permission denied (no access to the "
     "device node)",
     "LIBUSB_ERROR_ACCESS (-3)"},
    {"UsbClaimedElsewhere", [] { return OpenUsb(Module([](auto& d) { d.claimResult = LIBUSB_ERROR_BUSY; })); },
     aErrBusy, aOpenStepClaimInterface, aOpenCauseLibusb, LIBUSB_ERROR_BUSY,
     "the device is busy (another process has claimed it)", "LIBUSB_ERROR_BUSY (-6)"},
    {"UsbClaimDenied", [] { return OpenUsb(Module([](auto& d) { d.claimResult = LIBUSB_ERROR_ACCESS; })); },
     aErrPermission, aOpenStepClaimInterface, aOpenCauseLibusb, LIBUSB_ERROR_ACCESS,
     "permission denied (no access to the device node)", "LIBUSB_ERROR_ACCESS (-3)"},
    {"UsbGoneAtClaim", [] { return OpenUsb(Module([](auto& d) { d.claimResult = LIBUSB_ERROR_NO_DEVICE; })); },
     aErrBusy, aOpenStepClaimInterface, aOpenCauseLibusb, LIBUSB_ERROR_NO_DEVICE, "the device is gone",
     "LIBUSB_ERROR_NO_DEVICE (-4)"},
    {"UsbOpenDenied", [] { return OpenUsb(Module([](auto& d) { d.openResult = LIBUSB_ERROR_ACCESS; })); },
     aErrNotFound, aOpenStepReadSerial, aOpenCauseLibusb, LIBUSB_ERROR_ACCESS,
     "a device of the family could not be opened to read its serial number: permission denied (no access to the "
     "device node)",
     "LIBUSB_ERROR_ACCESS (-3)"},
    {"UsbGoneAtOpen", [] { return OpenUsb(Module([](auto& d) { d.openResult = LIBUSB_ERROR_NO_DEVICE; })); },
     aErrNotFound, aOpenStepReadSerial, aOpenCauseLibusb, LIBUSB_ERROR_NO_DEVICE,
     "a device of the family could not be opened to read its serial number: the device is gone",
     "LIBUSB_ERROR_NO_DEVICE (-4)"},
    {"UsbNoInterface", [] { return OpenUsb(Module([](auto& d) { d.interfaces.clear(); })); }, aErrConfiguration,
     aOpenStepFindInterface, aOpenCauseNone, 0, "the device has no interface of the family with both bulk endpoints",
     ""},
    {"NodeBusy", [] { return OpenNode(EBUSY); }, aErrBusy, aOpenStepOpenNode, aOpenCauseErrno, EBUSY,
     "the device is busy (another process has it open)", "EBUSY (16)"},
    {"NodeDenied", [] { return OpenNode(EACCES); }, aErrIO, aOpenStepOpenNode, aOpenCauseErrno, EACCES,
     "permission denied (no access to the device node)", "EACCES (13)"},
    {"SocketRefused", [] { return OpenSocket(ClosedPort()); }, aErrResource, aOpenStepConnectSocket,
     aOpenCauseErrno, ECONNREFUSED, "connection refused", "ECONNREFUSED (111)"},
    {"SocketUnanswered",
     [] {
       jvtest::DarkPort dark;
       return dark.ok() ? OpenSocket(dark.port()) : aErrUnknown;
     },
     aErrResource, aOpenStepConnectSocket, aOpenCauseErrno, ETIMEDOUT, "no answer within 2000 ms",
     "ETIMEDOUT (110)"},
    {"SerialPortMissing", [] { return OpenSerial("/dev/no-such-serial-port-here"); }, aErrNotFound,
     aOpenStepOpenSerial, aOpenCauseErrno, ENOENT, "no such device node", "ENOENT (2)"},
    {"SerialNotATerminal", [] { return OpenSerial("/dev/null"); }, aErrIO, aOpenStepSetUpSerial, aOpenCauseErrno,
     ENOTTY, "Inappropriate ioctl for device", "ENOTTY (25)"},
    // The layers above hand the open's failure on untouched.
    {"LinkTableOverUsb",
     [] {
       aUSBScript script({Module([](auto& d) { d.claimResult = LIBUSB_ERROR_BUSY; })});
       return aLink_CreateUSB(kSerial) == 0 ? aErrConnection : aErrNone;
     },
     aErrConnection, aOpenStepClaimInterface, aOpenCauseLibusb, LIBUSB_ERROR_BUSY,
     "the device is busy (another process has claimed it)", "LIBUSB_ERROR_BUSY (-6)"},
    {"LinkOverTcp",
     [] {
       linkSpec* spec = aLinkSpec_Create(LINK_TCPIP);
       spec->address = kLoopback;
       spec->port = ClosedPort();
       spec->serialNumber = kSerial;
       Link link(*spec, "Link");
       aLinkSpec_Destroy(&spec);
       return link.connect();
     },
     aErrConnection, aOpenStepConnectSocket, aOpenCauseErrno, ECONNREFUSED, "connection refused",
     "ECONNREFUSED (111)"},
    // A network search that cannot run says what kept it from running, not
    // that no module answered.
    {"NetworkSearchReplyPortTaken", [] { return SearchNetwork(true, nullptr); }, aErrNotFound,
     aOpenStepOpenReplyPort, aOpenCauseErrno, EADDRINUSE,
     kPortTakenText.c_str(), "EADDRINUSE (98)", true},
    {"NetworkSearchWithoutInterface", [] { return SearchNetwork(false, nullptr); }, aErrNotFound,
     aOpenStepSendRequest, aOpenCauseNone, 0, kNoInterfaceText.c_str(), "", true},
    // Without a list the request goes the default multicast way, which has
    // no route here.
    {"NetworkSearchWithoutInterfaceList", [] { return SearchNetwork(false, ListNothing); }, aErrNotFound,
     aOpenStepSendRequest, aOpenCauseErrno, ENETUNREACH,
     kNoRouteText.c_str(), "ENETUNREACH (101)", true},
    {"NetworkSearchRefusedEverywhere", [] { return SearchNetwork(false, ListForeignInterface); }, aErrNotFound,
     aOpenStepSendRequest, aOpenCauseErrno, EADDRNOTAVAIL,
     kRefusedText.c_str(), "EADDRNOTAVAIL (99)", true},
};

INSTANTIATE_TEST_SUITE_P(Transports, OpenFailures, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Devices the walk could not open before it reached the module explain
// nothing once the module is open: the record is left as it was found.
TEST(OpenFailure, OpenThatSucceedsLeavesTheRecordAsItWas) {
  aUSBScriptDevice denied = aUSBScriptDevice::Module("00000001");
  denied.openResult = LIBUSB_ERROR_ACCESS;
  aUSBScript script({denied, aUSBScriptDevice::Module(kSerialText)});
  aOpenFailure_Clear();
  aStream* stream = nullptr;
  ASSERT_EQ(aErrNone, aStream_CreateUSB(kSerial, &stream));
  aStream_Destroy(&stream);
  EXPECT_FALSE(aOpenFailure_Last(nullptr));
}

// Each thread reads its own opens' failures only.
TEST(OpenFailure, RecordIsPerThread) {
  aOpenFailure_Clear();
  aOpenFailure seenThere;
  bool hadThere = true;
  std::thread other([&] {
    hadThere = aOpenFailure_Last(nullptr);
    OpenSocket(ClosedPort());
    aOpenFailure_Last(&seenThere);
  });
  other.join();
  EXPECT_FALSE(hadThere);
  EXPECT_EQ(ECONNREFUSED, seenThere.code);
  EXPECT_FALSE(aOpenFailure_Last(nullptr));
}

// The library writes the failure where it happens when its switches ask
// for it, and nothing otherwise.
struct TraceCase {
  const char* name;
  uint32_t enable;
  uint32_t level;
  bool traced;
};

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class OpenFailureTrace : public ::testing::TestWithParam<TraceCase> {
 protected:
  void TearDown() override {
    aJorvaniteDebuggingEnable = 0;
    aJorvaniteDebuggingLevel = 0;
  }
};

TEST_P(OpenFailureTrace, WrittenToStandardOutputWhenSwitchedOn) {
  const TraceCase& c = GetParam();
  aJorvaniteDebuggingEnable = c.enable;
  aJorvaniteDebuggingLevel = c.level;
  ::testing::internal::CaptureStdout();
  OpenUsb(Module([](auto& d) { d.claimResult = LIBUSB_ERROR_BUSY; }));
  const std::string written = ::testing::internal::GetCapturedStdout();
  if (c.traced) {
    EXPECT_EQ(
        "link open failed claiming the USB interface: the device is busy (another process has claimed it) - "
        "LIBUSB_ERROR_BUSY (-6)\n",
        written);
  } else {
    EXPECT_EQ("", written);
  }
}

const TraceCase kTraces[] = {
    {"OffByDefault", 0, 0, false},
    {"LinkTopic", 1, aDebugLink, true},
    {"UsbTopic", 1, aDebugUSB, true},
    {"OtherTopicOnly", 1, aDebugServer, false},
    {"LevelWithoutEnable", 0, 0xFFFFFFFF, false},
    {"EnableBitZeroOnly", 2, 0xFFFFFFFF, false},
};

INSTANTIATE_TEST_SUITE_P(Switches, OpenFailureTrace, ::testing::ValuesIn(kTraces),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
