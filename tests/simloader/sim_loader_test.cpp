// The simulated module's loader, driven with raw packet bytes over its
// in-process byte pipe, so that the updater's loader tests can trust what it
// answers. Nothing here goes through the product's library.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "../simsupport/PipeHost.h"
#include "SimCommands.h"
#include "SimLoader.h"
#include "SimRouter.h"

using namespace std::chrono_literals;
using jvsim::Bytes;
using jvsim::LoaderMode;
using jvsim::SimLoader;
using jvsim::SimModule;

namespace {

// The module address the host speaks to unless a case names another; runExchanges uses it by
// default and tcpAsk puts it in the first byte of every frame.
constexpr uint8_t kAddr = 0x04;
// The block address used by every firmware PREPARE here; the loader block goes instead to the base
// 0x20000000 that INIT reports.
constexpr uint32_t kBlockAddress = 0x00008000;

// Byte strings are compared as hex text so that a failed expectation prints both packets readably.
std::string hex(const Bytes& b) { return jvsim::Transcript::hex(b); }

// Most significant byte first: be32(0x20000000) gives {0x20, 0x00, 0x00, 0x00}, the order INIT and
// PREPARE use for addresses and SUM uses for sums.
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Byte i is seed + 7*i truncated to eight bits, so pattern(3, 3) is {3, 10, 17}; different seeds
// give different contents, which lets a retried or rewritten block be told apart from the first.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Seven bytes: option, sub-command 0x03, a flags byte and the address; a PREPARE of any other
// length is refused with status 14, as RefusesWhatComesOutOfOrder shows.
Bytes prepare(uint32_t address, uint8_t flags = 0) { return cat({0x5F, 0x03, flags}, be32(address)); }
Bytes dataReq(const Bytes& bytes) { return cat({0x5F, 0x01}, bytes); }
// The expected SUM reply: status 0, then the 32-bit sum of all bytes; accumulating from 0u keeps
// it unsigned and wrapping, so {1, 2, 3} gives 5F 07 00 00 00 00 06.
Bytes sumReply(const Bytes& bytes) {
  return cat({0x5F, 0x07, 0x00}, be32(std::accumulate(bytes.begin(), bytes.end(), 0u)));
}
// The piece size goes high byte first, so writeReq(512) is 5F 05 02 00.
Bytes writeReq(uint16_t size) { return {0x5F, 0x05, uint8_t(size >> 8), uint8_t(size)}; }
const Bytes kInit{0x5F, 0x00}, kSum{0x5F, 0x04}, kLoad{0x5F, 0x02}, kReboot{0x5F, 0x06};
const Bytes kOk{0x5F, 0x07, 0x00};

using Host = simtest::PipeHost;

// One request and the reply it must draw, named so that SCOPED_TRACE tells which step failed.
struct Exchange {
  const char* what;
  Bytes request;
  Bytes reply;  // empty: no reply within 300 ms
};

// Each request is answered before the next is sent. An expected silence waits only 300 ms, since a
// missing reply runs the whole wait out, while an expected reply gets a full second; the check
// fails if silence was expected and anything came back, or the reverse.
void runExchanges(Host& host, const std::vector<Exchange>& cases, uint8_t address = kAddr) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hex(host.ask(c.request, address, c.reply.empty() ? 300ms : 1000ms)), hex(c.reply));
  }
}

// Each test builds its own simulated module over an in-process pipe; tests that loop over cases
// call start again for each case and stop the module at the end of each pass.
class LoaderTest : public ::testing::Test {
 protected:
  // Keeps the configured piece size so that intoLoader can predict what PREPARE announces; with a
  // default config the module announces 512 (0x02 0x00), as the tests below expect.
  void start(jvsim::LoaderConfig config = {}) {
    blockSize_ = config.blockSize;
    jvsim::SimConfig c;
    c.address = kAddr;
    sim_ = SimModule::overPipe(c);
    // The loader first: it must leave the command layer its UEI requests.
    cmds_ = std::make_shared<jvsim::SimCommands>(jvsim::CommandConfig::from(c));
    // The fixture keeps the loader handle so that tests can read its mode, images and stats and
    // set its fault switches while the module runs.
    loader_ = SimLoader::install(*sim_, cmds_, config);
    sim_->addHandler(cmds_);
    // The module is started before the host attaches, because the host is built on the pipe that
    // the running transport offers.
    sim_->start();
    host_ = std::make_unique<Host>(sim_->pipeTransport()->pipe());
  }
  // On any failure the module's transcript goes to stderr, so the failed test's packet history can
  // be read.
  void TearDown() override {
    if (HasFailure() && sim_) std::fprintf(stderr, "%s", sim_->transcript().text().c_str());
  }
  // The pipe that replaced a dropped one.
  void reattach() { host_ = std::make_unique<Host>(sim_->pipeTransport()->pipe()); }

  // INIT, one loader block, LOAD: the module then runs its loader.
  void intoLoader(const Bytes& code = pattern(40, 3)) {
    // The loader block goes to the INIT base in two DATA packets, 26 bytes and the rest. code must
    // therefore hold at least 26 bytes, and the rest must fit the one-byte count. The default
    // 40-byte code sends 26 and then 14, and the SUM covers all 40.
    runExchanges(*host_, {
        {"INIT", kInit, cat({0x5F, 0x00}, be32(0x20000000))},
        {"PREPARE loader block", prepare(0x20000000), {0x5F, 0x07, 0x00, uint8_t(blockSize_ >> 8), uint8_t(blockSize_)}},
        {"DATA 26", dataReq(Bytes(code.begin(), code.begin() + 26)), {0x5F, 0x01, 26}},
        {"DATA rest", dataReq(Bytes(code.begin() + 26, code.end())), {0x5F, 0x01, uint8_t(code.size() - 26)}},
        {"SUM", kSum, sumReply(code)},
        {"LOAD", kLoad, kLoad},
    });
    // A fatal failure here returns only from this helper; the calling test goes on, and its later
    // expectations fail in turn.
    ASSERT_EQ(loader_->mode(), LoaderMode::Loader);
  }

