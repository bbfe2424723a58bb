// A download onto a store whose disk fills up: the run names the file that
// could not be written and the system's cause, says what was stored and
// what was not, and leaves nothing half-written under a final name. The
// store lies on a small tmpfs mounted in a mount namespace of the run's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FlowsFixture.h"

namespace {

using namespace flows;

constexpr uint32_t kModule = 0x40F5849A;
constexpr size_t kPage = 4096;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t pages(size_t bytes) { return (bytes + kPage - 1) / kPage; }

struct DiskCase {
  const char* name;
  bool roomForTheBuild;  // else room for the module's settings alone
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class FullDisk : public ::testing::TestWithParam<DiskCase> {
 protected:
  void SetUp() override {
    root_ = freshRoot(std::string("full-disk-") + GetParam().name);
    firmware_.serial = kModule;
    server_.setConfig(serverConfig({firmware_}));
    ASSERT_TRUE(server_.start());
  }
  void TearDown() override {
    server_.stop();
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path root_;
  Firmware firmware_;
  updatesim::UpdateServer server_;
};

TEST_P(FullDisk, NamesTheFileAndCauseAndSaysWhatWasStored) {
  const DiskCase& c = GetParam();
  if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root and unshare";
  const fs::path disk = root_ / "disk";
  const fs::path after = root_ / "after";
  fs::create_directories(disk);
  fs::create_directories(after);
  const std::string entry = disk.string() + "/updater/" + hex8(kModule);
  const std::string build = std::to_string(firmware_.build) + ".bird";
  // The settings take a page; the build its own pages, and nothing more.
  const size_t size = kPage * (1 + (c.roomForTheBuild ? pages(firmware_.file().size()) : 0));

  // Mounted, filled with the module's settings, used by the program and
  // copied out, all inside the namespace; the copy is what the test sees.
  const std::string script =
      "mount -t tmpfs -o size=" + std::to_string(size) + ",mode=0755 tmpfs \"$0\" && mkdir -p \"$1\" && "
      "printf 'NOTE=kept\\n' > \"$1/.settings\" && shift && \"$@\"; status=$?; cp -a \"" +
      disk.string() + "/.\" \"" + after.string() + "\"; exit $status";
  const ProcessResult r = runProcess({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, disk.string(), entry,
                                      std::string(JV_BINARY_DIR) + "/updater", "-u", server_.url(), "-i",
                                      disk.string(), "-G", "-d", hex8(kModule), "-b", std::to_string(firmware_.build)});
  const std::string said = r.out + r.err;
  const fs::path stored = after / "updater" / hex8(kModule);
  ASSERT_TRUE(fs::exists(stored / ".settings")) << said;

  EXPECT_EQ(r.status, 1) << said;
  EXPECT_TRUE(contains(said, "No space left on device")) << said;
  EXPECT_EQ(readFile(stored / ".settings"), "NOTE=kept\n") << said;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(stored)) names.push_back(e.path().filename());
  if (c.roomForTheBuild) {
    const birdsim::Bytes bird = firmware_.file();
    EXPECT_EQ(readFile(stored / build), std::string(bird.begin(), bird.end()));
    EXPECT_TRUE(contains(said, entry + "/.settings")) << said;
    EXPECT_TRUE(contains(said, entry + "/" + build + " is stored; its record is not")) << said;
    EXPECT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  } else {
    EXPECT_TRUE(contains(said, entry + "/" + build)) << said;
    EXPECT_TRUE(contains(said, "Nothing was stored in " + entry)) << said;
    EXPECT_EQ(names, std::vector<std::string>{".settings"});
  }
}

INSTANTIATE_TEST_SUITE_P(All, FullDisk,
                         ::testing::Values(DiskCase{"RoomForTheBuildNotItsRecord", true},
                                           DiskCase{"NoRoomForTheBuild", false}),
                         [](const ::testing::TestParamInfo<DiskCase>& i) { return std::string(i.param.name); });

}  // namespace
