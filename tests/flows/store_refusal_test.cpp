// The local store holds only what the updater made. A module's entry, its
// .settings, its hold file or a BIRD file in it that is a symbolic link (to
// somewhere private) or a FIFO is refused at once by every command that
// meets it: exit 1, the path and what it is named, nothing read from it or
// written through it, the module not touched. Run through the real program
// with its USB seam on a simulated module and the simulated update server.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "FlowsFixture.h"

namespace {

using namespace flows;

constexpr uint32_t kModule = 0x40F5849A;
constexpr const char* kSecret = "db_password=hunter2\n";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every byte the tree below `dir` holds, followed links not, as path -> bytes
// (a link as "-> target").
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(dir))) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const fs::file_status st = e.symlink_status();
    if (fs::is_symlink(st))
      out[e.path().string()] = "-> " + fs::read_symlink(e.path()).string();
    else if (fs::is_regular_file(st))
      out[e.path().string()] = readFile(e.path());
    else
      out[e.path().string()] = fs::is_directory(st) ? "<dir>" : "<other>";
  }
  return out;
}

// The second user of a machine the suite runs on as root, or none.
struct passwd* otherUser() {
  if (::geteuid() != 0) return nullptr;
  return ::getpwnam("nobody");
}

class StoreFixture;

struct RefusalCase {
  const char* name;
  // Plants what the store did not make; the path the refusal names.
  std::function<fs::path(StoreFixture&)> plant;
  std::vector<std::string> args;  // "SN" stands for the module's serial, "BIRD" for a sound file outside
  const char* what;               // "is a symbolic link", "is not a regular file"
  bool needsOtherUser = false;    // plants what another user owns
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class StoreFixture : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tag = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(tag.begin(), tag.end(), '/', '-');
    root_ = freshRoot("refusal-" + tag);
    firmware_.serial = kModule;
    server_.setConfig(serverConfig({firmware_}));
    ASSERT_TRUE(server_.start());
    fs::create_directories(entry());
    std::ofstream(entry() / ".settings") << "NOTE=kept\n";
    // Somewhere private: a root-only directory beside the store.
    fs::create_directories(privateDir());
    ::chmod(privateDir().c_str(), 0700);
    std::ofstream(secretFile()) << kSecret;
    ::chmod(secretFile().c_str(), 0600);
    const birdsim::Bytes bird = firmware_.file();
    std::ofstream(soundBird(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bird.data()), static_cast<std::streamsize>(bird.size()));
  }
  void TearDown() override {
    server_.stop();
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path entry() const { return root_ / "updater" / hex8(kModule); }
  fs::path privateDir() const { return root_ / "private"; }
  fs::path secretFile() const { return privateDir() / "secret"; }
  fs::path soundBird() const { return root_ / "ok.bird"; }
  fs::path image() const { return root_ / "image.bin"; }
  std::string buildFile() const { return std::to_string(firmware_.build) + ".bird"; }

  // A link in the store's place of `at` to `target`.
  fs::path link(const fs::path& at, const fs::path& target) {
    fs::remove_all(at);
    fs::create_symlink(target, at);
    return at;
  }
  // What another user puts there: `at` made theirs, with `mode`.
  fs::path theirs(const fs::path& at, mode_t mode) {
    const struct passwd* other = otherUser();
    EXPECT_EQ(0, ::chown(at.c_str(), other->pw_uid, other->pw_gid)) << at;
    EXPECT_EQ(0, ::chmod(at.c_str(), mode)) << at;
    return at;
  }
  fs::path plantedBuild(mode_t mode) {
    fs::copy_file(soundBird(), entry() / buildFile(), fs::copy_options::overwrite_existing);
    return theirs(entry() / buildFile(), mode);
  }
  fs::path fifo(const fs::path& at) {
    fs::remove_all(at);
    EXPECT_EQ(0, ::mkfifo(at.c_str(), 0644));
    return at;
  }

  ProcessResult run(std::vector<std::string> args) {
    for (std::string& a : args) {
      if (a == "SN") a = hex8(kModule);
      if (a == "BIRD") a = soundBird().string();
    }
    // A run that waits on a FIFO for ever is ended (status 124) by the bound.
    std::vector<std::string> argv{"/usr/bin/timeout", "30",          USBSIM_BIN,        "--serial", hex8(kModule),
                                  "--address",        "6",           "--image-out",     image().string(),
                                  "--",               "-u",          server_.url(),     "-i",       root_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv);
  }

  fs::path root_;
  Firmware firmware_;
  updatesim::UpdateServer server_;
};

