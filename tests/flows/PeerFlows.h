// The fixture of the end-to-end tests against simulated network modules in
// the peer namespace of scripts/netns: the peer addresses, a fresh store,
// the simulated update server and the discovery responder, and the modules
// to stop at the end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FlowsFixture.h"
#include "NetnsPeer.h"

namespace flows {

class PeerFlows : public ::testing::Test {
 protected:
  // Skips outside the harness. Derived set-ups call it first and return
  // when IsSkipped().
  void SetUp() override {
    const std::string why = netns::Unavailable();
    if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
    peers_ = netns::PeerAddresses();
    ASSERT_GE(peers_.size(), 2u);
    root_ = freshRoot(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  void TearDown() override {
    responder_.reset();
    for (SimulatedModule* m : modules_) {
      if (m->sim) m->sim->stop();
    }
    server_.stop();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Bus address of the i-th module behind a router of startModuleAndRouter.
  static uint8_t subAddress(int i) { return static_cast<uint8_t>(0x0A + 2 * i); }

  // A module (address 6) at the first peer address and a router (address 2)
  // at the second with `subs` modules behind it, serial numbers from
  // firstSub on, all running a build that becomes buildAfter on update and
  // announced by the discovery responder.
  void startModuleAndRouter(SimulatedModule& module, uint32_t moduleSerial, SimulatedModule& router,
                            uint32_t routerSerial, uint32_t firstSub, int subs, uint32_t buildAfter) {
    module = peerModule(peers_[0], moduleSerial, 6, "Net module", buildAfter);
    router = peerModule(peers_[1], routerSerial, 2, "Router", 0);
    for (int i = 0; i < subs; ++i) router.addSub(subAddress(i), firstSub + i, 0x13, buildAfter);
    modules_ = {&module, &router};
    startInPeer({&module, &router});
    responder_ = std::make_unique<netns::PeerProcess>(std::vector<std::string>{
        std::string(JV_BINARY_DIR) + "/sim/udpresponder/udpresponder", "--listen", peers_[0], "--lifetime", "600",
        "--module", discoveryEntry(module, peers_[0]), "--module", discoveryEntry(router, peers_[1])});
    ASSERT_TRUE(responder_->waitFor("ready"));
  }

  std::vector<std::string> peers_;
  fs::path root_;
  updatesim::UpdateServer server_;
  std::unique_ptr<netns::PeerProcess> responder_;
  std::vector<SimulatedModule*> modules_;  // stopped by TearDown
};

}  // namespace flows