  // One firmware piece: DATA packets of up to 26 bytes, SUM, WRITE.
  void piece(const Bytes& bytes) {
    // Splits a piece into DATA packets of 26 bytes with a shorter last one: 512 bytes go as 19
    // packets of 26 (494 bytes) and one of 18, each echoed with its count. The SUM then covers the
    // whole piece, and WRITE names its full size.
    for (size_t at = 0; at < bytes.size(); at += 26) {
      Bytes part(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(std::min(at + 26, bytes.size())));
      ASSERT_EQ(hex(host_->ask(dataReq(part))), hex({0x5F, 0x01, uint8_t(part.size())}));
    }
    ASSERT_EQ(hex(host_->ask(kSum)), hex(sumReply(bytes)));
    ASSERT_EQ(hex(host_->ask(writeReq(static_cast<uint16_t>(bytes.size())))), hex(kOk));
  }

  // Replaced on every start; assigning the new module destroys the previous one.
  std::unique_ptr<SimModule> sim_;
  std::shared_ptr<jvsim::SimCommands> cmds_;
  std::shared_ptr<SimLoader> loader_;
  // Rebuilt by start and by reattach, since a dropped link leaves the old host on a closed pipe.
  std::unique_ptr<Host> host_;
  // Set by start from the configuration in use.
  uint16_t blockSize_ = 512;
};

// Runs a whole update: the loader block, one firmware block written as two pieces under a single
// PREPARE, then REBOOT, after which the module runs firmware that reports the configured build and
// version.
TEST_F(LoaderTest, TakesLoaderThenFirmwareAndRebootsDroppingTheLink) {
  jvsim::LoaderConfig config;
  config.buildAfterReboot = 62000;
  config.versionAfterReboot = 0x02100000;
  start(config);
  // Read before anything changes, so that the later checks show the reboot replaced the version
  // rather than finding 0x02100000 already there.
  const uint32_t versionBefore = cmds_->get(jvsim::kOptVersion);
  const Bytes code = pattern(40, 3);
  intoLoader(code);
  // The loader image is keyed by block address; the block sent to the INIT base must come back
  // byte for byte.
  EXPECT_EQ(hex(loader_->loaderImage().at(0x20000000)), hex(code));

  const Bytes image = pattern(1000, 11);  // pieces of 512 and 488
  // Flags 5 are kept in the record of PREPAREs checked below; the reply still announces the
  // default 512-byte piece size.
  ASSERT_EQ(hex(host_->ask(prepare(kBlockAddress, 5))), hex({0x5F, 0x07, 0x00, 0x02, 0x00}));
  piece(Bytes(image.begin(), image.begin() + 512));
  piece(Bytes(image.begin() + 512, image.end()));
  // The pieces land one after the other from the block address, the second at kBlockAddress + 512,
  // because one PREPARE covers both WRITEs.
  EXPECT_EQ(hex(loader_->firmwareBytes(kBlockAddress, image.size())), hex(image));
  // Two pieces under one PREPARE make a single entry in the firmware image.
  EXPECT_EQ(loader_->firmwareImage().size(), 1u);
  // Entry 0 is the loader block's PREPARE from intoLoader; entry 1 is the firmware block's.
  ASSERT_EQ(loader_->prepared().size(), 2u);
  EXPECT_EQ(loader_->prepared()[1].flags, 5);
  EXPECT_EQ(loader_->prepared()[1].address, kBlockAddress);

  // Sent without waiting for a reply, since a reboot answers by closing the link rather than with
  // a packet.
  host_->send(kAddr, kReboot);
  EXPECT_TRUE(host_->waitClosed(2s)) << "a reboot drops the link";
  EXPECT_EQ(loader_->mode(), LoaderMode::Firmware);
  EXPECT_EQ(cmds_->get(jvsim::kOptBuild), 62000u);
  EXPECT_NE(versionBefore, 0x02100000u);
  EXPECT_EQ(cmds_->get(jvsim::kOptVersion), 0x02100000u);
  // One reboot, and one write per firmware piece; the loader block was sent with no WRITE, so it
  // adds nothing here.
  EXPECT_EQ(loader_->stats().reboots.load(), 1u);
  EXPECT_EQ(loader_->stats().writes.load(), 2u);
}

// A second PREPARE of the same address starts the block over, so the retried piece replaces the
// first instead of following it.
TEST_F(LoaderTest, ARetriedBlockRewritesFromItsStart) {
  start();
  intoLoader();
  const Bytes first = pattern(512, 1), retry = pattern(512, 2);
  ASSERT_EQ(hex(host_->ask(prepare(kBlockAddress))), hex({0x5F, 0x07, 0x00, 0x02, 0x00}));
  piece(first);
  ASSERT_EQ(hex(host_->ask(prepare(kBlockAddress))), hex({0x5F, 0x07, 0x00, 0x02, 0x00}));
  piece(retry);
  EXPECT_EQ(hex(loader_->firmwareBytes(kBlockAddress, 512)), hex(retry));
  // Firmware that was never written reads as 0xFF, so two 0xFF bytes just past 512 show the retry
  // was not appended after the first piece.
  EXPECT_EQ(hex(loader_->firmwareBytes(kBlockAddress + 512, 2)), hex({0xFF, 0xFF})) << "nothing past the block";
}

// Requests that come out of their order are refused and change nothing.
TEST_F(LoaderTest, RefusesWhatComesOutOfOrder) {
  start();
  // Status 29 answers requests that need an earlier step, and status 14 answers a malformed one,
  // here a PREPARE cut to four bytes. DATA with no open block echoes a count of 0. An option the
  // loader does not handle gets no reply at all, so that step waits out its 300 ms.
  runExchanges(*host_, {
      {"PREPARE before INIT", prepare(0x20000000), {0x5F, 0x07, 29, 0x00, 0x00}},
      {"DATA with no open block takes nothing", dataReq({1, 2, 3}), {0x5F, 0x01, 0}},
      {"WRITE in the running firmware", writeReq(0), {0x5F, 0x07, 29}},
      {"INIT", kInit, cat({0x5F, 0x00}, be32(0x20000000))},
      {"PREPARE of the wrong length", {0x5F, 0x03, 0x00, 0x20}, {0x5F, 0x07, 14, 0x00, 0x00}},
      {"an option the loader lacks", {0x5F, 0x09}, {}},
  });
  // Refused DATA is not counted, so the counter stays at zero after the packet above.
  EXPECT_EQ(loader_->stats().dataPackets.load(), 0u);
}

