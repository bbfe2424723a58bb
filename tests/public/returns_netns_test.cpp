// What a program built against the installed library reads in the
// open-failure record after a connect looked for its module over the
// network, or among the link-sharing servers, and did not find it. The
// discovery ports are fixed: the case runs in a namespace pair of its own
// (scripts/netns), the simulated network modules answering from the peer
// side. Only the installed headers of the library are used.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <jorvanite/Module.h>
#include <jorvanite/aDiscovery.h>
#include <jorvanite/aError.h>
#include <jorvanite/aOpenFailure.h>

#include "../discovery/NetnsPeer.h"
#include "../support/ClosedPort.h"
#include "../support/FreshNetwork.h"
#include "../support/TakenPort.h"

using namespace Tovanire::Jorvanite;

namespace {

const std::string kResponder = std::string(JV_BINARY_DIR) + "/sim/udpresponder/udpresponder";
constexpr uint32_t kMissingSerial = 0x7A5E11D0;
constexpr uint8_t kAddress = 4;
constexpr uint8_t kModel = 0x5B;

struct Answering {
  uint32_t serial;
  uint8_t model;
};
const Answering kAnswering[] = {{0x00000011, 0x13}, {0x00000022, 0x0D}};

std::string describe(const aOpenFailure& failure) {
  char text[512];
  aOpenFailure_Describe(failure, text, sizeof text);
  return text;
}


TEST(PublicReturnsOnTheNetwork, ModulesNotFoundSayWhatAnswered) {
  const std::string why = netns::Unavailable();
  if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
  const std::vector<std::string> peers = netns::PeerAddresses();
  ASSERT_GE(peers.size(), 2u);
  // Two network modules answer discovery, neither the one looked for.
  std::vector<std::string> args = {kResponder, "--listen", peers[0], "--lifetime", "60"};
  for (size_t i = 0; i < 2; ++i) {
    args.push_back("--module");
    args.push_back("serial=" + std::to_string(kAnswering[i].serial) + ",address=" + std::to_string(2 * i + 2) +
                   ",port=" + std::to_string(8000 + i) + ",model=" + std::to_string(kAnswering[i].model) +
                   ",from=" + peers[i]);
  }
  netns::PeerProcess responder(args);
  ASSERT_TRUE(responder.waitFor("ready")) << "the responder did not start";

  using Check = std::function<void(const aOpenFailure&)>;
  // Both answering modules passed over, in whichever order they answered.
  const Check bothAnswered = [](const aOpenFailure& failure) {
    EXPECT_EQ(failure.transport, LINK_TCPIP);
    EXPECT_EQ(failure.devicesSeen, 2u);
    ASSERT_EQ(failure.seenListed, 2u);
    std::set<std::pair<uint32_t, uint8_t>> seen, want;
    for (unsigned i = 0; i < 2; ++i) {
      seen.insert({failure.seenSerialNumbers[i], failure.seenModels[i]});
      want.insert({kAnswering[i].serial, kAnswering[i].model});
    }
    EXPECT_EQ(seen, want);
  };
  const struct {
    const char* name;
    uint8_t model;  // the Module's
    std::function<aErr(Module&)> call;
    uint32_t serial;  // looked for
    Check check;
    const char* text;
  } rows[] = {
      {"connect over TCPIP", 0, [](Module& m) { return m.connect(LINK_TCPIP, kMissingSerial); }, kMissingSerial,
       bothAnswered,
       "no module with serial number 7A5E11D0 on the network: none of the 2 modules that answered carries that "
       "serial number (seen: "},
      {"discoverAndConnect over TCPIP by model", kModel, [](Module& m) { return m.discoverAndConnect(LINK_TCPIP, 0); },
       0, bothAnswered,
       "no module of model 91 on the network: none of the 2 modules that answered is of that model (seen: "},
      // The client link asked for falls back to USB, which has it neither:
      // the record stays with the transport asked for.
      {"connect as a sharing server's client", 0, [](Module& m) { return m.connect(LINK_ALANIC, kMissingSerial); },
       kMissingSerial,
       [](const aOpenFailure& failure) {
         EXPECT_EQ(failure.transport, LINK_ALANIC);
         EXPECT_EQ(failure.devicesSeen, 0u);
       },
       "no module with serial number 7A5E11D0 at a link-sharing server: none of the 0 link-sharing servers that "
       "answered shares a module with that serial number"},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // An earlier attempt that failed otherwise: a connection refused.
    Module refused(kAddress, false, 0);
    linkSpec spec{};
    spec.type = LINK_TCPIP;
    spec.address = htonl(INADDR_LOOPBACK);
    spec.port = jvtest::ClosedPort(htonl(INADDR_LOOPBACK));
    ASSERT_EQ(refused.connectFromSpec(spec), aErrConnection);

    Module module(kAddress, false, row.model);
    const aErr got = row.call(module);
    EXPECT_EQ(got, aErrNotFound) << aError_GetErrorText(got);
    aOpenFailure failure;
    ASSERT_TRUE(aOpenFailure_Last(&failure));
    EXPECT_EQ(failure.step, aOpenStepFindModule) << describe(failure);
    EXPECT_EQ(failure.serialNumber, row.serial);
    EXPECT_EQ(failure.model, row.serial ? 0 : row.model);
    row.check(failure);
    EXPECT_EQ(describe(failure).rfind(row.text, 0), 0u) << describe(failure);
  }
}

// A search that could not run says why, whichever way the module was
// asked for, although a module that would have answered is there.
TEST(PublicReturnsOnTheNetwork, SearchesThatCannotRunSayWhy) {
  const std::string why = netns::Unavailable();
  if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
  const std::vector<std::string> peers = netns::PeerAddresses();
  ASSERT_GE(peers.size(), 1u);
  const Answering present = kAnswering[0];
  netns::PeerProcess responder({kResponder, "--listen", peers[0], "--lifetime", "60", "--module",
                                "serial=" + std::to_string(present.serial) + ",address=2,port=8000,model=" +
                                    std::to_string(present.model) + ",from=" + peers[0]});
  ASSERT_TRUE(responder.waitFor("ready")) << "the responder did not start";
  {
    // With its port free the search finds the module.
    linkSpec* found = aDiscovery_FindModule(LINK_TCPIP, present.serial, 0);
    ASSERT_NE(found, nullptr) << "the module is not found with the reply port free";
    aLinkSpec_Destroy(&found);
  }

  const struct {
    const char* name;
    uint8_t model;  // the Module's
    std::function<aErr(Module&)> call;
    uint32_t serial;
    const char* search;  // how the text names it
  } asks[] = {
      {"connect", 0, [&](Module& m) { return m.connect(LINK_TCPIP, present.serial); }, present.serial,
       "the search for serial number 00000011 on the network"},
      {"discoverAndConnect by model", present.model, [](Module& m) { return m.discoverAndConnect(LINK_TCPIP, 0); },
       0, "the search for model 19 on the network"},
      {"discoverAndConnect, any module", 0, [](Module& m) { return m.discoverAndConnect(LINK_TCPIP, 0); }, 0,
       "the network search"},
  };
  const struct {
    const char* name;
    bool replyPortTaken;  // by a socket of this host bound without address reuse
    bool noInterface;     // in a namespace with a loopback only, and that down
    aOpenStep step;
    aOpenCause cause;
    int code;
    const char* reason;
    const char* codeText;
  } conditions[] = {
      {"the reply port taken", true, false, aOpenStepOpenReplyPort, aOpenCauseErrno, EADDRINUSE,
       " could not run: its reply port 9889 is in use by another socket", "EADDRINUSE (98)"},
      {"no interface", false, true, aOpenStepSendRequest, aOpenCauseNone, 0,
       " could not run: no network interface to send its request from (none but loopback has an IPv4 address)", ""},
  };

  for (const auto& condition : conditions) {
    for (const auto& ask : asks) {
      SCOPED_TRACE(std::string(condition.name) + ", " + ask.name);
      std::optional<jvtest::FreshNetwork> network;
      if (condition.noInterface) {
        network.emplace();
        ASSERT_EQ(network->unavailable(), "");
      }
      std::optional<jvtest::TakenPort> port;
      if (condition.replyPortTaken) {
        ASSERT_EQ(port.emplace(kDiscoveryReplyPort).error(), 0) << std::strerror(port->error());
      }
      Module module(kAddress, false, ask.model);
      const aErr got = ask.call(module);
      port.reset();
      EXPECT_EQ(got, aErrNotFound) << aError_GetErrorText(got);
      aOpenFailure failure;
      ASSERT_TRUE(aOpenFailure_Last(&failure));
      EXPECT_EQ(failure.step, condition.step) << describe(failure);
      EXPECT_EQ(failure.cause, condition.cause);
      EXPECT_EQ(failure.code, condition.code);
      EXPECT_EQ(failure.transport, LINK_TCPIP);
      EXPECT_EQ(failure.serialNumber, ask.serial);
      EXPECT_EQ(failure.model, ask.model);
      EXPECT_EQ(describe(failure), std::string(ask.search) + condition.reason);
      char code[64];
      aOpenFailure_CodeText(failure, code, sizeof code);
      EXPECT_STREQ(code, condition.codeText);
    }
  }
}

}  // namespace
