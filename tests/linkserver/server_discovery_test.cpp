// A shared USB link is found by the network-link discovery: a local-only
// server answers the multicast search on 127.0.0.1, a server on the network
// answers the beacon search on the interface it chose. Runs in a network
// namespace of its own (scripts/netns), so the fixed discovery ports are
// its alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "DiscoverySlots.h"
#include "SimCommands.h"
#include "WaitUntil.h"
#include "SimModule.h"
#include "aDiscovery.h"
#include "aLink.h"
#include "aLinkTable.h"
#include "aServer.h"
#include "aUSB.h"
#include "aUSBNodeSeam.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSerial = 0x0012ABCD;

uint32_t ipv4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

std::string nodeFormat() {
  return (std::filesystem::temp_directory_path() / ("jvsrvdisc-" + std::to_string(getpid()) + "-%08X")).string();
}

bool collect(const linkSpec* spec, bool* success, void* ref) {
  static_cast<std::vector<linkSpec>*>(ref)->push_back(*spec);
  *success = true;
  return true;
}

class ServerDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* skip = std::getenv("JV_NETNS_SKIP")) GTEST_SKIP() << skip;
    if (!std::getenv("JV_NETNS_HOST_ADDR")) GTEST_SKIP() << "not run through scripts/netns";
    ASSERT_EQ(jvusb_set_node_path_format(nodeFormat().c_str()), aErrNone);
    char path[512];
    std::snprintf(path, sizeof path, nodeFormat().c_str(), kSerial);
    sim_ = jvsim::SimModule::overPty(path);
    jvsim::SimCommands::install(*sim_);
    sim_->start();
  }
  void TearDown() override {
    if (client_) aLink_Destroy(&client_);
    sim_.reset();
    jvusb_set_node_path_format(nullptr);
  }
  std::vector<linkSpec> search(uint32_t networkInterface) {
    std::vector<linkSpec> found;
    aDiscovery_EnumerateModules(LINK_ALANIC, collect, &found, networkInterface);
    return found;
  }

  std::unique_ptr<jvsim::SimModule> sim_;
  aLinkRef client_ = 0;
};

TEST_F(ServerDiscoveryTest, LocalOnlyServerAnswersTheMulticastSearch) {
  uint16_t port = 0;
  uint32_t iface = ipv4("127.0.0.1");
  client_ = aLink_CreateServer(kSerial, &port, &iface, true);
  ASSERT_NE(client_, 0u) << sim_->transcript().text();
  std::vector<linkSpec> found = search(ipv4("127.0.0.1"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].type, static_cast<uint32_t>(LINK_ALANIC));
  EXPECT_EQ(found[0].serialNumber, kSerial);
  EXPECT_EQ(found[0].model, 0x13u);
  EXPECT_EQ(found[0].address, ipv4("127.0.0.1"));
  EXPECT_EQ(found[0].port, port);
  // What discovery names is a working client link.
  aLinkRef other = aLink_CreateClient(found[0].address, static_cast<uint16_t>(found[0].port), 0);
  ASSERT_NE(other, 0u);
  const uint8_t echo[] = {0x17, 0x3C};
  aPacket* p = aPacket_CreateWithData(4, sizeof echo, echo);
  ASSERT_EQ(aLink_PutPacket(other, p), aErrNone);
  aPacket_Destroy(&p);
  aPacket* reply = aLink_AwaitPacket(other, 3000);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->length, 2);
  EXPECT_EQ(reply->data[1], 0x3C);
  aPacket_Destroy(&reply);
  aLink_Destroy(&other);
}

size_t entriesOf(const char* directory) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(directory), {}));
}

// The 51st local server of a host finds every discovery slot taken: its
// create fails and leaves no thread, socket or port behind (the module is
// free for a plain link); once a slot is free, a create succeeds and is
// found.
TEST_F(ServerDiscoveryTest, ServerWithoutADiscoverySlotIsNotCreated) {
  std::vector<jvtest::HeldSlot> slots = jvtest::holdDiscoverySlots();
  for (const jvtest::HeldSlot& slot : slots) ASSERT_NE(slot, nullptr) << "a slot is held already";
  uint16_t port = 0;
  uint32_t iface = ipv4("127.0.0.1");
  // The first try also starts what lasts the process (the ZeroMQ context's
  // threads), which is not a failed create's to end; the second is counted.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const size_t threads = entriesOf("/proc/self/task");
    const size_t descriptors = entriesOf("/proc/self/fd");
    aLinkRef made = aLink_CreateServer(kSerial, &port, &iface, true);
    EXPECT_EQ(made, 0u) << "created a server nobody can find";
    if (made) aLink_Destroy(&made);
    if (attempt == 0) continue;
    EXPECT_EQ(entriesOf("/proc/self/task"), threads);
    // ZeroMQ closes a socket's descriptor on its own thread, soon after.
    EXPECT_TRUE(jvtest::waitUntil([&] { return entriesOf("/proc/self/fd") == descriptors; }, 5s))
        << entriesOf("/proc/self/fd") << " descriptors, " << descriptors << " before";
  }
  aLinkRef plain = aLink_CreateUSB(kSerial);
  EXPECT_NE(plain, 0u) << "the module is still held for sharing";
  if (plain) aLink_Destroy(&plain);

  slots.pop_back();
  client_ = aLink_CreateServer(kSerial, &port, &iface, true);
  ASSERT_NE(client_, 0u) << sim_->transcript().text();
  // A search asks every held slot and waits for each: only the server's stay.
  slots.clear();
  const std::vector<linkSpec> found = search(ipv4("127.0.0.1"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].port, port);
}

TEST_F(ServerDiscoveryTest, NetworkServerTakesTheFirstInterfaceAndAnswersTheBeacon) {
  const uint32_t host = ipv4(std::getenv("JV_NETNS_HOST_ADDR"));
  uint16_t port = 0;
  uint32_t iface = 0;
  client_ = aLink_CreateServer(kSerial, &port, &iface, false);
  ASSERT_NE(client_, 0u) << sim_->transcript().text();
  EXPECT_EQ(iface, host);
  std::vector<linkSpec> found = search(host);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].serialNumber, kSerial);
  EXPECT_EQ(found[0].address, host);
  EXPECT_EQ(found[0].port, port);
}

}  // namespace
