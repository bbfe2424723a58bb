// The settings file: reading rules, saving, change tracking, and that no
// load or save ever loses what the file held.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "BirdTestSupport.h"
#include "KeyValueStore.h"
#include "UpdaterStoreFile.h"
#include "UpdaterStoreSeam.h"

namespace {

using Pairs = std::map<std::string, std::string>;

class SettingsTest : public ScratchDirTest {
protected:
  // The hook is cleared before the base class tears down, because a test that stops early would
  // otherwise leave failRename or crashAfterTemporary installed, and every later Save in this
  // process would fail or exit.
  void TearDown() override
  {
    UpdaterStore_SetReplaceHook(nullptr, nullptr);
    ScratchDirTest::TearDown();
  }
  // Names in the directory of rel that begin with "." but are not rel.
  std::vector<std::string> leftovers() const
  {
    // Only root_ itself is listed, not its subdirectories, so a file under a nested path such as
    // no/such/dir is never reported here.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_)) {
      // Besides the file and its lock, any dot-name is expected to be a save's temporary: the
      // interrupted-save test relies on its temporary showing up in this list.
      std::string n = e.path().filename().string();
      // A killed saver's lock file is reused by the next save: not a leftover.
      if (n[0] == '.' && n != ".settings" && n != ".settings.lock")
        names.push_back(n);
    }
    // An empty result is how a test checks that a save left no temporary behind.
    return names;
  }
};

// Only the shape is checked, not the content: 24 characters, spaces at 3 and 7, colons at 13 and
// 16, and no trailing newline. This is ctime-style text with its newline removed; the day and
// month names are not checked.
bool isTimeText(const std::string& t)
{
  // "Mon Oct 13 14:05:09 2025"
  return t.size() == 24 && t[3] == ' ' && t[7] == ' ' && t[13] == ':' && t[16] == ':' && t.back() != '\n';
}

// ---------------------------------------------------------------------------
// Reading.

struct ParseCase {
  // The name becomes the test-name suffix, file is the raw text written to .settings, and pairs is
  // the map the store must hold after loading it.
  const char* name;
  std::string file;
  Pairs pairs;
};

class Parsing : public SettingsTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(Parsing, ReadsPairsAsWritten)
{
  // Loading happens in the constructor, from a file written into the scratch directory.
  KeyValueStore s(write(".settings", GetParam().file).c_str());
  EXPECT_EQ(GetParam().pairs, s.Pairs());
  // Reading a file alone never counts as a change, whatever the file held.
  EXPECT_FALSE(s.Changed());
}

// 3000 characters overflows the 2048-byte buffer whichever line it sits in.
const std::string kLong(3000, 'x');

