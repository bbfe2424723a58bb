// The updater program (its USB seam on an in-process simulated module)
// against the simulated update server: which commands one run carries out,
// the exit status of a run of several steps, the file check and the store
// view, and the console on terminals of a given width.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "FlowsFixture.h"

namespace {

using namespace flows;

constexpr uint32_t kModule = 0x40F5849A;
// Nothing listens there: the update server is down.
const std::string kDeadServer = "http://127.0.0.1:1";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = freshRoot(std::string("commands-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    firmware_.serial = kModule;
    server_.setConfig(serverConfig({firmware_}));
    ASSERT_TRUE(server_.start());
  }
  void TearDown() override {
    server_.stop();
    fs::remove_all(root_);
  }

  std::vector<std::string> simArgs() const {
    // After an update it runs the fixture's build, as a sound update leaves it.
    return {"--serial",   hex8(kModule), "--address",       "6",
            "--name",     "Usb module",  "--build",         std::to_string(kOldBuild),
            "--build-after", std::to_string(firmware_.build), "--version-after", "2.16.0",
            "--image-out", image().string()};
  }
  ProcessResult updater(const std::vector<std::string>& args) {
    return runUpdater(USBSIM_BIN, simArgs(), server_.url(), root_, args);
  }
  // The same on a terminal of `columns` columns.
  ProcessResult onTerminal(const std::vector<std::string>& args, unsigned short columns) {
    std::vector<std::string> argv{USBSIM_BIN};
    const std::vector<std::string> sim = simArgs();
    argv.insert(argv.end(), sim.begin(), sim.end());
    argv.insert(argv.end(), {"--", "-u", server_.url(), "-i", root_.string()});
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, true, nullptr, columns);
  }
  // Whether the module's loader committed anything.
  bool moduleWritten() const { return fs::exists(image()) && fs::file_size(image()) > 0; }
  fs::path image() const { return root_ / "image.bin"; }

  fs::path writeBird(const std::string& name, const birdsim::Bytes& bytes) {
    const fs::path path = root_ / name;
    std::string why;
    EXPECT_TRUE(birdsim::writeFile(path.string(), bytes, &why)) << why;
    return path;
  }

  fs::path root_;
  Firmware firmware_;
  updatesim::UpdateServer server_;
};

// A second command that one run does not carry out is refused before
// anything runs, not dropped.
TEST_F(Commands, CommandsOneRunCannotCarryOutAreRefusedBeforeAnythingRuns) {
  const std::string file = writeBird("fw.bird", firmware_.file()).string();
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  for (const Case& c : {Case{{"-D", "-U", "-d", hex8(kModule), "-f", file}, "Commands -D and -U cannot run together"},
                        Case{{"-B", "-L", "-d", hex8(kModule)}, "Commands -B and -L cannot run together"},
                        Case{{"-D", "-B"}, "Commands -D and -B cannot run together"},
                        Case{{"-G", "-U", "-I", "-d", hex8(kModule)}, "Commands -U and -I cannot run together"}}) {
    SCOPED_TRACE(c.named);
    const ProcessResult r = updater(c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.err, c.named)) << r.err;
    EXPECT_FALSE(contains(r.out, "Discovered Devices")) << r.out;
    EXPECT_TRUE(server_.targets().empty());
    EXPECT_FALSE(moduleWritten());
    EXPECT_FALSE(fs::exists(root_ / "updater")) << "the run went on";
  }
}

// The later step still runs, and the run still fails.
TEST_F(Commands, FailedDownloadFailsTheRunItsLaterStepRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string laterStepShows;
  };
  for (const Case& c : {Case{{"-G", "-L", "-d", hex8(kModule)}, "No builds found for device [40F5849A]"},
                        Case{{"-G", "-D", "-d", hex8(kModule)}, "Usb module"}}) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-u", kDeadServer});
    const ProcessResult r = updater(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Server request failed")) << r.err;
    EXPECT_TRUE(contains(r.out, c.laterStepShows)) << r.out;
  }
  // With the server up the same run succeeds.
  const ProcessResult r = updater({"-G", "-L", "-d", hex8(kModule)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "99528558       \t2.16.0")) << r.out;
}

