// The updater program updating a module behind a simulated network router
// in the peer namespace of scripts/netns: what the screen says while the
// run searches the network for the router and its bus for the module.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PeerFlows.h"

namespace {

using namespace flows;

const std::string kResponder = std::string(JV_BINARY_DIR) + "/sim/udpresponder/udpresponder";

constexpr uint32_t kRouter = 0xD272031D;
constexpr uint32_t kSub = 0x2181F0EE;

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class RouterWaits : public PeerFlows {
 protected:
  void SetUp() override {
    PeerFlows::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    subFirmware_.serial = kSub;
    server_.setConfig(serverConfig({subFirmware_}));
    ASSERT_TRUE(server_.start());
    router_ = peerModule(peers_[1], kRouter, 2, "Router", 0);
    router_.addSub(0x0A, kSub, 0x13, subFirmware_.build);
    modules_ = {&router_};
    startInPeer({&router_});
    responder_ = std::make_unique<netns::PeerProcess>(std::vector<std::string>{
        kResponder, "--listen", peers_[0], "--lifetime", "120", "--module", discoveryEntry(router_, peers_[1])});
    ASSERT_TRUE(responder_->waitFor("ready"));
  }

  Firmware subFirmware_;
  SimulatedModule router_;
};

// Each network search listens for seconds: the screen says what it looks
// for before each one, and the router is not searched for twice over to
// learn how it is connected.
TEST_F(RouterWaits, EverySearchSaysWhatItWaitsFor) {
  const fs::path file = root_ / "sub.bird";
  std::string why;
  ASSERT_TRUE(birdsim::writeFile(file.string(), subFirmware_.file(), &why)) << why;
  const ProcessResult r =
      runUpdater(UPDATER_BIN, {}, server_.url(), root_, {"-U", "-d", hex8(kSub), "-r", hex8(kRouter), "-f", file.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::string behind = "Searching for module [2181F0EE] behind router [D272031D]\n";
  const std::string search = "Searching the network for module [D272031D]\n";
  const size_t behindAt = r.out.find(behind);
  ASSERT_NE(behindAt, std::string::npos) << r.out;
  // The bus scan finds the router on the network, then the update connects
  // to it there: two searches, each announced.
  EXPECT_EQ(count(r.out, search), 2u) << r.out;
  EXPECT_LT(behindAt, r.out.find(search)) << r.out;
  EXPECT_LT(r.out.rfind(search), r.out.find("Transferring loader to device")) << r.out;
}

}  // namespace
