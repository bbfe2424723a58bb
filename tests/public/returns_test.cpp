// What a program built against the installed library gets back where a call
// fails or is refused: the code, and what the call leaves behind (counts,
// the module's slot, the open-failure record). Only the installed headers
// are used here, as a program outside the tree has them; the module is the
// simulated one, on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <mutex>
#include <string>
#include <vector>

#include <jorvanite/Link.h>
#include <jorvanite/Module.h>
#include <jorvanite/SystemClass.h>
#include <jorvanite/aError.h>
#include <jorvanite/aOpenFailure.h>

#include "../support/ClosedPort.h"
#include "SimCommands.h"
#include "SimModule.h"
#include "SimStore.h"
#include "SimStream.h"
#include "module_info/module_info.h"

using module_info::printInfo;

using namespace Tovanire::Jorvanite;
using jvsim::Bytes;

namespace {

constexpr const char* kHost = "127.0.0.11";
constexpr uint8_t kAddress = 4;
constexpr uint8_t kStore = 1, kSlot = 2, kItem = 3;
constexpr uint32_t kAbsentSerial = 0x0012ABCD;
// Looked for through discovery, whose fallback also asks the sharing servers
// that other tests run on this host: a serial number none of them shares.
constexpr uint32_t kMissingSerial = 0x7A5E11D0;

// Bytes that differ from their neighbours, so a shifted or cut copy shows.
Bytes counting(size_t n, uint8_t first) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

std::string describe(const aOpenFailure& failure) {
  char text[512];
  aOpenFailure_Describe(failure, text, sizeof text);
  return text;
}

std::string hex8(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
  return text;
}


// Takes the next get of the serial number and drops the connection instead
// of answering: the module goes while the request waits for its reply.
class VanishOnRequest : public jvsim::CommandHandler {
 public:
  bool handle(jvsim::SimModule& module, const jvsim::Packet& packet) override {
    const Bytes getSerial{cmdSYSTEM, 0x40 | jvsim::kOptSerialNumber, 0x20};
    if (!armed || packet.data != getSerial) return false;
    armed = false;
    module.dropConnection();
    return true;
  }
  std::atomic<bool> armed{false};
};

class PublicReturns : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = jvsim::SimModule::overTcp(kHost);
    sim_->addHandler(vanish_);
    cmds_ = jvsim::SimCommands::install(*sim_);
    store_ = jvsim::SimStore::of(*sim_);
    // Samples only when asked for, so a value read twice is stale the second time.
    stream_ = jvsim::SimStream::install(*sim_, cmds_, 3600 * 1000);
    stream_->addStreamable(cmdSYSTEM, 0, jvsim::kOptVersion, jvsim::ValueType::U32);
    sim_->start();
    spec_.type = LINK_TCPIP;
    spec_.address = inet_addr(kHost);
    spec_.port = sim_->tcp()->port();
    spec_.module = kAddress;
  }
  void TearDown() override { sim_->stop(); }

  size_t storeRequests(uint8_t command, uint8_t sub) const {
    size_t n = 0;
    for (const Bytes& r : store_->requests()) n += r.size() > 1 && r[0] == command && r[1] == sub;
    return n;
  }

  std::unique_ptr<jvsim::SimModule> sim_;
  std::shared_ptr<VanishOnRequest> vanish_ = std::make_shared<VanishOnRequest>();
  std::shared_ptr<jvsim::SimCommands> cmds_;
  std::shared_ptr<jvsim::SimStore> store_;
  std::shared_ptr<jvsim::SimStream> stream_;
  linkSpec spec_{};
};

struct Row {
  const char* name;
  // Runs the call on a Module connected to the simulated module.
  std::function<aErr(Module&)> call;
  aErr want;
  // What the call must leave behind (may be empty).
  std::function<void(Module&)> after;
};

