// The simulated module's command layer, driven with raw packet bytes over its
// in-process byte pipe, so that the object layer's tests can trust what it
// answers. Nothing here goes through the product's library.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "../simsupport/PipeHost.h"
#include "ResidentSize.h"
#include "SimCommands.h"
#include "aDeadline.h"
#include "SimRouter.h"

using namespace std::chrono_literals;
using jvsim::Bytes;
using jvsim::Dir;
using jvsim::SimCommands;
using jvsim::SimModule;

namespace {

// The module's own bus address: every request below goes to it unless a test names another
// address.
constexpr uint8_t kAddr = 0x04;

// Replies are compared as hex text so that a failed expectation prints both packets in readable
// form.
std::string hex(const Bytes& b) { return jvsim::Transcript::hex(b); }

using Host = simtest::PipeHost;

// Gives each test a fresh simulated module on an in-process pipe, with its command layer installed
// and a host end to talk to it.
class CommandTest : public ::testing::Test {
 protected:
  // The commands are installed before start() and the host is built over the pipe only after
  // start(). Each test therefore begins with the serial, model and address set here, and with no
  // traffic.
  void SetUp() override {
    jvsim::SimConfig c;
    c.address = kAddr;
    c.serial = 0x00C0FFEE;
    c.model = 0x13;
    sim_ = SimModule::overPipe(c);
    cmds_ = SimCommands::install(*sim_);
    sim_->start();
    host_ = std::make_unique<Host>(sim_->pipeTransport()->pipe());
  }
  // On failure the whole transcript of the module's traffic goes to stderr, so the failing
  // exchange can be seen in context.
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "%s", sim_->transcript().text().c_str());
  }

  std::unique_ptr<SimModule> sim_;
  std::shared_ptr<SimCommands> cmds_;
  std::unique_ptr<Host> host_;
};

// One request and the reply it must get, named for SCOPED_TRACE.
struct Exchange {
  const char* what;
  Bytes request;
  Bytes reply;  // empty: no reply within 300 ms
};

// Sends each request and compares its reply. When no reply is expected the wait is cut to 300 ms,
// so silence is confirmed without waiting the full second a real reply is allowed.
void runExchanges(Host& host, const std::vector<Exchange>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes got = host.ask(c.request, kAddr, c.reply.empty() ? 300ms : 1000ms);
    EXPECT_EQ(hex(got), hex(c.reply));
  }
}

// Both set() calls come before any request. For example, -5 cast to uint32_t is 0xFFFFFFFB, which
// is the four bytes the temperature reply must carry.
TEST_F(CommandTest, AnswersSystemOptionsByType) {
  cmds_->set(jvsim::kOptVersion, jvsim::packVersion(2, 15, 1));
  cmds_->set(jvsim::kOptTemperature, static_cast<uint32_t>(-5));
  runExchanges(*host_, {
      {"get u8 module address", {0x03, 0x41, 0x20}, {0x03, 0x01, 0x00, kAddr}},
      {"get u8 model", {0x03, 0x48, 0x20}, {0x03, 0x08, 0x00, 0x13}},
      {"get u32 version", {0x03, 0x47, 0x20}, {0x03, 0x07, 0x00, 0x2F, 0x02, 0x0F, 0x01}},
      {"get u32 serial", {0x03, 0x49, 0x20}, {0x03, 0x09, 0x00, 0x00, 0xC0, 0xFF, 0xEE}},
      {"get signed temperature", {0x03, 0x5B, 0x20}, {0x03, 0x1B, 0x00, 0xFF, 0xFF, 0xFF, 0xFB}},
      {"get build", {0x03, 0x6B, 0x20}, {0x03, 0x2B, 0x00, 0x00, 0x00, 0xEE, 0x48}},
      {"get protocol features", {0x03, 0x6D, 0x20}, {0x03, 0x2D, 0x00, 0x80, 0x00, 0x00, 0x00}},
      {"get chip id word 2 by subindex", {0x03, 0x67, 0x20, 0x02}, {0x03, 0x27, 0x00, 0x99, 0xAA, 0xBB, 0xCC}},
      {"get with subindex 0 of a plain option", {0x03, 0x48, 0x20, 0x00}, {0x03, 0x08, 0x00, 0x13}},
      {"set u8 LED", {0x03, 0x84, 0x20, 0x01}, {0x03, 0xC4, 0x00}},
      {"read LED back", {0x03, 0x44, 0x20}, {0x03, 0x04, 0x00, 0x01}},
      {"set u32 power limit max", {0x03, 0xA2, 0x20, 0x01, 0x02, 0x03, 0x04}, {0x03, 0xE2, 0x00}},
      {"read power limit max back", {0x03, 0x62, 0x20}, {0x03, 0x22, 0x00, 0x01, 0x02, 0x03, 0x04}},
      {"set u8 in subindex form", {0x03, 0x84, 0x20, 0x00, 0x00}, {0x03, 0xC4, 0x00}},
      {"call save", {0x03, 0x8A, 0x20}, {0x03, 0xCA, 0x00}},
      {"routeToMe", {0x03, 0x94, 0x20, 0x01}, {0x03, 0xD4, 0x00}},
  });
  // The LED is 0 here even though it was set to 1 and read back, because the later subindex-form
  // set wrote 0x00 to it.
  EXPECT_EQ(cmds_->get(jvsim::kOptLED), 0u);
  EXPECT_EQ(cmds_->get(jvsim::kOptPowerLimitMax), 0x01020304u);
  EXPECT_EQ(cmds_->get(jvsim::kOptRouteToMe), 1u);
  EXPECT_EQ(cmds_->callCount(jvsim::kOptSave), 1u);
  // The routeToMe set must leave exactly one event of this text in the transcript.
  EXPECT_EQ(sim_->transcript().countEvents("[04] route to me 1"), 1u);
}

