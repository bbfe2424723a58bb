// Start-up and teardown of the link-sharing server on a link to the
// simulated module, with the server's actor starts watched (and made to
// fail on demand) through an interposed zactor_new.
#include <czmq.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "../link/link_fixture.h"
#include "aServer.h"
#include "aServerActors.h"
#include "aServerDiscovery.h"

namespace {

// The server's actors, told apart by the function each runs.
const char* actorName(zactor_fn* task) {
  if (task == aServer_Broker) return "broker";
  if (task == aServer_SyncActor) return "sync actor";
  if (task == _serverWorker_multicastDiscovery) return "discovery responder";
  return nullptr;
}

// What each actor start of the watched server saw, in order: the actor, and
// for the broker whether its record came with its packet pool list.
std::atomic<bool> gWatching{false};
std::mutex gMutex;
std::vector<std::string> gStarts;
std::string gFailStart;  // the actor whose start fails

}  // namespace

// Every actor of the server is started through here.
extern "C" zactor_t* zactor_new(zactor_fn* task, void* args) {
  using Real = zactor_t* (*)(zactor_fn*, void*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "zactor_new"));
  const char* name = actorName(task);
  if (name && gWatching) {
    std::lock_guard<std::mutex> hold(gMutex);
    std::string seen = name;
    if (task == aServer_Broker)
      seen += static_cast<aServerBroker*>(args)->packetPools ? " with pools" : " without pools";
    gStarts.push_back(seen);
    if (gFailStart == name) return nullptr;
  }
  return real(task, args);
}

namespace {

using linktest::Bytes;
using linktest::ipv4;

class ServerStartTest : public linktest::TcpLinkTest {
 protected:
  void SetUp() override {
    startModule();
    link_ = aLink_CreateTCPIP(ipv4("127.0.0.2"), sim_->tcp()->port());
    ASSERT_NE(link_, 0u);
  }
  void TearDown() override {
    if (server_) aServer_Destroy(&server_);
    gWatching = false;
    if (link_) aLink_Destroy(&link_);
  }
  // A server on the link, watched, whose named actor's start fails ("": none).
  aServer* create(const char* failStart = "") {
    server_ = aServer_Create(link_, 0, true);
    std::lock_guard<std::mutex> hold(gMutex);
    gStarts.clear();
    gFailStart = failStart;
    gWatching = true;
    return server_;
  }
  std::vector<std::string> starts() {
    std::lock_guard<std::mutex> hold(gMutex);
    return gStarts;
  }
  aLinkRef link_ = 0;
  aServer* server_ = nullptr;
};

// An actor may serve a client as soon as it runs: the broker takes a
// byte-block chunk into a pool, and a pool list made after it started would
// be written while the broker reads it, and miss that first chunk.
TEST_F(ServerStartTest, PoolListIsMadeBeforeAnyActorStarts) {
  ASSERT_NE(create(), nullptr);
  ASSERT_EQ(aServer_Start(server_), aErrNone);
  EXPECT_EQ(starts(), (std::vector<std::string>{"discovery responder", "broker with pools", "sync actor"}));
}

// A start that fails part way leaves what it made in the record; destroy
// releases all of it (the sanitizer builds check that nothing leaks) and
// leaves the link as it was, without the server's filter.
TEST_F(ServerStartTest, StartFailingPartWayIsReleasedByDestroy) {
  for (const char* actor : {"discovery responder", "broker", "sync actor"}) {
    SCOPED_TRACE(actor);
    ASSERT_NE(create(actor), nullptr);
    EXPECT_EQ(aServer_Start(server_), aErrResource);
    const std::vector<std::string> seen = starts();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().rfind(actor, 0), 0u) << "started past the failure";
    EXPECT_EQ(aServer_Destroy(&server_), aErrNone);
    EXPECT_EQ(server_, nullptr);
    gWatching = false;
    EXPECT_EQ(linktest::echo(link_, {0x07}, 5000), (Bytes{0x17, 0x07}));
  }
}

}  // namespace