// A 30-byte piece size makes the bound easy to reach: 26 bytes fit, and five more would make 31,
// so that packet takes nothing.
TEST_F(LoaderTest, RefusesPiecesThatDoNotFitOrDoNotMatchTheirWrite) {
  jvsim::LoaderConfig config;
  config.blockSize = 30;
  start(config);
  intoLoader();
  // WRITE must name the size actually held. A WRITE of 30 and a WRITE with no size are refused
  // with 14, and the 26 bytes stay held. The WRITE of 26 is taken, and a second one finds nothing
  // held.
  runExchanges(*host_, {
      {"PREPARE announces 30", prepare(kBlockAddress), {0x5F, 0x07, 0x00, 0x00, 30}},
      {"DATA 26", dataReq(Bytes(26, 1)), {0x5F, 0x01, 26}},
      {"DATA past the piece size takes nothing", dataReq(Bytes(5, 1)), {0x5F, 0x01, 0}},
      {"WRITE of another size than held", writeReq(30), {0x5F, 0x07, 14}},
      {"WRITE without its size", {0x5F, 0x05}, {0x5F, 0x07, 14}},
      {"WRITE of the piece held", writeReq(26), kOk},
      {"WRITE with nothing held", writeReq(26), {0x5F, 0x07, 14}},
  });
  // Only the 26 bytes covered by the accepted WRITE reach the firmware image.
  EXPECT_EQ(hex(loader_->firmwareBytes(kBlockAddress, 26)), hex(Bytes(26, 1)));
}

// An update cut short in its firmware phase leaves the module in its loader;
// the next run starts over from INIT and sends the whole loader again, in
// one run of DATA packets with no WRITE, whatever the announced piece size.
TEST_F(LoaderTest, ALoaderAlreadyRunningTakesALoaderOfAnySize) {
  // start builds a fresh module for each size and stop ends it at the bottom of the loop, so each
  // size begins in firmware mode with nothing held.
  for (const size_t size : {300u, 2048u, 100000u}) {
    SCOPED_TRACE(std::to_string(size) + "-byte loader");
    start();
    intoLoader();
    // Half a firmware piece held when the host went away.
    ASSERT_EQ(hex(host_->ask(prepare(kBlockAddress))), hex({0x5F, 0x07, 0x00, 0x02, 0x00}));
    ASSERT_EQ(hex(host_->ask(dataReq(pattern(26, 1)))), hex({0x5F, 0x01, 26}));

    const Bytes code = pattern(size, 4);
    // INIT is answered even though the loader already runs. PREPARE of the loader base still
    // announces 512 bytes, a bound the loader block below does not keep to.
    runExchanges(*host_, {{"INIT", kInit, cat({0x5F, 0x00}, be32(0x20000000))},
                          {"PREPARE loader block", prepare(0x20000000), {0x5F, 0x07, 0x00, 0x02, 0x00}}});
    // The loader block goes in 26-byte packets with no WRITE between them, and each packet must be
    // taken whole. 300 bytes make 11 packets of 26 and one of 14; 2048 make 78 and one of 20;
    // 100000 make 3846 and one of 4.
    for (size_t at = 0; at < code.size(); at += 26) {
      const Bytes part(code.begin() + static_cast<long>(at),
                       code.begin() + static_cast<long>(std::min(at + 26, size)));
      ASSERT_EQ(hex(host_->ask(dataReq(part))), hex({0x5F, 0x01, uint8_t(part.size())})) << "at byte " << at;
    }
    // The SUM covers the whole block, a WRITE of a loader block is refused with 29, and LOAD is
    // echoed as before.
    runExchanges(*host_, {{"SUM of the whole block", kSum, sumReply(code)},
                          {"a loader block is not written", writeReq(static_cast<uint16_t>(size)), {0x5F, 0x07, 29}},
                          {"LOAD echoed", kLoad, kLoad}});
    EXPECT_EQ(loader_->mode(), LoaderMode::Loader);
    EXPECT_TRUE(loader_->loaderImage().at(0x20000000) == code) << "the loader block as sent";
    // Two LOADs have now been sent, but the counter stays at 1: a LOAD while the loader already
    // runs is not counted as a restart.
    EXPECT_EQ(loader_->stats().loads.load(), 1u) << "no second restart";

    // Firmware pieces are bounded by the announced size again.
    const Bytes image = pattern(512, 9);
    ASSERT_EQ(hex(host_->ask(prepare(kBlockAddress))), hex({0x5F, 0x07, 0x00, 0x02, 0x00}));
    // Nineteen 26-byte packets, at offsets 0 to 468, fill 494 of the 512 bytes. Another full
    // packet would reach 520 and is refused whole, while the last 18 bytes fit exactly.
    for (long at = 0; at < 494; at += 26) {
      ASSERT_EQ(hex(host_->ask(dataReq(Bytes(image.begin() + at, image.begin() + at + 26)))), hex({0x5F, 0x01, 26}));
    }
    runExchanges(*host_, {{"DATA past the piece size takes nothing", dataReq(Bytes(26, 1)), {0x5F, 0x01, 0}},
                          {"the piece's last 18 bytes", dataReq(Bytes(image.begin() + 494, image.end())), {0x5F, 0x01, 18}},
                          {"SUM", kSum, sumReply(image)},
                          {"WRITE", writeReq(512), kOk}});
    EXPECT_EQ(hex(loader_->firmwareBytes(kBlockAddress, 512)), hex(image));
    sim_->stop();
  }
}

// Pairs a setting of the loader's fault switches, applied after a firmware PREPARE, with the
// exchanges that show its effect.
struct FaultCase {
  const char* what;
  std::function<void(jvsim::LoaderFaults&)> set;
  std::vector<Exchange> exchanges;  // in the loader, after PREPARE of a block
};