// Each request names something the module lacks or frames a value wrongly, and must get the error
// reply shown with its code. The last three packets are not requests at all and must get no reply
// within 300 ms.
TEST_F(CommandTest, AnswersWhatItLacksWithErrorReplies) {
  runExchanges(*host_, {
      {"unknown option", {0x03, 0x45, 0x20}, {0x03, 0x05, 0x80, 29}},
      {"unknown option set", {0x03, 0xAC, 0x20, 0x01}, {0x03, 0xEC, 0x80, 29}},
      {"set of a get-only option", {0x03, 0x89, 0x20, 0, 0, 0, 1}, {0x03, 0xC9, 0x80, 29}},
      {"get of a set-only option", {0x03, 0x54, 0x20}, {0x03, 0x14, 0x80, 29}},
      {"get of a call", {0x03, 0x4B, 0x20}, {0x03, 0x0B, 0x80, 29}},
      {"set with a value of the wrong width", {0x03, 0x84, 0x20, 0x00, 0x01, 0x02}, {0x03, 0xC4, 0x80, 14}},
      {"set u8 without a value", {0x03, 0x84, 0x20}, {0x03, 0xC4, 0x80, 14}},
      {"subindex past the chip id words", {0x03, 0x67, 0x20, 0x04}, {0x03, 0x27, 0x80, 26}},
      {"entity index 1 of the system", {0x03, 0x47, 0x21}, {0x03, 0x07, 0x81, 26}},
      {"unknown entity", {0x30, 0x41, 0x20}, {0x30, 0x01, 0x80, 28}},
      {"a reply-shaped packet is no request", {0x03, 0x07, 0x00}, {}},
      {"no request index bit", {0x03, 0x47, 0x00}, {}},
      {"raw command of another layer", {0x5F, 0x01, 0x00}, {}},
  });
  // The two refused LED sets must have left the option untouched.
  EXPECT_EQ(cmds_->get(jvsim::kOptLED), 0u);
}

// A block of n bytes as the chunk packets that carry it: header, up to 24 bytes, trailer.
std::vector<Bytes> chunks(const Bytes& head, const Bytes& block) {
  // Splits the block into chunks of at most 24 bytes. Each chunk is the header followed by its
  // slice, then a trailer byte whose 0x80 bit says more chunks follow and whose low seven bits are
  // a sequence number. For example, 25 bytes become a 24-byte chunk with trailer 0x80 and a 1-byte
  // chunk with trailer 0x01.
  std::vector<Bytes> out;
  size_t sent = 0;
  uint8_t seq = 0;
  // A do-while so that an empty block still yields one chunk: the header with trailer 0x00.
  do {
    size_t n = std::min<size_t>(24, block.size() - sent);
    Bytes c = head;
    c.insert(c.end(), block.begin() + static_cast<long>(sent), block.begin() + static_cast<long>(sent + n));
    sent += n;
    c.push_back(static_cast<uint8_t>((sent < block.size() ? 0x80 : 0) | seq));
    // The sequence wraps after 0x7F, so the 129th chunk (index 128) carries sequence 0 again.
    seq = (seq + 1) & 0x7F;
    out.push_back(c);
  } while (sent < block.size());
  return out;
}

// A recognisable block of n bytes cycling through 'A' to 'Z', so a shifted or dropped chunk shows
// up in the comparison.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>('A' + i % 26);
  return b;
}

// A block length and the number of chunk packets it must take.
struct BlockCase {
  size_t length;
  size_t packets;
};

// The lengths cover the empty block, one byte, exactly one full chunk, one byte past it, and two
// full chunks. The last, 129 * 24 + 5 = 3101 bytes, takes 130 chunks, so its sequence numbers wrap
// past 0x7F.
const BlockCase kBlocks[] = {{0, 1}, {1, 1}, {24, 1}, {25, 2}, {48, 2}, {129 * 24 + 5, 130}};

// The module's block reply must match, chunk by chunk, what chunks() builds from the stored block.
TEST_F(CommandTest, SendsByteBlocksInSequencedChunks) {
  for (const auto& c : kBlocks) {
    SCOPED_TRACE(c.length);
    Bytes block = pattern(c.length);
    cmds_->setBytes(jvsim::kOptName, block);
    host_->send(kAddr, {0x03, 0x60, 0x20});
    auto expected = chunks({0x03, 0x20, 0x00}, block);
    ASSERT_EQ(expected.size(), c.packets);
    for (const auto& e : expected) {
      // packet() returns the packet with its address byte first; that byte is stripped before the
      // comparison.
      Bytes p = host_->packet();
      ASSERT_FALSE(p.empty());
      EXPECT_EQ(hex(Bytes(p.begin() + 1, p.end())), hex(e));
    }
    // After the last chunk nothing more may arrive within 100 ms.
    EXPECT_TRUE(host_->packet(100ms).empty());
  }
}

// The host sends the chunks of a set. Every chunk but the last is sent without waiting, since only
// the final chunk, whose trailer lacks the 0x80 bit, gets an answer.
TEST_F(CommandTest, TakesByteBlocksInSequencedChunks) {
  for (const auto& c : kBlocks) {
    SCOPED_TRACE(c.length);
    Bytes block = pattern(c.length);
    auto parts = chunks({0x03, 0xA0, 0x20}, block);
    for (size_t i = 0; i + 1 < parts.size(); ++i) host_->send(kAddr, parts[i]);
    // Only the last chunk is answered.
    EXPECT_EQ(hex(host_->ask(parts.back())), hex({0x03, 0xE0, 0x00}));
    // The stored block must equal what was sent, for every length in kBlocks.
    EXPECT_EQ(cmds_->getBytes(jvsim::kOptName), block);
  }
}