struct CheckCase {
  const char* name;
  std::function<birdsim::Bytes(const Firmware&)> make;
  std::string refusal;  // empty: the file is accepted
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class FileCheck : public Commands, public ::testing::WithParamInterface<CheckCase> {};

// -C says what an update of the module would say of the file, before any
// module is touched: an update refuses exactly the files -C refuses.
TEST_P(FileCheck, ChecksTheFileAsAnUpdateWould) {
  const CheckCase& c = GetParam();
  const fs::path file = writeBird("checked.bird", c.make(firmware_));
  const ProcessResult check = updater({"-C", "-f", file.string(), "-d", hex8(kModule)});
  if (c.refusal.empty()) {
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_TRUE(contains(check.out, file.string() + " is valid: build 99528558, version 2.16.0, model Norquil"))
        << check.out;
    return;
  }
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_TRUE(contains(check.err, c.refusal)) << check.err;
  EXPECT_FALSE(moduleWritten());

  const ProcessResult update = updater({"-U", "-f", file.string(), "-d", hex8(kModule)});
  EXPECT_EQ(update.status, 1) << update.out;
  EXPECT_TRUE(contains(update.err, c.refusal)) << update.err;
  EXPECT_FALSE(moduleWritten());
}

INSTANTIATE_TEST_SUITE_P(
    Files, FileCheck,
    ::testing::Values(
        CheckCase{"Sound", [](const Firmware& f) { return f.file(); }, ""},
        CheckCase{"CutShort",
                  [](const Firmware& f) {
                    birdsim::Bytes b = f.file();
                    b.resize(1000);
                    return b;
                  },
                  "Failed to load bird file: "},
        CheckCase{"NoFirmware",
                  [](const Firmware& f) {
                    birdsim::Image image = f.bird();
                    image.blocks.erase(image.blocks.begin() + 1);
                    image.blocks.erase(image.blocks.begin() + 1);  // the serial offsets point into the firmware
                    return birdsim::file(image);
                  },
                  "The BIRD file holds no firmware"},
        CheckCase{"SerialPlaceOutsideTheFirmware",
                  [](const Firmware& f) {
                    birdsim::Image image = f.bird();
                    image.blocks[2] = birdsim::serialOffsets(0x00100000, kSerialTextAddress);
                    return birdsim::file(image);
                  },
                  "Unable to write the serial number into "}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// Refusals an update would give only after connecting.
TEST_F(Commands, FileCheckRefusesWhatNoModuleWouldAccept) {
  struct Case {
    const char* name;
    birdsim::Image image;
    std::string refusal;
  };
  birdsim::Image noDescriptor = firmware_.bird();
  noDescriptor.blocks.pop_back();
  Firmware other = firmware_;
  other.serial = 0x12345678;
  birdsim::Image otherModule = other.bird();
  otherModule.blocks.erase(otherModule.blocks.begin() + 2);  // no serial offsets: made for one module
  for (const Case& c : {Case{"NoDescriptor", noDescriptor, "The BIRD file holds no descriptor"},
                        Case{"OtherModule", otherModule, "The BIRD file is made for module [12345678], not [40F5849A]"}}) {
    SCOPED_TRACE(c.name);
    const fs::path file = writeBird("checked.bird", birdsim::file(c.image));
    const ProcessResult r = updater({"-C", "-f", file.string(), "-d", hex8(kModule)});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.err, c.refusal)) << r.err;
  }
  const ProcessResult none = updater({"-C"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(contains(none.err, "-C must name the BIRD file to check via -f")) << none.err;
}

TEST_F(Commands, ViewShowsWhatTheStoreHoldsForTheModule) {
  const ProcessResult nothing = updater({"-I", "-d", hex8(kModule)});
  EXPECT_EQ(nothing.status, 1) << nothing.out;
  EXPECT_TRUE(contains(nothing.err, "No stored information for device [40F5849A]")) << nothing.err;

  ASSERT_EQ(updater({"-G", "-U", "-d", hex8(kModule)}).status, 0);
  const ProcessResult r = updater({"-I", "-d", hex8(kModule)});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::regex shown(
      "Stored information for device \\[40F5849A\\] in [^\n]*/40F5849A:\n"
      "    Latest download: 99528558\\.bird \\([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\\)\n"
      "    Latest transfer: 99528558\\.bird \\([A-Z][a-z]{2} [^\n]*\\d{4}\\)\n"
      "    Stored builds:\n"
      "        99528558  2\\.16\\.0\n");
  EXPECT_TRUE(std::regex_search(r.out, shown)) << r.out;

  const ProcessResult other = updater({"-I", "-d", "12345678"});
  EXPECT_EQ(other.status, 1);
  EXPECT_TRUE(contains(other.err, "No stored information for device [12345678]")) << other.err;
}

// What a terminal of `columns` columns holds after `bytes`, scrollback
// included, one string per row. A character put in the last column leaves
// the cursor there until the next character is printed (the wrap most
// terminals defer); a carriage return cancels that wrap.
std::vector<std::string> screenRows(const std::string& bytes, size_t columns) {
  std::vector<std::string> rows(1);
  size_t row = 0, column = 0;
  bool wrapPending = false;
  const auto nextRow = [&] {
    if (++row == rows.size()) rows.emplace_back();
  };
  for (char c : bytes) {
    if (c == '\r') {
      column = 0;
      wrapPending = false;
    } else if (c == '\n') {
      nextRow();
      wrapPending = false;
    } else {
      if (wrapPending) {
        nextRow();
        column = 0;
        wrapPending = false;
      }
      std::string& r = rows[row];
      if (r.size() <= column) r.resize(column + 1, ' ');
      r[column] = c;
      if (column + 1 == columns)
        wrapPending = true;
      else
        ++column;
    }
  }
  return rows;
}

class TerminalWidth : public Commands, public ::testing::WithParamInterface<unsigned short> {};

// The progress bar fits the terminal: no redraw wraps onto new rows, and no
// bar is left on the screen once the update has moved on.
TEST_P(TerminalWidth, ProgressFitsAndLeavesNoBarBehind) {
  const unsigned short columns = GetParam();
  const fs::path file = writeBird("fw.bird", firmware_.file());
  const ProcessResult r = onTerminal({"-U", "-d", hex8(kModule), "-f", file.string()}, columns);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::regex bar("\\[=*>? *\\] \\(\\s*\\d+% \\) ?");
  size_t bars = 0;
  long widest = 0;
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), bar); it != std::sregex_iterator(); ++it, ++bars) {
    EXPECT_LE(it->length(), columns) << it->str();
    widest = std::max(widest, static_cast<long>(it->length()));
  }
  EXPECT_GT(bars, 0u) << "no bar was drawn:\n" << r.out;
  // The bar takes the width it has.
  EXPECT_EQ(widest, columns);

  const std::regex piece("[\\[=>]=|% \\)");
  for (const std::string& row : screenRows(r.out, columns))
    EXPECT_FALSE(std::regex_search(row, piece)) << "left on the screen: [" << row << "]";
  EXPECT_TRUE(contains(r.out, "Transferred 1 blocks")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Columns, TerminalWidth, ::testing::Values(60, 80, 132));

}  // namespace