class StoreRefusal : public StoreFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(StoreRefusal, RefusedAtOnceAndNothingCrossesTheLink) {
  const RefusalCase& c = GetParam();
  if (c.needsOtherUser && !otherUser()) GTEST_SKIP() << "needs root and a user named nobody to plant their files";
  const fs::path named = c.plant(*this);
  const auto privateBefore = snapshot(privateDir());
  const auto storeBefore = snapshot(root_ / "updater");

  const ProcessResult r = run(c.args);

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out + r.err, named.string() + " " + c.what)) << r.out << r.err;
  EXPECT_EQ(snapshot(privateDir()), privateBefore) << "written through the store";
  EXPECT_EQ(snapshot(root_ / "updater"), storeBefore) << "the store changed";
  EXPECT_TRUE(!fs::exists(image()) || readFile(image()).empty()) << "the module was sent firmware";
  const std::string all = r.out + r.err;
  EXPECT_FALSE(contains(all, "hunter2")) << all;
}

// The private file's text must not reach the store: a refused run leaves it
// where it was, readable only by its owner.
INSTANTIATE_TEST_SUITE_P(
    Store, StoreRefusal,
    ::testing::Values(
        RefusalCase{"HoldFileLinkedIntoAPrivateDirectory",
                    [](StoreFixture& t) {
                      return t.link(t.entry() / ".update.lock", t.privateDir() / "made-by-updater");
                    },
                    {"-U", "-d", "SN", "-f", "BIRD"},
                    "is a symbolic link"},
        RefusalCase{"SettingsLinkedToAPrivateFileOnGet",
                    [](StoreFixture& t) { return t.link(t.entry() / ".settings", t.secretFile()); },
                    {"-G", "-d", "SN"},
                    "is a symbolic link"},
        RefusalCase{"SettingsLinkedToAPrivateFileOnUpdate",
                    [](StoreFixture& t) { return t.link(t.entry() / ".settings", t.secretFile()); },
                    {"-U", "-d", "SN", "-f", "BIRD"},
                    "is a symbolic link"},
        RefusalCase{"SettingsLinkedToAPrivateFileOnList",
                    [](StoreFixture& t) { return t.link(t.entry() / ".settings", t.secretFile()); },
                    {"-L", "-d", "SN"},
                    "is a symbolic link"},
        RefusalCase{"EntryLinkedToAPrivateDirectoryOnGet",
                    [](StoreFixture& t) { return t.link(t.entry(), t.privateDir()); },
                    {"-G", "-d", "SN"},
                    "is a symbolic link"},
        RefusalCase{"EntryLinkedToAPrivateDirectoryOnUpdate",
                    [](StoreFixture& t) { return t.link(t.entry(), t.privateDir()); },
                    {"-U", "-d", "SN", "-f", "BIRD"},
                    "is a symbolic link"},
        RefusalCase{"EntryLinkedToAPrivateDirectoryOnList",
                    [](StoreFixture& t) { return t.link(t.entry(), t.privateDir()); },
                    {"-L", "-d", "SN"},
                    "is a symbolic link"},
        RefusalCase{"SettingsFifoOnList",
                    [](StoreFixture& t) { return t.fifo(t.entry() / ".settings"); },
                    {"-L", "-d", "SN"},
                    "is not a regular file"},
        RefusalCase{"SettingsFifoOnGet",
                    [](StoreFixture& t) { return t.fifo(t.entry() / ".settings"); },
                    {"-G", "-d", "SN"},
                    "is not a regular file"},
        RefusalCase{"SettingsFifoOnUpdate",
                    [](StoreFixture& t) { return t.fifo(t.entry() / ".settings"); },
                    {"-U", "-d", "SN", "-f", "BIRD"},
                    "is not a regular file"},
        // A stored build that is a link is not read, and not fetched over.
        RefusalCase{"StoredBuildLinkedOnUpdate",
                    [](StoreFixture& t) {
                      fs::copy_file(t.soundBird(), t.privateDir() / "theirs.bird");
                      return t.link(t.entry() / t.buildFile(), t.privateDir() / "theirs.bird");
                    },
                    {"-U", "-d", "SN", "-b", "99528558"},
                    "is a symbolic link"},
        RefusalCase{"StoredBuildLinkedOnList",
                    [](StoreFixture& t) {
                      fs::copy_file(t.soundBird(), t.privateDir() / "theirs.bird");
                      return t.link(t.entry() / t.buildFile(), t.privateDir() / "theirs.bird");
                    },
                    {"-L", "-d", "SN"},
                    "is a symbolic link"},
        RefusalCase{"StoredBuildLinkedOnGet",
                    [](StoreFixture& t) {
                      return t.link(t.entry() / t.buildFile(), t.privateDir() / "made-by-updater.bird");
                    },
                    {"-G", "-d", "SN"},
                    "is a symbolic link"},
        RefusalCase{"StoredBuildFifoOnUpdate",
                    [](StoreFixture& t) { return t.fifo(t.entry() / t.buildFile()); },
                    {"-U", "-d", "SN", "-b", "99528558"},
                    "is not a regular file"},
        // A shared folder anyone may write to: what is planted there with
        // set-id bits must not become root's with them.
        RefusalCase{"SharedEntryWithPlantedSetIdFilesOnGet",
                    [](StoreFixture& t) {
                      t.plantedBuild(06777);
                      t.theirs(t.entry() / ".settings", 04777);
                      ::chmod(t.entry().c_str(), 01777);
                      return t.entry();
                    },
                    {"-G", "-d", "SN", "-b", "99528558"},
                    "can be written by every user (owner root, mode 1777)",
                    true},
        RefusalCase{"PlantedSetIdSettingsOnGet",
                    [](StoreFixture& t) { return t.theirs(t.entry() / ".settings", 04777); },
                    {"-G", "-d", "SN", "-b", "99528558"},
                    "belongs to another user (owner nobody, mode 4777)",
                    true},
        RefusalCase{"PlantedSetIdBuildOnGet",
                    [](StoreFixture& t) { return t.plantedBuild(06777); },
                    {"-G", "-d", "SN", "-b", "99528558"},
                    "belongs to another user (owner nobody, mode 6777)",
                    true},
        RefusalCase{"SettingsHardLinkedToAnotherUsersFileOnGet",
                    [](StoreFixture& t) {
                      const fs::path mine = t.privateDir() / "their-settings";
                      std::ofstream(mine) << "NOTE=theirs\n";
                      t.theirs(mine, 0666);
                      fs::remove(t.entry() / ".settings");
                      fs::create_hard_link(mine, t.entry() / ".settings");
                      return t.entry() / ".settings";
                    },
                    {"-G", "-d", "SN", "-b", "99528558"},
                    "belongs to another user (owner nobody, mode 0666)",
                    true},
        // The entry's owner would choose the firmware that is installed.
        RefusalCase{"EntryOfAnotherUserOnUpdate",
                    [](StoreFixture& t) {
                      t.plantedBuild(0644);
                      t.theirs(t.entry() / ".settings", 0644);
                      return t.theirs(t.entry(), 0777);
                    },
                    {"-U", "-d", "SN", "-b", "99528558"},
                    "belongs to another user (owner nobody, mode 0777)",
                    true},
        RefusalCase{"EntryOfAnotherUserOthersCannotWriteOnUpdate",
                    [](StoreFixture& t) {
                      t.plantedBuild(0644);
                      return t.theirs(t.entry(), 0755);
                    },
                    {"-U", "-d", "SN", "-b", "99528558"},
                    "belongs to another user (owner nobody, mode 0755)",
                    true},
        RefusalCase{"BuildOfAnotherUserOnUpdate",
                    [](StoreFixture& t) { return t.plantedBuild(0644); },
                    {"-U", "-d", "SN", "-b", "99528558"},
                    "belongs to another user (owner nobody, mode 0644)",
                    true},
        RefusalCase{"BuildEveryUserMayWriteOnUpdate",
                    [](StoreFixture& t) {
                      t.plantedBuild(0666);
                      ::chown((t.entry() / t.buildFile()).c_str(), 0, 0);
                      return t.entry() / t.buildFile();
                    },
                    {"-U", "-d", "SN", "-b", "99528558"},
                    "can be written by every user (owner root, mode 0666)",
                    true}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// What the store writes is its user's alone: a replaced file gets the
// store's own mode, never the set-id bits or the mode that was there, and
// a store of the user's own that a group may write to (a team's) is used.
using StoreModes = StoreFixture;

TEST_F(StoreModes, WrittenFilesTakeTheStoresModeInAGroupWritableEntry) {
  ASSERT_EQ(0, ::chmod(entry().c_str(), 02775));
  ASSERT_EQ(0, ::chmod((entry() / ".settings").c_str(), 04755));
  fs::copy_file(soundBird(), entry() / buildFile());
  ASSERT_EQ(0, ::chmod((entry() / buildFile()).c_str(), 06755));

  const ProcessResult r = run({"-G", "-d", "SN", "-b", "99528558"});

  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const mode_t mask = ::umask(022);
  ::umask(mask);
  for (const fs::path& written : {entry() / ".settings", entry() / buildFile()}) {
    struct stat st {};
    ASSERT_EQ(0, ::stat(written.c_str(), &st)) << written;
    EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask) << written;
    EXPECT_EQ(st.st_uid, ::geteuid()) << written;
  }
  EXPECT_TRUE(contains(readFile(entry() / ".settings"), "NOTE=kept")) << readFile(entry() / ".settings");
}

// ---------------------------------------------------------------------------
// The store's own folder, DIR/updater, in a folder others may write to.

// Runs `argv` as the user `who` (with the supplementary groups given, none
// when empty).
std::vector<std::string> asUser(const char* who, const char* group, const std::string& groups,
                                std::vector<std::string> argv) {
  std::vector<std::string> out = {"/usr/bin/setpriv", std::string("--reuid=") + who, std::string("--regid=") + group};
  out.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

struct FolderCase {
  const char* name;
  // Makes DIR/updater (DIR is a folder every user may write to, sticky);
  // what the refusal says, empty when the store is to be used.
  std::function<std::string(StoreFixture&, const fs::path& dir)> make;
  // Where the download lands when the store is used.
  const char* storedIn = "";
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class StoreFolder : public StoreFixture, public ::testing::WithParamInterface<FolderCase> {
 public:
  fs::path shared() const { return root_ / "shared"; }
  // What nobody does in the shared folder.
  void byNobody(std::vector<std::string> argv) {
    const ProcessResult r = runProcess(asUser("nobody", "nogroup", "", argv));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
};

TEST_P(StoreFolder, IsUsedOnlyWhenItAndWhatItLeadsToAreTheRunsOwn) {
  const FolderCase& c = GetParam();
  if (!otherUser() || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root, setpriv and a user named nobody";
  fs::create_directories(shared());
  ASSERT_EQ(0, ::chmod(shared().c_str(), 01777));
  const std::string refusal = c.make(*this, shared());
  if (HasFatalFailure()) return;
  const auto before = snapshot(shared());

  std::vector<std::string> argv{"/usr/bin/timeout", "30",          USBSIM_BIN,        "--serial",
                                hex8(kModule),      "--address",   "6",               "--",
                                "-u",               server_.url(), "-i",              shared().string(),
                                "-G",               "-d",          hex8(kModule),     "-b",
                                std::to_string(firmware_.build)};
  const ProcessResult r = runProcess(argv);

  if (!refusal.empty()) {
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, refusal)) << r.out << r.err;
    EXPECT_EQ(snapshot(shared()), before) << "written before the refusal";
  } else {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const fs::path stored = root_ / c.storedIn / hex8(kModule) / buildFile();
    EXPECT_TRUE(fs::exists(stored)) << stored;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shared, StoreFolder,
    ::testing::Values(
        FolderCase{"MadeFirstByAnotherUser",
                   [](StoreFixture& t, const fs::path& dir) {
                     static_cast<StoreFolder&>(t).byNobody({"/bin/mkdir", (dir / "updater").string()});
                     return (dir / "updater").string() + " belongs to another user (owner nobody, mode 0755)";
                   }},
        FolderCase{"AnotherUsersLinkToTheirFolder",
                   [](StoreFixture& t, const fs::path& dir) {
                     auto& f = static_cast<StoreFolder&>(t);
                     f.byNobody({"/bin/mkdir", (dir / "theirs").string()});
                     f.byNobody({"/bin/ln", "-s", (dir / "theirs").string(), (dir / "updater").string()});
                     return (dir / "updater").string() + " is a symbolic link of another user (owner nobody)";
                   }},
        FolderCase{"OwnLinkToAnotherUsersFolder",
                   [](StoreFixture& t, const fs::path& dir) {
                     static_cast<StoreFolder&>(t).byNobody({"/bin/mkdir", (dir / "theirs").string()});
                     fs::create_directory_symlink(dir / "theirs", dir / "updater");
                     return (dir / "theirs").string() + " belongs to another user (owner nobody, mode 0755)";
                   }},
        FolderCase{"OwnButEveryUserMayWrite",
                   [](StoreFixture&, const fs::path& dir) {
                     fs::create_directory(dir / "updater");
                     ::chmod((dir / "updater").c_str(), 0777);
                     return (dir / "updater").string() + " can be written by every user (owner root, mode 0777)";
                   }},
        // Others may add entries to a sticky one but not take the run's away;
        // each entry is checked on its own.
        FolderCase{"OwnStickyEveryUserMayWrite",
                   [](StoreFixture&, const fs::path& dir) {
                     fs::create_directory(dir / "updater");
                     ::chmod((dir / "updater").c_str(), 01777);
                     return std::string();
                   },
                   "shared/updater"},
        // The user's own link to a bigger disk.
        FolderCase{"OwnLinkToOwnFolder",
                   [](StoreFixture& t, const fs::path& dir) {
                     fs::create_directory(t.root_ / "bigger");
                     fs::create_directory_symlink(t.root_ / "bigger", dir / "updater");
                     return std::string();
                   },
                   "bigger"}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A team's store: one user's, whose module folders the team's group may write.

constexpr const char* kTeamGroup = "4242";

// A settings lock file that the run cannot open (a group member made it
// theirs alone) is no reason to save without the lock: two runs could then
// lose each other's records.
TEST_F(StoreFixture, SettingsLockTheRunCannotOpenRefusesTheSave) {
  if (!otherUser() || !::getpwnam("daemon") || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root, setpriv and users named daemon and nobody";
  const struct passwd owner = *::getpwnam("daemon");
  const fs::path team = root_ / "team";
  const fs::path module = team / "updater" / hex8(kModule);
  fs::create_directories(module);
  std::ofstream(module / ".settings") << "NOTE=kept\n";
  for (const fs::path& p : {team, team / "updater", module, module / ".settings"}) {
    ASSERT_EQ(0, ::chown(p.c_str(), owner.pw_uid, 4242)) << p;
    ASSERT_EQ(0, ::chmod(p.c_str(), p == module / ".settings" ? 0664 : 02775)) << p;
  }
  const fs::path lock = module / ".settings.lock";
  const ProcessResult planted =
      runProcess(asUser("nobody", "nogroup", kTeamGroup, {"/bin/sh", "-c", "umask 077 && : > \"$0\"", lock.string()}));
  ASSERT_EQ(planted.status, 0) << planted.err;

  const ProcessResult r = runProcess(asUser(
      "daemon", "daemon", kTeamGroup,
      {std::string(JV_BINARY_DIR) + "/updater", "-u", server_.url(), "-i", team.string(), "-G", "-d", hex8(kModule),
       "-b", std::to_string(firmware_.build)}));

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out + r.err, lock.string() + ": Permission denied")) << r.out << r.err;
  EXPECT_EQ(readFile(module / ".settings"), "NOTE=kept\n");
}

}  // namespace