TEST_F(CommandTest, RefusesBrokenByteBlocks) {
  // "keep" is stored first, so each refused set below can be checked to have left it unchanged.
  cmds_->setBytes(jvsim::kOptName, std::string("keep"));
  // 60 bytes make three chunks with sequence numbers 0, 1 and 2. Sending chunk 0 and then chunk 2
  // makes the sequence jump, and error 24 is expected.
  auto parts = chunks({0x03, 0xA0, 0x20}, pattern(60));
  // A chunk lost on the way: the next one is out of sequence.
  host_->send(kAddr, parts[0]);
  EXPECT_EQ(hex(host_->ask(parts[2])), hex({0x03, 0xE0, 0x80, 24}));
  // A set with no chunk and no trailer carries no block.
  EXPECT_EQ(hex(host_->ask({0x03, 0xA0, 0x20})), hex({0x03, 0xE0, 0x80, 14}));
  // A block longer than the option holds: refused once, at its end.
  cmds_->setByteLimit(jvsim::kOptName, 100);
  // 101 bytes make five chunks (24 * 4 + 5). Only the last chunk is answered, and that answer is
  // the refusal.
  auto big = chunks({0x03, 0xA0, 0x20}, pattern(101));
  for (size_t i = 0; i + 1 < big.size(); ++i) host_->send(kAddr, big[i]);
  EXPECT_EQ(hex(host_->ask(big.back())), hex({0x03, 0xE0, 0x80, 14}));
  // 100 bytes, also five chunks (24 * 4 + 4), sit exactly at the limit and are taken.
  auto fits = chunks({0x03, 0xA0, 0x20}, pattern(100));
  for (size_t i = 0; i + 1 < fits.size(); ++i) host_->send(kAddr, fits[i]);
  EXPECT_EQ(hex(host_->ask(fits.back())), hex({0x03, 0xE0, 0x00}));
  // "keep" is stored again after the accepted 100-byte set, so that the refused get below can be
  // shown not to touch it.
  cmds_->setBytes(jvsim::kOptName, std::string("keep"));
  // A get of a block carries no subindex.
  EXPECT_EQ(hex(host_->ask({0x03, 0x60, 0x20, 0x00})), hex({0x03, 0x20, 0x80, 14}));
  EXPECT_EQ(cmds_->getBytes(jvsim::kOptName), Bytes({'k', 'e', 'e', 'p'}));
  // After all that a fresh block still goes in.
  EXPECT_EQ(hex(host_->ask(chunks({0x03, 0xA0, 0x20}, {'o', 'k'})[0])), hex({0x03, 0xE0, 0x00}));
  EXPECT_EQ(cmds_->getBytes(jvsim::kOptName), Bytes({'o', 'k'}));
}

// Adds a byte-block, set-only option 10 under index 0 of the upgrade entity, so that the hasUEI
// query has an added entity to find. The build is set to 100000 = 0x000186A0, the four bytes the
// build query must return.
TEST_F(CommandTest, AnswersModuleInformationAndEcho) {
  jvsim::OptionSpec data;
  data.option = 10;
  data.type = jvsim::ValueType::Bytes;
  data.get = false;
  data.set = true;
  cmds_->addOption(jvsim::kCmdUpgrade, 0, data);
  cmds_->set(jvsim::kOptBuild, 100000);
  runExchanges(*host_, {
      {"build", {0x49, 0xFF}, {0x49, 0xFF, 0x00, 0x01, 0x86, 0xA0}},
      {"hasUEI get of serial", {0x49, 0x01, 0x03, 0x09, 0x00, 0x40}, {0x49, 0x01, 0x03, 0x09, 0x00, 0}},
      {"hasUEI set of serial", {0x49, 0x01, 0x03, 0x09, 0x00, 0x80}, {0x49, 0x01, 0x03, 0x09, 0x00, 29}},
      {"hasUEI any form of routeToMe", {0x49, 0x01, 0x03, 0x14, 0x00, 0x00}, {0x49, 0x01, 0x03, 0x14, 0x00, 0}},
      {"hasUEI missing option", {0x49, 0x01, 0x03, 0x05, 0x00, 0x40}, {0x49, 0x01, 0x03, 0x05, 0x00, 29}},
      {"hasUEI missing index", {0x49, 0x01, 0x03, 0x09, 0x01, 0x40}, {0x49, 0x01, 0x03, 0x09, 0x01, 26}},
      {"hasUEI missing entity", {0x49, 0x01, 0x30, 0x01, 0x00, 0x40}, {0x49, 0x01, 0x30, 0x01, 0x00, 28}},
      {"hasUEI of an added entity", {0x49, 0x01, 0x5F, 0x0A, 0x00, 0x80}, {0x49, 0x01, 0x5F, 0x0A, 0x00, 0}},
      {"class quantity of the system", {0x49, 0x04, 0x03}, {0x49, 0x04, 0x03, 1}},
      {"class quantity of I2C", {0x49, 0x04, 0x08}, {0x49, 0x04, 0x08, 1}},
      {"class quantity of nothing", {0x49, 0x04, 0x30}, {0x49, 0x04, 0x30, 0}},
      {"subclass quantity", {0x49, 0x05, 0x03, 0x00}, {0x49, 0x05, 0x03, 0x00, 1}},
      {"entity group", {0x49, 0x06, 0x03, 0x00}, {0x49, 0x06, 0x03, 0x00, 0}},
      {"query of the wrong length", {0x49, 0xFF, 0x00}, {}},
      {"echo", {0x17, 0x01, 0x02, 0x03}, {0x17, 0x01, 0x02, 0x03}},
      {"empty echo", {0x17}, {0x17}},
  });
}

