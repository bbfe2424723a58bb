// Command lines one run cannot carry out as asked, tried as a user would
// with the updater program (its USB seam on a simulated module), the
// simulated update server and a serial port whose chip stays silent: each
// is refused with the option or check that failed named and the way on
// where there is one, and a refused run leaves the module, the chip and
// the store as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "FlowsFixture.h"
#include "LpcRom.h"

namespace {

using namespace flows;

constexpr uint32_t kModule = 0x40F5849A;
constexpr uint32_t kOtherModule = 0x12345678;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct RefusalCase {
  const char* name;
  // "PORT" is the silent chip's port, "FILE" a sound file for the module,
  // "OTHER" a file made for another module only.
  std::vector<std::string> args;
  int status;
  std::vector<std::string> shown;     // each on standard error
  std::vector<std::string> notShown;  // on neither output
  bool refused;                       // neither module, chip nor store may be touched
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusals : public ::testing::TestWithParam<RefusalCase> {
 protected:
  void SetUp() override {
    root_ = freshRoot(std::string("refusals-") + GetParam().name);
    firmware_.serial = kModule;
    server_.setConfig(serverConfig({firmware_}));
    ASSERT_TRUE(server_.start());
    files_ = root_ / "files";
    fs::create_directories(files_);
    std::string why;
    ASSERT_TRUE(birdsim::writeFile((files_ / "fw.bird").string(), firmware_.file(), &why)) << why;
    Firmware other = firmware_;
    other.serial = kOtherModule;
    birdsim::Image forOther = other.bird();
    forOther.blocks.erase(forOther.blocks.begin() + 2);  // no serial places: made for that module alone
    ASSERT_TRUE(birdsim::writeFile((files_ / "other.bird").string(), birdsim::file(forOther), &why)) << why;
  }
  void TearDown() override {
    server_.stop();
    fs::remove_all(root_);
  }

  fs::path root_;
  fs::path files_;
  Firmware firmware_;
  updatesim::UpdateServer server_;
};

// What the store holds: nothing at all, or an empty store folder that the
// run made for itself before it refused.
std::vector<std::string> storeEntries(const fs::path& store) {
  std::vector<std::string> entries;
  if (!fs::exists(store)) return entries;
  for (const auto& e : fs::recursive_directory_iterator(store)) entries.push_back(e.path().string());
  return entries;
}

// The module's transcript without its own start and stop: what it was
// sent and answered.
std::string heardByModule(const fs::path& transcript) {
  std::istringstream in(readFile(transcript));
  std::string heard;
  for (std::string line; std::getline(in, line);) {
    if (!contains(line, " ev  start pipe") && !contains(line, " ev  stop")) heard += line + "\n";
  }
  return heard;
}

TEST_P(Refusals, RefusedNamingTheCauseAndTouchingNothing) {
  const RefusalCase& c = GetParam();
  lpcsim::Config chipConfig;
  chipConfig.faults.silent = true;
  lpcsim::LpcRom chip(chipConfig);
  const fs::path transcript = root_ / "module.transcript";
  const fs::path image = root_ / "image.bin";

  std::vector<std::string> args;
  for (const std::string& a : c.args) {
    if (a == "PORT")
      args.push_back(chip.path());
    else if (a == "FILE" || a == "OTHER")
      args.push_back((files_ / (a == "FILE" ? "fw.bird" : "other.bird")).string());
    else
      args.push_back(a);
  }
  const std::vector<std::string> sim{"--serial",     hex8(kModule),    "--address", "6",
                                     "--transcript", transcript.string(), "--image-out", image.string()};
  const ProcessResult r = runUpdater(USBSIM_BIN, sim, server_.url(), root_, args);

  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  for (const std::string& s : c.shown) EXPECT_TRUE(contains(r.err, s)) << "missing: " << s << "\n" << r.err;
  for (const std::string& s : c.notShown) EXPECT_FALSE(contains(r.out + r.err, s)) << "shown: " << s;
  if (c.refused) {
    EXPECT_EQ(heardByModule(transcript), "") << "the module was spoken to";
    EXPECT_FALSE(fs::exists(image) && fs::file_size(image) > 0) << "the module was written";
    EXPECT_EQ(chip.bytesReceived(), 0u) << "the chip was spoken to";
    EXPECT_EQ(storeEntries(root_ / "updater"), std::vector<std::string>{}) << "left in the store";
  }
}

const std::string kModuleText = hex8(kModule);

INSTANTIATE_TEST_SUITE_P(
    Issue, Refusals,
    ::testing::Values(
        // Two answers to which firmware: neither is dropped in silence.
        RefusalCase{"FileAndBuildOnUpdate",
                    {"-U", "-d", kModuleText, "-f", "FILE", "-b", "101"},
                    1,
                    {"Options -f and -b cannot be used together"},
                    {"Update time"},
                    true},
        RefusalCase{"FileAndBuildOnRecovery",
                    {"-U", "-t", "RECOVER", "-s", "PORT", "-f", "FILE", "-b", "101"},
                    1,
                    {"Options -f and -b cannot be used together"},
                    {},
                    true},
        // What a command does not read stays accepted.
        RefusalCase{"FileAndBuildOnALocalList",
                    {"-L", "-d", kModuleText, "-f", "FILE", "-b", "101"},
                    0,
                    {},
                    {"cannot be used together"},
                    false},
        // Numbers: whole, in range, or refused naming the option and value.
        RefusalCase{"BaudRateNotANumber",
                    {"-N", "-s", "PORT", "-o", "abc"},
                    1,
                    {"Invalid baud rate (-o) obtained from argument [abc]"},
                    {},
                    true},
        RefusalCase{"BaudRateWithATail",
                    {"-N", "-s", "PORT", "-o", "12x"},
                    1,
                    {"Invalid baud rate (-o) obtained from argument [12x]"},
                    {},
                    true},
        RefusalCase{"BaudRateNotListed",
                    {"-N", "-s", "PORT", "-o", "0"},
                    1,
                    {"Invalid baud rate (-o) obtained from argument [0]: not one of 2400"},
                    {},
                    true},
        RefusalCase{"LogMaskNotANumber",
                    {"-N", "-s", "PORT", "-X", "zz"},
                    1,
                    {"Invalid log mask (-X) obtained from argument [zz]"},
                    {},
                    true},
        RefusalCase{"LogMaskBeyond32Bits",
                    {"-L", "-d", kModuleText, "-X", "0x100000000"},
                    1,
                    {"Invalid log mask (-X) obtained from argument [0x100000000]"},
                    {},
                    true},
        RefusalCase{"UeiSwitchOutOfRange",
                    {"-U", "-d", kModuleText, "-f", "FILE", "-m", "7"},
                    1,
                    {"Invalid UEI bytes switch (-m) obtained from argument [7]: neither 0 nor 1"},
                    {},
                    true},
        RefusalCase{"RouterNotANumber",
                    {"-U", "-d", kModuleText, "-r", "12x"},
                    1,
                    {"Invalid router serial number obtained from argument [12x]"},
                    {},
                    true},
        // The fingerprint takes the serial number given with the file: no
        // advice that cannot be followed (the silent chip then fails it).
        RefusalCase{"FingerprintFileWithSerialNumber",
                    {"-N", "-s", "PORT", "-f", "FILE", "-d", kModuleText},
                    1,
                    {"Fingerprint failed: no LPC chip answered"},
                    {"Add serial number or remove the bird filename"},
                    false},
        RefusalCase{"FingerprintFileWithoutSerialNumber",
                    {"-N", "-s", "PORT", "-f", "FILE"},
                    1,
                    {"Add serial number or remove the bird filename to use a default recovery image."},
                    {},
                    false},
        // Hints point the right way.
        RefusalCase{"BuildTheServerDoesNotOffer",
                    {"-G", "-U", "-d", kModuleText, "-b", "12345"},
                    1,
                    {"Build 12345 is not offered", "-B -d 40F5849A lists the builds it offers"},
                    {"-L -d"},
                    true},
        RefusalCase{"BuildNotStored",
                    {"-U", "-d", kModuleText, "-b", "555"},
                    1,
                    {"Failed to load bird file", "-G -d 40F5849A -b 555 gets it"},
                    {},
                    true},
        RefusalCase{"FileForAnotherModule",
                    {"-U", "-d", kModuleText, "-f", "OTHER"},
                    1,
                    {"Birdfile failed validation (serial number): The BIRD file is made for module [12345678], not "
                     "[40F5849A]"},
                    {},
                    true},
        // A recovery without its port is refused before the store is made.
        RefusalCase{"RecoveryWithoutPort",
                    {"-U", "-t", "RECOVER"},
                    1,
                    {"Must specify the serial port used for connecting via -s"},
                    {"Could not get Device Identifier"},
                    true}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
