// The local store under a private base directory: layout, exact lookups,
// listings that write nothing, and paths that never leave a module's
// directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "BirdFixture.h"
#include "BirdTestSupport.h"
#include "UpdaterStore.h"
#include "UpdaterStoreFile.h"
#include "UpdaterStoreSeam.h"
#include "UpdaterStoreLock.h"

namespace bs = birdsim;

namespace {

// Runs f and answers the text of a std::runtime_error (or subclass) it throws; any other exception
// type passes through to the test. When f returns normally, the fixed text "(nothing raised)"
// makes a failed message comparison print something readable instead of an empty string.
std::string message(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing raised)";
}

// Store tests build on ScratchDirTest, whose path, write, contents and snapshot helpers resolve
// and inspect names under the scratch directory.
class StoreTest : public ScratchDirTest {
protected:
  void TearDown() override
  {
    // The replace hook is set through a free function, so its setting outlives a test; clearing it
    // here covers tests whose ASSERT aborts before they clear it themselves.
    UpdaterStore_SetReplaceHook(nullptr, nullptr);
    ScratchDirTest::TearDown();
  }
  std::string base() const { return path("updater"); }
  // A two-block image: a descriptor carrying the build number and serial 0xABCD, then a 32-byte
  // firmware block. Reading a file back and checking GetBuild shows which of several written files
  // was loaded.
  bs::Bytes birdBytes(uint32_t build) const
  {
    bs::Image image;
    image.blocks = {bs::descriptor(build, "1.2.3", 0xABCD, "M"), bs::firmware(0x1000, bs::Bytes(32, 1))};
    return bs::file(image);
  }
  std::vector<std::string> names(const std::vector<UpdaterStoreItem>& items) const
  {
    std::vector<std::string> out;
    for (const auto& i : items)
      out.push_back(i.Name());
    return out;
  }
};

// ---------------------------------------------------------------------------
// Base and module directories.

TEST_F(StoreTest, BaseDirectoryIsCreatedWithParents)
{
  // Neither "a" nor "a/b" exists beforehand, so the constructor must create every missing parent,
  // not just the last component.
  UpdaterStore store(path("a/b/updater"));
  EXPECT_TRUE(std::filesystem::is_directory(path("a/b/updater")));
  EXPECT_EQ(path("a/b/updater"), store.BasePath());
}

TEST_F(StoreTest, BaseThatCannotBeADirectoryRaises)
{
  // A regular file now sits where the first store's base would be, and also where the second
  // store's parent would be.
  write("file", "x");
  EXPECT_EQ("UpdaterStore: " + path("file") + " exists and is a file",
            message([&] { UpdaterStore s(path("file")); }));
  // Here the parent is a file, so creation itself fails and the message carries the failing path
  // and an error number.
  EXPECT_EQ("UpdaterStore: Could not create directory " + path("file/updater") + " error 12",
            message([&] { UpdaterStore s(path("file/updater")); }));
}

TEST_F(StoreTest, AddDeviceMakesDirectoryAndSettingsOnce)
{
  UpdaterStore store(base());
  // The numeric serial is formatted as eight uppercase hex digits: 0xABCD becomes "0000ABCD".
  UpdaterStoreItem item = store.AddDevice(0xABCD);
  EXPECT_TRUE(item.IsValid());
  EXPECT_EQ(base(), item.Directory());
  EXPECT_EQ("0000ABCD", item.Name());
  EXPECT_EQ(STORE_ITEM_DIRECTORY, item.Kind());
  std::string settings = contents(base() + "/0000ABCD/.settings");
  // CREATED_TIME must open the file at offset 0, and UPDATED_TIME must begin a later line.
  EXPECT_EQ(0u, settings.find("CREATED_TIME="));
  EXPECT_NE(std::string::npos, settings.find("\nUPDATED_TIME="));

  // The snapshot equality below proves the second call creates nothing and does not even refresh
  // the timestamps.
  auto before = snapshot();
  UpdaterStoreItem again = store.AddDevice(0xABCD);
  EXPECT_EQ(before, snapshot()) << "a second AddDevice creates and rewrites nothing";
  EXPECT_EQ(item.Settings().Pairs(), again.Settings().Pairs());
}

TEST_F(StoreTest, AddDeviceRefusesNamesOutsideTheBase)
{
  UpdaterStore store(base());
  // Empty names, the dot entries and anything with a slash are refused, and the message quotes the
  // name in brackets.
  for (const char* bad : {"", ".", "..", "../escape", "a/b"})
    EXPECT_EQ("UpdaterStore: invalid device name [" + std::string(bad) + "]",
              message([&] { store.AddDevice(std::string(bad)); }));
  // base() is path("updater"), so "../escape" would have landed at path("escape"); its absence
  // shows nothing was made before the refusal.
  EXPECT_FALSE(std::filesystem::exists(path("escape")));
}

// ---------------------------------------------------------------------------
// Lookups match an entry's name exactly.

struct FindCase {
  const char* name;
  // The directories are created under the base before FindDevice runs.
  std::vector<std::string> dirs;  // made under the base
  bool found;
};