// A device at 0x50 with 16 bytes of 0xEE is attached. Requests at 0x52 and 0x53 then reach no
// device, and the writes and reads at 0x50 and 0x51 can be read back through i2cMemory().
TEST_F(CommandTest, DrivesTheI2CBus) {
  cmds_->addI2CDevice(0x50, Bytes(16, 0xEE));
  runExchanges(*host_, {
      {"probe of an absent address", {0x08, 0x00, 0x52, 0x02, 0x03, 0x00, 0x00}, {0x08, 0x00, 0x52, 0x00, 0x86}},
      {"write two bytes at 3", {0x08, 0x00, 0x50, 0x02, 0x03, 0x03, 0x5A}, {0x08, 0x00, 0x50, 0x00, 0x00}},
      {"read four from 3", {0x08, 0x00, 0x51, 0x04, 0x03}, {0x08, 0x00, 0x51, 0x04, 0x00, 0x5A, 0xEE, 0xEE, 0xEE}},
      {"read of an absent address", {0x08, 0x00, 0x53, 0x01, 0x00}, {0x08, 0x00, 0x53, 0x00, 0x86}},
      {"read of 24 bytes", {0x08, 0x00, 0x51, 0x18, 0x00}, {0x08, 0x00, 0x51, 0x00, 0x8E}},
      {"write counting 24 bytes", [] {
         // A count of 24 bytes with the packet padded to 28 bytes, which the code's own comment
         // gives as all a packet holds. The module must refuse it with the status shown.
         Bytes b{0x08, 0x00, 0x50, 0x18, 0x00};
         b.resize(28, 0x11);  // all a packet holds
         return b;
       }(), {0x08, 0x00, 0x50, 0x00, 0x8E}},
      {"write shorter than its count", {0x08, 0x00, 0x50, 0x03, 0x00, 0x01}, {0x08, 0x00, 0x50, 0x00, 0x8E}},
      {"entity index 1", {0x08, 0x01, 0x50, 0x00, 0x00}, {0x08, 0x01, 0x50, 0x00, 0x9A}},
      {"pull-up on", {0x08, 0x00, 0x01, 0x01}, {0x08, 0x00, 0x01, 0x01, 0x00}},
  });
  // The write at offset 3 must have changed only byte 3, leaving byte 4 at its initial 0xEE.
  Bytes mem = cmds_->i2cMemory(0x50);
  ASSERT_EQ(mem.size(), 16u);
  EXPECT_EQ(mem[3], 0x5A);
  EXPECT_EQ(mem[4], 0xEE);
  EXPECT_TRUE(cmds_->pullup());
  // Only the probe of 0x52 is logged as unacknowledged; the read of 0x53 is not counted under this
  // text.
  EXPECT_EQ(sim_->transcript().countEvents("[04] i2c no acknowledge at 52"), 1u);
}

// Each fault case: what to switch, the request, the replies it must get, and
// the reply the same request gets next (the switch was for one request only;
// out of scope it stays armed and the first reply is already the plain one).
struct FaultCase {
  // The test name, built from this text by the instantiation below.
  const char* what;
  // Sets fields on the command layer's fault switches before the request is sent.
  void (*arm)(jvsim::CommandFaults&);
  Bytes request;
  // The replies are in arrival order. The stream-sample case expects two packets for one request.
  std::vector<Bytes> replies;  // empty: none
  // The reply the same request gets once the switch is spent, or straight away when it never
  // applied.
  Bytes after;
};

// Shared serial-number request and its plain reply. kSerialReply carries the 0x00C0FFEE serial set
// in SetUp.
const Bytes kSerialGet{0x03, 0x49, 0x20};
const Bytes kSerialReply{0x03, 0x09, 0x00, 0x00, 0xC0, 0xFF, 0xEE};
const Bytes kModelReply{0x03, 0x08, 0x00, 0x13};

// The three out-of-scope and in-scope cases at the end differ only in the command and option
// fields. A fault armed for command 0x49 or option 9 must leave the 0x48 request's reply plain,
// while one armed for command 3, option 8 must strike it.
const FaultCase kFaults[] = {
    {"error reply with a code", [](jvsim::CommandFaults& f) { f.errorReplies = 1; f.errorCode = 29; },
     kSerialGet, {{0x03, 0x09, 0x80, 29}}, kSerialReply},
    {"error reply without a code", [](jvsim::CommandFaults& f) { f.errorReplies = 1; f.errorCode = -1; },
     kSerialGet, {{0x03, 0x09, 0x80}}, kSerialReply},
    {"error reply with code 0", [](jvsim::CommandFaults& f) { f.errorReplies = 1; f.errorCode = 0; },
     {0x03, 0x84, 0x20, 0x01}, {{0x03, 0xC4, 0x80, 0x00}}, {0x03, 0xC4, 0x00}},
    {"I2C status 0x80", [](jvsim::CommandFaults& f) { f.errorReplies = 1; f.errorCode = 0; },
     {0x08, 0x00, 0x50, 0x00, 0x00}, {{0x08, 0x00, 0x50, 0x00, 0x80}}, {0x08, 0x00, 0x50, 0x00, 0x00}},
    {"a u32 reply a byte long", [](jvsim::CommandFaults& f) { f.wrongLength = 1; f.lengthDelta = 1; },
     kSerialGet, {{0x03, 0x09, 0x00, 0x00, 0xC0, 0xFF, 0xEE, 0x00}}, kSerialReply},
    {"a u32 reply a byte short", [](jvsim::CommandFaults& f) { f.wrongLength = 1; f.lengthDelta = -1; },
     kSerialGet, {{0x03, 0x09, 0x00, 0x00, 0xC0, 0xFF}}, kSerialReply},
    {"a build reply a byte short", [](jvsim::CommandFaults& f) { f.wrongLength = 1; f.lengthDelta = -1; },
     {0x49, 0xFF}, {{0x49, 0xFF, 0x00, 0x00, 0xEE}}, {0x49, 0xFF, 0x00, 0x00, 0xEE, 0x48}},
    {"an echo a byte long", [](jvsim::CommandFaults& f) { f.wrongLength = 1; f.lengthDelta = 1; },
     {0x17, 0x01, 0x02}, {{0x17, 0x01, 0x02, 0x00}}, {0x17, 0x01, 0x02}},
    {"a block chunk a byte short", [](jvsim::CommandFaults& f) { f.wrongLength = 1; f.lengthDelta = -1; },
     {0x03, 0x60, 0x20}, {{0x03, 0x20, 0x00, 'S', 'i', 'm', 'M', 'o', 'd', 'u', 'l', 'e'}},  // the trailer lost
     {0x03, 0x20, 0x00, 'S', 'i', 'm', 'M', 'o', 'd', 'u', 'l', 'e', 0x00}},
    {"an echo with its last byte changed", [](jvsim::CommandFaults& f) { f.corrupt = 1; },
     {0x17, 0x01, 0x02, 0x03}, {{0x17, 0x01, 0x02, 0xFC}}, {0x17, 0x01, 0x02, 0x03}},
    {"a stream sample ahead of the reply", [](jvsim::CommandFaults& f) { f.streamSample = 1; },
     kSerialGet, {{0x03, 0x09, 0x40, 0x00, 0xC0, 0xFF, 0xEF}, kSerialReply}, kSerialReply},
    {"silence", [](jvsim::CommandFaults& f) { f.silence = 1; }, kSerialGet, {}, kSerialReply},
    {"silence on a byte-block set", [](jvsim::CommandFaults& f) { f.silence = 1; },
     {0x03, 0xA0, 0x20, 'x', 0x00}, {}, {0x03, 0xE0, 0x00}},
    {"out of scope: another command", [](jvsim::CommandFaults& f) { f.silence = 1; f.command = 0x49; },
     {0x03, 0x48, 0x20}, {kModelReply}, kModelReply},
    {"out of scope: another option", [](jvsim::CommandFaults& f) { f.errorReplies = 1; f.command = 3; f.option = 9; },
     {0x03, 0x48, 0x20}, {kModelReply}, kModelReply},
    {"in scope", [](jvsim::CommandFaults& f) { f.errorReplies = 1; f.errorCode = 6; f.command = 3; f.option = 8; },
     {0x03, 0x48, 0x20}, {{0x03, 0x08, 0x80, 6}}, kModelReply},
};

