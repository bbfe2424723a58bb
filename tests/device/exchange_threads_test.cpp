// Exchanges from several threads on one link, as a library user makes them:
// only the installed headers, one Module per thread, against the simulated
// module. A reply names no subindex and an echo names no sender, so requests
// of one key to one module can only be told apart by making them one at a
// time; requests to other modules behind the same router must still overlap.
#include <gtest/gtest.h>

#include <jorvanite/Module.h>
#include <jorvanite/SystemClass.h>
#include <jorvanite/aError.h>

#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_fixture.h"

using namespace Tovanire::Jorvanite;
using namespace devicetest;

namespace {

constexpr uint8_t kChipId = 39;  // four words, subindex 0 to 3
constexpr int kRounds = 250;

// What one thread saw: the first failure, and how many rounds failed.
struct Outcome {
  int failed = 0;
  std::string first;
  void fail(int round, const std::string& what) {
    if (failed++ == 0) first = "round " + std::to_string(round) + ": " + what;
  }
};

class ExchangeThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = makeRig(Via::Tcp);
    for (uint8_t k = 0; k < 4; ++k) rig_->cmds->set(kChipId, word(k), k);
  }
  static uint32_t word(uint8_t k) { return 0x5A000000u | (k * 0x00111111u); }

  // `threads` Modules on the module's one link, each running `round` from a
  // thread of its own, all starting together.
  std::vector<Outcome> run(int threads, const std::function<void(Module&, SystemClass&, int, int, Outcome&)>& round) {
    std::vector<std::unique_ptr<Module>> modules;
    for (int t = 0; t < threads; ++t) {
      modules.push_back(std::make_unique<Module>(rig_->address(), false, 0));
      EXPECT_EQ(modules.back()->connectFromSpec(rig_->spec), aErrNone);
      EXPECT_EQ(modules.back()->getLink()->getLinkRef(), modules.front()->getLink()->getLinkRef());
    }
    std::vector<Outcome> outcomes(threads);
    std::latch start(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        SystemClass system;
        system.init(modules[t].get(), 0);
        start.arrive_and_wait();
        for (int r = 0; r < kRounds; ++r) round(*modules[t], system, t, r, outcomes[t]);
      });
    }
    for (std::thread& w : workers) w.join();
    return outcomes;
  }

  std::unique_ptr<Rig> rig_;
};

TEST_F(ExchangeThreadsTest, NoThreadTakesAnotherThreadsReply) {
  using Round = std::function<void(Module&, SystemClass&, int, int, Outcome&)>;
  const Round read = [](Module&, SystemClass& system, int t, int r, Outcome& out) {
    const uint8_t k = static_cast<uint8_t>(t);
    uint32_t value = 0;
    const aErr err = system.getUEI32(kChipId, k, &value);
    if (err != aErrNone)
      out.fail(r, "error " + std::to_string(err));
    else if (value != word(k))
      out.fail(r, "word " + std::to_string(k) + " read as the value of another");
  };
  const Round echo = [](Module& module, SystemClass&, int t, int r, Outcome& out) {
    uint8_t data[12];
    for (uint8_t& b : data) b = static_cast<uint8_t>(0x30 + t);
    const aErr err = module.debug(data, sizeof data);
    if (err != aErrNone) out.fail(r, "error " + std::to_string(err));
  };
  struct Case {
    const char* name;
    int threads;
    Round round;
  } cases[] = {
      {"subindex reads, 2 threads", 2, read},
      {"subindex reads, 4 threads", 4, read},
      {"echoes, 2 threads", 2, echo},
      {"echoes, 4 threads", 4, echo},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Outcome> outcomes = run(c.threads, c.round);
    for (size_t t = 0; t < outcomes.size(); ++t)
      EXPECT_EQ(outcomes[t].failed, 0) << "thread " << t << " of " << kRounds << " rounds; first " << outcomes[t].first;
  }
}

// A module behind a router that is slow to answer holds up no request to
// another module on the same link: the router answers the first only once it
// has seen the second, which therefore must have been sent meanwhile.
TEST_F(ExchangeThreadsTest, ModulesBehindOneRouterAreAskedSideBySide) {
  rig_ = makeRig(Via::Tcp, {}, true);
  rig_->router->addSubModule(0x0A, 0x00A0000A);
  rig_->router->addSubModule(0x0C, 0x00A0000C);
  Module router(rig_->address(), false, 0);
  ASSERT_EQ(router.connectFromSpec(rig_->spec), aErrNone);
  SystemClass routerSystem;
  routerSystem.init(&router, 0);
  ASSERT_EQ(routerSystem.routeToMe(1), aErrNone);

  Module first(0x0A, false, 0), second(0x0C, false, 0);
  ASSERT_EQ(first.connectThroughLinkModule(&router), aErrNone);
  ASSERT_EQ(second.connectThroughLinkModule(&router), aErrNone);
  std::mutex lock;
  std::condition_variable changed;
  bool slowAsked = false, slowAnswered = false;
  rig_->hook->set([&](jvsim::SimModule& sim, const jvsim::Packet& p) {
    std::lock_guard<std::mutex> hold(lock);
    if (p.address == 0x0A && p.data == Bytes{3, kChipId | 0x40, 0x20, 2} && !slowAsked) {
      slowAsked = true;
      changed.notify_all();
      return true;  // held back until the other module is asked
    }
    if (p.address == 0x0C && slowAsked && !slowAnswered) {
      slowAnswered = true;
      const uint32_t v = word(2);
      sim.send(jvsim::Packet{0x0A, {3, kChipId, 0, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}});
    }
    return false;
  });

  aErr slowErr = aErrUnknown;
  uint32_t slowValue = 0;
  std::thread asker([&] {
    SystemClass system;
    system.init(&first, 0);
    slowErr = system.getUEI32(kChipId, 2, &slowValue);
  });
  bool asked = false;
  {
    std::unique_lock<std::mutex> hold(lock);
    asked = changed.wait_for(hold, std::chrono::seconds(10), [&] { return slowAsked; });
  }
  EXPECT_TRUE(asked);
  if (asked) {
    SystemClass system;
    system.init(&second, 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x00A0000Cu);
  }
  asker.join();
  EXPECT_EQ(slowErr, aErrNone);
  EXPECT_EQ(slowValue, word(2));
  rig_->hook->set(nullptr);
}

}  // namespace