TEST_F(PublicReturns, FailuresSayWhyInTheCodesTheHeadersList) {
  const Bytes oldSlot = counting(20, 0x50);
  const Bytes factory = counting(40, 0x30);
  size_t received = 0;
  Bytes buffer;
  const auto usbLink = [](bool sharing) {
    return [sharing](Module&) {
      linkSpec usb{};
      usb.type = LINK_USB;
      usb.serialNumber = kAbsentSerial;
      Link link("Link");
      aLanicConfig config;
      config.enabled = sharing;
      config.fallback = false;
      link.setConfig(config);
      link.setLinkSpecifier(usb);
      aOpenFailure_Clear();
      return link.connect();
    };
  };
  // A connect to the simulated module's address on another port.
  const auto onPort = [&](uint32_t port) {
    return [this, port](Module&) {
      Module other(kAddress, false, 0);
      linkSpec spec = spec_;
      spec.port = port;
      return other.connectFromSpec(spec);
    };
  };
  const auto namesTheAbsentModule = [](Module&) {
    aOpenFailure failure;
    ASSERT_TRUE(aOpenFailure_Last(&failure));
    EXPECT_EQ(failure.step, aOpenStepFindModule);
    EXPECT_EQ(failure.serialNumber, kAbsentSerial);
    EXPECT_EQ(failure.devicesSeen, 0u);
    const std::string text = describe(failure);
    EXPECT_NE(text.find("0012ABCD"), std::string::npos) << text;
    EXPECT_NE(text.find("0 devices of the family"), std::string::npos) << text;
  };

  const Row rows[] = {
      {"a USB module that is not there, sharing off", usbLink(false), aErrConnection, namesTheAbsentModule},
      {"a USB module that is not there, through a sharing server", usbLink(true), aErrConnection,
       namesTheAbsentModule},

      {"factory data into a buffer too small",
       [&](Module& m) {
         store_->setFactory(kItem, factory);
         buffer.assign(30, 0xEE);
         received = 99;
         return m.getLink()->getFactoryData(kAddress, kItem, buffer.data(), buffer.size(), &received);
       },
       aErrOverrun,
       [&](Module&) {
         ASSERT_EQ(received, 26u);
         EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 26), Bytes(factory.begin(), factory.begin() + 26));
       }},
      {"factory data the module refuses",
       [&](Module& m) {
         store_->faults().command = jvsim::kCmdFactory;
         store_->faults().subCommand = 1;
         store_->faults().errorReplies = 1;
         buffer.assign(100, 0);
         received = 99;
         return m.getLink()->getFactoryData(kAddress, kItem, buffer.data(), buffer.size(), &received);
       },
       aErrIO, [&](Module&) { EXPECT_EQ(received, 0u); }},
      {"a slot read the module refuses",
       [&](Module& m) {
         store_->addSlot(kStore, kSlot, 100, counting(40, 1));
         store_->faults().command = jvsim::kCmdStore;
         store_->faults().subCommand = 6;
         store_->faults().errorReplies = 1;
         buffer.assign(100, 0);
         received = 99;
         return m.getLink()->unloadStoreSlot(kAddress, kStore, kSlot, buffer.data(), buffer.size(), &received);
       },
       aErrIO, [&](Module&) { EXPECT_EQ(received, 0u); }},
      {"a slot load past the slot's capacity",
       [&](Module& m) {
         store_->addSlot(kStore, kSlot, 30, oldSlot);
         const Bytes data = counting(31, 1);
         return m.getLink()->loadStoreSlot(kAddress, kStore, kSlot, data.data(), data.size());
       },
       aErrSize,
       [&](Module&) {
         EXPECT_EQ(store_->slot(kStore, kSlot), oldSlot);
         EXPECT_EQ(storeRequests(jvsim::kCmdStore, 4), 0u);  // never opened for writing
       }},

      {"an odd module address", [](Module& m) { return m.setModuleAddress(3); }, aErrParam,
       [](Module& m) { EXPECT_EQ(m.getModuleAddress(), kAddress); }},
      {"module address 0", [](Module& m) { return m.setModuleAddress(0); }, aErrParam,
       [](Module& m) { EXPECT_EQ(m.getModuleAddress(), kAddress); }},
      {"a get of an option past the option field",
       [](Module& m) {
         SystemClass system;
         system.init(&m, 0);
         uint32_t value = 0;
         return system.getUEI32(64, &value);
       },
       aErrParam, nullptr},
      {"a set of an option past the option field",
       [](Module& m) {
         SystemClass system;
         system.init(&m, 0);
         return system.setUEI8(0x44, 1);
       },
       aErrParam, nullptr},
      {"an entity index past the index field",
       [](Module& m) {
         SystemClass system;
         system.init(&m, 32);
         uint8_t value = 0;
         return system.getUEI8(jvsim::kOptModel, &value);
       },
       aErrParam, nullptr},
      {"TCP port 70000", onPort(70000), aErrParam, nullptr},
      {"TCP port 0", onPort(0), aErrParam, nullptr},

      // Module.h and Link.h: 8 when no link is held, the value aLink.h also
      // gives a link whose received packet could not be queued.
      {"status after disconnect",
       [](Module& m) {
         m.disconnect();
         return static_cast<aErr>(m.getStatus());
       },
       static_cast<aErr>(linkStatePacketError), [](Module& m) { EXPECT_FALSE(m.isConnected()); }},
      {"packet log off, never turned on", [](Module& m) { return m.disablePacketLog(); }, aErrParam, nullptr},
      {"packet log off without a link",
       [](Module& m) {
         m.disconnect();
         return m.disablePacketLog();
       },
       aErrConfiguration, nullptr},
      {"reconnect while the link is held", [](Module& m) { return m.reconnect(); }, aErrConnection,
       [](Module& m) { EXPECT_TRUE(m.isConnected()); }},
      {"a read in flight when the module goes",
       [&](Module& m) {
         SystemClass system;
         system.init(&m, 0);
         vanish_->armed = true;
         uint32_t serial = 0;
         return system.getSerialNumber(&serial);
       },
       aErrConnection, nullptr},

      // examples/module_info, whose reading the README points to: a value the
      // module streams is delivered again, stale, until the next sample.
      {"the example's reads of a streamed value",
       [&](Module& m) {
         SystemClass system;
         system.init(&m, 0);
         std::promise<void> sampled;
         auto once = std::make_shared<std::once_flag>();
         const aErr on = system.registerOptionCallback(
             jvsim::kOptVersion, true,
             [&sampled, once](const aPacket*, void*) -> uint8_t {
               std::call_once(*once, [&] { sampled.set_value(); });
               return 0;
             },
             nullptr);
         if (on != aErrNone) return on;
         stream_->sampleNow();
         if (sampled.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) return aErrTimeout;
         const bool fresh = printInfo(m);
         const bool stale = printInfo(m);
         system.registerOptionCallback(jvsim::kOptVersion, false, nullptr, nullptr);
         return fresh && stale ? aErrNone : aErrStreamStale;
       },
       aErrNone, nullptr},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store_->faults().errorReplies = 0;
    Module module(kAddress, false, 0);
    ASSERT_EQ(module.connectFromSpec(spec_), aErrNone);
    const aErr got = row.call(module);
    EXPECT_EQ(got, row.want) << aError_GetErrorText(got) << ", want " << aError_GetErrorText(row.want);
    if (row.after) row.after(module);
  }
}