TEST_F(LoaderTest, FaultSwitchesChangeTheNextRepliesOnly) {
  const Bytes piece26 = pattern(26, 9);
  // The counts are numbers of replies. wrongDataCount 1 spoils one echo, and those bytes are not
  // kept. sumMismatch 2 adds one to two sums, matching the accumulate from 1u. silenceAfterData 2
  // lets two DATA packets through, after which the loader does not even answer SUM.
  const std::vector<FaultCase> cases = {
      {"wrong DATA count once", [](auto& f) { f.wrongDataCount = 1; },
       {{"echoes 25, bytes not taken", dataReq(piece26), {0x5F, 0x01, 25}},
        {"the same piece again", dataReq(piece26), {0x5F, 0x01, 26}},
        {"the sum counts it once", kSum, sumReply(piece26)}}},
      {"SUM mismatch twice", [](auto& f) { f.sumMismatch = 2; },
       {{"DATA", dataReq(piece26), {0x5F, 0x01, 26}},
        {"sum plus one", kSum, cat({0x5F, 0x07, 0x00}, be32(std::accumulate(piece26.begin(), piece26.end(), 1u)))},
        {"sum plus one again", kSum, cat({0x5F, 0x07, 0x00}, be32(std::accumulate(piece26.begin(), piece26.end(), 1u)))},
        {"then the sum", kSum, sumReply(piece26)}}},
      {"PREPARE error with status 3", [](auto& f) { f.prepareError = 1; f.prepareStatus = 3; },
       {{"status 3, no size", prepare(kBlockAddress), {0x5F, 0x07, 3, 0x00, 0x00}},
        {"no block open", dataReq(piece26), {0x5F, 0x01, 0}},
        {"the next PREPARE succeeds", prepare(kBlockAddress), {0x5F, 0x07, 0x00, 0x02, 0x00}}}},
      {"block size 0", [](auto& f) { f.blockSizeZero = 1; },
       {{"announces 0", prepare(kBlockAddress), {0x5F, 0x07, 0x00, 0x00, 0x00}},
        {"so no piece fits", dataReq(piece26), {0x5F, 0x01, 0}}}},
      {"2-byte WRITE reply", [](auto& f) { f.shortWrite = 1; },
       {{"DATA", dataReq(piece26), {0x5F, 0x01, 26}},
        {"WRITE answered without status", writeReq(26), {0x5F, 0x07}}}},
      {"silence after two pieces", [](auto& f) { f.silenceAfterData = 2; },
       {{"first", dataReq(piece26), {0x5F, 0x01, 26}},
        {"second", dataReq(piece26), {0x5F, 0x01, 26}},
        {"then nothing", dataReq(piece26), {}},
        {"not even SUM", kSum, {}}}},
      {"faults kept for the loader transfer leave the firmware transfer alone",
       [](auto& f) { f.phase = jvsim::kPhaseLoader; f.sumMismatch = -1; f.prepareError = -1; },
       {{"DATA", dataReq(piece26), {0x5F, 0x01, 26}},
        {"true sum", kSum, sumReply(piece26)},
        {"PREPARE", prepare(kBlockAddress), {0x5F, 0x07, 0x00, 0x02, 0x00}}}},
  };
  // Each case gets a fresh module and loader, so that one case's switches cannot reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    intoLoader();
    // The firmware PREPARE comes before the switches are set, so a PREPARE fault strikes the
    // case's own PREPARE and not this one.
    ASSERT_EQ(hex(host_->ask(prepare(kBlockAddress))), hex({0x5F, 0x07, 0x00, 0x02, 0x00}));
    c.set(loader_->faults());
    runExchanges(*host_, c.exchanges);
    sim_->stop();
  }
}

// With the phase set to the loader, the faults hit the loader transfer. The first INIT gives only
// three bytes of its base. The loader block's sum is one high: {1, 2, 3} sums to 6 but is answered
// as 7.
TEST_F(LoaderTest, ShortInitAndLoaderPhaseFaults) {
  start();
  loader_->faults().phase = jvsim::kPhaseLoader;
  loader_->faults().shortInit = 1;
  loader_->faults().sumMismatch = 1;
  runExchanges(*host_, {
      {"INIT with 3 bytes of base", kInit, {0x5F, 0x00, 0x20, 0x00, 0x00}},
      {"INIT again", kInit, cat({0x5F, 0x00}, be32(0x20000000))},
      {"PREPARE", prepare(0x20000000), {0x5F, 0x07, 0x00, 0x02, 0x00}},
      {"DATA", dataReq({1, 2, 3}), {0x5F, 0x01, 3}},
      {"loader block sum off by one", kSum, cat({0x5F, 0x07, 0x00}, be32(7))},
  });
}

// The LOAD echo goes missing in two ways: it is withheld on a link that stays up, or it is lost
// with a link that drops on restart. In both cases it comes later, on the live link, and only
// after the host's sync query.
TEST_F(LoaderTest, LoadWithoutEchoEchoesOnTheNextLinkOnceSynced) {
  struct Case {
    const char* what;
    bool dropsLink;
    bool noEcho;
  };
  for (const Case& c : {Case{"no LOAD echo, link kept", false, true}, Case{"restart drops the link", true, false}}) {
    SCOPED_TRACE(c.what);
    jvsim::LoaderConfig config;
    config.restartDropsLink = c.dropsLink;
    start(config);
    loader_->faults().noLoadEcho = c.noEcho;
    runExchanges(*host_, {{"INIT", kInit, cat({0x5F, 0x00}, be32(0x20000000))}, {"LOAD: no echo", kLoad, {}}});
    EXPECT_EQ(loader_->mode(), LoaderMode::Loader);
    // A restart that drops the link leaves the old host on a closed pipe, so a new host is
    // attached to the pipe that replaced it.
    if (c.dropsLink) {
      EXPECT_TRUE(host_->waitClosed(2s));
      reattach();
    }
    // Half a second of quiet shows the echo is not sent on its own.
    EXPECT_TRUE(host_->packet(500ms).empty()) << "the echo waits for the host's sync";
    const auto synced = std::chrono::steady_clock::now();
    // An empty request to the sync query address draws an empty packet from kAddr, which
    // lastAddress records.
    EXPECT_EQ(hex(host_->ask({}, jvsim::kSyncQueryAddress)), hex({}));  // answered with an empty packet
    EXPECT_EQ(host_->lastAddress, kAddr);
    // packet returns the sender's address ahead of the data, hence kAddr in front of the LOAD
    // bytes.
    EXPECT_EQ(hex(host_->packet(1500ms)), hex(cat({kAddr}, kLoad)));
    // The echo is held back for at least 250 ms after the sync was answered.
    EXPECT_GE(std::chrono::steady_clock::now() - synced, 250ms) << "not before the host settled the link";
    EXPECT_TRUE(host_->packet(500ms).empty()) << "one echo only";
    sim_->stop();
  }
}