// Runs each FaultCase against a fresh CommandTest fixture.
class FaultTest : public CommandTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, ShapesTheNextReplyOnly) {
  const auto& c = GetParam();
  // A device at 0x50 is added so that the I2C fault case has a device to answer plainly.
  cmds_->addI2CDevice(0x50);
  c.arm(cmds_->faults());
  host_->send(kAddr, c.request);
  // Every expected reply must arrive, each prefixed with the module's address.
  for (const auto& r : c.replies) {
    Bytes p = host_->packet();
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p[0], kAddr);
    EXPECT_EQ(hex(Bytes(p.begin() + 1, p.end())), hex(r));
  }
  // After the expected replies, nothing more may arrive within 200 ms.
  EXPECT_TRUE(host_->packet(200ms).empty());
  // A fault that struck says so in the transcript; one out of scope does not.
  const bool struck = c.replies.empty() || c.replies[0] != c.after;
  EXPECT_EQ(sim_->transcript().countEvents("[04] fault "), struck ? 1u : 0u);
  // The second identical request must get the plain reply, proving the switch covered one request
  // only.
  EXPECT_EQ(hex(host_->ask(c.request)), hex(c.after));
}

// gtest accepts only letters, digits and underscores in parameter names, so every other character
// of the case text becomes an underscore.
INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) {
                           std::string n;
                           for (const char* p = info.param.what; *p; ++p) n += std::isalnum(*p) ? *p : '_';
                           return n;
                         });

// A reply delayed by 400 ms must not block a later request. The host gives up at 250 ms, the
// serial is changed, and a second request is answered at once with the new serial. The late reply
// then arrives still carrying the old one.
TEST_F(CommandTest, SendsALateReplyWithoutHoldingTheNextOne) {
  auto& f = cmds_->faults();
  f.lateMs = 400;
  f.lateReplies = 1;
  auto t0 = std::chrono::steady_clock::now();
  host_->send(kAddr, {0x03, 0x49, 0x20});
  EXPECT_TRUE(host_->packet(250ms).empty());  // the host's wait runs out first
  cmds_->set(jvsim::kOptSerialNumber, 0x0BADF00D);
  // The next request is answered at once, ahead of the late reply.
  EXPECT_EQ(hex(host_->ask({0x03, 0x49, 0x20})), hex({0x03, 0x09, 0x00, 0x0B, 0xAD, 0xF0, 0x0D}));
  // 380 ms is below the 400 ms delay, so the prompt answer cannot have waited for the late reply
  // to go out first.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 380ms);
  Bytes late = host_->packet();
  // The late packet must not arrive before its 400 ms delay from t0.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  EXPECT_EQ(hex(late), hex({kAddr, 0x03, 0x09, 0x00, 0x00, 0xC0, 0xFF, 0xEE}));
  // The transcript must record the late reply as an outgoing frame: address, length 7, then the
  // old-serial reply.
  EXPECT_TRUE(sim_->transcript().waitFor(Dir::Out, {kAddr, 0x07, 0x03, 0x09, 0x00, 0x00, 0xC0, 0xFF, 0xEE}, 1, 1s));
}

// errorReplies of -1 strikes every request until it is changed. A positive count strikes that many
// requests and then stops, so 2 gives two error replies and then a plain one.
TEST_F(CommandTest, CountsFaultsPerRequestAndForEver) {
  auto& f = cmds_->faults();
  f.errorCode = 13;
  f.errorReplies = -1;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hex(host_->ask({0x03, 0x48, 0x20})), hex({0x03, 0x08, 0x80, 13}));
  f.errorReplies = 2;
  EXPECT_EQ(hex(host_->ask({0x03, 0x48, 0x20})), hex({0x03, 0x08, 0x80, 13}));
  EXPECT_EQ(hex(host_->ask({0x03, 0x48, 0x20})), hex({0x03, 0x08, 0x80, 13}));
  EXPECT_EQ(hex(host_->ask({0x03, 0x48, 0x20})), hex({0x03, 0x08, 0x00, 0x13}));
  // A byte-block set takes its fault once, at the end of the block.
  f.errorReplies = 1;
  auto parts = chunks({0x03, 0xA0, 0x20}, pattern(30));
  host_->send(kAddr, parts[0]);
  EXPECT_EQ(hex(host_->ask(parts[1])), hex({0x03, 0xE0, 0x80, 13}));
  EXPECT_EQ(f.errorReplies, 0);
  // The refused set leaves the name at its default "SimModule".
  EXPECT_EQ(cmds_->getBytes(jvsim::kOptName), Bytes({'S', 'i', 'm', 'M', 'o', 'd', 'u', 'l', 'e'}));
  // Six error replies in all: three while errorReplies was -1, two from the count of 2, and one at
  // the end of the block.
  EXPECT_EQ(sim_->transcript().countEvents("[04] error reply 13"), 6u);
}

