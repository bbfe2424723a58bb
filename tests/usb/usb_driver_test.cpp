// The USB driver and stream on a scripted bus: device and interface rules,
// packet chunking, error tolerance, the shared context, and enumeration.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "aDiscovery.h"
#include "aUSB.h"
#include "aUSBInternal.h"
#include "aUSBSeamScript.h"
#include "aUSBStream.h"

namespace {

// The module the tests open by default. kSerialText is its text form, eight upper-case hex digits,
// and the match cases accept no other spelling of it.
constexpr uint32_t kSerial = 0x0012ABCD;
const char* const kSerialText = "0012ABCD";

// Byte i is (i*7+3) mod 256. For example, i=0 gives 3, i=1 gives 10, and i=40 gives 283, kept as
// 27. Because 7 is odd, the pattern only repeats after 256 bytes, so a dropped, doubled or
// reordered chunk changes what the peer receives.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

// Leaves the bus as the test found it and checks that the driver kept
// libusb's rules throughout.
void ExpectClean(const aUSBScript& script) {
  // Each count must be back to zero: every handle opened was closed, and every device list and
  // config descriptor fetched was freed.
  EXPECT_EQ(0, script.openHandles());
  EXPECT_EQ(0, script.outstandingLists());
  EXPECT_EQ(0, script.outstandingConfigs());
  // The script records each call that broke the library's rules; an empty list means none did.
  EXPECT_EQ(std::vector<std::string>{}, script.misuses());
}

TEST(UsbStream, OpensTheModuleAndMovesBytesBothWays) {
  // Two modules are on the bus, and only the second carries the wanted serial, so the claim counts
  // show the driver skipped the first rather than taking whichever came first.
  aUSBScript script({aUSBScriptDevice::Module("00000001"), aUSBScriptDevice::Module(kSerialText)});
  aStream* stream = nullptr;
  ASSERT_EQ(aErrNone, aStream_CreateUSB(kSerial, &stream));
  EXPECT_EQ(0, script.claims(0));
  EXPECT_EQ(1, script.claims(1));
  EXPECT_EQ(1, script.openHandles());

  const std::vector<uint8_t> out = {0xAF, 0x01, 0x02, 0x03};
  // The peer on device 1 must receive exactly the four bytes written, in order.
  EXPECT_EQ(aErrNone, aStream_Write(stream, out.data(), out.size()));
  EXPECT_EQ(out, script.peerReceived(1));

  // Bytes are queued before the read so that a single read of three bytes finds all of them.
  script.peerSend(1, {0x10, 0x20, 0x30});
  uint8_t in[3] = {};
  EXPECT_EQ(aErrNone, aStream_Read(stream, in, sizeof in));
  EXPECT_EQ((std::vector<uint8_t>{0x10, 0x20, 0x30}), std::vector<uint8_t>(in, in + 3));

  // Destroying the stream must release the claimed interface, and close its handle before
  // ExpectClean runs.
  EXPECT_EQ(aErrNone, aStream_Destroy(&stream));
  EXPECT_EQ(1, script.releases(1));
  ExpectClean(script);
}

TEST(UsbStream, RefusesBadArguments) {
  aUSBScript script({aUSBScriptDevice::Module(kSerialText)});
  // The output is preset to a non-null junk value, so the test can see that a refused create
  // writes nullptr back rather than leaving it untouched.
  aStream* stream = reinterpret_cast<aStream*>(&script);
  // A serial number of 0 is refused as a bad parameter.
  EXPECT_EQ(aErrParam, aStream_CreateUSB(0, &stream));
  EXPECT_EQ(nullptr, stream);
  EXPECT_EQ(aErrParam, aStream_CreateUSB(kSerial, nullptr));
  // Neither refused call got as far as opening a device.
  EXPECT_EQ(0, script.opens(0));
}

// Which devices count as the module 0x0012ABCD: the same rule serves the
// open and the enumeration.
struct MatchCase {
  const char* name;
  aUSBScriptDevice device;
  // Whether both the stream open and the enumeration should accept this device.
  bool matches;
};

// Gives gtest the case name to print in failure messages, instead of a byte dump of the struct.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

// Takes a copy of the device, applies one change to it, and returns the copy, so a table entry can
// alter a single field of a standard module.
aUSBScriptDevice With(aUSBScriptDevice d, void (*change)(aUSBScriptDevice&)) {
  change(d);
  return d;
}

class UsbMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(UsbMatch, OpenAndEnumerationAgree) {
  const MatchCase& c = GetParam();
  aUSBScript script({c.device});
  aStream* stream = nullptr;
  // A non-matching device must give aErrNotFound, not some other error, so the open treats every
  // rejection reason the same way.
  EXPECT_EQ(c.matches ? aErrNone : aErrNotFound, aStream_CreateUSB(kSerial, &stream));
  // The stream is destroyed only if one was made, so a non-matching case leaves nothing to free.
  if (stream) aStream_Destroy(&stream);