// With neverComesBack, LOAD gets no echo and the link drops. On the new link the module answers
// neither the sync query nor INIT, and its mode is Gone.
TEST_F(LoaderTest, ALinkThatNeverComesBack) {
  start();
  loader_->faults().neverComesBack = true;
  runExchanges(*host_, {{"INIT", kInit, cat({0x5F, 0x00}, be32(0x20000000))}, {"LOAD", kLoad, {}}});
  EXPECT_TRUE(host_->waitClosed(2s));
  reattach();
  EXPECT_EQ(hex(host_->ask({}, jvsim::kSyncQueryAddress, 500ms)), hex({})) << "no sync answer either";
  // Nothing was received from any module on the new host, so its last address stays 0.
  EXPECT_EQ(host_->lastAddress, 0);
  EXPECT_EQ(hex(host_->ask(kInit, kAddr, 300ms)), hex({}));
  EXPECT_EQ(loader_->mode(), LoaderMode::Gone);
}

// A chunked UEI set of option 10: header, up to 24 bytes, trailer.
std::vector<Bytes> ueiChunks(const Bytes& block) {
  std::vector<Bytes> out;
  size_t sent = 0;
  uint8_t seq = 0;
  // Each chunk is 5F 8A 20, up to 24 data bytes and a trailer. 40 bytes make two chunks: 24 bytes
  // with trailer 0x80, then 16 bytes with trailer 0x01. The do-while yields one chunk even for an
  // empty block.
  do {
    const size_t n = std::min<size_t>(24, block.size() - sent);
    Bytes c{0x5F, 0x8A, 0x20};
    c.insert(c.end(), block.begin() + static_cast<long>(sent), block.begin() + static_cast<long>(sent + n));
    sent += n;
    // The low bits number the chunks from 0, and 0x80 is set on every chunk except the last.
    c.push_back(static_cast<uint8_t>((sent < block.size() ? 0x80 : 0) | seq++));
    out.push_back(c);
  } while (sent < block.size());
  return out;
}

// A piece can arrive as one chunked UEI block in place of DATA packets; SUM and WRITE then treat
// the block as the whole piece.
TEST_F(LoaderTest, TakesAWholePieceAsOneUeiBlock) {
  start();
  intoLoader();
  const Bytes hasUei{0x49, 0x01, 0x5F, 0x0A, 0x00, 0x80};
  // The reply repeats the query with 0 as its last byte while UEI data is allowed; after
  // setUeiData(false) below, that byte is non-zero.
  EXPECT_EQ(hex(host_->ask(hasUei)), hex({0x49, 0x01, 0x5F, 0x0A, 0x00, 0}));
  const Bytes bytes = pattern(300, 5);
  ASSERT_EQ(hex(host_->ask(prepare(kBlockAddress))), hex({0x5F, 0x07, 0x00, 0x02, 0x00}));
  auto chunks = ueiChunks(bytes);
  // Only the final chunk draws a reply, so the others are sent without waiting: 300 bytes make 13
  // chunks, 12 of 24 bytes and one of 12.
  for (size_t i = 0; i + 1 < chunks.size(); ++i) host_->send(kAddr, chunks[i]);
  // 5F CA 00 acknowledges the whole block once its last chunk is in.
  EXPECT_EQ(hex(host_->ask(chunks.back())), hex({0x5F, 0xCA, 0x00}));
  EXPECT_EQ(hex(host_->ask(kSum)), hex(sumReply(bytes)));
  EXPECT_EQ(hex(host_->ask(writeReq(300))), hex(kOk));
  EXPECT_EQ(hex(loader_->firmwareBytes(kBlockAddress, 300)), hex(bytes));
  // The 13 chunks count as a single UEI piece.
  EXPECT_EQ(loader_->stats().ueiPieces.load(), 1u);

  // A block larger than the piece size is refused whole.
  auto tooBig = ueiChunks(pattern(513, 1));
  for (size_t i = 0; i + 1 < tooBig.size(); ++i) host_->send(kAddr, tooBig[i]);
  // 513 bytes is one more than the announced 512. The block is refused after its last chunk with a
  // reply that ends in status 14.
  EXPECT_EQ(hex(host_->ask(tooBig.back())), hex({0x5F, 0xCA, 0x80, 14}));

  loader_->setUeiData(false);
  EXPECT_NE(host_->ask(hasUei).back(), 0) << "hasUEI refused";
}

TEST_F(LoaderTest, SilenceAfterAUeiPieceCoversTheBlocksAfterIt) {
  start();
  intoLoader();
  ASSERT_EQ(hex(host_->ask(prepare(kBlockAddress))), hex({0x5F, 0x07, 0x00, 0x02, 0x00}));
  // Set after PREPARE, so the count of 1 is spent on the UEI piece below, which counts as one
  // piece however many chunks it takes.
  loader_->faults().silenceAfterData = 1;
  auto chunks = ueiChunks(pattern(40, 5));
  host_->send(kAddr, chunks[0]);
  EXPECT_EQ(hex(host_->ask(chunks[1])), hex({0x5F, 0xCA, 0x00})) << "the piece that ends it is still taken";
  EXPECT_EQ(hex(host_->ask(kSum, kAddr, 300ms)), hex({}));
  host_->send(kAddr, chunks[0]);
  EXPECT_EQ(hex(host_->ask(chunks[1], kAddr, 300ms)), hex({}));
  EXPECT_EQ(hex(host_->ask({0x03, 0x48, 0x20})), hex({0x03, 0x08, 0x00, 0x13})) << "the system entity still answers";
}