// Changes the LED and the name over the wire, then sends the 0xA5 call. Both options must be back
// at their defaults, with the name back to "SimModule".
TEST_F(CommandTest, RestoresFactoryDefaults) {
  EXPECT_EQ(hex(host_->ask({0x03, 0x84, 0x20, 0x01})), hex({0x03, 0xC4, 0x00}));
  EXPECT_EQ(hex(host_->ask({0x03, 0xA0, 0x20, 'n', 'e', 'w', 0x00})), hex({0x03, 0xE0, 0x00}));
  EXPECT_EQ(hex(host_->ask({0x03, 0xA5, 0x20})), hex({0x03, 0xE5, 0x00}));
  EXPECT_EQ(cmds_->get(jvsim::kOptLED), 0u);
  EXPECT_EQ(cmds_->getBytes(jvsim::kOptName), Bytes({'S', 'i', 'm', 'M', 'o', 'd', 'u', 'l', 'e'}));
  EXPECT_EQ(cmds_->callCount(jvsim::kOptLED), 1u);
}

// Built without the fixture so the command config can be changed before install(). The loop runs
// once with resetDropsLink off and once with it on.
TEST(CommandResetTest, DropsTheLinkAfterItsReplyWhenAsked) {
  for (bool drops : {false, true}) {
    SCOPED_TRACE(drops);
    auto sim = SimModule::overPipe();
    auto config = jvsim::CommandConfig::from(sim->config());
    config.resetDropsLink = drops;
    auto cmds = SimCommands::install(*sim, config);
    sim->start();
    auto pipe = sim->pipeTransport()->pipe();
    Host host(pipe);
    // The reset call is answered first. The reset event is then awaited in the transcript before
    // the link is checked.
    EXPECT_EQ(hex(host.ask({0x03, 0x8B, 0x20})), hex({0x03, 0xCB, 0x00}));
    EXPECT_TRUE(sim->transcript().waitForEvent("[04] reset", 1, 1s));
    EXPECT_EQ(cmds->callCount(jvsim::kOptReset), 1u);
    uint8_t b;
    // The test expects a one-byte host read with a 200 ms wait to return -1 when the link was
    // dropped, and 0 when it stays up with nothing to read.
    EXPECT_EQ(pipe->hostRead(&b, 1, 200), drops ? -1 : 0);
  }
}

// ---- router ---------------------------------------------------------------

class RouterTest : public CommandTest {
 protected:
  // Replaces CommandTest::SetUp rather than extending it. The module has no serial or model set,
  // and a router with sub-modules at 0x0A and 0x0C is installed before start(); the one at 0x0C
  // has model 0x11.
  void SetUp() override {
    jvsim::SimConfig c;
    c.address = kAddr;
    sim_ = SimModule::overPipe(c);
    cmds_ = SimCommands::install(*sim_);
    router_ = jvsim::SimRouter::install(*sim_, cmds_);
    a_ = router_->addSubModule(0x0A, 0x00A0000A);
    b_ = router_->addSubModule(0x0C, 0x00A0000C, 0x11);
    sim_->start();
    host_ = std::make_unique<Host>(sim_->pipeTransport()->pipe());
  }
  // The router and the command layers of its two sub-modules, kept so a test can reach each one's
  // faults directly.
  std::shared_ptr<jvsim::SimRouter> router_;
  std::shared_ptr<SimCommands> a_, b_;
};

TEST_F(RouterTest, RoutesToSubModulesOnlyWhenAsked) {
  const Bytes getSerial{0x03, 0x49, 0x20};
  // Routing off: the sub-modules are not reached.
  EXPECT_TRUE(host_->ask(getSerial, 0x0A, 300ms).empty());
  EXPECT_EQ(router_->unroutedPackets(), 1u);
  // Setting routeToMe to 1 turns routing on.
  EXPECT_EQ(hex(host_->ask({0x03, 0x94, 0x20, 0x01})), hex({0x03, 0xD4, 0x00}));
  EXPECT_TRUE(router_->routing());

  struct {
    uint8_t address;
    Bytes request, reply;
  } cases[] = {
      {0x0A, getSerial, {0x03, 0x09, 0x00, 0x00, 0xA0, 0x00, 0x0A}},
      {0x0C, getSerial, {0x03, 0x09, 0x00, 0x00, 0xA0, 0x00, 0x0C}},
      {0x0C, {0x03, 0x48, 0x20}, {0x03, 0x08, 0x00, 0x11}},
      {0x0C, {0x03, 0x41, 0x20}, {0x03, 0x01, 0x00, 0x0C}},
      {0x0C, {0x03, 0x42, 0x20}, {0x03, 0x02, 0x00, kAddr}},
      {0x0A, {0x49, 0xFF}, {0x49, 0xFF, 0x00, 0x00, 0xEE, 0x48}},
      {0x0A, {0x17, 0x33}, {0x17, 0x33}},
      {kAddr, getSerial, {0x03, 0x09, 0x00, 0x00, 0x12, 0xAB, 0xCD}},
  };
  // Each reply must come back from the address the request was sent to, as recorded in the host's
  // lastAddress.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(hex(host_->ask(c.request, c.address)), hex(c.reply));
    EXPECT_EQ(host_->lastAddress, c.address);
  }
  // An address with no sub-module stays unanswered even when routing.
  EXPECT_TRUE(host_->ask(getSerial, 0x0E, 300ms).empty());

  // Setting routeToMe back to 0 turns routing off, and the sub-module at 0x0A goes quiet again.
  EXPECT_EQ(hex(host_->ask({0x03, 0x94, 0x20, 0x00})), hex({0x03, 0xD4, 0x00}));
  EXPECT_TRUE(host_->ask(getSerial, 0x0A, 300ms).empty());
}