// A connect that looks for its module and does not find it leaves the
// search's own account in the record: what was looked for, on which
// transport, and what was found instead; never what an earlier attempt left.
TEST_F(PublicReturns, ModulesNotFoundSayWhatTheSearchSaw) {
  // Sharing on: the defaults, so a USB miss also asks the sharing servers.
  // Off: as the updater opens, without the fallback.
  const auto sharing = [](bool on) {
    aLanicConfig config;
    config.enabled = on;
    config.fallback = on;
    return config;
  };
  // The record of an open by specifier, which looks at the same bus: a
  // search must have seen what it saw.
  const aOpenFailure direct = [&] {
    linkSpec usb{};
    usb.type = LINK_USB;
    usb.serialNumber = kMissingSerial;
    Link link("Link");
    link.setConfig(sharing(false));
    link.setLinkSpecifier(usb);
    link.connect();
    aOpenFailure failure;
    aOpenFailure_Last(&failure);
    return failure;
  }();
  ASSERT_EQ(direct.step, aOpenStepFindModule) << describe(direct);

  using Check = std::function<void(bool noted, const aOpenFailure&)>;
  const auto missedOnUsb = [&](uint32_t serial, uint8_t model) -> Check {
    return [&direct, serial, model](bool noted, const aOpenFailure& failure) {
      ASSERT_TRUE(noted);
      EXPECT_EQ(failure.step, aOpenStepFindModule);
      EXPECT_EQ(failure.transport, LINK_USB);
      EXPECT_EQ(failure.serialNumber, serial);
      EXPECT_EQ(failure.model, model);
      EXPECT_EQ(failure.devicesSeen, direct.devicesSeen);
      ASSERT_EQ(failure.seenListed, direct.seenListed);
      for (unsigned i = 0; i < failure.seenListed; ++i)
        EXPECT_EQ(failure.seenSerialNumbers[i], direct.seenSerialNumbers[i]) << i;
      const std::string text = describe(failure);
      EXPECT_NE(text.find(serial ? "serial number " + hex8(serial) : "model " + std::to_string(model) + " "),
                std::string::npos)
          << text;
      EXPECT_NE(text.find(" on USB: none of the " + std::to_string(direct.devicesSeen) + " devices of the family"),
                std::string::npos)
          << text;
    };
  };
  const auto lookFor = [&](bool on, uint8_t model, std::function<aErr(Module&)> connect) {
    return [=] {
      Module module(kAddress, false, model);
      EXPECT_EQ(module.setConfig(sharing(on)), aErrNone);
      return connect(module);
    };
  };
  const auto connectTo = [](uint32_t serial) { return [serial](Module& m) { return m.connect(LINK_USB, serial); }; };
  const auto discover = [](uint32_t serial) {
    return [serial](Module& m) { return m.discoverAndConnect(LINK_USB, serial); };
  };
  constexpr uint8_t kModel = 0x5B;

  const struct {
    const char* name;
    std::function<aErr()> call;
    aErr want;
    Check check;
  } rows[] = {
      {"connect, sharing off", lookFor(false, 0, connectTo(kMissingSerial)), aErrNotFound,
       missedOnUsb(kMissingSerial, 0)},
      {"connect, sharing on: no sharing server has it either", lookFor(true, 0, connectTo(kMissingSerial)),
       aErrNotFound, missedOnUsb(kMissingSerial, 0)},
      {"discoverAndConnect, sharing off", lookFor(false, 0, discover(kMissingSerial)), aErrNotFound,
       missedOnUsb(kMissingSerial, 0)},
      {"discoverAndConnect, sharing on", lookFor(true, 0, discover(kMissingSerial)), aErrNotFound,
       missedOnUsb(kMissingSerial, 0)},
      {"discoverAndConnect by model, sharing off", lookFor(false, kModel, discover(0)), aErrNotFound,
       missedOnUsb(0, kModel)},
      {"a reconnect with no specifier to open", lookFor(false, 0, [](Module& m) { return m.reconnect(); }),
       aErrConfiguration, [](bool noted, const aOpenFailure& failure) {
         EXPECT_FALSE(noted) << describe(failure);
       }},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // An earlier attempt that failed otherwise: a connection refused.
    Module refused(kAddress, false, 0);
    linkSpec spec = spec_;
    spec.port = jvtest::ClosedPort(inet_addr(kHost));
    ASSERT_EQ(refused.connectFromSpec(spec), aErrConnection);
    aOpenFailure older;
    ASSERT_TRUE(aOpenFailure_Last(&older));
    ASSERT_EQ(older.step, aOpenStepConnectSocket);

    const aErr got = row.call();
    EXPECT_EQ(got, row.want) << aError_GetErrorText(got) << ", want " << aError_GetErrorText(row.want);
    aOpenFailure failure;
    const bool noted = aOpenFailure_Last(&failure);
    row.check(noted, failure);
  }
}

}  // namespace