// Each line counts as key, "=", value and "\n", plus the buffer's terminator. "K=" with 2044 v's
// is 2047 characters plus the terminator, exactly 2048, so it is read. One more v makes the line
// too long, and it is skipped. A key alone of 2045 characters is saved as 2045+1+0+1 = 2047 and
// reads back.
INSTANTIATE_TEST_SUITE_P(
    All, Parsing,
    ::testing::Values(
        ParseCase{"lf", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
        ParseCase{"crlf", "A=1\r\nB=two\r\n", {{"A", "1"}, {"B", "two"}}},
        ParseCase{"noFinalNewline", "A=1\nB=two", {{"A", "1"}, {"B", "two"}}},
        ParseCase{"blanksTrimmed", "   KEY \t=  a b=c \t\n", {{"KEY", "a b=c"}}},
        ParseCase{"comment", "#A=1\nB=2\n", {{"B", "2"}}},
        ParseCase{"blankBeforeHash", " #A=1\n", {{"#A", "1"}}},
        ParseCase{"oneLetterEmptyValue", "a=\n", {{"a", ""}}},
        ParseCase{"onlyEquals", "=\n", {}},
        ParseCase{"emptyKey", " =x\n", {{"", "x"}}},
        ParseCase{"twoCharLine", "a\nB=1\n", {{"B", "1"}}},
        ParseCase{"noEquals", "LONELY\n", {{"LONELY", ""}}},
        ParseCase{"blankLine", "   \n\t\t\n\r\n", {}},
        ParseCase{"duplicateLastWins", "K=old\nK=new\n", {{"K", "new"}}},
        ParseCase{"otherWhitespace", "\vK\f=\fv\v\n", {{"K", "v"}}},
        // A line longer than the 2048-byte buffer is skipped whole; what follows
        // it is still read.
        ParseCase{"longLineSkipped", "A=1\nLONG=" + kLong + "\nB=2\n", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"longLastLine", "A=1\nLONG=" + kLong, {{"A", "1"}}},
        ParseCase{"longestReadable", "K=" + std::string(2044, 'v') + "\nB=2\n",
                  {{"K", std::string(2044, 'v')}, {"B", "2"}}},
        ParseCase{"oneTooLong", "K=" + std::string(2045, 'v') + "\nB=2\n", {{"B", "2"}}},
        // Written back, a key read without "=" gains one: a 2046-character
        // key fits the reader's line only without it, so it is skipped like
        // an over-long line rather than saved as one.
        ParseCase{"keyOnlyThatGrowsPastALine", std::string(2046, 'K') + "\nB=2\n", {{"B", "2"}}},
        ParseCase{"longestKeyOnly", std::string(2045, 'K') + "\nB=2\n", {{std::string(2045, 'K'), ""}, {"B", "2"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every pair the store holds is written as a line that reads back whole;
// what no line could carry is refused when it would enter the store.
TEST_F(SettingsTest, EveryPairHeldRoundTrips)
{
  struct Case {
    const char* name;
    size_t keyLength;
    size_t valueLength;
    bool held;
  };
  // The same 2047-character limit applies on the way in: 1+1+2044+1 and 2045+1+0+1 both fit
  // exactly, and one more character in either the key or the value makes 2048, so Add refuses it.
  const Case cases[] = {
      {"longestPair", 1, 2044, true},
      {"longestKeyEmptyValue", 2045, 0, true},
      {"pairOneTooLong", 1, 2045, false},
      {"keyOneTooLong", 2046, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key(c.keyLength, 'K'), value(c.valueLength, 'v');
    KeyValueStore s;
    s.Add("A", "1");
    // Add reports whether the pair was accepted.
    EXPECT_EQ(c.held, s.Add(key.c_str(), value));
    // With the default "absent", this equality holds only when the key was stored, including the
    // empty-value case, where "" is returned.
    EXPECT_EQ(c.held, s.GetString(key.c_str(), "absent") == value);
    // A getter adds its key with an empty value, unless no line could carry
    // even that.
    KeyValueStore g;
    // The numeric getter returns the default for an absent key and also inserts that key with an
    // empty value, when such a line would fit.
    EXPECT_EQ(7, g.GetInt(key.c_str(), 7));
    EXPECT_EQ(c.keyLength <= 2045 ? 1u : 0u, g.Pairs().size());

    // Each case gets its own file, so one case's save cannot feed the next case's load.
    const std::string p = path("settings-" + std::string(c.name));
    ASSERT_TRUE(s.Save(p.c_str()));
    KeyValueStore back;
    back.Load(p.c_str(), false);
    // A refused pair never entered s, so the reloaded file must equal s exactly.
    EXPECT_EQ(s.Pairs(), back.Pairs());
  }
}

TEST_F(SettingsTest, LoadAddsToPairsInMemory)
{
  KeyValueStore s;
  s.Add("MINE", "1");
  // Load merges into what is held: the file's MINE=3 replaces the in-memory 1, and OTHER is added.
  // Even that overwrite is not counted as a change, and Path switches to the loaded file.
  s.Load(write("a", "OTHER=2\nMINE=3\n").c_str());
  EXPECT_EQ((Pairs{{"MINE", "3"}, {"OTHER", "2"}}), s.Pairs());
  EXPECT_FALSE(s.Changed());
  EXPECT_EQ(path("a"), s.Path());
}

// ---------------------------------------------------------------------------
// Saving.

TEST_F(SettingsTest, SaveWritesSortedLinesWithLfAndNothingElse)
{
  // The input mixes CRLF endings, a comment, padding around "=", and a duplicate key. The save
  // normalises all of them: it keeps only the last K, sorts the keys, and ends every line with LF.
  std::string p = write(".settings", "# note\r\nZ = 26\r\nA=1\r\nK=old\r\nK=new\r\n");
  KeyValueStore s(p.c_str());
  EXPECT_TRUE(s.Save());
  EXPECT_EQ("A=1\nK=new\nZ=26\n", contents(p)) << "an unchanged store gains no UPDATED_TIME";
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SettingsTest, MissingFileIsCreatedWithTwoEqualTimes)
{
  std::string p = path(".settings");
  // The constructor creates the missing file itself, so the store is already saved and Changed is
  // false.
  KeyValueStore s(p.c_str());
  EXPECT_FALSE(s.Changed());
  std::string created = s.GetString(KeyValueStore::KEY_CREATED_TIME);
  EXPECT_TRUE(isTimeText(created)) << created;
  EXPECT_EQ(created, s.GetString(KeyValueStore::KEY_UPDATED_TIME));
  // The exact contents prove the file holds just the two times, sorted, with no other line.
  EXPECT_EQ("CREATED_TIME=" + created + "\nUPDATED_TIME=" + created + "\n", contents(p));
}

TEST_F(SettingsTest, ChangedStoreGetsUpdatedTimeOnSave)
{
  std::string p = write(".settings", "UPDATED_TIME=long ago\n");
  KeyValueStore s(p.c_str());
  s.Add("LATEST_DOWNLOAD", "4242.bird");
  // A null path saves to the file the store was loaded from; afterwards Changed is reset to false.
  EXPECT_TRUE(s.Save(nullptr));
  EXPECT_FALSE(s.Changed());
  KeyValueStore back(p.c_str());
  EXPECT_EQ("4242.bird", back.GetString("LATEST_DOWNLOAD"));
  // The stale "long ago" text has been replaced by a real time, because the store changed.
  EXPECT_TRUE(isTimeText(back.GetString("UPDATED_TIME")));
}

TEST_F(SettingsTest, SaveWithoutAnyPathUsesDefaultNameInWorkingDirectory)
{
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, chdir(root_.c_str()));
  KeyValueStore s;
  s.Add("K", "v");
  // The result is kept and the working directory restored before any check, so a failed
  // expectation cannot leave later tests running inside root_.
  bool saved = s.Save();
  ASSERT_EQ(0, chdir(cwd));
  EXPECT_TRUE(saved);
  // With no path given, the default name stays relative, exactly as used.
  EXPECT_EQ(".settings", s.Path());
  EXPECT_NE(std::string::npos, contents(path(".settings")).find("K=v\n"));
}

TEST_F(SettingsTest, FileInMissingDirectoryStaysInMemory)
{
  std::string p = path("no/such/dir/.settings");
  // The constructor cannot create the file, but the store still gets its times in memory and keeps
  // working.
  KeyValueStore s(p.c_str());
  EXPECT_TRUE(isTimeText(s.GetString("CREATED_TIME")));
  EXPECT_FALSE(std::filesystem::exists(p));
  ASSERT_TRUE(std::filesystem::create_directories(path("no/such/dir")));
  s.Add("K", "v");
  EXPECT_TRUE(s.Save()) << "a later save tries again";
  EXPECT_NE(std::string::npos, contents(p).find("K=v\n"));
}

// ---------------------------------------------------------------------------
// Nothing is ever lost.

bool failRename(const char*, void*)
{
  // This hook makes the final replace report failure without touching either file.
  return false;
}

TEST_F(SettingsTest, FailedReplaceKeepsOldFileAndChange)
{
  std::string p = write(".settings", "A=1\n");
  KeyValueStore s(p.c_str());
  s.Add("B", "2");
  UpdaterStore_SetReplaceHook(failRename, nullptr);
  LogCapture log(DEBUG_Attributes);
  // The save fails as a whole: the old file is unchanged, and Changed stays true so that a later
  // Save tries again.
  EXPECT_FALSE(s.Save());
  EXPECT_EQ("A=1\n", contents(p));
  EXPECT_TRUE(s.Changed());
  EXPECT_TRUE(leftovers().empty()) << "the temporary is removed";
  // The log text is matched verbatim, spelling included, so any edit to the message must update
  // this line too.
  EXPECT_TRUE(log.has("Attibutes: Error - cannot open attributes file for writting: '" + p + "'"));

  UpdaterStore_SetReplaceHook(nullptr, nullptr);
  // Once the hook is removed, the same store saves the pending B without needing a new Add.
  EXPECT_TRUE(s.Save());
  EXPECT_EQ("2", KeyValueStore(p.c_str()).GetString("B"));
}

bool crashAfterTemporary(const char*, void*)
{
  // The process exits between writing the temporary and replacing the file. The code 7 lets the
  // parent tell this exit apart from the child's normal _exit(0).
  _exit(7);
}

TEST_F(SettingsTest, SaveInterruptedAfterTemporaryLeavesOldFileWhole)
{
  // The old file is over a kilobyte and entirely different from the new content, so any partial
  // overwrite would show in the comparison below.
  std::string old = "A=1\nB=" + std::string(1000, 'b') + "\n";
  std::string p = write(".settings", old);
  // The crash has to happen in a child, because the hook ends whichever process runs the save.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KeyValueStore s(p.c_str());
    s.Clear();
    s.Add("C", "3");
    UpdaterStore_SetReplaceHook(crashAfterTemporary, nullptr);
    s.Save();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  // A status of 7 proves that the hook was reached, so the save really did stop between its two
  // steps.
  ASSERT_EQ(7, WEXITSTATUS(status)) << "the child must have stopped inside the save";
  EXPECT_EQ(old, contents(p));
  ASSERT_EQ(1u, leftovers().size()) << "the crash leaves its temporary behind";
  EXPECT_EQ("1", KeyValueStore(p.c_str()).GetString("A"));
}

// A file that exists but cannot be read must never be saved over: that
// would replace its pairs with whatever the store happens to hold.
enum class Unreadable { WriteOnlyMode, Directory, SymlinkLoop };

struct UnreadableCase {
  const char* name;
  Unreadable kind;
};

class UnreadableFile : public SettingsTest, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableFile, LeftUntouched)
{
  std::string p = path(".settings");
  switch (GetParam().kind) {
  case Unreadable::WriteOnlyMode:
    write(".settings", "KEEP=me\n");
    ASSERT_EQ(0, chmod(p.c_str(), 0222));
    // The directory is made writable for everyone so that the child running as 65534 could create
    // a temporary. A refusal then has to come from the unreadable file, not from directory
    // permissions.
    ASSERT_EQ(0, chmod(root_.c_str(), 0777));
    break;
  case Unreadable::Directory:
    ASSERT_TRUE(std::filesystem::create_directory(p));
    break;
  case Unreadable::SymlinkLoop:
    // The link named .settings points at ".settings" in its own directory, that is, at itself, so
    // opening it loops.
    std::filesystem::create_symlink(".settings", p);
    break;
  }
  auto before = snapshot();
  // This is true only if loading found nothing and the save then refused to write over the file.
  auto attempt = [&] {
    KeyValueStore s(p.c_str());
    bool loadedNothing = s.Pairs().empty();
    s.Add("LATEST_DOWNLOAD", "1.bird");
    bool saved = s.Save();
    return loadedNothing && !saved;
  };
  // Root ignores mode bits, so the write-only case runs in a child that has dropped to user 65534.
  if (GetParam().kind == Unreadable::WriteOnlyMode && geteuid() == 0) {
    // Root reads any file; an ordinary user meets the mode.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Exit code 2 marks a failure to drop privileges, kept apart from 1, which means the attempt
      // itself went wrong.
      if (setgid(65534) != 0 || setuid(65534) != 0)
        _exit(2);
      _exit(attempt() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
  } else {
    EXPECT_TRUE(attempt());
  }
  EXPECT_EQ(before, snapshot());
  if (GetParam().kind == Unreadable::WriteOnlyMode) {
    // The read bit is restored only so the test can check the original text survived.
    chmod(p.c_str(), 0644);
    EXPECT_EQ("KEEP=me\n", contents(p));
  }
}

INSTANTIATE_TEST_SUITE_P(All, UnreadableFile,
                         ::testing::Values(UnreadableCase{"writeOnlyMode", Unreadable::WriteOnlyMode},
                                           UnreadableCase{"directory", Unreadable::Directory},
                                           UnreadableCase{"symlinkLoop", Unreadable::SymlinkLoop}),
                         [](const auto& info) { return std::string(info.param.name); });

// What was there may have been planted or chmod'ed by someone else: a save
// never carries its set-id bits or its mode over.
TEST_F(SettingsTest, ReplacedFileTakesTheStoresModeNotTheOldOne)
{
  // umask has no read-only form, so it is set once and then restored, just to learn the mask.
  const mode_t mask = umask(022);
  umask(mask);
  for (const mode_t before : {0640u, 04755u, 02700u}) {
    std::string p = write(".settings", "A=1\n");
    ASSERT_EQ(0, chmod(p.c_str(), before));
    KeyValueStore s(p.c_str());
    s.Add("B", "2");
    ASSERT_TRUE(s.Save());
    struct stat st;
    ASSERT_EQ(0, stat(p.c_str(), &st));
    // With a mask of 022 the expected mode is 0644, and with 077 it is 0600. Masking with 07777
    // keeps the set-id bits, so any leftover 04000 or 02000 fails the check.
    EXPECT_EQ(0644u & ~mask, st.st_mode & 07777) << std::oct << before;
  }
}

// ---------------------------------------------------------------------------
// Change tracking.

struct ChangeCase {
  const char* name;
  void (*act)(KeyValueStore&);
  bool changed;
};

class Changes : public SettingsTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(Changes, OnlyRealChangesCount)
{
  KeyValueStore s(write(".settings", "HAVE=1\n").c_str());
  GetParam().act(s);
  EXPECT_EQ(GetParam().changed, s.Changed());
}

// Adding a value equal to the loaded one is no change, whether given as text or as the number 1.
// Merging an equal value from another store, however, counts as a change. Inserting an empty value
// under a new key does not count, and neither does the placeholder a numeric getter inserts.
INSTANTIATE_TEST_SUITE_P(
    All, Changes,
    ::testing::Values(ChangeCase{"newValue", [](KeyValueStore& s) { s.Add("NEW", "x"); }, true},
                      ChangeCase{"sameText", [](KeyValueStore& s) { s.Add("HAVE", "1"); }, false},
                      ChangeCase{"sameNumber", [](KeyValueStore& s) { s.Add("HAVE", 1); }, false},
                      ChangeCase{"otherText", [](KeyValueStore& s) { s.Add("HAVE", "2"); }, true},
                      ChangeCase{"emptyUnderNewKey", [](KeyValueStore& s) { s.Add("NEW", ""); }, false},
                      ChangeCase{"mergeEmpty", [](KeyValueStore& s) { s.Add(KeyValueStore()); }, false},
                      ChangeCase{"mergeSame",
                                 [](KeyValueStore& s) {
                                   KeyValueStore o;
                                   o.Add("HAVE", "1");
                                   s.Add(o);
                                 },
                                 true},
                      ChangeCase{"clear", [](KeyValueStore& s) { s.Clear(); }, true},
                      ChangeCase{"numericGetOfAbsentKey", [](KeyValueStore& s) { s.GetInt("ABSENT", 0); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, MergeAssignsOverAndKeepsOwnKeys)
{
  KeyValueStore a, b;
  a.Add("A", "1");
  a.Add("S", "mine");
  b.Add("S", "theirs");
  b.Add("Z", "26");
  // The merge assigns b's pairs over a's: S takes b's value, and A, which only a has, is kept.
  a.Add(b);
  EXPECT_EQ((Pairs{{"A", "1"}, {"S", "theirs"}, {"Z", "26"}}), a.Pairs());
}

// ---------------------------------------------------------------------------
// Typed values.

TEST_F(SettingsTest, TypedAddersAndGettersConvert)
{
  KeyValueStore s;
  s.AddHex("HEX", 255);
  s.Add("INT", -42);
  s.Add("DBL", 2.5);
  s.Add("BOOL", 1);
  s.Add("BUILD", std::string("1234.bird"));
  s.Add("PREFIXED", "0x1F");
  // Hex values are stored as "0x" plus eight uppercase digits, and GetHex also reads a "0x" prefix
  // written by hand.
  EXPECT_STREQ("0x000000FF", s["HEX"]);
  EXPECT_EQ(255u, s.GetHex("HEX", 0));
  EXPECT_EQ(0x1Fu, s.GetHex("PREFIXED", 0));
  EXPECT_STREQ("-42", s["INT"]);
  EXPECT_EQ(-42, s.GetInt("INT", 0));
  // Doubles are stored with six decimals.
  EXPECT_STREQ("2.500000", s["DBL"]);
  EXPECT_DOUBLE_EQ(2.5, s.GetDouble("DBL", 0));
  EXPECT_TRUE(s.GetBOOL("BOOL", false));
  // GetInt reads the leading digits, so "1234.bird" gives 1234.
  EXPECT_EQ(1234, s.GetInt("BUILD", 0)) << "a build's file name reads as its number";
  EXPECT_EQ(nullptr, s["ABSENT"]);

  // In six-decimal form 1e300 is over 300 characters, so cutting the text anywhere would break the
  // round trip.
  s.Add("HUGE", 1e300);
  EXPECT_DOUBLE_EQ(1e300, s.GetDouble("HUGE", 0)) << "no fixed buffer cuts the text";
}

TEST_F(SettingsTest, GettersOfAbsentKeys)
{
  std::string p = write(".settings", "EMPTY=\n");
  KeyValueStore s(p.c_str());
  EXPECT_EQ(7, s.GetInt("EMPTY", 7)) << "an empty value gives the default";
  EXPECT_EQ("", s.GetString("NONE"));
  EXPECT_EQ("dflt", s.GetString("NONE", "dflt"));
  EXPECT_EQ(0, s.GetInt("LATEST_DOWNLOAD", 0));
  EXPECT_EQ(3u, s.GetHex("H", 3));
  // Only getter placeholders were added, so the store is unchanged and the saved file gains no
  // UPDATED_TIME, only the two empty keys.
  s.Save();
  EXPECT_EQ("EMPTY=\nH=\nLATEST_DOWNLOAD=\n", contents(p))
      << "numeric getters insert the key they looked for; GetString does not";
}

TEST_F(SettingsTest, CopiesAreIndependentValues)
{
  KeyValueStore a(write(".settings", "A=1\n").c_str());
  // Copy construction and assignment both carry the pairs, the Changed flag and the path, yet
  // later Adds to one copy do not reach the other.
  KeyValueStore b(a);
  b.Add("B", "2");
  KeyValueStore c;
  c = b;
  EXPECT_EQ(nullptr, a["B"]);
  EXPECT_STREQ("2", c["B"]);
  EXPECT_TRUE(c.Changed());
  EXPECT_EQ(a.Path(), c.Path());
}



// ---------------------------------------------------------------------------
// Processes sharing one file: a save back to the file it came from merges.

struct SharedCase {
  const char* name;
  // Each acts on its own store loaded from the same file; `first` saves,
  // then `second`.
  std::function<void(KeyValueStore&)> first;
  std::function<void(KeyValueStore&)> second;
  // Both saves write their own UPDATED_TIME, so comparisons leave that key out.
  Pairs after;  // the file afterwards, UPDATED_TIME left out
};

class SharedFile : public SettingsTest, public ::testing::WithParamInterface<SharedCase> {};

TEST_P(SharedFile, LaterSaveKeepsWhatTheEarlierOneWrote)
{
  const SharedCase& c = GetParam();
  const std::string p = write(".settings", "BASE=0\nLATEST_DOWNLOAD=1.bird\n");
  // Both stores load the file before either saves, so two's later save must merge in what one
  // wrote after two loaded.
  KeyValueStore one(p.c_str());
  KeyValueStore two(p.c_str());
  c.first(one);
  ASSERT_TRUE(one.Save());
  c.second(two);
  ASSERT_TRUE(two.Save());

  KeyValueStore back(p.c_str());
  Pairs onDisk = back.Pairs();
  onDisk.erase(KeyValueStore::KEY_UPDATED_TIME);
  EXPECT_EQ(c.after, onDisk);
  Pairs held = two.Pairs();
  held.erase(KeyValueStore::KEY_UPDATED_TIME);
  EXPECT_EQ(c.after, held) << "after a save the store holds what the file holds";
}

// In sameKeySetAgain, the Add of the value two had loaded still marks that key as two's own, so it
// goes over one's 7.bird. A getter's placeholder does not: LATEST_TRANSFER keeps 7.bird, while
// NEVER_SET shows up empty because nothing else held it. Merged keys count as set, and Clear drops
// every key, even BASE.
INSTANTIATE_TEST_SUITE_P(
    All, SharedFile,
    ::testing::Values(
        SharedCase{"otherKeys",
                   [](KeyValueStore& s) { s.Add("LATEST_TRANSFER", "7.bird"); },
                   [](KeyValueStore& s) { s.Add("LATEST_DOWNLOAD", "8.bird"); },
                   {{"BASE", "0"}, {"LATEST_DOWNLOAD", "8.bird"}, {"LATEST_TRANSFER", "7.bird"}}},
        SharedCase{"sameKeyLastWins",
                   [](KeyValueStore& s) { s.Add("LATEST_DOWNLOAD", "7.bird"); },
                   [](KeyValueStore& s) { s.Add("LATEST_DOWNLOAD", "8.bird"); },
                   {{"BASE", "0"}, {"LATEST_DOWNLOAD", "8.bird"}}},
        // Setting the value it read again still says what this run did.
        SharedCase{"sameKeySetAgain",
                   [](KeyValueStore& s) { s.Add("LATEST_DOWNLOAD", "7.bird"); },
                   [](KeyValueStore& s) { s.Add("LATEST_DOWNLOAD", "1.bird"); },
                   {{"BASE", "0"}, {"LATEST_DOWNLOAD", "1.bird"}}},
        // A getter's empty placeholder is no value of this run's.
        SharedCase{"readKeyDoesNotGoOver",
                   [](KeyValueStore& s) { s.Add("LATEST_TRANSFER", "7.bird"); },
                   [](KeyValueStore& s) { s.GetInt("LATEST_TRANSFER", 0); s.GetInt("NEVER_SET", 0); },
                   {{"BASE", "0"}, {"LATEST_DOWNLOAD", "1.bird"}, {"LATEST_TRANSFER", "7.bird"}, {"NEVER_SET", ""}}},
        SharedCase{"onlyLoadedSaves",
                   [](KeyValueStore& s) { s.Add("LATEST_TRANSFER", "7.bird"); },
                   [](KeyValueStore&) {},
                   {{"BASE", "0"}, {"LATEST_DOWNLOAD", "1.bird"}, {"LATEST_TRANSFER", "7.bird"}}},
        SharedCase{"mergedStoreGoesOver",
                   [](KeyValueStore& s) { s.Add("BASE", "1"); s.Add("LATEST_TRANSFER", "7.bird"); },
                   [](KeyValueStore& s) {
                     KeyValueStore other;
                     other.Add("BASE", "2");
                     s.Add(other);
                   },
                   {{"BASE", "2"}, {"LATEST_DOWNLOAD", "1.bird"}, {"LATEST_TRANSFER", "7.bird"}}},
        // A cleared store means to say all there is.
        SharedCase{"clearedReplacesWhole",
                   [](KeyValueStore& s) { s.Add("LATEST_TRANSFER", "7.bird"); },
                   [](KeyValueStore& s) { s.Clear(); s.Add("ONLY", "this"); },
                   {{"ONLY", "this"}}}),
    [](const ::testing::TestParamInfo<SharedCase>& i) { return std::string(i.param.name); });

TEST_F(SettingsTest, SaveToAnotherFileWritesItsOwnPairsWhole)
{
  const std::string p = write(".settings", "MINE=1\n");
  const std::string other = write("other", "THEIRS=2\n");
  KeyValueStore s(p.c_str());
  ASSERT_TRUE(s.Save(other.c_str()));
  // A save to a file other than the one loaded writes the store's pairs only, so THEIRS is gone
  // and no merge takes place.
  EXPECT_EQ("MINE=1\n", contents(other));
}

TEST_F(SettingsTest, UnchangedFileAfterAnotherSaveGainsNoUpdatedTime)
{
  const std::string p = write(".settings", "UPDATED_TIME=long ago\n");
  KeyValueStore reader(p.c_str());
  KeyValueStore writer(p.c_str());
  writer.Add("LATEST_DOWNLOAD", "4242.bird");
  ASSERT_TRUE(writer.Save());
  const std::string written = contents(p);
  ASSERT_TRUE(reader.Save());
  // The reader's save leaves the writer's file byte for byte as it was, the writer's UPDATED_TIME
  // included.
  EXPECT_EQ(written, contents(p)) << "a store that set nothing takes the file as it is";
}

// Processes that each load, set their own key and save, over and over, on
// one file that none of them has made yet: every last value survives, and
// the file is created once. Without the lock two saves that read the file
// at once each write back without the other's key.
TEST_F(SettingsTest, ConcurrentProcessesLoseNoKey)
{
  const std::string p = path(".settings");
  // 8 processes times 150 rounds gives 1200 load-and-save cycles competing for one file.
  constexpr int kProcesses = 8;
  constexpr int kRounds = 150;
  int go[2];
  ASSERT_EQ(0, ::pipe(go));
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Each child closes its own copy of the write end. Otherwise read would never see end-of-file
    // once the parent closes its copy.
    if (pid == 0) {
      ::close(go[1]);
      char c;
      // All start together: the test closes the pipe.
      if (::read(go[0], &c, 1) != 0)
        ::_exit(3);
      const std::string key = "K" + std::to_string(i);
      for (int r = 1; r <= kRounds; ++r) {
        KeyValueStore s(p.c_str());
        s.Add(key.c_str(), r);
        if (!s.Save())
          ::_exit(2);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  KeyValueStore back(p.c_str());
  for (int i = 0; i < kProcesses; ++i)
    EXPECT_EQ(kRounds, back.GetInt(("K" + std::to_string(i)).c_str(), 0)) << "K" << i;
  EXPECT_TRUE(isTimeText(back.GetString(KeyValueStore::KEY_CREATED_TIME)));
  // The lock file may remain, but no temporary may.
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