// A test that cuts an update off in its firmware phase needs the module to
// stay there, answering nothing, until the cut is made.
TEST_F(LoaderTest, HoldsAtTheFirstFirmwareWriteUntilReleased) {
  start();
  intoLoader();
  // With holdAtWrite set, the first firmware WRITE is taken but not answered, and the loader
  // answers nothing after it until endSilence.
  loader_->faults().holdAtWrite = true;
  const Bytes first = pattern(26, 1), second = pattern(40, 2);
  runExchanges(*host_, {
      {"PREPARE", prepare(kBlockAddress), {0x5F, 0x07, 0x00, 0x02, 0x00}},
      {"DATA", dataReq(first), {0x5F, 0x01, 26}},
      {"SUM", kSum, sumReply(first)},
      {"WRITE: no reply", writeReq(26), {}},
      {"PREPARE held", prepare(kBlockAddress + 0x100), {}},
      {"DATA held", dataReq(pattern(26, 2)), {}},
      {"SUM held", kSum, {}},
      {"WRITE held", writeReq(26), {}},
  });
  auto chunks = ueiChunks(second);
  host_->send(kAddr, chunks[0]);
  // The first chunk goes with send and the last with ask; an empty answer shows the UEI path is
  // held as well.
  EXPECT_EQ(hex(host_->ask(chunks[1], kAddr, 300ms)), hex({})) << "a whole-piece block is held too";
  host_->send(kAddr, kReboot);
  EXPECT_EQ(hex(host_->ask({0x03, 0x48, 0x20})), hex({0x03, 0x08, 0x00, 0x13})) << "the system entity still answers";
  // The host's pipe is still open, so the held REBOOT did not drop the link.
  EXPECT_FALSE(host_->closed) << "REBOOT held, not carried out";
  EXPECT_EQ(loader_->mode(), LoaderMode::Loader);
  EXPECT_EQ(loader_->stats().reboots.load(), 0u);
  EXPECT_EQ(loader_->stats().ueiPieces.load(), 0u);
  // The first 26 bytes are the held piece and 0xFF follows: that piece reached the image, and
  // nothing sent after it did.
  EXPECT_EQ(hex(loader_->firmwareBytes(kBlockAddress, 28)), hex(cat(first, {0xFF, 0xFF})))
      << "the held WRITE's piece is written, nothing after it";

  // endSilence lifts the hold, and the transcript records the release exactly once.
  loader_->endSilence(*sim_);
  EXPECT_EQ(sim_->transcript().countEvents("[04] loader hold released"), 1u);
  ASSERT_EQ(hex(host_->ask(prepare(kBlockAddress))), hex({0x5F, 0x07, 0x00, 0x02, 0x00}));
  chunks = ueiChunks(second);
  host_->send(kAddr, chunks[0]);
  EXPECT_EQ(hex(host_->ask(chunks[1])), hex({0x5F, 0xCA, 0x00})) << "the command layer answers the entity again";
  EXPECT_EQ(hex(host_->ask(kSum)), hex(sumReply(second)));
  // The second WRITE is answered at once, so the hold applied only to the first firmware WRITE.
  EXPECT_EQ(hex(host_->ask(writeReq(40))), hex(kOk)) << "one hold only";
  EXPECT_EQ(hex(loader_->firmwareBytes(kBlockAddress, 40)), hex(second));
}

// A loader installed as sub-module 0x0A behind a router takes a firmware block and then a reboot
// without the router's link closing.
TEST_F(LoaderTest, ASubModuleBehindARouterKeepsTheRoutersLink) {
  jvsim::SimConfig c;
  c.address = kAddr;
  sim_ = SimModule::overPipe(c);
  cmds_ = jvsim::SimCommands::install(*sim_);
  auto router = jvsim::SimRouter::install(*sim_, cmds_);
  router->addSubModule(0x0A, 0x00A0000A);
  auto sub = SimLoader::installSub(*sim_, *router, 0x0A);
  sim_->start();
  host_ = std::make_unique<Host>(sim_->pipeTransport()->pipe());
  ASSERT_EQ(hex(host_->ask({0x03, 0x94, 0x20, 0x01})), hex({0x03, 0xD4, 0x00}));  // routeToMe
  // The sub-module goes from INIT straight to LOAD with no loader block, which is why its loader
  // image is empty at the end.
  runExchanges(*host_, {
      {"INIT", kInit, cat({0x5F, 0x00}, be32(0x20000000))},
      {"LOAD", kLoad, kLoad},
      {"PREPARE", prepare(kBlockAddress), {0x5F, 0x07, 0x00, 0x02, 0x00}},
      {"DATA", dataReq({9, 8, 7}), {0x5F, 0x01, 3}},
      {"SUM", kSum, sumReply({9, 8, 7})},
      {"WRITE", writeReq(3), kOk},
  }, 0x0A);
  // The replies came from 0x0A, the sub-module's address.
  EXPECT_EQ(host_->lastAddress, 0x0A);
  host_->send(0x0A, kReboot);
  // Waits 400 ms for a close that must not come; false means the pipe stayed open.
  EXPECT_FALSE(host_->waitClosed(400ms)) << "the router's link stays up";
  EXPECT_EQ(sub->stats().reboots.load(), 1u);
  EXPECT_EQ(hex(sub->firmwareBytes(kBlockAddress, 3)), hex({9, 8, 7}));
  EXPECT_TRUE(sub->loaderImage().empty());
}

// ---- the sim program's options -------------------------------------------

struct OptionCase {
  std::vector<std::string> args;
  int result;  // of the last option parsed
};