  std::vector<linkSpec> found;
  const uint8_t count = aDiscovery_EnumerateModules(
      LINK_USB,
      [](const linkSpec* spec, bool* success, void* ref) {
        // The callback keeps each reported spec, marks it as counted, and returns true to let the
        // enumeration go on.
        static_cast<std::vector<linkSpec>*>(ref)->push_back(*spec);
        *success = true;
        return true;
      },
      &found, 0);
  // The returned count and the number of callbacks must both be 1 or 0. The open above and this
  // enumeration must therefore reach the same verdict on the device.
  EXPECT_EQ(c.matches ? 1 : 0, count);
  ASSERT_EQ(c.matches ? 1u : 0u, found.size());
  if (c.matches) {
    EXPECT_EQ(kSerial, found[0].serialNumber);
    EXPECT_EQ(kSerial, found[0].address);
    // The model is the low byte of the product ID. For example, in ProductBelow8000 the product ID
    // 0x7FFF gives the model 0xFF.
    EXPECT_EQ(c.device.productId & 0xFFu, found[0].model);
  }
  ExpectClean(script);
}

// The serial text must equal kSerialText exactly: lower case, seven or nine digits, a non-hex
// digit or a trailing space each reject it. The device is also rejected when the string read
// fails, the product ID is 0x8000 or above, the vendor differs by one bit, the descriptor is
// unreadable or the device cannot be opened.
const MatchCase kMatchCases[] = {
    {"Exact", aUSBScriptDevice::Module(kSerialText), true},
    {"LowerCase", aUSBScriptDevice::Module("0012abcd"), false},
    {"SevenDigits", aUSBScriptDevice::Module("012ABCD"), false},
    {"NineDigits", aUSBScriptDevice::Module("00012ABCD"), false},
    {"NotHex", aUSBScriptDevice::Module("0012ABCG"), false},
    {"TrailingSpace", aUSBScriptDevice::Module("0012ABC "), false},
    {"StringCallFails", With(aUSBScriptDevice::Module(kSerialText), [](auto& d) { d.serialResult = LIBUSB_ERROR_IO; }),
     false},
    {"ProductBelow8000", With(aUSBScriptDevice::Module(kSerialText), [](auto& d) { d.productId = 0x7FFF; }), true},
    {"Product8000", With(aUSBScriptDevice::Module(kSerialText), [](auto& d) { d.productId = 0x8000; }), false},
    {"Product8001", With(aUSBScriptDevice::Module(kSerialText), [](auto& d) { d.productId = 0x8001; }), false},
    {"OtherVendor",
     With(aUSBScriptDevice::Module(kSerialText), [](auto& d) { d.vendorId = kJorvaniteUSBVendorID ^ 0x0100; }), false},
    {"DescriptorUnreadable",
     With(aUSBScriptDevice::Module(kSerialText), [](auto& d) { d.descriptorResult = LIBUSB_ERROR_IO; }), false},
    {"CannotOpen", With(aUSBScriptDevice::Module(kSerialText), [](auto& d) { d.openResult = LIBUSB_ERROR_ACCESS; }),
     false},
};

// Uses each case's name as the test name, so a failing device rule is reported by that name.
INSTANTIATE_TEST_SUITE_P(Devices, UsbMatch, ::testing::ValuesIn(kMatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Interface rules and claim failures: every failed open closes its handle.
struct OpenCase {
  const char* name;
  // One inner vector per interface; each holds that interface's alternate settings in order.
  std::vector<std::vector<aUSBScriptAltSetting>> interfaces;
  // The library result that claiming the interface returns.
  int claimResult;
  aErr expected;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

// With the default subclass 0x88, the interface is the one the open looks for; 0x01 and 0x87 in
// the table are not.
aUSBScriptAltSetting Alt(std::vector<aUSBScriptEndpoint> endpoints, uint8_t subClass = 0x88, uint8_t number = 0) {
  aUSBScriptAltSetting alt;
  alt.interfaceNumber = number;
  alt.interfaceSubClass = subClass;
  alt.endpoints = std::move(endpoints);
  return alt;
}

// The USB standard puts the direction in bit 7 of the address: 0x01 is a bulk OUT endpoint and
// 0x81 a bulk IN endpoint, each with 64-byte packets.
const aUSBScriptEndpoint kOut{0x01, LIBUSB_TRANSFER_TYPE_BULK, 64};
const aUSBScriptEndpoint kIn{0x81, LIBUSB_TRANSFER_TYPE_BULK, 64};

class UsbOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(UsbOpen, ReportsWhyAndClosesTheHandle) {
  const OpenCase& c = GetParam();
  aUSBScriptDevice device = aUSBScriptDevice::Module(kSerialText);
  // The device's interfaces are replaced wholesale, so it has only the settings the case lists.
  device.interfaces = c.interfaces;
  device.claimResult = c.claimResult;
  aUSBScript script({device});
  aStream* stream = nullptr;
  EXPECT_EQ(c.expected, aStream_CreateUSB(kSerial, &stream));
  // A stream must exist exactly when the open succeeded.
  EXPECT_EQ(c.expected == aErrNone, stream != nullptr);
  // For a configuration error, no interface may have been claimed, which shows the interface rules
  // are checked before the claim.
  if (c.expected == aErrConfiguration) {
    EXPECT_EQ(0, script.claims(0));
  }
  if (stream) aStream_Destroy(&stream);
  ExpectClean(script);
}

// Interface 0 must carry the module's subclass and both an OUT and an IN endpoint, each of a
// non-zero size. Interrupt endpoints are accepted but isochronous ones are not. The right
// interface may come second. Claim errors map as follows: BUSY or NO_DEVICE gives aErrBusy, ACCESS
// gives aErrPermission, and anything else gives aErrUnknown.
const OpenCase kOpenCases[] = {
    {"NoOutEndpoint", {{Alt({kIn})}}, 0, aErrConfiguration},
    {"NoInEndpoint", {{Alt({kOut})}}, 0, aErrConfiguration},
    {"NoInterface", {}, 0, aErrConfiguration},
    {"OtherSubClass", {{Alt({kOut, kIn}, 0x87)}}, 0, aErrConfiguration},
    {"IsochronousOnly",
     {{Alt({{0x01, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS, 64}, {0x81, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS, 64}})}},
     0,
     aErrConfiguration},
    {"ZeroPacketSize", {{Alt({{0x01, LIBUSB_TRANSFER_TYPE_BULK, 0}, kIn})}}, 0, aErrConfiguration},
    {"InterruptEndpoints",
     {{Alt({{0x02, LIBUSB_TRANSFER_TYPE_INTERRUPT, 64}, {0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT, 64}})}},
     0,
     aErrNone},
    {"FamilyInterfaceSecond", {{Alt({kOut, kIn}, 0x01, 0)}, {Alt({kOut, kIn}, 0x88, 1)}}, 0, aErrNone},
    // A later matching setting replaces an earlier one whole; its missing
    // endpoint is not made up from the earlier setting.
    {"LaterSettingLacksOut", {{Alt({kOut, kIn}), Alt({kIn})}}, 0, aErrConfiguration},
    {"ClaimBusy", {{Alt({kOut, kIn})}}, LIBUSB_ERROR_BUSY, aErrBusy},
    {"ClaimDeviceGone", {{Alt({kOut, kIn})}}, LIBUSB_ERROR_NO_DEVICE, aErrBusy},
    {"ClaimDenied", {{Alt({kOut, kIn})}}, LIBUSB_ERROR_ACCESS, aErrPermission},
    {"ClaimOther", {{Alt({kOut, kIn})}}, LIBUSB_ERROR_OTHER, aErrUnknown},
};

INSTANTIATE_TEST_SUITE_P(Interfaces, UsbOpen, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UsbOpen, ConfigurationFailureEndsTheSearch) {
  aUSBScriptDevice broken = aUSBScriptDevice::Module(kSerialText);
  broken.interfaces = {{Alt({kIn})}};
  // Both devices match the serial; the first has an IN endpoint and no OUT endpoint.
  aUSBScript script({broken, aUSBScriptDevice::Module(kSerialText)});
  aStream* stream = nullptr;
  EXPECT_EQ(aErrConfiguration, aStream_CreateUSB(kSerial, &stream));
  // The open stops at the first device's configuration error and never opens the second, even
  // though the second would have worked.
  EXPECT_EQ(0, script.opens(1));
  ExpectClean(script);
}

// Writes go out in packets of the OUT endpoint's size, never of exactly 512.
struct ChunkCase {
  // The OUT endpoint's max packet size.
  uint16_t maxPacket;
  size_t length;
  // The expected length of each OUT transfer, in order.
  std::vector<int> transfers;
};

void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.length << " bytes at " << c.maxPacket; }

class UsbChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(UsbChunks, SplitsWrites) {
  const ChunkCase& c = GetParam();
  // Module's second argument sets the endpoints' max packet size.
  aUSBScript script({aUSBScriptDevice::Module(kSerialText, c.maxPacket)});
  aStream* stream = nullptr;
  ASSERT_EQ(aErrNone, aStream_CreateUSB(kSerial, &stream));
  const std::vector<uint8_t> data = Pattern(c.length);
  EXPECT_EQ(aErrNone, aStream_Write(stream, data.data(), data.size()));
  EXPECT_EQ(c.transfers, script.outTransferLengths(0));
  // However the data is split, the peer must still receive every byte in order.
  EXPECT_EQ(data, script.peerReceived(0));
  aStream_Destroy(&stream);
}

// Whole packets of the endpoint's size are sent, except that a 512-byte piece is split into 511
// and 1. For example, 130 bytes at 64 go as 64, 64 and 2, and 1536 bytes at 1024 leave 512 after
// the first packet, which goes as 511 and 1. With 512-byte packets, 1024 bytes give 511, 511 and
// 2, because each packet is capped at 511.
INSTANTIATE_TEST_SUITE_P(Sizes, UsbChunks,
                         ::testing::Values(ChunkCase{64, 30, {30}}, ChunkCase{512, 1024, {511, 511, 2}},
                                           ChunkCase{64, 130, {64, 64, 2}}, ChunkCase{512, 512, {511, 1}},
                                           ChunkCase{512, 300, {300}}, ChunkCase{1024, 1024, {1024}},
                                           ChunkCase{1024, 1536, {1024, 511, 1}}),
                         [](const auto& info) {
                           // Builds names such as Packet512Write1024 from the case's numbers.
                           return "Packet" + std::to_string(info.param.maxPacket) + "Write" +
                                  std::to_string(info.param.length);
                         });

// Failed OUT transfers are retried, at most ten per write.
struct WriteFaultCase {
  const char* name;
  // The library results given to the first OUT transfers, one per transfer, before transfers are
  // allowed to succeed.
  std::vector<int> faults;
  // The result the script gives to each request to clear a halt.
  int clearHaltResult;
  aErr expected;
  // The total number of OUT transfers, counting the failed ones.
  int transfers;
  // How many times the halt on the OUT endpoint 0x01 was cleared.
  int outClears;
  bool delivered;
};

void PrintTo(const WriteFaultCase& c, std::ostream* os) { *os << c.name; }

class UsbWriteFaults : public ::testing::TestWithParam<WriteFaultCase> {};

TEST_P(UsbWriteFaults, RetryThenGiveUp) {
  const WriteFaultCase& c = GetParam();
  aUSBScript script({aUSBScriptDevice::Module(kSerialText)});
  script.setClearHaltResult(c.clearHaltResult);
  aStream* stream = nullptr;
  ASSERT_EQ(aErrNone, aStream_CreateUSB(kSerial, &stream));
  // Faults are set only after the open, so the open itself is not affected by them.
  script.failOut(0, c.faults);
  const std::vector<uint8_t> data = Pattern(20);
  EXPECT_EQ(c.expected, aStream_Write(stream, data.data(), data.size()));
  EXPECT_EQ(static_cast<size_t>(c.transfers), script.outTransferLengths(0).size());
  EXPECT_EQ(c.outClears, script.clearHalts(0, 0x01));
  // A write that gives up must deliver none of the 20 bytes, not a partial copy.
  EXPECT_EQ(c.delivered ? data : std::vector<uint8_t>{}, script.peerReceived(0));
  aStream_Destroy(&stream);
}

const std::vector<int> kTenTimeouts(10, LIBUSB_ERROR_TIMEOUT);

// Two timeouts followed by a success make 3 transfers. Two stalls each clear the halt before the
// next try. Ten timeouts use up every try, giving aErrWrite with nothing delivered. A stall whose
// clear fails still takes only one more transfer.
INSTANTIATE_TEST_SUITE_P(
    Faults, UsbWriteFaults,
    ::testing::Values(
        WriteFaultCase{"TimeoutsThenSent", {LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_TIMEOUT}, 0, aErrNone, 3, 0, true},
        WriteFaultCase{"StallClearedThenSent", {LIBUSB_ERROR_PIPE, LIBUSB_ERROR_PIPE}, 0, aErrNone, 3, 2, true},
        WriteFaultCase{"TenFailuresGiveUp", kTenTimeouts, 0, aErrWrite, 10, 0, false},
        // A halt that cannot be cleared is an input/output error, absorbed
        // as the first of the tolerated ones.
        WriteFaultCase{"StallNotCleared", {LIBUSB_ERROR_PIPE}, LIBUSB_ERROR_IO, aErrNone, 2, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Error tolerance on reads: a sequence of IN transfer results and what each
// read reports.
struct ToleranceCase {
  const char* name;
  // A negative entry is a library error code given to one IN transfer.
  std::vector<int> inResults;  // 1 = one byte arrives
  // The expected result of each read, one per entry in inResults.
  std::vector<aErr> reads;
  // The driver state the record must be in after the last read.
  uint32_t finalState;
};

void PrintTo(const ToleranceCase& c, std::ostream* os) { *os << c.name; }

class UsbTolerance : public ::testing::TestWithParam<ToleranceCase> {};

TEST_P(UsbTolerance, ReadResults) {
  const ToleranceCase& c = GetParam();
  aUSBScript script({aUSBScriptDevice::Module(kSerialText)});
  // This test drives the record directly, without the stream, so it can also read the record's
  // state afterwards.
  jvusb_device* device = jvusb_create_usb(jvusbModeLibusb);
  ASSERT_NE(nullptr, device);
  ASSERT_EQ(aErrNone, jvusb_open_jorvanite_device(device, kSerialText));
  std::vector<aErr> reads;
  // Each entry sets up exactly one IN transfer outcome, and then exactly one read consumes it.
  for (int r : c.inResults) {
    if (r == 1) {
      script.peerSend(0, {0x55});
    } else {
      script.failIn(0, {r});
    }
    uint8_t byte = 0;
    reads.push_back(jvusb_get_from_device(device, &byte));
  }
  EXPECT_EQ(c.reads, reads);
  // The record's state shows whether the run of errors failed the device.
  EXPECT_EQ(c.finalState, jvusb_get_state(device));
  EXPECT_EQ(aErrNone, jvusb_close_jorvanite_device(device));
  EXPECT_EQ(aErrNone, jvusb_destroy(&device));
  ExpectClean(script);
}

// Short names for the tables below.
constexpr int IO = LIBUSB_ERROR_IO;
constexpr aErr NR = aErrNotReady;

// Four input/output errors in a row each read as aErrNotReady, and the fifth gives aErrIO and
// fails the device. A byte or a timeout starts the count again. NO_DEVICE and OVERFLOW count like
// input/output errors. A stall does not count, so the error after it is only the first.
INSTANTIATE_TEST_SUITE_P(
    Sequences, UsbTolerance,
    ::testing::Values(
        ToleranceCase{"FifthErrorFails", {IO, IO, IO, IO, IO}, {NR, NR, NR, NR, aErrIO}, jvusbStateFailed},
        ToleranceCase{"ByteResetsCount",
                      {IO, IO, IO, IO, 1, IO, IO, IO, IO},
                      {NR, NR, NR, NR, aErrNone, NR, NR, NR, NR},
                      jvusbStateReady},
        ToleranceCase{"TimeoutResetsCount",
                      {IO, IO, IO, IO, LIBUSB_ERROR_TIMEOUT, IO},
                      {NR, NR, NR, NR, NR, NR},
                      jvusbStateReady},
        ToleranceCase{"DeviceGoneCountsAsIO",
                      {LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_OVERFLOW, IO, IO},
                      {NR, NR, NR, NR, aErrIO},
                      jvusbStateFailed},
        ToleranceCase{"StallIsNoError", {LIBUSB_ERROR_PIPE, IO}, {NR, NR}, jvusbStateReady}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsbTolerance, FailedDeviceStaysFailed) {
  aUSBScript script({aUSBScriptDevice::Module(kSerialText)});
  aStream* stream = nullptr;
  ASSERT_EQ(aErrNone, aStream_CreateUSB(kSerial, &stream));
  // Five failures are queued, enough to fail the device on the fifth read.
  script.failIn(0, std::vector<int>(5, LIBUSB_ERROR_IO));
  uint8_t byte = 0;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(aErrNotReady, aStream_Read(stream, &byte, 1));
  ASSERT_EQ(aErrIO, aStream_Read(stream, &byte, 1));
  // Far more failures than the count can hold: it must not come round to
  // the tolerated range again.
  script.peerSend(0, {0x01});
  const uint8_t out = 0x42;
  // Both reads and writes are refused on every one of the 600 rounds.
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(aErrIO, aStream_Read(stream, &byte, 1)) << "read " << i;
    ASSERT_EQ(aErrIO, aStream_Write(stream, &out, 1)) << "write " << i;
  }
  // No write reached the peer after the failure.
  EXPECT_TRUE(script.peerReceived(0).empty());
  aStream_Destroy(&stream);
  ExpectClean(script);
}

TEST(UsbTolerance, StalledInEndpointIsCleared) {
  aUSBScript script({aUSBScriptDevice::Module(kSerialText)});
  aStream* stream = nullptr;
  ASSERT_EQ(aErrNone, aStream_CreateUSB(kSerial, &stream));
  // A stall is queued ahead of the byte, so the first read meets the stall and the second read
  // meets the byte.
  script.failIn(0, {LIBUSB_ERROR_PIPE});
  script.peerSend(0, {0x77});
  uint8_t byte = 0;
  // The stall reads as "not ready" rather than an error.
  EXPECT_EQ(aErrNotReady, aStream_Read(stream, &byte, 1));
  // The halt on IN endpoint 0x81 is cleared exactly once.
  EXPECT_EQ(1, script.clearHalts(0, 0x81));
  EXPECT_EQ(aErrNone, aStream_Read(stream, &byte, 1));
  EXPECT_EQ(0x77, byte);
  aStream_Destroy(&stream);
}

// The wait operation lets a reader sleep on an idle link: it fills the
// receive buffer itself, and a failure it meets is handed to the next read
// so that the error tolerance still counts it.
struct WaitCase {
  const char* name;
  // The IN results the wait meets before any byte arrives.
  std::vector<int> inFaults;
  // Whether a byte is queued before the wait.
  bool bytes;
  aErr wait;
  aErr read;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class UsbWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(UsbWait, ThenRead) {
  const WaitCase& c = GetParam();
  aUSBScript script({aUSBScriptDevice::Module(kSerialText)});
  aStream* stream = nullptr;
  ASSERT_EQ(aErrNone, aStream_CreateUSB(kSerial, &stream));
  script.failIn(0, c.inFaults);
  if (c.bytes) script.peerSend(0, {0x5A});
  EXPECT_EQ(c.wait, aStream_WaitReadable(stream, 50));
  uint8_t byte = 0;
  // In NothingComes, the byte is sent only after the wait has timed out, so the read that follows
  // still finds it.
  if (!c.bytes && c.inFaults.empty()) script.peerSend(0, {0x5A});
  EXPECT_EQ(c.read, aStream_Read(stream, &byte, 1));
  aStream_Destroy(&stream);
  ExpectClean(script);
}

// A queued byte is found by the wait. With nothing queued, the wait times out and the later read
// gets the byte sent afterwards. A stall is retried inside the wait. An input/output error met by
// the wait still lets the wait succeed, but the read then reports aErrNotReady.
INSTANTIATE_TEST_SUITE_P(
    Waits, UsbWait,
    ::testing::Values(WaitCase{"BytesWaiting", {}, true, aErrNone, aErrNone},
                      WaitCase{"NothingComes", {}, false, aErrTimeout, aErrNone},
                      WaitCase{"StallRetried", {LIBUSB_ERROR_PIPE}, true, aErrNone, aErrNone},
                      WaitCase{"FailureHandedToRead", {LIBUSB_ERROR_IO}, true, aErrNone, aErrNotReady}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsbWait, FifthFailureSeenThroughWaitsFailsTheDevice) {
  aUSBScript script({aUSBScriptDevice::Module(kSerialText)});
  aStream* stream = nullptr;
  ASSERT_EQ(aErrNone, aStream_CreateUSB(kSerial, &stream));
  uint8_t byte = 0;
  // Each round queues one error, lets the wait meet it, and reads. The fifth read, reached only
  // through waits, fails the device.
  for (int i = 0; i < 5; ++i) {
    script.failIn(0, {LIBUSB_ERROR_IO});
    ASSERT_EQ(aErrNone, aStream_WaitReadable(stream, 50));
    ASSERT_EQ(i < 4 ? aErrNotReady : aErrIO, aStream_Read(stream, &byte, 1)) << "failure " << i + 1;
  }
  aStream_Destroy(&stream);
}

// The link engine reads only when the wait says so, so a quiet module is
// met inside the wait. Steps, each a wait as the engine makes it (and the
// read when the wait does not time out): 'E' an input/output error, 'I' an
// idle time-out, 'S' a stall, 'B' a byte. What ends a run of errors on a
// read must end it here too.
struct WaitRunCase {
  const char* name;
  // One character per step; a step's wait meets whatever that character queued.
  const char* steps;
  std::vector<aErr> reads;  // one per step: aErrTimeout when the wait timed out
  bool failed;
};

void PrintTo(const WaitRunCase& c, std::ostream* os) { *os << c.name; }

class UsbWaitRun : public ::testing::TestWithParam<WaitRunCase> {};

TEST_P(UsbWaitRun, ErrorsCountUntilSomethingElseComes) {
  const WaitRunCase& c = GetParam();
  aUSBScript script({aUSBScriptDevice::Module(kSerialText)});
  aStream* stream = nullptr;
  ASSERT_EQ(aErrNone, aStream_CreateUSB(kSerial, &stream));
  std::vector<aErr> reads;
  // Each letter queues its outcome before the wait. An 'I' queues nothing, so the wait runs idle
  // and times out.
  for (const char* step = c.steps; *step; ++step) {
    if (*step == 'E') script.failIn(0, {LIBUSB_ERROR_IO});
    if (*step == 'S') script.failIn(0, {LIBUSB_ERROR_PIPE});
    if (*step == 'B') script.peerSend(0, {0x33});
    uint8_t byte = 0;
    const aErr wait = aStream_WaitReadable(stream, 50);
    // As in the link engine, a read is made only when the wait did not time out.
    reads.push_back(wait == aErrTimeout ? wait : aStream_Read(stream, &byte, 1));
  }
  EXPECT_EQ(c.reads, reads);
  // A failed device refuses writes too; a live one takes them.
  const uint8_t out = 0x42;
  // One write tells a failed device apart from a live one.
  EXPECT_EQ(c.failed ? aErrIO : aErrNone, aStream_Write(stream, &out, 1));
  aStream_Destroy(&stream);
  ExpectClean(script);
}

constexpr aErr TO = aErrTimeout;

// An idle timeout, a stall and a byte each end a run of four errors: the error that follows each
// of them reads as aErrNotReady, not aErrIO. A stall meets the wait, which retries it and then
// times out, hence TO in that step.
INSTANTIATE_TEST_SUITE_P(
    Runs, UsbWaitRun,
    ::testing::Values(WaitRunCase{"FiveInARowFail", "EEEEE", {NR, NR, NR, NR, aErrIO}, true},
                      WaitRunCase{"IdleEndsTheRun", "EEEEIEEEE", {NR, NR, NR, NR, TO, NR, NR, NR, NR}, false},
                      WaitRunCase{"StallEndsTheRun", "EEEESE", {NR, NR, NR, NR, TO, NR}, false},
                      WaitRunCase{"ByteEndsTheRun", "EEEEBEEEE", {NR, NR, NR, NR, aErrNone, NR, NR, NR, NR}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsbDriver, ClosedRecordRefusesTransfers) {
  aUSBScript script({aUSBScriptDevice::Module(kSerialText)});
  jvusb_device* device = jvusb_create_usb(jvusbModeLibusb);
  ASSERT_NE(nullptr, device);
  uint8_t byte = 0;
  // A record that was never opened reports aErrNotReady on a read, not aErrConnection.
  EXPECT_EQ(aErrNotReady, jvusb_get_from_device(device, &byte));
  // A record made for the library refuses the kernel-node open with aErrMode.
  EXPECT_EQ(aErrMode, jvusb_open_jorvanite_kernel_device(device, kSerialText));
  // A lower-case serial is refused as a bad parameter before any open is attempted.
  EXPECT_EQ(aErrParam, jvusb_open_jorvanite_device(device, "0012abcd"));
  ASSERT_EQ(aErrNone, jvusb_open_jorvanite_device(device, kSerialText));
  // Opening a record that is already open gives aErrResource.
  EXPECT_EQ(aErrResource, jvusb_open_jorvanite_device(device, kSerialText));
  EXPECT_EQ(aErrNone, jvusb_close_jorvanite_device(device));
  EXPECT_EQ(jvusbStateClosed, jvusb_get_state(device));
  // After the close, transfers report aErrConnection.
  EXPECT_EQ(aErrConnection, jvusb_get_from_device(device, &byte));
  EXPECT_EQ(aErrConnection, jvusb_write_to_device(device, &byte, 1));
  // A second close gives aErrMode.
  EXPECT_EQ(aErrMode, jvusb_close_jorvanite_device(device));
  EXPECT_EQ(aErrNone, jvusb_destroy(&device));
  // destroy sets the caller's pointer to nullptr, so a second destroy sees null and gives
  // aErrParam.
  EXPECT_EQ(nullptr, device);
  EXPECT_EQ(aErrParam, jvusb_destroy(&device));
  ExpectClean(script);
}

TEST(UsbDriver, DestroyClosesAnOpenHandle) {
  aUSBScript script({aUSBScriptDevice::Module(kSerialText)});
  jvusb_device* device = jvusb_create_usb(jvusbModeLibusb);
  ASSERT_EQ(aErrNone, jvusb_open_jorvanite_device(device, kSerialText));
  EXPECT_EQ(aErrNone, jvusb_destroy(&device));
  // Destroying while the device is open closes the handle without a release call; ExpectClean then
  // shows the handle count at zero.
  EXPECT_EQ(0, script.releases(0));
  ExpectClean(script);
}

// --- The shared context -------------------------------------------------------

TEST(UsbContext, ExitThenANewContext) {
  // This script has no devices; only the context calls are exercised.
  aUSBScript script;
  // The first request for the context initialises the library.
  libusb_context* first = Jorvanite_libusb_context();
  ASSERT_NE(nullptr, first);
  // A later init hands back the same context rather than making a second one, so inits stays at 1.
  EXPECT_EQ(first, Jorvanite_libusb_init());
  EXPECT_EQ(1, script.inits());
  EXPECT_EQ(aErrNone, Jorvanite_libusb_exit());
  EXPECT_EQ(0, script.liveContexts());
  // Ending a context that is already ended succeeds without calling the library's exit again.
  EXPECT_EQ(aErrNone, Jorvanite_libusb_exit());
  EXPECT_EQ(1, script.exits());
  // After an exit, the next request makes a new context.
  libusb_context* second = Jorvanite_libusb_context();
  ASSERT_NE(nullptr, second);
  EXPECT_NE(first, second);
  EXPECT_EQ(2, script.inits());
  EXPECT_EQ(1, script.liveContexts());
  ExpectClean(script);
}

TEST(UsbContext, NotEndedWhileADeviceIsOpen) {
  aUSBScript script({aUSBScriptDevice::Module(kSerialText)});
  aStream* stream = nullptr;
  ASSERT_EQ(aErrNone, aStream_CreateUSB(kSerial, &stream));
  libusb_context* context = Jorvanite_libusb_context();
  // While a stream holds a device open, the exit is refused with aErrBusy and the context is kept,
  // so the open stream still reads below.
  EXPECT_EQ(aErrBusy, Jorvanite_libusb_exit());
  EXPECT_EQ(context, Jorvanite_libusb_context());
  EXPECT_EQ(1, script.liveContexts());
  script.peerSend(0, {0x09});
  uint8_t byte = 0;
  EXPECT_EQ(aErrNone, aStream_Read(stream, &byte, 1));
  aStream_Destroy(&stream);
  // Once the stream is gone, the same exit succeeds.
  EXPECT_EQ(aErrNone, Jorvanite_libusb_exit());
  EXPECT_EQ(0, script.liveContexts());
  ExpectClean(script);
}

TEST(UsbContext, FailedInitLeavesNoneAndIsRetried) {
  aUSBScript script({aUSBScriptDevice::Module(kSerialText)});
  // Every init fails until this is reset.
  script.setInitResult(LIBUSB_ERROR_NO_MEM);
  EXPECT_EQ(nullptr, Jorvanite_libusb_context());
  aStream* stream = nullptr;
  // Without a context, the stream open gives aErrResource and the find gives null.
  EXPECT_EQ(aErrResource, aStream_CreateUSB(kSerial, &stream));
  EXPECT_EQ(nullptr, aDiscovery_FindModule(LINK_USB, kSerial, 0));
  // No call may fall back on libusb's implied default context.
  EXPECT_EQ(std::vector<std::string>{}, script.misuses());
  // The failure left no context behind, so the next request tries the init again and succeeds.
  script.setInitResult(0);
  EXPECT_NE(nullptr, Jorvanite_libusb_context());
  ASSERT_EQ(aErrNone, aStream_CreateUSB(kSerial, &stream));
  aStream_Destroy(&stream);
  ExpectClean(script);
}

TEST(UsbContext, UnlistableBusFindsNothing) {
  aUSBScript script({aUSBScriptDevice::Module(kSerialText)});
  // The device list cannot be fetched, which looks the same as a bus with no module.
  script.setListResult(LIBUSB_ERROR_NO_MEM);
  aStream* stream = nullptr;
  EXPECT_EQ(aErrNotFound, aStream_CreateUSB(kSerial, &stream));
  EXPECT_EQ(nullptr, aDiscovery_FindFirstModule(LINK_USB, 0));
  ExpectClean(script);
}

// --- The real bus ----------------------------------------------------------------

TEST(UsbRealBus, NoBusFindsNothing) {
  // This runs only on the real library seam; with a scripted bus installed it is skipped.
  if (aUSBSeam_Get() != &aUSBSeam_Libusb) GTEST_SKIP() << "a scripted bus is installed";
  int calls = 0;
  EXPECT_EQ(0, aDiscovery_EnumerateModules(
                   LINK_USB,
                   [](const linkSpec*, bool* success, void* ref) {
                     ++*static_cast<int*>(ref);
                     *success = true;
                     return true;
                   },
                   &calls, 0));
  EXPECT_EQ(0, calls);
  aStream* stream = nullptr;
  const aErr err = aStream_CreateUSB(kSerial, &stream);
  // Depending on the machine, the real library may fail to initialise (aErrResource) or find no
  // module (aErrNotFound).
  EXPECT_TRUE(err == aErrNotFound || err == aErrResource) << aError_GetErrorText(err);
  EXPECT_EQ(nullptr, stream);
  // The context this test may have made is ended, so later tests start without one.
  EXPECT_EQ(aErrNone, Jorvanite_libusb_exit());
}

// --- Enumeration -------------------------------------------------------------------

struct Collected {
  std::vector<linkSpec> specs;
  // The number of specs after which Collect asks the enumeration to stop.
  size_t stopAfter = 1000;
  // The value Collect writes to success for every spec, which decides whether the spec counts.
  bool succeed = true;
};

bool Collect(const linkSpec* spec, bool* success, void* ref) {
  auto* c = static_cast<Collected*>(ref);
  c->specs.push_back(*spec);
  *success = c->succeed;
  // The enumeration goes on while this returns true. With stopAfter 1, the first spec makes the
  // size 1, which is not below 1, so the enumeration stops.
  return c->specs.size() < c->stopAfter;
}

aUSBScriptDevice ModuleWithProduct(const char* serial, uint16_t productId) {
  aUSBScriptDevice d = aUSBScriptDevice::Module(serial);
  d.productId = productId;
  return d;
}

TEST(UsbEnumeration, ReportsModulesInBusOrder) {
  // The second device's serial is lower case, so it is skipped, and only two of the three devices
  // are reported.
  aUSBScript script({ModuleWithProduct("40F5849A", 0x0113), ModuleWithProduct("40F5849a", 0x0113),
                     ModuleWithProduct("00000007", 0x7F04)});
  Collected c;
  EXPECT_EQ(2, aDiscovery_EnumerateModules(LINK_USB, Collect, &c, 0));
  ASSERT_EQ(2u, c.specs.size());
  const linkSpec& a = c.specs[0];
  EXPECT_EQ(LINK_USB, a.type);
  EXPECT_EQ(0x40F5849Au, a.serialNumber);
  EXPECT_EQ(0x40F5849Au, a.address);
  // The model is the low byte of product ID 0x0113.
  EXPECT_EQ(0x13u, a.model);
  EXPECT_EQ(0u, a.module);
  EXPECT_EQ(0u, a.router);
  EXPECT_EQ(0u, a.routerSerialNumber);
  EXPECT_EQ(0u, a.port);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&a);
  // Everything in the spec from byte 32 through byte 127 must be zero.
  EXPECT_TRUE(std::all_of(bytes + 32, bytes + 128, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(7u, c.specs[1].serialNumber);
  // The model is the low byte of product ID 0x7F04.
  EXPECT_EQ(0x04u, c.specs[1].model);
  ExpectClean(script);
}

struct StopCase {
  const char* name;
  size_t stopAfter;
  bool succeed;
  // The expected return of the enumeration: the number of specs whose success was true.
  uint8_t count;
  // The expected number of times Collect is called.
  size_t calls;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class UsbEnumerationStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(UsbEnumerationStop, CallbackDecides) {
  const StopCase& s = GetParam();
  aUSBScript script(
      {aUSBScriptDevice::Module("00000001"), aUSBScriptDevice::Module("00000002"), aUSBScriptDevice::Module("00000003")});
  Collected c;
  c.stopAfter = s.stopAfter;
  c.succeed = s.succeed;
  EXPECT_EQ(s.count, aDiscovery_EnumerateModules(LINK_USB, Collect, &c, 0));
  EXPECT_EQ(s.calls, c.specs.size());
  // Modules after the stop are not even opened.
  EXPECT_EQ(s.calls < 3 ? 0 : 1, script.opens(2));
  ExpectClean(script);
}

// Stopping after the first spec gives 1 call, and a count of 1 or 0 depending on success. Never
// succeeding still visits all three modules, giving 3 calls and a count of 0.
INSTANTIATE_TEST_SUITE_P(Callbacks, UsbEnumerationStop,
                         ::testing::Values(StopCase{"StopAtFirstCounted", 1, true, 1, 1},
                                           StopCase{"StopAtFirstUncounted", 1, false, 0, 1},
                                           StopCase{"NeverCounted", 1000, false, 0, 3},
                                           StopCase{"All", 1000, true, 3, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UsbEnumeration, FindFunctions) {
  // Serial 00000000 is never reported. 40F5849A appears twice, once with model 0x13 and once with
  // 0x14.
  aUSBScript script({ModuleWithProduct("00000000", 0x0101), ModuleWithProduct("40F5849A", 0x0113),
                     ModuleWithProduct("40F5849A", 0x0114), ModuleWithProduct("0012ABCD", 0x0115)});
  // The first module found is the first reportable one, which skips the zero serial.
  linkSpec* first = aDiscovery_FindFirstModule(LINK_USB, 0);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(0x40F5849Au, first->serialNumber);
  EXPECT_EQ(0x13u, first->model);
  EXPECT_EQ(aErrNone, aLinkSpec_Destroy(&first));

  linkSpec* found = aDiscovery_FindModule(LINK_USB, kSerial, 0);
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(kSerial, found->serialNumber);
  EXPECT_EQ(0x15u, found->model);
  aLinkSpec_Destroy(&found);

  // With two modules carrying this serial, the find returns the first on the bus, model 0x13.
  linkSpec* twice = aDiscovery_FindModule(LINK_USB, 0x40F5849A, 0);
  ASSERT_NE(nullptr, twice);
  EXPECT_EQ(0x13u, twice->model);
  aLinkSpec_Destroy(&twice);

  // No module carries this serial, so the find returns null.
  EXPECT_EQ(nullptr, aDiscovery_FindModule(LINK_USB, 0x11111111, 0));
  ExpectClean(script);
}

}  // namespace