class FindDevice : public StoreTest, public ::testing::WithParamInterface<FindCase> {};

TEST_P(FindDevice, MatchesEntryNameExactly)
{
  // The base path itself holds the searched name, which a test on the whole
  // path would match on the first entry listed.
  std::string b = path("0000ABCD/updater");
  // The base path itself contains "0000ABCD", so a check that matched on the whole path, rather
  // than on the entry's own name, would succeed on any entry.
  UpdaterStore store(b);
  for (const std::string& d : GetParam().dirs)
    std::filesystem::create_directories(b + "/" + d);
  // The item is preset with sentinel values so that the failure branch can show FindDevice leaves
  // it untouched.
  UpdaterStoreItem item("keep", "me", STORE_ITEM_FILE, false);
  EXPECT_EQ(GetParam().found, store.FindDevice(0xABCD, &item));
  if (GetParam().found) {
    EXPECT_EQ(b, item.Directory());
    EXPECT_EQ("0000ABCD", item.Name());
    EXPECT_EQ(STORE_ITEM_DIRECTORY, item.Kind());
    EXPECT_TRUE(item.IsValid());
  } else {
    EXPECT_EQ("keep", item.Directory()) << "a failed search leaves the item alone";
    EXPECT_EQ("me", item.Name());
  }
  // The string overload with a null item only reports whether the entry exists, and must agree
  // with the numeric lookup.
  EXPECT_EQ(GetParam().found, store.FindDevice("0000ABCD", nullptr));
}