// Builds a program-style argv from copies of the strings, because argv needs writable char
// pointers, with "sim" in slot 0. parseLoaderOption is called with the running index and stops at
// the first result not above zero, and the last result is returned. An empty list returns 0.
int parseAll(const std::vector<std::string>& args, jvsim::LoaderSetup& setup) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv{const_cast<char*>("sim")};
  for (auto& a : copy) argv.push_back(a.data());
  int last = 0;
  for (int i = 1; i < static_cast<int>(argv.size()); ++i) {
    last = jvsim::parseLoaderOption(static_cast<int>(argv.size()), argv.data(), i, setup);
    if (last <= 0) break;
  }
  return last;
}

TEST(LoaderOptions, ParseValuesAndRefuseBadOnes) {
  // A value must be present and known. "--block-size 0", status 0 in "--fault-prepare", a 0 delay
  // in "--fault-drop-after-load" and block 0 in "--fault-quiet" are refused with -1, and an option
  // the loader does not know returns 0.
  const std::vector<OptionCase> cases = {
      {{"--fault-sum", "4", "--fault-phase", "loader", "--block-size", "0x100"}, 1},
      {{"--fault-prepare", "1:7", "--fault-no-load-echo", "--fault-serial", "ABCD"}, 1},
      {{"--block-size", "0"}, -1},
      {{"--fault-phase", "sometimes"}, -1},
      {{"--fault-prepare", "1:0"}, -1},
      {{"--fault-sum"}, -1},
      {{"--fault-data-count", "-2"}, -1},
      {{"--fault-reboot", "silent:250", "--fault-ignore-reboot"}, 1},
      {{"--fault-reboot", "close"}, 1},
      {{"--fault-reboot", "unplug"}, -1},
      {{"--fault-reboot", "reset:-1"}, -1},
      {{"--fault-drop-after-load", "50:close"}, 1},
      {{"--fault-drop-after-load", "0"}, -1},
      {{"--fault-drop-after-load", "50:unplug"}, -1},
      {{"--fault-quiet", "2:2000"}, 1},
      {{"--fault-quiet", "2"}, -1},
      {{"--fault-quiet", "0:2000"}, -1},
      {{"--fault-dark", "load:3000"}, 1},
      {{"--fault-dark", "piece0:forever"}, -1},
      {{"--fault-dark", "load"}, -1},
      {{"--fault-dark", "later:10"}, -1},
      {{"--fault-dark", "echo:soon"}, -1},
      {{"--fault-hold", "write"}, 1},
      {{"--fault-hold", "sum"}, -1},
      {{"--fault-hold"}, -1},
      {{"--not-ours"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    jvsim::LoaderSetup setup;
    EXPECT_EQ(parseAll(c.args, setup), c.result);
  }
  // "0x100" is read as 256, the serial "ABCD" as 0xABCD, and "1:7" is split into the count 1 and
  // the status 7.
  jvsim::LoaderSetup s;
  ASSERT_EQ(parseAll({"--fault-sum", "4", "--fault-phase", "loader", "--block-size", "0x100", "--fault-prepare", "1:7",
                      "--fault-serial", "ABCD", "--restart-drops"},
                     s),
            1);
  EXPECT_EQ(s.sum, 4);
  EXPECT_EQ(s.phase, jvsim::kPhaseLoader);
  EXPECT_EQ(s.config.blockSize, 0x100);
  EXPECT_EQ(s.prepare, 1);
  EXPECT_EQ(s.prepareStatus, 7);
  EXPECT_EQ(s.serial, 0xABCD);
  EXPECT_TRUE(s.config.restartDropsLink);

  jvsim::LoaderSetup r;
  ASSERT_EQ(parseAll({"--fault-reboot", "silent:250", "--fault-ignore-reboot"}, r), 1);
  EXPECT_EQ(r.rebootRestart, jvsim::Restart::Silent);
  EXPECT_EQ(r.rebootBackMs, 250);
  EXPECT_TRUE(r.ignoreReboot);
  jvsim::LoaderSetup closed;
  ASSERT_EQ(parseAll({"--fault-reboot", "close"}, closed), 1);
  EXPECT_EQ(closed.rebootRestart, jvsim::Restart::Close);
  EXPECT_EQ(closed.rebootBackMs, -1) << "the configured time unless given";

  jvsim::LoaderSetup link;
  ASSERT_EQ(parseAll({"--fault-drop-after-load", "50:silent", "--fault-quiet", "3:1500"}, link), 1);
  EXPECT_EQ(link.dropAfterLoadMs, 50);
  EXPECT_EQ(link.dropAfterLoadHow, jvsim::Restart::Silent);
  EXPECT_EQ(link.quietAtBlock, 3);
  EXPECT_EQ(link.quietForMs, 1500);

  jvsim::LoaderSetup held;
  ASSERT_EQ(parseAll({"--fault-hold", "write"}, held), 1);
  EXPECT_TRUE(held.holdAtWrite);

  struct DarkCase {
    std::string value;
    jvsim::DarkAt at;
    int count, ms;
  };
  // A dark point names where the module goes dark and for how long. "forever" and 0 both give
  // kDarkForever, and "piece7" sets the count to 7, where the other points count 1.
  for (const DarkCase& c : {DarkCase{"load:forever", jvsim::DarkAt::Load, 1, jvsim::kDarkForever},
                            DarkCase{"echo:0", jvsim::DarkAt::Echo, 1, jvsim::kDarkForever},
                            DarkCase{"piece7:2500", jvsim::DarkAt::Piece, 7, 2500},
                            DarkCase{"reboot:20000", jvsim::DarkAt::Reboot, 1, 20000}}) {
    SCOPED_TRACE(c.value);
    jvsim::LoaderSetup d;
    ASSERT_EQ(parseAll({"--fault-dark", c.value}, d), 1);
    EXPECT_EQ(d.darkAt, c.at);
    EXPECT_EQ(d.darkAtCount, c.count);
    EXPECT_EQ(d.darkForMs, c.ms);
  }
}

// installLoaders returns false when the named sub-module does not exist or the module has no
// command layer. On success the setup's serial and model go to the named sub-module, while the
// module's own serial stays as configured.
TEST(LoaderOptions, InstallPutsTheFaultsOnTheNamedModule) {
  jvsim::SimConfig c;
  c.address = kAddr;
  auto sim = SimModule::overPipe(c);
  auto own = jvsim::SimCommands::install(*sim);
  auto router = jvsim::SimRouter::install(*sim, own);
  auto sub = router->addSubModule(0x0A, 0x00A0000A);
  jvsim::LoaderSetup setup;
  setup.serial = 0x11111111;
  setup.model = 0x22;
  EXPECT_FALSE(jvsim::installLoaders(*sim, setup, 0x0C)) << "no sub-module there";
  auto sim2 = SimModule::overPipe(c);
  auto own2 = jvsim::SimCommands::install(*sim2);
  auto router2 = jvsim::SimRouter::install(*sim2, own2);
  auto sub2 = router2->addSubModule(0x0A, 0x00A0000A);
  ASSERT_TRUE(jvsim::installLoaders(*sim2, setup, 0x0A));
  EXPECT_EQ(sub2->get(jvsim::kOptSerialNumber), 0x11111111u);
  EXPECT_EQ(sub2->get(jvsim::kOptModel), 0x22u);
  EXPECT_EQ(own2->get(jvsim::kOptSerialNumber), c.serial);
  auto bare = SimModule::overPipe(c);
  EXPECT_FALSE(jvsim::installLoaders(*bare, setup, -1)) << "no command layer";
}

}  // namespace

namespace {

// A raw TCP host: connect, send one packet, read one back.
int tcpConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.6", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

Bytes tcpAsk(int fd, const Bytes& d) {
  // Frames a request as the module address, a one-byte length and the data, so d must hold at most
  // 255 bytes.
  Bytes w{kAddr, static_cast<uint8_t>(d.size())};
  w.insert(w.end(), d.begin(), d.end());
  if (send(fd, w.data(), w.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(w.size())) return {};
  Bytes in;
  // Reads until the two header bytes and the length they announce are in, waiting at most one
  // second per read. A send failure, a timeout, or a closed or reset connection all return an
  // empty reply, which the callers read as no answer.
  while (in.size() < 2 || in.size() < 2u + in[1]) {
    pollfd p{fd, POLLIN, 0};
    uint8_t b[64];
    if (poll(&p, 1, 1000) <= 0) return {};
    const ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) return {};
    in.insert(in.end(), b, b + n);
  }
  // Drops the address and length bytes, leaving only the data.
  return Bytes(in.begin() + 2, in.end());
}

TEST(LoaderOverTcp, ARebootRefusesConnectionsUntilTheModuleIsBack) {
  jvsim::SimConfig c;
  c.address = kAddr;
  // Port 0 lets the system pick a free port, which is then read back from sim->tcp()->port().
  auto sim = SimModule::overTcp("127.0.0.6", 0, c);
  auto cmds = jvsim::SimCommands::install(*sim);
  jvsim::LoaderConfig config;
  // The module stays offline for 700 ms after REBOOT; the check below allows 650 ms.
  config.rebootOfflineMs = 700;
  auto loader = SimLoader::install(*sim, cmds, config);
  sim->start();
  const uint16_t port = sim->tcp()->port();
  int fd = tcpConnect(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(hex(tcpAsk(fd, kInit)), hex(cat({0x5F, 0x00}, be32(0x20000000))));
  ASSERT_EQ(hex(tcpAsk(fd, kLoad)), hex(kLoad));
  const auto rebooted = std::chrono::steady_clock::now();
  EXPECT_EQ(hex(tcpAsk(fd, kReboot)), hex({})) << "no reply; the connection is reset";
  close(fd);
  // The transcript event marks the module going offline; a refused connect only means something
  // after it.
  ASSERT_TRUE(sim->transcript().waitForEvent("disconnect (offline)", 1, 2s));
  EXPECT_LT(tcpConnect(port), 0) << "refused while rebooting";
  ASSERT_TRUE(sim->transcript().waitForEvent("online", 1, 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - rebooted, 650ms);
  fd = tcpConnect(port);
  ASSERT_GE(fd, 0) << "back on the same port";
  // INIT is answered again on the new connection, with the module back in firmware mode, as the
  // final check shows.
  EXPECT_EQ(hex(tcpAsk(fd, kInit)), hex(cat({0x5F, 0x00}, be32(0x20000000)))) << "in its firmware again";
  close(fd);
  EXPECT_EQ(loader->mode(), LoaderMode::Firmware);
}

// Unplugged, a held module is free for the next host.
TEST(LoaderOverTcp, AHoldEndsWhenTheLinkDrops) {
  jvsim::SimConfig c;
  c.address = kAddr;
  auto sim = SimModule::overTcp("127.0.0.6", 0, c);
  auto cmds = jvsim::SimCommands::install(*sim);
  auto loader = SimLoader::install(*sim, cmds);
  loader->faults().holdAtWrite = true;
  sim->start();
  int fd = tcpConnect(sim->tcp()->port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(hex(tcpAsk(fd, kInit)), hex(cat({0x5F, 0x00}, be32(0x20000000))));
  ASSERT_EQ(hex(tcpAsk(fd, kLoad)), hex(kLoad));
  ASSERT_EQ(hex(tcpAsk(fd, prepare(kBlockAddress))), hex({0x5F, 0x07, 0x00, 0x02, 0x00}));
  ASSERT_EQ(hex(tcpAsk(fd, dataReq({1, 2, 3}))), hex({0x5F, 0x01, 3}));
  EXPECT_EQ(hex(tcpAsk(fd, writeReq(3))), hex({})) << "held";
  close(fd);
  // Waits for the release event rather than sleeping, so that the new connection is made only
  // after the hold has ended.
  ASSERT_TRUE(sim->transcript().waitForEvent("[04] loader hold released: the link dropped", 1, 2s));
  fd = tcpConnect(sim->tcp()->port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(hex(tcpAsk(fd, prepare(kBlockAddress))), hex({0x5F, 0x07, 0x00, 0x02, 0x00})) << "the loader answers again";
  close(fd);
}

}  // namespace