// Probes every even address from 2 to 252 except the module's own. Only the two sub-modules may
// acknowledge; every other address must fail with status 0x86. The 2 s bound shows that none of
// the 125 probes waited out a timeout.
TEST_F(RouterTest, AnswersI2CProbesOfEveryAddressAtOnce) {
  // The router's I2C entity: the sub-modules acknowledge, every other address fails fast.
  auto t0 = std::chrono::steady_clock::now();
  std::vector<uint8_t> found;
  for (unsigned a = 2; a <= 252; a += 2) {
    if (a == kAddr) continue;
    Bytes r = host_->ask({0x08, 0x00, static_cast<uint8_t>(a), 0x02, 0x03, 0x00, 0x00});
    ASSERT_EQ(r.size(), 5u) << a;
    if (r[4] == 0x00) {
      found.push_back(static_cast<uint8_t>(a));
    } else {
      EXPECT_EQ(r[4], 0x86) << a;
    }
  }
  EXPECT_EQ(found, (std::vector<uint8_t>{0x0A, 0x0C}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(RouterTest, KeepsEachSubModulesFaultsToItself) {
  EXPECT_EQ(hex(host_->ask({0x03, 0x94, 0x20, 0x01})), hex({0x03, 0xD4, 0x00}));
  // A count of -1 silences sub-module 0x0A for good. Sub-module 0x0C must still answer.
  a_->faults().silence = -1;
  EXPECT_TRUE(host_->ask({0x03, 0x49, 0x20}, 0x0A, 300ms).empty());
  EXPECT_EQ(hex(host_->ask({0x03, 0x49, 0x20}, 0x0C)), hex({0x03, 0x09, 0x00, 0x00, 0xA0, 0x00, 0x0C}));
  // Once 0x0C is removed, the router looks it up as nullptr and a probe of its address fails like
  // any other absent address.
  router_->removeSubModule(0x0C);
  EXPECT_EQ(router_->subModule(0x0C), nullptr);
  EXPECT_EQ(hex(host_->ask({0x08, 0x00, 0x0C, 0x02, 0x03, 0x00, 0x00})), hex({0x08, 0x00, 0x0C, 0x00, 0x86}));
  // The module's own address and an odd address are both refused with invalid_argument.
  EXPECT_THROW(router_->addSubModule(kAddr, 1), std::invalid_argument);
  EXPECT_THROW(router_->addSubModule(0x0B, 1), std::invalid_argument);
}

// No router is installed here, so a request to any address but kAddr goes unanswered.
TEST_F(CommandTest, AnswersOnlyItsOwnAddress) {
  EXPECT_TRUE(host_->ask({0x03, 0x48, 0x20}, 0x06, 300ms).empty());
  EXPECT_EQ(host_->ask({0x03, 0x48, 0x20}, kAddr), (Bytes{0x03, 0x08, 0x00, 0x13}));
  EXPECT_EQ(host_->lastAddress, kAddr);
}

}  // namespace

// ---- the sim program -------------------------------------------------------

namespace {

// Runs the standalone sim program as a child process. Its stdout comes back through a pipe, from
// which connect() reads the listening address; the TCP frames are each an address byte and a
// length byte followed by the data.
class SimProgram {
 public:
  // argv points into the strings held in args, so args must stay alive until posix_spawn returns.
  explicit SimProgram(std::vector<std::string> args) {
    const std::string exe = std::string(JV_BINARY_DIR) + "/sim/module/sim";
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // If the pipe cannot be made, pid_ stays 0 and text_ null, so connect() returns false.
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout becomes the write end of the pipe, and the child does not keep the read
    // end open.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its copy of the write end, so a read of the child's output ends at
    // end-of-file once the child exits.
    close(out[1]);
    text_ = fdopen(out[0], "r");
  }
  // The socket is closed first, then the child gets SIGTERM and is reaped, then its output stream
  // is closed. status() and exitStatus() set pid_ to 0, so a child already reaped is not signalled
  // again.
  ~SimProgram() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (text_) fclose(text_);
  }
  // Connects to the address on its first line; false when it printed none.
  bool connect() {
    char line[256] = {};
    if (!text_ || !fgets(line, sizeof line, text_)) return false;
    unsigned port = 0;
    if (sscanf(line, "tcp 127.0.0.1:%u", &port) != 1) return false;
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Sends one framed request and reads one framed reply byte by byte until it has two header bytes
  // plus the length in the second. Returns an empty result on a short send, on a read failure, or
  // when waitMs passes with no byte.
  Bytes ask(uint8_t address, const Bytes& data, int waitMs = 1000) {
    Bytes w{address, static_cast<uint8_t>(data.size())};
    w.insert(w.end(), data.begin(), data.end());
    // MSG_NOSIGNAL makes a send to a closed socket fail here instead of raising SIGPIPE in the
    // test.
    if (::send(fd_, w.data(), w.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(w.size())) return {};
    Bytes got;
    while (got.size() < 2 || got.size() < 2u + got[1]) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, waitMs) <= 0) return {};
      uint8_t b;
      if (::read(fd_, &b, 1) != 1) return {};
      got.push_back(b);
    }
    return got;
  }
  // Sends `count` copies of a request in one write and reads their
  // replies: false when one does not come within `waitMs`.
  bool askMany(uint8_t address, const Bytes& data, size_t count, int waitMs = 5000) {
    // All copies go out in one send, so the program sees them back to back.
    Bytes one{address, static_cast<uint8_t>(data.size())};
    one.insert(one.end(), data.begin(), data.end());
    Bytes all;
    for (size_t i = 0; i < count; ++i) all.insert(all.end(), one.begin(), one.end());
    if (::send(fd_, all.data(), all.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(all.size())) return false;
    size_t replies = 0;
    Bytes got;
    while (replies < count) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, waitMs) <= 0) return false;
      uint8_t buf[4096];
      // A read may hold several replies, or end partway through one.
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      got.insert(got.end(), buf, buf + n);
      size_t at = 0;
      // Counts every complete frame in the buffer, using each frame's length byte to find the next
      // one.
      while (got.size() - at >= 2 && got.size() - at >= 2u + got[at + 1]) {
        at += 2u + got[at + 1];
        ++replies;
      }
      // Consumed frames are dropped, and a partial frame is kept at the front for the next read.
      // waitMs bounds each wait for more data, not the whole exchange.
      got.erase(got.begin(), got.begin() + static_cast<long>(at));
    }
    return true;
  }
  // Resident memory of the child process, taken from ResidentSize.h.
  size_t residentBytes() const { return ::residentBytes(pid_); }
  // Exit status after an interrupt: 0 for a clean stop.
  int status() {
    // Sends SIGTERM and reaps the child. A child killed by a signal instead of exiting gives -1.
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = 0;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // Exit status of a run that ends on its own (a refused command line).
  int exitStatus() {
    // Waits without signalling, for a run that is expected to exit by itself.
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = 0;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = 0;
  FILE* text_ = nullptr;
  int fd_ = -1;
};

}  // namespace