// The cases are: an empty base; names that contain the serial with extra text before or after it;
// a neighbouring serial; and an exact name placed beside a longer decoy. Only the exact case finds
// the entry.
INSTANTIATE_TEST_SUITE_P(All, FindDevice,
                         ::testing::Values(FindCase{"empty", {}, false},
                                           FindCase{"longerNames", {"0000ABCD-old", "X0000ABCD", "0000ABCDE"}, false},
                                           FindCase{"otherSerial", {"0000ABCE"}, false},
                                           FindCase{"exact", {"0000ABCD-old", "0000ABCD"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, FindDeviceLoadsTheModuleSettings)
{
  UpdaterStore store(base());
  // Serial 1 formats as "00000001", so this hand-written settings file belongs to the entry
  // FindDevice opens.
  write("updater/00000001/.settings", "LATEST_DOWNLOAD=77.bird\n");
  UpdaterStoreItem item;
  EXPECT_FALSE(item.IsValid());
  ASSERT_TRUE(store.FindDevice(1, &item));
  EXPECT_EQ(77, item.Settings().GetInt("LATEST_DOWNLOAD", 0));
}

TEST_F(StoreTest, UnlistableBaseHoldsNothing)
{
  UpdaterStore store(base());
  // The base is removed after construction. The listing below still answers true with nothing
  // appended, so a missing base reads as empty rather than as an error.
  std::filesystem::remove(base());
  std::vector<UpdaterStoreItem> items;
  EXPECT_FALSE(store.FindDevice(1, nullptr));
  EXPECT_TRUE(store.FindLocalBuilds(1, items));
  EXPECT_TRUE(items.empty());
}

// ---------------------------------------------------------------------------
// Local build listings.

TEST_F(StoreTest, LocalBuildsListsFilesButNotDotEntriesAndAppends)
{
  UpdaterStore store(base());
  UpdaterStoreItem dev = store.AddDevice(0xABCD);
  // birdBytes is called twice, giving two equal temporaries. Both live until the end of the full
  // expression, so the data pointer and the size stay valid through the call.
  ASSERT_EQ(aErrNone, dev.WriteFile("100.bird", birdBytes(100).data(), birdBytes(100).size()));
  ASSERT_EQ(aErrNone, dev.WriteFile("99.bird", birdBytes(99).data(), birdBytes(99).size()));
  // The crash leftover's name begins with a dot, so the listing skips it. A listing also deletes
  // nothing, so it is still there afterwards.
  write("updater/0000ABCD/.100.bird.123.0.tmp", "crash leftover");

  // The vector starts with one default item, which shows that results are appended after it rather
  // than replacing its contents.
  std::vector<UpdaterStoreItem> items(1);
  EXPECT_TRUE(store.FindLocalBuilds(0xABCD, items));
  ASSERT_EQ(3u, items.size()) << "appended after what the vector held";
  EXPECT_FALSE(items[0].IsValid());
  std::vector<std::string> got = {items[1].Name(), items[2].Name()};
  // Listing order follows the directory and is not fixed, so the names are sorted before they are
  // compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ((std::vector<std::string>{"100.bird", "99.bird"}), got);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(STORE_ITEM_FILE, items[i].Kind());
    EXPECT_EQ(base() + "/0000ABCD", items[i].Directory());
  }

  std::vector<UpdaterStoreItem> none;
  // An unknown serial also answers true with no items.
  EXPECT_TRUE(store.FindLocalBuilds(0x1234, none));
  EXPECT_TRUE(none.empty());
}

TEST_F(StoreTest, ListingWritesNothing)
{
  UpdaterStore store(base());
  // A module directory without settings and with a subdirectory: a listing
  // that loaded settings the creating way would leave files in both.
  std::filesystem::create_directories(base() + "/0000ABCD/sub");
  write("updater/0000ABCD/5.bird", birdBytes(5));
  auto before = snapshot();
  std::vector<UpdaterStoreItem> items;
  store.FindLocalBuilds(0xABCD, items);
  // The two items are "sub" and "5.bird", so the listing includes subdirectories as well as files.
  EXPECT_EQ(2u, items.size());
  // The snapshot comparison shows that no .settings file was created in the entry and none inside
  // "sub".
  EXPECT_EQ(before, snapshot());
}

// ---------------------------------------------------------------------------
// Writing and reading build files.

struct WriteCase {
  const char* name;
  std::string file;
  // When set, a null pointer is passed together with the nonzero length.
  bool nullData;
  size_t length;
  aErr result;
};

class WriteFile : public StoreTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteFile, WritesOnlyBuildFilesInsideTheModule)
{
  const WriteCase& c = GetParam();
  UpdaterStore store(base());
  UpdaterStoreItem dev = store.AddDevice(0xABCD);
  auto before = snapshot();
  bs::Bytes data(64, 0x5A);
  // The length picks a prefix of the 64 bytes of 0x5A; a length of 0 writes an empty file.
  EXPECT_EQ(c.result, dev.WriteFile(c.file, c.nullData ? nullptr : data.data(), c.length));
  if (c.result == aErrNone) {
    EXPECT_EQ(std::string(c.length, '\x5A'), contents(base() + "/0000ABCD/" + c.file));
    // Exactly one new entry, the target file, shows the temporary written on the way was renamed
    // into place and not left behind.
    EXPECT_EQ(before.size() + 1, snapshot().size()) << "no temporary is left";
  } else {
    EXPECT_EQ(before, snapshot());
  }
}

// Accepted names are decimal digits followed by a lowercase ".bird"; an empty body is accepted.
// Null data answers aErrNotFound. Path components, non-digits, missing digits, an uppercase suffix
// and the settings file answer aErrParam.
INSTANTIATE_TEST_SUITE_P(All, WriteFile,
                         ::testing::Values(WriteCase{"build", "4242.bird", false, 64, aErrNone},
                                           WriteCase{"empty", "1.bird", false, 0, aErrNone},
                                           WriteCase{"nullData", "1.bird", true, 64, aErrNotFound},
                                           WriteCase{"parent", "../1.bird", false, 64, aErrParam},
                                           WriteCase{"nested", "1.bird/../../x", false, 64, aErrParam},
                                           WriteCase{"absolute", "/tmp/1.bird", false, 64, aErrParam},
                                           WriteCase{"notDecimal", "12a.bird", false, 64, aErrParam},
                                           WriteCase{"noDigits", ".bird", false, 64, aErrParam},
                                           WriteCase{"otherSuffix", "12.BIRD", false, 64, aErrParam},
                                           WriteCase{"settings", ".settings", false, 64, aErrParam}),
                         [](const auto& info) { return std::string(info.param.name); });

// Used as the replace hook: by returning false it makes the write's final replace step report
// failure without touching any file.
bool failRename(const char*, void*)
{
  return false;
}

TEST_F(StoreTest, FailedWriteKeepsThePreviousBuildFile)
{
  UpdaterStore store(base());
  UpdaterStoreItem dev = store.AddDevice(0xABCD);
  bs::Bytes good = birdBytes(7);
  ASSERT_EQ(aErrNone, dev.WriteFile("7.bird", good.data(), good.size()));
  auto before = snapshot();
  UpdaterStore_SetReplaceHook(failRename, nullptr);
  bs::Bytes junk(10, 0);
  // A vetoed replace reports aErrIO. The snapshot check shows that the old 7.bird is unchanged and
  // that no temporary survives.
  EXPECT_EQ(aErrIO, dev.WriteFile("7.bird", junk.data(), junk.size()));
  EXPECT_EQ(before, snapshot());
  // The hook is cleared before the read-back so that the rest of the test runs without it.
  UpdaterStore_SetReplaceHook(nullptr, nullptr);
  EXPECT_EQ(7u, dev.ReadBirdFile("7.bird").GetBuild());
}

TEST_F(StoreTest, ReadBirdFileLoadsAndRaisesWithFullPath)
{
  UpdaterStore store(base());
  UpdaterStoreItem dev = store.AddDevice(0xABCD);
  bs::Bytes good = birdBytes(42);
  ASSERT_EQ(aErrNone, dev.WriteFile("42.bird", good.data(), good.size()));
  BirdFile f = dev.ReadBirdFile("42.bird");
  EXPECT_EQ(42u, f.GetBuild());
  EXPECT_EQ(2u, f.BlockCount());

  std::string dir = base() + "/0000ABCD/";
  write("updater/0000ABCD/43.bird", "not a bird file at all");
  // Content that does not start with "bird" is refused with the "Invalid bird" prefix and the full
  // path of the file.
  EXPECT_EQ("Invalid bird " + dir + "43.bird: not a BIRD file (it does not begin with \"bird\")",
            message([&] { dev.ReadBirdFile("43.bird"); }));
  // The explicit length of 13 covers "bird", the two 0x01 bytes and "garbage". The magic passes,
  // so the failure comes from decoding and carries a different prefix.
  write("updater/0000ABCD/44.bird", std::string("bird\x01\x01garbage", 13));
  EXPECT_EQ("Failed to load bird data: " + dir + "44.bird: its compressed body is cut short or corrupt",
            message([&] { dev.ReadBirdFile("44.bird"); }));
  // A missing file gets the "Invalid bird" prefix followed by the system's error text.
  EXPECT_EQ("Invalid bird " + dir + "45.bird: No such file or directory",
            message([&] { dev.ReadBirdFile("45.bird"); }));
}

TEST_F(StoreTest, SettingsCannotSteerReadsOutOfTheModule)
{
  UpdaterStore store(base());
  UpdaterStoreItem dev = store.AddDevice(0xABCD);
  // A valid BIRD file outside the module directory, and a setting naming it.
  write("outside.bird", birdBytes(9));
  // The setting points two levels up, at a BIRD file that would load without trouble if the read
  // followed it.
  write("updater/0000ABCD/.settings", "LATEST_DOWNLOAD=../../outside.bird\n");
  UpdaterStoreItem item;
  ASSERT_TRUE(store.FindDevice(0xABCD, &item));
  std::string name = item.Settings().GetString("LATEST_DOWNLOAD");
  // The name is checked against the build-file pattern before anything is opened. The path in the
  // message is joined but not normalised.
  EXPECT_EQ("Invalid bird " + base() + "/0000ABCD/../../outside.bird: not a build's file name",
            message([&] { item.ReadBirdFile(name); }));
}

TEST_F(StoreTest, FileExistsMatchesNamesExactly)
{
  UpdaterStore store(base());
  UpdaterStoreItem dev = store.AddDevice(0xABCD);
  bs::Bytes b = birdBytes(1);
  ASSERT_EQ(aErrNone, dev.WriteFile("1234.bird", b.data(), b.size()));
  EXPECT_TRUE(dev.FileExists("1234.bird"));
  // .settings exists because AddDevice created it; FileExists is not limited to build files.
  EXPECT_TRUE(dev.FileExists(".settings"));
  // A suffix of a real name, or a name without its extension, does not count as a match.
  EXPECT_FALSE(dev.FileExists("234.bird"));
  EXPECT_FALSE(dev.FileExists("1234"));
}

TEST_F(StoreTest, ItemsAreValues)
{
  UpdaterStore store(base());
  UpdaterStoreItem a = store.AddDevice(1);
  // Copy construction and, below, copy assignment give the new items settings of their own: a key
  // added to b stays out of a but reaches c.
  UpdaterStoreItem b(a);
  b.Settings().Add("K", "v");
  UpdaterStoreItem c;
  c = b;
  EXPECT_EQ(nullptr, a.Settings()["K"]);
  EXPECT_STREQ("v", c.Settings()["K"]);
  EXPECT_EQ(a.Path(), c.Path());
}

// ---------------------------------------------------------------------------
// Other processes: temporaries left by runs that died, and the hold of an
// installing run.

// The id of a process that has ended and been reaped.
pid_t deadPid()
{
  // The child exits at once and the parent reaps it, so the returned id no longer names a running
  // child.
  const pid_t pid = ::fork();
  if (pid == 0)
    ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Another process, kept alive until the object goes. With an entry path it
// takes the entry's hold first (with a file path, that file's settings lock)
// and says so before it waits.
class OtherProcess {
public:
  // Two pipes connect the processes. "ready" carries one answer byte to the parent. The parent
  // keeps the write end of m_release, and the child blocks reading it until that end closes, so
  // the hold and the lock last until end().
  explicit OtherProcess(const std::string& holdEntry = "", const std::string& lockedFile = "")
  {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(m_release) != 0)
      return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(ready[0]);
      ::close(m_release[1]);
      // A default hold is not held; it only takes the entry when a path is given.
      UpdaterStoreHold hold;
      if (!holdEntry.empty())
        hold = UpdaterStoreHold::Take(holdEntry);
      std::unique_ptr<UpdaterStoreFileLock> lock;
      if (!lockedFile.empty())
        lock = std::make_unique<UpdaterStoreFileLock>(lockedFile);
      // 'H' when either the hold or the settings lock was taken, 'N' when neither was.
      const char answer = hold.Held() || (lock && lock->Held()) ? 'H' : 'N';
      // Exit status 2 marks a child that could not report its answer.
      if (::write(ready[1], &answer, 1) != 1)
        ::_exit(2);
      char c;
      while (::read(m_release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(m_release[0]);
    // '?' marks a child that never answered, so holds() is false for it. If either pipe could not
    // be made, m_pid stays -1.
    if (::read(ready[0], &m_answer, 1) != 1)
      m_answer = '?';
    ::close(ready[0]);
  }
  ~OtherProcess() { end(false); }
  // Ends it (killed when `kill`, so nothing of its own runs on the way out).
  void end(bool kill)
  {
    // Already ended, or never started; a second call, including the one from the destructor,
    // returns here.
    if (m_pid <= 0)
      return;
    // SIGKILL stops the child before its destructors run, so the hold's lock file stays on disk.
    if (kill)
      ::kill(m_pid, SIGKILL);
    ::close(m_release[1]);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }
  pid_t pid() const { return m_pid; }
  bool holds() const { return m_answer == 'H'; }

private:
  pid_t m_pid = -1;
  int m_release[2] = {-1, -1};
  char m_answer = 0;
};

// Each pass searches from the start and replaces one occurrence of the tag with the decimal id,
// until none are left. For example, "..settings.{dead}.0.tmp" with id 4321 becomes
// "..settings.4321.0.tmp".
std::string withPid(std::string name, const std::string& tag, pid_t pid)
{
  for (size_t at; (at = name.find(tag)) != std::string::npos;)
    name.replace(at, tag.size(), std::to_string(pid));
  return name;
}

struct StaleCase {
  const char* name;
  const char* file;  // {dead}: a process that is gone; {live}: another running one; {self}: this one
  bool held;         // a run holds it (has it locked), as one writing it does
  // Whether an opener that clears is expected to delete the file.
  bool removed;
};

// Whose id a name carries says nothing (a run in another process namespace
// has ids of its own): only a temporary no run holds is left behind.
const StaleCase kStaleCases[] = {
    {"settingsTempOfDead", "..settings.{dead}.0.tmp", false, true},
    {"buildTempOfDead", ".4242.bird.{dead}.17.tmp", false, true},
    {"stagedDownloadOfDead", ".download-{dead}-4242.bird", false, true},
    {"tempOfStagedDownloadOfDead", "..download-{dead}-4242.bird.{dead}.0.tmp", false, true},
    {"settingsTempOfLiveUnheld", "..settings.{live}.0.tmp", false, true},
    {"settingsTempUnheld", "..settings.0123456789abcdef.tmp", false, true},
    {"settingsTempHeldUnderAToken", "..settings.fedcba9876543210.tmp", true, false},
    {"stagedDownloadUnheld", ".download-0123456789abcdef-4242.bird", false, true},
    {"tempOfStagedDownloadUnheld", "..download-0123456789abcdef-4242.bird.00112233445566ff.tmp", false, true},
    {"tokenTooShort", "..settings.0123456789abcde.tmp", false, false},
    {"settingsTempHeldUnderADeadId", "..settings.{dead}.1.tmp", true, false},
    {"settingsTempHeld", "..settings.{live}.1.tmp", true, false},
    {"stagedDownloadHeld", ".download-{live}-4242.bird", true, false},
    {"settingsTempOfSelfHeld", "..settings.{self}.3.tmp", true, false},
    {"noCounter", "..settings.{dead}.tmp", false, false},
    {"notHidden", "settings.{dead}.0.tmp", false, false},
    {"noName", "..{dead}.0.tmp", false, false},
    {"stagedWithoutFile", ".download-{dead}-", false, false},
    {"lockFile", ".update.lock", false, false},
    {"build", "4242.bird", false, false},
    {"otherHidden", ".notes", false, false},
};

struct Opener {
  const char* name;
  std::function<void(UpdaterStore&)> open;
  // Whether this operation is expected to delete the removable temporaries.
  bool clears;
};

const Opener kOpeners[] = {
    {"AddDevice", [](UpdaterStore& s) { s.AddDevice(0xABCD); }, true},
    {"FindDevice", [](UpdaterStore& s) { UpdaterStoreItem item; s.FindDevice(0xABCD, &item); }, true},
    // A listing writes nothing, deletions included.
    {"FindLocalBuilds", [](UpdaterStore& s) { std::vector<UpdaterStoreItem> items; s.FindLocalBuilds(0xABCD, items); },
     false},
};

class StaleTemporaries : public StoreTest, public ::testing::WithParamInterface<Opener> {};

TEST_P(StaleTemporaries, OnlyThoseOfGoneProcessesAreRemovedWhenTheEntryOpens)
{
  const Opener& opener = GetParam();
  const pid_t dead = deadPid();
  // Takes no hold; it only provides the id of a process that is still running.
  OtherProcess live;
  ASSERT_GT(live.pid(), 0);
  UpdaterStore store(base());
  // This AddDevice runs before any temporary exists, so whatever clearing it does cannot affect
  // the files planted below.
  const std::string dir = store.AddDevice(0xABCD).Path();
  std::vector<int> holds;
  for (const StaleCase& c : kStaleCases) {
    const std::string name =
        withPid(withPid(withPid(c.file, "{dead}", dead), "{live}", live.pid()), "{self}", ::getpid());
    write("updater/0000ABCD/" + name, "partial");
    if (c.held) {
      // The descriptors stay open until the end of the test, so each flock lock lasts through
      // opener.open.
      holds.push_back(::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(0, ::flock(holds.back(), LOCK_EX)) << name;
    }
  }

  opener.open(store);

  for (const StaleCase& c : kStaleCases) {
    const std::string name =
        withPid(withPid(withPid(c.file, "{dead}", dead), "{live}", live.pid()), "{self}", ::getpid());
    // A file must remain unless the opener clears and the case is removable. With AddDevice and
    // the case settingsTempOfDead, !(true && true) is false, so the file must be gone. With
    // FindLocalBuilds every file must remain.
    EXPECT_EQ(!(opener.clears && c.removed), std::filesystem::exists(dir + "/" + name)) << c.name << ": " << name;
  }
  EXPECT_TRUE(std::filesystem::exists(dir + "/.settings"));
  for (const int fd : holds)
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(All, StaleTemporaries, ::testing::ValuesIn(kOpeners),
                         [](const ::testing::TestParamInfo<Opener>& i) { return std::string(i.param.name); });

TEST_F(StoreTest, HoldOfAnotherProcessRefusesAndNamesIt)
{
  UpdaterStore store(base());
  const std::string entry = store.AddDevice(0xABCD).Path();
  OtherProcess holder(entry);
  ASSERT_TRUE(holder.holds());

  // The refused hold names the other process as its holder and reports no Problem, which marks it
  // as busy rather than as an error.
  UpdaterStoreHold refused = UpdaterStoreHold::Take(entry);
  EXPECT_FALSE(refused.Held());
  EXPECT_EQ(holder.pid(), refused.Holder());
  EXPECT_EQ("", refused.Problem());

  holder.end(false);
  // Once taken here, Holder() reads 0.
  UpdaterStoreHold taken = UpdaterStoreHold::Take(entry);
  EXPECT_TRUE(taken.Held());
  EXPECT_EQ(0, taken.Holder());
  // The hold taken here still stands while "taken" lives, so a new process is refused.
  OtherProcess second(entry);
  EXPECT_FALSE(second.holds()) << "held here now";
}

// The settings lock is a file only its owner can open, so no other user can
// take it; a run that keeps it too long is waited for only so long, and
// named.
TEST_F(StoreTest, SettingsLockOfAnotherRunIsWaitedForBoundedAndNamed)
{
  UpdaterStore store(base());
  const std::string settings = store.AddDevice(0xABCD).Path() + "/.settings";
  // The lock file is the settings path with ".lock" appended. AddDevice is called a second time,
  // which the earlier test shows rewrites nothing.
  const std::string lockFile = store.AddDevice(0xABCD).Path() + "/.settings.lock";
  OtherProcess holder("", settings);
  ASSERT_TRUE(holder.holds());
  struct stat st {};
  ASSERT_EQ(0, ::stat(lockFile.c_str(), &st));
  // Only the permission bits are compared: read and write for the owner only.
  EXPECT_EQ(0600u, st.st_mode & 07777);

  {
    // The bound is in milliseconds. 20 ms is reported in whole seconds, which gives the "after 0
    // s" below.
    UpdaterStoreFileLock waited(settings, 20);
    EXPECT_FALSE(waited.Held());
    // The message names the lock file, the id of the holding process and the whole seconds waited.
    EXPECT_EQ(lockFile + " is still held by process " + std::to_string(holder.pid()) + " after 0 s", waited.Busy());
  }
  holder.end(false);
  {
    UpdaterStoreFileLock taken(settings, 20);
    EXPECT_TRUE(taken.Held());
    EXPECT_EQ("", taken.Busy());
  }
  // The lock file exists only while the lock is held.
  EXPECT_FALSE(std::filesystem::exists(lockFile)) << "a released lock leaves its file";
}

// Runs that take the settings lock one after another for longer than the
// bound are busy, not stalled: a waiter keeps waiting while the lock changes
// hands, and gets it once they are done. Refused, it would lose its keys.
TEST_F(StoreTest, SettingsLockChangingHandsIsWaitedForPastTheBound)
{
  UpdaterStore store(base());
  const std::string settings = store.AddDevice(0xABCD).Path() + "/.settings";
  // 100 ms is far shorter than eight back-to-back turns of 40 ms, about 320 ms.
  constexpr int kBoundMS = 100;
  std::atomic<bool> firstHeld{false};
  std::thread others([&] {
    // Eight turns of 40 ms, each taken again as soon as the last ends.
    std::optional<UpdaterStoreFileLock> held;
    for (int turn = 0; turn < 8; ++turn) {
      // Each turn releases the previous lock and at once takes it again with a generous 5000 ms
      // bound.
      held.reset();
      held.emplace(settings, 5000);
      // An ASSERT failure in this thread records the failure and returns from the lambda only.
      ASSERT_TRUE(held->Held()) << held->Busy();
      // Set after the first acquisition, so the waiter below only starts once the lock is already
      // held.
      firstHeld = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  });
  while (!firstHeld) std::this_thread::yield();
  bool waited = false;
  std::string busy;
  {
    // The waiter must end up holding the lock, even though it was held throughout its 100 ms
    // bound.
    UpdaterStoreFileLock waiter(settings, kBoundMS);
    waited = waiter.Held();
    busy = waiter.Busy();
  }
  // Joined before the check so that the thread's locks are released and the thread does not
  // outlive the test.
  others.join();
  EXPECT_TRUE(waited) << busy;
}

TEST_F(StoreTest, HoldOfAKilledProcessIsFreeAndAReleasedHoldLeavesNoFile)
{
  UpdaterStore store(base());
  const std::string entry = store.AddDevice(0xABCD).Path();
  const std::string lockFile = entry + "/" + UpdaterStoreHold::LOCK_FILENAME;
  OtherProcess holder(entry);
  ASSERT_TRUE(holder.holds());
  holder.end(true);
  // The killed child never ran its destructors, so it could not remove the lock file.
  EXPECT_TRUE(std::filesystem::exists(lockFile)) << "a killed holder cannot tidy up";
  {
    // The leftover file does not block the take: a dead process no longer holds it.
    UpdaterStoreHold hold = UpdaterStoreHold::Take(entry);
    ASSERT_TRUE(hold.Held());
    // Moving transfers the hold; the moved-from object reports not held. Only the moved-to hold
    // releases the lock, when the block ends.
    UpdaterStoreHold moved = std::move(hold);
    EXPECT_TRUE(moved.Held());
    EXPECT_FALSE(hold.Held());
  }
  EXPECT_FALSE(std::filesystem::exists(lockFile));
  OtherProcess next(entry);
  EXPECT_TRUE(next.holds()) << "a released hold is free";
}

TEST_F(StoreTest, HoldWithoutAUsableLockFileSaysWhy)
{
  // The entry does not exist, so there is no lock file to open: no hold, no holder, and a Problem
  // that says why.
  UpdaterStoreHold hold = UpdaterStoreHold::Take(path("no/such/entry"));
  EXPECT_FALSE(hold.Held());
  EXPECT_EQ(0, hold.Holder());
  EXPECT_NE(std::string::npos, hold.Problem().find("cannot open")) << hold.Problem();
}

// ---------------------------------------------------------------------------
// What the store did not make: every operation that meets a link or a FIFO
// where the store keeps its own entry or file refuses it, names it, and
// leaves whatever lies behind the link as it was.

class StoreRefusalTest;

struct RefusalCase {
  const char* name;
  // Plants the thing in the store's place; answers its path.
  std::function<std::string(StoreRefusalTest&)> plant;
  // Runs the operation; answers its refusal ("" when it did not refuse).
  std::function<std::string(StoreRefusalTest&)> run;
  const char* what;
};

// Exposes base and the planting helpers to the case lambdas, which receive the fixture by
// reference and are not its members.
class StoreRefusalTest : public StoreTest, public ::testing::WithParamInterface<RefusalCase> {
public:
  using StoreTest::base;
  std::string entry() const { return base() + "/0000ABCD"; }
  // A directory beside the store, optionally with a name inside it, for links to point at.
  std::string outside(const std::string& rel = "") const { return path("outside") + (rel.empty() ? "" : "/" + rel); }
  // Removes whatever is at the path, even a whole directory, before making the link, so a link can
  // replace the module entry itself. Answers the link's path.
  std::string linkTo(const std::string& at, const std::string& target) const
  {
    std::filesystem::create_directories(std::filesystem::path(at).parent_path());
    std::filesystem::remove_all(at);
    std::filesystem::create_symlink(target, at);
    return at;
  }
  // Makes a FIFO in place of an ordinary file; failure is recorded with EXPECT and the path is
  // still answered.
  std::string fifo(const std::string& at) const
  {
    std::filesystem::create_directories(std::filesystem::path(at).parent_path());
    std::filesystem::remove(at);
    EXPECT_EQ(0, ::mkfifo(at.c_str(), 0644));
    return at;
  }
};

// Catches only UpdaterStoreRefusal and answers "" when nothing is thrown. Any other exception
// reaches gtest and fails the test.
std::string refusalOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const UpdaterStoreRefusal& e) {
    return e.what();
  }
  return "";
}

TEST_P(StoreRefusalTest, RefusedByNameAndNothingBehindItChanges)
{
  const RefusalCase& c = GetParam();
  // Files outside the store that a followed link would read or overwrite; the BIRD file is valid,
  // so following a link to it would succeed.
  write("outside/secret", "db_password=hunter2\n");
  write("outside/1234.bird", birdBytes(1234));
  write("updater/0000ABCD/.settings", "NOTE=kept\n");
  // The planted path is the one the refusal message must name.
  const std::string named = c.plant(*this);
  // Taken after planting, so the comparison covers only what the refused operation does.
  const auto before = snapshot();
  // Every refusal has the form "<path> <reason>".
  EXPECT_EQ(named + " " + c.what, c.run(*this));
  EXPECT_EQ(before, snapshot());
}

INSTANTIATE_TEST_SUITE_P(
    Store, StoreRefusalTest,
    ::testing::Values(
        RefusalCase{"FindDeviceEntryLinked", [](StoreRefusalTest& t) { return t.linkTo(t.entry(), t.outside()); },
                    [](StoreRefusalTest& t) {
                      UpdaterStoreItem item;
                      // A fresh store is built on the existing base, so the refusal comes from
                      // FindDevice itself.
                      return refusalOf([&] { UpdaterStore(t.base()).FindDevice(0xABCD, &item); });
                    },
                    "is a symbolic link"},
        RefusalCase{"AddDeviceEntryLinked", [](StoreRefusalTest& t) { return t.linkTo(t.entry(), t.outside()); },
                    [](StoreRefusalTest& t) { return refusalOf([&] { UpdaterStore(t.base()).AddDevice(0xABCD); }); },
                    "is a symbolic link"},
        RefusalCase{"FindDeviceSettingsLinked",
                    [](StoreRefusalTest& t) { return t.linkTo(t.entry() + "/.settings", t.outside("secret")); },
                    [](StoreRefusalTest& t) {
                      UpdaterStoreItem item;
                      return refusalOf([&] { UpdaterStore(t.base()).FindDevice(0xABCD, &item); });
                    },
                    "is a symbolic link"},
        RefusalCase{"FindDeviceSettingsFifo", [](StoreRefusalTest& t) { return t.fifo(t.entry() + "/.settings"); },
                    [](StoreRefusalTest& t) {
                      UpdaterStoreItem item;
                      return refusalOf([&] { UpdaterStore(t.base()).FindDevice(0xABCD, &item); });
                    },
                    "is not a regular file"},
        RefusalCase{"LocalBuildsEntryLinked", [](StoreRefusalTest& t) { return t.linkTo(t.entry(), t.outside()); },
                    [](StoreRefusalTest& t) {
                      std::vector<UpdaterStoreItem> items;
                      return refusalOf([&] { UpdaterStore(t.base()).FindLocalBuilds(0xABCD, items); });
                    },
                    "is a symbolic link"},
        RefusalCase{"ReadBirdFileLinked",
                    [](StoreRefusalTest& t) { return t.linkTo(t.entry() + "/1234.bird", t.outside("1234.bird")); },
                    [](StoreRefusalTest& t) {
                      // The item is built directly, without FindDevice, so the check under test is
                      // the one ReadBirdFile makes.
                      UpdaterStoreItem item(t.base(), "0000ABCD", STORE_ITEM_DIRECTORY);
                      return refusalOf([&] { item.ReadBirdFile("1234.bird"); });
                    },
                    "is a symbolic link"},
        RefusalCase{"WriteFileOverALink",
                    [](StoreRefusalTest& t) { return t.linkTo(t.entry() + "/1234.bird", t.outside("1234.bird")); },
                    [](StoreRefusalTest& t) {
                      UpdaterStoreItem item(t.base(), "0000ABCD", STORE_ITEM_DIRECTORY);
                      const uint8_t bytes[] = {1, 2, 3};
                      std::string why;
                      // WriteFile reports refusals through the optional reason string and answers
                      // aErrNotFound instead of throwing.
                      EXPECT_EQ(aErrNotFound, item.WriteFile("1234.bird", bytes, sizeof bytes, &why));
                      return why;
                    },
                    "is a symbolic link"},
        RefusalCase{"SettingsSaveOverALink",
                    [](StoreRefusalTest& t) { return t.linkTo(t.entry() + "/.settings", t.outside("secret")); },
                    [](StoreRefusalTest& t) {
                      KeyValueStore settings;
                      settings.Add("LATEST_DOWNLOAD", "1234.bird");
                      // KeyValueStore::Save refuses the linked settings file on its own and keeps
                      // the reason in Refusal().
                      EXPECT_FALSE(settings.Save((t.entry() + "/.settings").c_str()));
                      return settings.Refusal();
                    },
                    "is a symbolic link"},
        RefusalCase{"HoldFileLinked",
                    [](StoreRefusalTest& t) {
                      // The link's target does not exist, so following the link would create the
                      // file "made" outside the store.
                      return t.linkTo(t.entry() + "/" + UpdaterStoreHold::LOCK_FILENAME, t.outside("made"));
                    },
                    [](StoreRefusalTest& t) {
                      // A refused take is not held and gives its reason through Refusal().
                      UpdaterStoreHold hold = UpdaterStoreHold::Take(t.entry());
                      EXPECT_FALSE(hold.Held());
                      return hold.Refusal();
                    },
                    "is a symbolic link"},
        RefusalCase{"HoldFileFifo",
                    [](StoreRefusalTest& t) { return t.fifo(t.entry() + "/" + UpdaterStoreHold::LOCK_FILENAME); },
                    [](StoreRefusalTest& t) { return UpdaterStoreHold::Take(t.entry()).Refusal(); },
                    "is not a regular file"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
