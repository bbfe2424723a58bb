// Host-wide claims and turns held by someone else: another local user
// keeping a module's or a router's claim or the discovery reply port's
// turn, a run stopped in the middle of its update, a run queued behind
// another of the same module, holders that take no questions. A run never
// goes on without a claim it waited for in vain, waits once, and says whom
// it waits for. The waits are bounded through updater_waits, whose bound
// the tests set.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "PeerFlows.h"

namespace {

using namespace flows;
using namespace std::chrono_literals;

constexpr uint32_t kModule = 0x40F5849A;
constexpr uint32_t kRouter = 0xD272031D;
constexpr uint32_t kFirstSub = 0x2181F0E0;
constexpr int kSubs = 2;
const char kReplyPortTurn[] = "jorvanite-discovery-reply-port";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string claimName(uint32_t serial) { return "jorvanite-update/" + hex8(serial); }

// A process of another user (nobody) keeping an abstract name.
class Stranger {
 public:
  Stranger(const std::string& name, const std::string& mode) {
    bg_ = startBackground({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", STRANGER_BIN, name, mode});
    std::istringstream ready(readLine(bg_));
    std::string word;
    ready >> word >> listener_ >> holder_;
    ok_ = word == "ready" && holder_ > 0;
  }
  ~Stranger() { stop(); }
  void stop() {
    if (holder_ > 0 && holder_ != bg_.pid) ::kill(holder_, SIGTERM);
    if (bg_.pid > 0) stopBackground(bg_);
    bg_.pid = -1;
    holder_ = 0;
  }
  bool ok() const { return ok_; }
  long listener() const { return listener_; }
  // "process N (user nobody)": the one keeping the name.
  std::string named() const { return "process " + std::to_string(holder_) + " (user nobody)"; }

 private:
  Background bg_;
  long listener_ = 0;
  long holder_ = 0;
  bool ok_ = false;
};

class Holds : public PeerFlows {
 protected:
  void SetUp() override {
    PeerFlows::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ::setenv("JV_TEST_WAIT_MS", "2000", 1);
    ASSERT_TRUE(server_.start());
    startModuleAndRouter(module_, kModule, router_, kRouter, kFirstSub, kSubs, firmware_.build);
    if (HasFatalFailure()) return;
    file_ = root_ / "image.bird";
    std::string why;
    ASSERT_TRUE(birdsim::writeFile(file_.string(), firmware_.file(), &why)) << why;
  }

  std::vector<std::string> args(const std::string& store, std::vector<std::string> more) const {
    std::vector<std::string> argv{UPDATER_WAITS_BIN, "-u", server_.url(), "-i", (root_ / store).string()};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }
  std::vector<std::string> update(const std::string& store, uint32_t serial, uint32_t router = 0) const {
    std::vector<std::string> more{"-U", "-d", hex8(serial), "-f", file_.string()};
    if (router != 0) more.insert(more.end(), {"-r", hex8(router)});
    return args(store, more);
  }

  // Host connections the module (or router) was given.
  static size_t connections(SimulatedModule& m) { return m.sim->transcript().countEvents("connect"); }

  Firmware firmware_;
  SimulatedModule module_;
  SimulatedModule router_;
  fs::path file_;
};

// A claim kept by another user, however it keeps it: every run that needs
// it waits once, naming the holder, then refuses with exit 1, and nothing
// reaches the module or the router.
struct KeptCase {
  const char* name;
  std::vector<uint32_t> kept;  // claims the stranger keeps (one stranger each)
  const char* mode;
  bool throughRouter;
  int runs;
  std::string waitedFor;  // "Module [..]" or "Router [..]"
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class KeptByAnother : public Holds, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(KeptByAnother, RunsRefuseNamingTheHolder) {
  const KeptCase& c = GetParam();
  std::vector<std::unique_ptr<Stranger>> strangers;
  for (uint32_t serial : c.kept) {
    strangers.push_back(std::make_unique<Stranger>(claimName(serial), c.mode));
    ASSERT_TRUE(strangers.back()->ok());
  }
  std::vector<std::unique_ptr<TerminalRun>> runs;
  for (int i = 0; i < c.runs; ++i) {
    const std::string store = "store" + std::to_string(i);
    runs.push_back(std::make_unique<TerminalRun>(c.throughRouter ? update(store, kFirstSub + i, kRouter)
                                                                 : update(store, kModule)));
    // The second starts once the first waits.
    ASSERT_TRUE(runs.back()->waitForOutput("is in use by", 60s));
  }
  const std::string holder = strangers.front()->named();
  for (auto& run : runs) {
    const ProcessResult r = run->finish();
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.status, 1) << all;
    EXPECT_EQ(count(all, "is in use by"), 1u) << all;
    EXPECT_TRUE(contains(all, c.waitedFor + " is in use by " + holder + "; waiting")) << all;
    EXPECT_TRUE(contains(all, c.waitedFor + " is still in use by " + holder +
                                  " after 2 seconds; not going on without it.")) << all;
    EXPECT_FALSE(contains(all, "Update time")) << all;
  }
  EXPECT_EQ(connections(module_), 0u);
  EXPECT_EQ(connections(router_), 0u);
  EXPECT_EQ(module_.loader->stats().inits, 0u);
  for (int i = 0; i < kSubs; ++i) EXPECT_EQ(router_.subLoaders.at(subAddress(i))->stats().inits, 0u);
}

const std::string kModuleWait = "Module [" + hex8(kModule) + "]";
const std::string kRouterWait = "Router [" + hex8(kRouter) + "]";

INSTANTIATE_TEST_SUITE_P(
    Claims, KeptByAnother,
    ::testing::Values(KeptCase{"ModuleTwoRuns", {kModule}, "listen", false, 2, kModuleWait},
                      KeptCase{"RouterTwoRuns", {kRouter}, "listen", true, 2, kRouterWait},
                      KeptCase{"ModuleAndRouterOneWait", {kFirstSub, kRouter}, "listen", true, 1,
                               "Module [" + hex8(kFirstSub) + "]"},
                      KeptCase{"RouterNoListen", {kRouter}, "bind", true, 1, kRouterWait},
                      KeptCase{"ModuleQueueFull", {kModule}, "full", false, 1, kModuleWait}),
    [](const ::testing::TestParamInfo<KeptCase>& info) { return std::string(info.param.name); });

// The reply port's turn kept by another user: a listing, and an update
// through a router (which searches more than once), each say once whom they
// wait for and refuse with exit 1 when the turn is not given.
struct TurnCase {
  const char* name;
  bool routerUpdate;
};

void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

class ReplyPortKept : public Holds, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(ReplyPortKept, WaitsOnceThenRefuses) {
  Stranger stranger(kReplyPortTurn, "listen");
  ASSERT_TRUE(stranger.ok());
  const ProcessResult r = runProcess(GetParam().routerUpdate ? update("store", kFirstSub, kRouter)
                                                             : args("store", {"-D", "-t", "TCPIP"}));
  const std::string all = r.out + r.err;
  EXPECT_EQ(r.status, 1) << all;
  EXPECT_EQ(count(all, "is in use by"), 1u) << all;
  EXPECT_TRUE(contains(all, "The network discovery reply port is in use by " + stranger.named() + "; waiting"))
      << all;
  EXPECT_TRUE(contains(all, "The network discovery reply port is still in use by " + stranger.named() +
                                " after 2 seconds; not going on without it."))
      << all;
  EXPECT_FALSE(contains(r.out, hex8(kModule))) << all;
  EXPECT_EQ(connections(router_), 0u);
}

INSTANTIATE_TEST_SUITE_P(Turn, ReplyPortKept,
                         ::testing::Values(TurnCase{"Listing", false}, TurnCase{"RouterUpdate", true}),
                         [](const ::testing::TestParamInfo<TurnCase>& info) { return std::string(info.param.name); });

// Given while a listing waits, the turn is taken and the listing lists.
TEST_F(Holds, ListingGoesOnWhenTheTurnIsGiven) {
  ::setenv("JV_TEST_WAIT_MS", "600000", 1);
  Stranger stranger(kReplyPortTurn, "listen");
  ASSERT_TRUE(stranger.ok());
  TerminalRun listing(args("store", {"-D", "-t", "TCPIP"}));
  ASSERT_TRUE(listing.waitForOutput("reply port is in use by " + stranger.named(), 60s));
  stranger.stop();
  const ProcessResult l = listing.finish();
  EXPECT_EQ(l.status, 0) << l.out << l.err;
  EXPECT_TRUE(contains(l.out, "    " + hex8(kModule))) << l.out;
}

// An update that waits for the reply port's turn on its way to the module
// does not count that wait in its "Update time": the wait lasts at least
// from when it is said until the turn is given (a listing's whole run in
// between).
TEST_F(Holds, UpdateTimeLeavesOutTheWaits) {
  ::setenv("JV_TEST_WAIT_MS", "600000", 1);
  Stranger stranger(kReplyPortTurn, "listen");
  ASSERT_TRUE(stranger.ok());
  const auto began = std::chrono::steady_clock::now();
  TerminalRun run(update("store", kModule));
  ASSERT_TRUE(run.waitForOutput("reply port is in use by " + stranger.named(), 60s));
  const auto said = std::chrono::steady_clock::now();
  // Something that takes a while and ends by itself: a USB listing.
  runProcess(args("other", {"-D", "-t", "USB"}));
  runProcess(args("other", {"-D", "-t", "USB"}));
  // Stamped before the turn is given: the run cannot have it sooner.
  const auto given = std::chrono::steady_clock::now();
  stranger.stop();
  const ProcessResult r = run.finish();
  const double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const double waited = std::chrono::duration<double>(given - said).count();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string all = r.out + r.err;
  const size_t at = all.find("Update time: ");
  ASSERT_NE(at, std::string::npos) << all;
  const double reported = std::stod(all.substr(at + 13));
  EXPECT_LE(reported, whole - waited) << all;
}

// A run stopped in the middle of its firmware: the next run of the module
// waits for it, names it, and refuses when its bound runs out; the stopped
// run, continued, completes its own update.
TEST_F(Holds, AStoppedRunIsNotOvertaken) {
  module_.loader->faults().silenceAfterData = 30;
  // Data packets, not byte blocks: the loader falls silent after the 30th.
  std::vector<std::string> argv = update("first", kModule);
  argv.insert(argv.end(), {"-m", "0"});
  TerminalRun first(argv);
  ASSERT_GT(first.pid(), 0);
  char silenced[64];
  std::snprintf(silenced, sizeof silenced, "[%02X] loader fault silence from here on", module_.loader->address());
  ASSERT_TRUE(module_.sim->transcript().waitForEvent(silenced, 1, 120s));
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  const size_t connectionsBefore = connections(module_);

  const ProcessResult second = runProcess(update("second", kModule));
  const std::string all = second.out + second.err;
  EXPECT_EQ(second.status, 1) << all;
  EXPECT_TRUE(contains(all, kModuleWait + " is still in use by process " + std::to_string(first.pid()) +
                                " (user root) after 2 seconds; not going on without it."))
      << all;
  EXPECT_EQ(connections(module_), connectionsBefore);
  EXPECT_EQ(module_.loader->stats().inits, 1u);

  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
  module_.loader->endSilence(*module_.sim);
  const ProcessResult r = first.finish();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(module_.loader->firmwareBytes(kImageAddress, firmware_.imageSize) ==
              firmware_.patchedImage(kModule));
}

// Two updates of one module from two stores, the second started while the
// first runs: the second gets its turn when the first ends, while the
// module restarts, and finds it once it is back.
TEST_F(Holds, AQueuedRunFindsTheModule) {
  ::setenv("JV_TEST_WAIT_MS", "600000", 1);
  // Longer than one search for the module: the first look finds it away.
  module_.loader->faults().rebootBackMs = 8000;
  TerminalRun first(update("first", kModule));
  ASSERT_TRUE(first.waitForOutput("Transferring", 60s));
  TerminalRun second(update("second", kModule));
  ASSERT_TRUE(second.waitForOutput(kModuleWait + " is in use by process " + std::to_string(first.pid()), 60s));
  const ProcessResult a = first.finish();
  const ProcessResult b = second.finish();
  EXPECT_EQ(a.status, 0) << a.out << a.err;
  EXPECT_EQ(b.status, 0) << b.out << b.err;
  EXPECT_EQ(module_.loader->stats().reboots, 2u);
}

// A listing marks a module as being updated only for a run of the updater
// keeping its claim; a claim kept by another program, or whose listener has
// gone, leaves the module listed as it is.
struct MarkCase {
  const char* name;
  const char* mode;
};

void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

class NotAnUpdater : public Holds, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(NotAnUpdater, ListingListsTheModule) {
  Stranger stranger(claimName(kModule), GetParam().mode);
  ASSERT_TRUE(stranger.ok());
  const ProcessResult r = runProcess(args("store", {"-D", "-t", "TCPIP"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "Being updated")) << r.out;
  EXPECT_TRUE(contains(r.out, "    " + hex8(kModule))) << r.out;
  EXPECT_GE(connections(module_), 1u) << "the module was not asked for its version";
}

INSTANTIATE_TEST_SUITE_P(Claims, NotAnUpdater,
                         ::testing::Values(MarkCase{"OtherProgram", "listen"}, MarkCase{"ListenerGone", "orphan"}),
                         [](const ::testing::TestParamInfo<MarkCase>& info) { return std::string(info.param.name); });

}  // namespace