// Decimal addresses 10 and 12 on the command line answer as 0x0A and 0x0C. The build 4660 is
// 0x1234, the reply's last two bytes. The error fault has no code, is scoped to command 3, option
// 8, and is bound to sub-module 12. Each expected reply starts with the address and the length
// byte.
TEST(SimProgramTest, TakesIdentityRouterAndFaultsFromItsCommandLine) {
  SimProgram sim({"--tcp", "127.0.0.1:0", "--quiet", "--serial", "ABCD0001", "--model", "17", "--version",
                  "2.10.4", "--build", "4660", "--name", "bench", "--features", "0", "--sub", "10:A000000A",
                  "--sub", "12:A000000C:21", "--fault-sub", "12", "--fault-error", "1:none", "--fault-scope",
                  "3:8"});
  ASSERT_TRUE(sim.connect());
  struct {
    uint8_t address;
    Bytes request, reply;
  } cases[] = {
      {0x04, {0x03, 0x49, 0x20}, {0x04, 0x07, 0x03, 0x09, 0x00, 0xAB, 0xCD, 0x00, 0x01}},
      {0x04, {0x03, 0x48, 0x20}, {0x04, 0x04, 0x03, 0x08, 0x00, 17}},
      {0x04, {0x03, 0x47, 0x20}, {0x04, 0x07, 0x03, 0x07, 0x00, 0x2A, 0x00, 0x00, 0x04}},
      {0x04, {0x49, 0xFF}, {0x04, 0x06, 0x49, 0xFF, 0x00, 0x00, 0x12, 0x34}},
      {0x04, {0x03, 0x6D, 0x20}, {0x04, 0x07, 0x03, 0x2D, 0x00, 0, 0, 0, 0}},
      {0x04, {0x03, 0x60, 0x20}, {0x04, 0x09, 0x03, 0x20, 0x00, 'b', 'e', 'n', 'c', 'h', 0x00}},
      {0x04, {0x03, 0x94, 0x20, 0x01}, {0x04, 0x03, 0x03, 0xD4, 0x00}},
      {0x0A, {0x03, 0x49, 0x20}, {0x0A, 0x07, 0x03, 0x09, 0x00, 0xA0, 0x00, 0x00, 0x0A}},
      {0x0C, {0x03, 0x48, 0x20}, {0x0C, 0x03, 0x03, 0x08, 0x80}},  // the fault, on that sub-module only
      {0x0C, {0x03, 0x48, 0x20}, {0x0C, 0x04, 0x03, 0x08, 0x00, 21}},
      {0x0A, {0x03, 0x48, 0x20}, {0x0A, 0x04, 0x03, 0x08, 0x00, 0x13}},
      {0x04, {0x08, 0x00, 0x0E, 0x02, 0x03, 0x00, 0x00}, {0x04, 0x05, 0x08, 0x00, 0x0E, 0x00, 0x86}},
  };
  // Reply order matters: the faulted 0x0C request comes first and strikes once, and the next
  // identical request gets the plain model 21.
  for (const auto& c : cases) EXPECT_EQ(hex(sim.ask(c.address, c.request)), hex(c.reply));
  EXPECT_EQ(sim.status(), 0);
}

// A module left running for days as scripts are tested against it: what
// it records of its traffic does not grow with it, and no request waits
// while a growing record is copied.
TEST(SimProgramTest, MemoryStaysFlatUnderBackToBackRequests) {
  // 300000 requests are sent in batches of 100, with the resident size sampled after the first
  // 20000 as the settled baseline. Growth after that may be under 4 << 20 = 4194304 bytes.
  constexpr size_t kBatch = 100, kWarmUp = 20000, kRequests = 300000;
  constexpr size_t kGrowth = size_t{4} << 20;
  SimProgram sim({"--tcp", "127.0.0.1:0", "--quiet"});
  ASSERT_TRUE(sim.connect());
  const Bytes serial{0x03, 0x49, 0x20};
  // Bounds a hang only: the requests are counted, not timed.
  const aDeadline deadline(std::chrono::minutes(5));
  size_t settled = 0;
  for (size_t sent = 0; sent < kRequests; sent += kBatch) {
    ASSERT_FALSE(deadline.expired()) << "after " << sent << " requests";
    // The baseline is taken when exactly kWarmUp requests have gone out, which holds because
    // kWarmUp is a multiple of kBatch.
    if (sent == kWarmUp) settled = sim.residentBytes();
    ASSERT_TRUE(sim.askMany(0x04, serial, kBatch)) << "after " << sent << " requests";
  }
  const size_t after = sim.residentBytes();
  ASSERT_GT(settled, 0u);
  std::printf("sim --quiet: %zu KiB resident after %zu requests, %zu KiB after %zu\n", settled >> 10, kWarmUp,
              after >> 10, kRequests);
  if (kFreedMemoryLeaves) {
    // The growth check runs only when kFreedMemoryLeaves is true. std::min clamps the difference
    // to zero when memory shrank, so the unsigned subtraction cannot wrap.
    EXPECT_LT(after - std::min(after, settled), kGrowth) << (settled >> 10) << " KiB after " << kWarmUp << " requests";
  }
  EXPECT_EQ(sim.status(), 0);
}

TEST(SimProgramTest, RefusesBadCommandLayerOptions) {
  // Each command line must make the program exit with status 2. Among them are an odd sub-module
  // address (the router refuses odd addresses), a sub-module with no serial, the module's own
  // address as a sub-module, and a model of 256, past the one byte the model option holds.
  const std::vector<std::vector<std::string>> bad = {
      {"--sub", "11:1"},           {"--sub", "10"},          {"--sub", "4:1"},  // own address
      {"--version", "2.x.1"},      {"--fault-error", "1:x"}, {"--fault-length", "1:2"},
      {"--fault-sub", "10"},       {"--model", "256"},       {"--fault-scope", "3:64"},
      {"--fault-late", "1:0"},
  };
  for (auto args : bad) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    // Every run also gets the TCP and quiet options, so only the listed option can cause the
    // refusal.
    args.insert(args.begin(), {"--tcp", "127.0.0.1:0", "--quiet"});
    SimProgram sim(args);
    EXPECT_EQ(sim.exitStatus(), 2);
  }
}
