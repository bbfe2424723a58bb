// The updater binary's -B, -L and -G commands against the simulated update
// server: what it prints, what it stores, what it asks.
#include "BirdFixture.h"
#include "UpdateServerSim.h"
#include "run_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using updatesim::Fault;
using updatesim::Op;

namespace {

const std::string kSerial = "40F5849A";
// The space and ampersand show up as %20 and %26 in birdTarget, so the test sees whether the value
// is URL-encoded.
const std::string kFirmwareId = "FW-7 a&b"; // reaches the server only if encoded

// A loader block, 3000 bytes of noise keyed by the build, and a descriptor naming the build,
// version, module 0x40F5849A and model, so each build's file differs.
updatesim::Bytes birdFor(uint32_t build, const std::string& version)
{
  birdsim::Image image;
  image.blocks.push_back(birdsim::loader(0x20000000, birdsim::Bytes(64, 0xA5)));
  image.blocks.push_back(birdsim::firmware(0x1000, noise(3000, build)));
  image.blocks.push_back(birdsim::descriptor(build, version, 0x40F5849A, "JV-HUB8"));
  return birdsim::file(image);
}

// Turns the served bytes into a string so they can be compared with what readFile returns.
std::string asText(const updatesim::Bytes& b)
{
  return std::string(b.begin(), b.end());
}

class UpdaterAgainstServer : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The process id and test name keep concurrent runs and separate tests apart; the directory is
    // recreated empty for each test.
    root_ = fs::temp_directory_path() / ("server-e2e-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    server_.setConfig(config());
    ASSERT_TRUE(server_.start());
  }
  void TearDown() override
  {
    server_.stop();
    fs::remove_all(root_);
  }

  static updatesim::Config config()
  {
    updatesim::Config c;
    updatesim::Device& d = c.devices[kSerial];
    // The build list is given out of order so the -B table's sorting can be checked; only 99528558
    // and 99500000 have files to download.
    d.latestBuild = "99528558";
    d.firmwareId = kFirmwareId;
    d.builds = {{"99400000", "2.9.0"},  {"99528558", "2.10.12"}, {"99450000", "2.10.4"},
                {"99000001", "beta"},   {"99500000", "2.10.4"}};
    d.birdFiles["99528558"] = birdFor(99528558, "2.10.12");
    d.birdFiles["99500000"] = birdFor(99500000, "2.10.4");
    return c;
  }

  // Every run names the simulated server and root_ as the -i directory; pty is passed on to
  // runProcess for the terminal spinner test.
  ProcessResult run(std::vector<std::string> args, bool pty = false)
  {
    std::vector<std::string> argv{UPDATER_BIN, "-u", server_.url(), "-i", root_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, pty);
  }

  // The updater keeps its store in an "updater" directory under the -i path, one subdirectory per
  // serial number.
  fs::path device() const { return root_ / "updater" / kSerial; }

  // Reads .settings as key=value lines, splitting at the first '='; lines without '=' are skipped,
  // a later duplicate key overwrites an earlier one, and a missing file gives an empty map.
  std::map<std::string, std::string> settings() const
  {
    std::map<std::string, std::string> pairs;
    std::ifstream in(device() / ".settings");
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos)
        pairs[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return pairs;
  }

  fs::path root_;
  updatesim::UpdateServer server_;
};

// Exact request targets; the query parameters come out in alphabetical order, so any change in
// encoding or order breaks these comparisons.
const std::string kPing = "/cgi/u?op=hi&rv=2&";
const std::string kQuery = "/cgi/u?op=qu&sn=40F5849A&";
const std::string kBuilds = "/cgi/u?op=builds&sn=40F5849A&";
std::string birdTarget(const std::string& build)
{
  return "/cgi/u?bld=" + build + "&fw=FW-7%20a%26b&no_cal=false&op=bird&sn=40F5849A&";
}

TEST_F(UpdaterAgainstServer, ListBuildsPrintsTheSortedTable)
{
  const ProcessResult r = run({"-B", "-d", kSerial});
  ASSERT_EQ(0, r.status) << r.err;
  // Rows run from the highest build to the lowest, and each column is padded to 15 characters
  // ("Build" plus ten spaces) before the tab.
  const std::string table = "Build List for device [40F5849A]:\n\n"
                            "Build          \tVersion        \n"
                            "99528558       \t2.10.12        \n"
                            "99500000       \t2.10.4         \n"
                            "99450000       \t2.10.4         \n"
                            "99400000       \t2.9.0          \n"
                            "99000001       \tbeta           \n";
  EXPECT_NE(std::string::npos, r.out.find(table)) << r.out;
  // Listing asks for a ping and the build list only, no query; the raw first request line confirms
  // an HTTP/1.1 GET.
  EXPECT_EQ((std::vector<std::string>{kPing, kBuilds}), server_.targets());
  EXPECT_EQ("GET " + kPing + " HTTP/1.1", server_.requests().at(0));
}

TEST_F(UpdaterAgainstServer, GetLatestStoresTheServedFileAndRecordsIt)
{
  const ProcessResult r = run({"-G", "-d", kSerial});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Retrieving build 99528558\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Build 99528558 is valid\n")) << r.out;
  // The stored file must match the served bytes exactly.
  EXPECT_EQ(asText(config().devices[kSerial].birdFiles["99528558"]), readFile(device() / "99528558.bird"));

  auto s = settings();
  EXPECT_EQ("99528558.bird", s["LATEST_DOWNLOAD"]);
  // LAST_DOWNLOAD_DATE has the form weekday, month, space-padded day, hh:mm:ss, four-digit year.
  EXPECT_TRUE(std::regex_match(s["LAST_DOWNLOAD_DATE"],
                               std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}")))
      << s["LAST_DOWNLOAD_DATE"];
  // Getting the latest build takes four requests in order: ping, query for the latest, build list
  // to validate it, then the file itself.
  EXPECT_EQ((std::vector<std::string>{kPing, kQuery, kBuilds, birdTarget("99528558")}), server_.targets());
  for (const auto& entry : fs::directory_iterator(device())) {
    const std::string name = entry.path().filename().string();
    // Any dot-file other than .settings would be a temporary that was neither renamed into place
    // nor removed.
    EXPECT_TRUE(name[0] != '.' || name == ".settings") << "temporary left behind: " << name;
  }
}

TEST_F(UpdaterAgainstServer, GetNamedBuildAndListLocal)
{
  ASSERT_EQ(0, run({"-G", "-d", kSerial}).status);
  ProcessResult r = run({"-G", "-d", kSerial, "-b", "99500000"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(asText(config().devices[kSerial].birdFiles["99500000"]), readFile(device() / "99500000.bird"));
  // The record follows the most recent download, here the named build rather than the earlier
  // latest.
  EXPECT_EQ("99500000.bird", settings()["LATEST_DOWNLOAD"]);

  { std::ofstream(device() / "notes.txt") << "not firmware\n"; }
  server_.clearRequests();
  r = run({"-L", "-d", kSerial});
  ASSERT_EQ(0, r.status) << r.err;
  // A file that is not a BIRD file is still listed, with an empty version; .settings is kept out
  // of the list.
  EXPECT_NE(std::string::npos, r.out.find("99528558       \t2.10.12        \n"
                                          "99500000       \t2.10.4         \n"
                                          "notes.txt      \t               \n"))
      << r.out;
  EXPECT_EQ(std::string::npos, r.out.find(".settings"));
  EXPECT_TRUE(server_.targets().empty()) << "the local list asks no server";

  r = run({"-L", "-d", "12345678"});
  // An unknown device is not an error for -L: status 0 and a message.
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("No builds found for device [12345678]")) << r.out;
}

TEST_F(UpdaterAgainstServer, OverrideSkipsTheBuildList)
{
  const ProcessResult r = run({"-G", "-d", kSerial, "-b", "99500000", "-OVERRIDE"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Override specified, skipping validation of build 99500000"));
  // -OVERRIDE drops the build-list request that validates the named build; ping and query still
  // happen.
  EXPECT_EQ((std::vector<std::string>{kPing, kQuery, birdTarget("99500000")}), server_.targets());
}

TEST_F(UpdaterAgainstServer, UnlistedBuildIsRefusedBeforeDownload)
{
  const ProcessResult r = run({"-G", "-d", kSerial, "-b", "12345"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("No valid build 12345\n")) << r.err;
  // Validation fails after the build list, so no bird request is sent and no file is made.
  EXPECT_EQ((std::vector<std::string>{kPing, kQuery, kBuilds}), server_.targets());
  EXPECT_FALSE(fs::exists(device() / "12345.bird"));
  // The .settings file is checked as evidence that the device directory was made before the build
  // was refused.
  EXPECT_TRUE(fs::exists(device() / ".settings")) << "the device directory is made before the query";
}

struct FaultCase {
  const char* name;
  Op op;
  Fault fault;
  int status;           // exit status of -G
  const char* message;  // on standard error, or null for success
};

class GetBuildFaults : public UpdaterAgainstServer, public ::testing::WithParamInterface<FaultCase> {};

// A good download first, then the same command against a misbehaving server:
// the Part's message and status, and the stored file and record untouched.
TEST_P(GetBuildFaults, ReportsAndKeepsTheEarlierDownload)
{
  const FaultCase& f = GetParam();
  ASSERT_EQ(0, run({"-G", "-d", kSerial}).status);
  const std::string goodFile = readFile(device() / "99528558.bird");
  const std::string goodSettings = readFile(device() / ".settings");
  ASSERT_FALSE(goodFile.empty());

  // Only Delay uses the parameter, 600, short enough that the download still succeeds.
  server_.setFault(f.op, f.fault, f.fault == Fault::Delay ? 600 : 0);
  // The record's time has one-second resolution, so waiting a second makes a rewritten record
  // differ from the saved one.
  sleep(1); // a changed record would show a different time stamp
  const ProcessResult r = run({"-G", "-d", kSerial});
  EXPECT_EQ(f.status, r.status) << r.out << r.err;
  // Succeeding cases rewrite the record with a new time, so only failures compare .settings; the
  // file is compared in every case because the same build's bytes are served again.
  if (f.message) {
    EXPECT_NE(std::string::npos, r.err.find(f.message)) << r.err;
    EXPECT_EQ(goodSettings, readFile(device() / ".settings"));
  }
  EXPECT_EQ(goodFile, readFile(device() / "99528558.bird"));
}

// Failures on ping, query, build list and file each give their own leading message; CRLF line
// ends, "Okay" answers and delays on query and file all still succeed with status 0.
INSTANTIATE_TEST_SUITE_P(
    Faults, GetBuildFaults,
    ::testing::Values(
        FaultCase{"ping404", Op::Ping, Fault::Http404, 1, "Server request failed for http://127.0.0.1:"},
        FaultCase{"ping500", Op::Ping, Fault::Http500, 1, "/cgi/u: the update server answered HTTP status 500"},
        FaultCase{"pingRedirect", Op::Ping, Fault::Redirect, 1, "Server request failed for http://127.0.0.1:"},
        FaultCase{"pingEmpty", Op::Ping, Fault::EmptyBody, 1, "Server request failed for http://127.0.0.1:"},
        FaultCase{"pingNotOk", Op::Ping, Fault::NotOk, 1, "Server request failed for http://127.0.0.1:"},
        FaultCase{"query404", Op::Query, Fault::Http404, 1, "No build information for device"},
        FaultCase{"queryRedirect", Op::Query, Fault::Redirect, 1, "No build information for device"},
        FaultCase{"queryEmpty", Op::Query, Fault::EmptyBody, 1, "No build information for device"},
        FaultCase{"queryCut", Op::Query, Fault::CutMidBody, 1, "No build information for device"},
        FaultCase{"query500", Op::Query, Fault::Http500, 1, "No build information for device: the update server answered HTTP status 500"},
        FaultCase{"queryNotOk", Op::Query, Fault::NotOk, 1, "No build information for device"},
        FaultCase{"queryMissingLines", Op::Query, Fault::MissingLines, 1,
                  "The update server named no latest build for 40F5849A"},
        FaultCase{"builds404", Op::Builds, Fault::Http404, 1, "No valid build 99528558"},
        FaultCase{"buildsEmpty", Op::Builds, Fault::EmptyBody, 1, "No valid build 99528558"},
        FaultCase{"builds500", Op::Builds, Fault::Http500, 1, "No valid build 99528558: the build list could not be had: the update server answered HTTP status 500"},
        FaultCase{"buildsRedirect", Op::Builds, Fault::Redirect, 1, "No valid build 99528558"},
        FaultCase{"buildsNotOk", Op::Builds, Fault::NotOk, 1, "No valid build 99528558"},
        FaultCase{"buildsCut", Op::Builds, Fault::CutMidBody, 1, "No valid build 99528558"},
        FaultCase{"buildsMissingLines", Op::Builds, Fault::MissingLines, 1, "No valid build 99528558"},
        FaultCase{"bird500", Op::Bird, Fault::Http500, 1, "Download failed: the update server answered HTTP status 500\nFailed to retrieve a valid BIRD file"},
        FaultCase{"bird404", Op::Bird, Fault::Http404, 1, "Download failed: the update server answered HTTP status 404\nFailed to retrieve a valid BIRD file"},
        FaultCase{"birdRedirect", Op::Bird, Fault::Redirect, 1, "Download failed: the update server answered HTTP status 302\nFailed to retrieve a valid BIRD file"},
        FaultCase{"birdEmpty", Op::Bird, Fault::EmptyBody, 1, "Download failed: the update server's answer is empty\nFailed to retrieve a valid BIRD file"},
        FaultCase{"birdNotOk", Op::Bird, Fault::NotOk, 1, "Download failed: the update server answered \"error\" instead of \"ok\"\nFailed to retrieve a valid BIRD file"},
        FaultCase{"birdCut", Op::Bird, Fault::CutMidBody, 1, "Download failed: "},
        FaultCase{"birdMissingLine", Op::Bird, Fault::MissingLines, 1, "Failed to retrieve a valid BIRD file"},
        FaultCase{"birdBadBase64", Op::Bird, Fault::BadBase64, 1, "Failed to retrieve a valid BIRD file"},
        FaultCase{"birdCrlf", Op::Bird, Fault::Crlf, 0, nullptr},
        FaultCase{"queryCrlf", Op::Query, Fault::Crlf, 0, nullptr},
        FaultCase{"pingOkay", Op::Ping, Fault::Okay, 0, nullptr},
        FaultCase{"queryOkay", Op::Query, Fault::Okay, 0, nullptr},
        FaultCase{"buildsOkay", Op::Builds, Fault::Okay, 0, nullptr},
        FaultCase{"birdOkay", Op::Bird, Fault::Okay, 0, nullptr},
        FaultCase{"buildsCrlf", Op::Builds, Fault::Crlf, 0, nullptr},
        FaultCase{"queryDelayed", Op::Query, Fault::Delay, 0, nullptr},
        FaultCase{"birdDelayed", Op::Bird, Fault::Delay, 0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterAgainstServer, UnsoundFileIsNeverStored)
{
  struct Case {
    const char* name;
    updatesim::Bytes bytes;
    const char* cause;
    const char* message = "Failed to retrieve a valid BIRD file";
  };
  // Half of a sound file, so the compressed stream ends early.
  updatesim::Bytes truncated = birdFor(99528558, "2.10.12");
  truncated.resize(truncated.size() / 2);
  birdsim::Image corrupt;
  corrupt.blocks.push_back(birdsim::firmware(0, birdsim::Bytes(100, 1)));
  corrupt.compression = birdsim::Compression::Corrupt;
  // Bytes after the compressed stream: zeros after a sound file, and a
  // small stream of a large body padded out so that it passes the 8 times
  // bound (with a body of hundreds of megabytes, a bomb).
  const updatesim::Bytes sound = birdFor(99528558, "2.10.12");
  updatesim::Bytes trailing = sound;
  trailing.resize(sound.size() + 2048, 0);
  birdsim::Image large;
  large.blocks.push_back(birdsim::loader(0x20000000, birdsim::Bytes(64, 0xA5)));
  large.blocks.push_back(birdsim::firmware(0x1000, birdsim::Bytes(4u << 20, 0)));
  large.blocks.push_back(birdsim::descriptor(99528558, "2.10.12", 0x40F5849A, "JV-HUB8"));
  // 4 MiB of zeros compresses to a small stream; padding the file to 4194304 / 8 + 4096 = 528384
  // bytes keeps the body within 8 times the file, so only the trailing-bytes check can refuse it.
  updatesim::Bytes padded = birdsim::file(large);
  const size_t streamEnd = padded.size();
  padded.resize((4u << 20) / 8 + 4096, 0);
  // The expected count and offset are computed from the padded file, so they follow whatever size
  // the compressor produced.
  const std::string paddedCause = ": 99528558.bird: holds " + std::to_string(padded.size() - streamEnd) +
                                  " bytes after its compressed body, from offset " + std::to_string(streamEnd);
  const std::string trailingCause =
      ": 99528558.bird: holds 2048 bytes after its compressed body, from offset " + std::to_string(sound.size());
  // A body past the most any file may hold, yet within 8 times its stream:
  // 2 KiB of noise in every 8 KiB keeps the stream about a quarter of it.
  birdsim::Bytes image;
  // Each pass adds 2048 noise bytes and 6144 zeros, 8192 in all, until the body reaches 17 MiB
  // (17825792 bytes, 2176 passes), past the 16777216-byte limit in the expected message.
  for (uint32_t at = 0; image.size() < (17u << 20); ++at) {
    const birdsim::Bytes piece = noise(2048, at);
    image.insert(image.end(), piece.begin(), piece.end());
    image.resize(image.size() + 6144, 0);
  }
  birdsim::Image huge;
  huge.blocks.push_back(birdsim::firmware(0x1000, image));
  huge.blocks.push_back(birdsim::descriptor(99528558, "2.10.12", 0x40F5849A, "JV-HUB8"));
  // A file whose Base64 text is longer than that of any file of a body the
  // bound allows: noise does not compress.
  birdsim::Image unpacked;
  // 24 MiB of noise stays large after compression, so the server's answer itself passes the length
  // limit and the failure is reported as a download failure.
  unpacked.blocks.push_back(birdsim::firmware(0x1000, noise(24u << 20, 9)));
  unpacked.blocks.push_back(birdsim::descriptor(99528558, "2.10.12", 0x40F5849A, "JV-HUB8"));
  // Each case's message and cause are joined and searched for as one string; the answerPastBound
  // case overrides the default message.
  const Case cases[] = {
      {"bytesAfterStream", trailing, trailingCause.c_str()},
      {"paddedLargeBody", padded, paddedCause.c_str()},
      {"notBird", {'h', 'e', 'l', 'l', 'o', '!', '!'}, ": 99528558.bird: not a BIRD file"},
      {"truncated", truncated, ": 99528558.bird: its compressed body is cut short or corrupt"},
      {"corruptBody", birdsim::file(corrupt), ": 99528558.bird: its compressed body is cut short or corrupt"},
      {"empty", {}, ": the server sent no file"},
      {"bodyPastBound", birdsim::file(huge),
       ": 99528558.bird: its body inflates to more than 16777216 bytes, the most a BIRD file's body may hold"},
      {"answerPastBound", birdsim::file(unpacked), "the update server's answer is longer than",
       "Download failed: "}};
  for (const Case& c : cases) {
    updatesim::Config cfg = config();
    // Every case serves its bytes under the latest build, so the same -G command runs each time.
    cfg.devices[kSerial].birdFiles["99528558"] = c.bytes;
    server_.setConfig(cfg);
    const ProcessResult r = run({"-G", "-d", kSerial});
    EXPECT_EQ(1, r.status) << c.name;
    EXPECT_NE(std::string::npos, r.err.find(std::string(c.message) + c.cause))
        << c.name << r.err;
    EXPECT_FALSE(fs::exists(device() / "99528558.bird")) << c.name;
    // No LATEST_DOWNLOAD key means the failed download recorded nothing; the key never appears
    // because no case stores a file.
    EXPECT_EQ(0u, settings().count("LATEST_DOWNLOAD")) << c.name;
  }
}

// A download is kept only when its descriptor says it is the build that was
// asked for (or answered as the latest) and, unless the file takes the
// module's serial number at install time, that module's.
TEST_F(UpdaterAgainstServer, FileOfAnotherBuildOrModuleIsNeverStored)
{
  struct Case {
    const char* name;
    std::vector<birdsim::Block> extra;  // beside a loader and a firmware block
    std::vector<std::string> args;
    const char* cause;  // after "Failed to retrieve a valid BIRD file: ", or null when kept
  };
  const std::vector<std::string> latest{"-G", "-d", kSerial};
  const std::vector<std::string> named{"-G", "-d", kSerial, "-b", "99500000"};
  const Case cases[] = {
      {"otherBuild", {birdsim::descriptor(50, "2.10.12", 0x40F5849A, "JV-HUB8")}, latest,
       "99528558.bird: its descriptor is for build 50, not build 99528558"},
      {"otherBuildNamed", {birdsim::descriptor(99528558, "2.10.12", 0x40F5849A, "JV-HUB8")}, named,
       "99500000.bird: its descriptor is for build 99528558, not build 99500000"},
      {"buildNotANumber", {birdsim::rawDescriptor("beta", "2.10.12", "40F5849A", "JV-HUB8")}, latest,
       "99528558.bird: its descriptor is for build 0, not build 99528558"},
      {"otherModule", {birdsim::descriptor(99528558, "2.10.12", 0x11111111, "JV-HUB8")}, latest,
       "99528558.bird: its descriptor is for module 11111111, not module 40F5849A"},
      // A file with serial offsets is made for any module: it gets the
      // module's number written in when it is installed.
      {"otherModuleWithOffsets",
       {birdsim::descriptor(99528558, "2.10.12", 0x11111111, "JV-HUB8"), birdsim::serialOffsets(0x1100, 0x1200)},
       latest, nullptr},
      // The model and module checks are what -OVERRIDE sets aside; the build
      // a file is stored under is not.
      {"otherModuleOverridden", {birdsim::descriptor(99528558, "2.10.12", 0x11111111, "JV-HUB8")},
       {"-G", "-d", kSerial, "-OVERRIDE"}, nullptr},
      {"otherBuildOverridden", {birdsim::descriptor(50, "2.10.12", 0x40F5849A, "JV-HUB8")},
       {"-G", "-d", kSerial, "-OVERRIDE"}, "99528558.bird: its descriptor is for build 50, not build 99528558"},
      {"noDescriptor", {}, latest, nullptr},
  };
  for (const Case& c : cases) {
    // The device directory is removed each time, so a file or record kept by an earlier case
    // cannot satisfy a later one.
    fs::remove_all(device());
    birdsim::Image image;
    image.blocks.push_back(birdsim::loader(0x20000000, birdsim::Bytes(64, 0xA5)));
    image.blocks.push_back(birdsim::firmware(0x1000, noise(3000, 7)));
    image.blocks.insert(image.blocks.end(), c.extra.begin(), c.extra.end());
    updatesim::Config cfg = config();
    // Cases with the named arguments fetch 99500000; all others fetch the latest, 99528558.
    const std::string build = c.args == named ? "99500000" : "99528558";
    cfg.devices[kSerial].birdFiles[build] = birdsim::file(image);
    server_.setConfig(cfg);
    const ProcessResult r = run(c.args);
    // A null cause means the file must be kept byte-for-byte and recorded; otherwise the run fails
    // with the cause and leaves nothing.
    if (c.cause) {
      EXPECT_EQ(1, r.status) << c.name << r.out << r.err;
      EXPECT_NE(std::string::npos, r.err.find(std::string("Failed to retrieve a valid BIRD file: ") + c.cause + "\n"))
          << c.name << r.err;
      EXPECT_FALSE(fs::exists(device() / (build + ".bird"))) << c.name;
      EXPECT_EQ(0u, settings().count("LATEST_DOWNLOAD")) << c.name;
    } else {
      EXPECT_EQ(0, r.status) << c.name << r.out << r.err;
      EXPECT_EQ(asText(cfg.devices[kSerial].birdFiles[build]), readFile(device() / (build + ".bird"))) << c.name;
      EXPECT_EQ(build + ".bird", settings()["LATEST_DOWNLOAD"]) << c.name;
    }
  }
}

// Text from the server or the store reaches the terminal as text: control
// characters show as escapes, the columns stay where they were.
TEST_F(UpdaterAgainstServer, OutsideTextInTheTablesIsShownAsText)
{
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string rows;
  };
  updatesim::Config cfg = config();
  // Control sequences and Unicode format characters are placed in versions and in build names, to
  // be shown escaped.
  cfg.devices[kSerial].builds = {{"99400001", "\x1b[2J"}, {"99400002", "\x1b" "c"},
                                 {"99400003", "\x1b[?1049h"}, {"9940\x1b[31m", "2.9.0"},
                                 {"99400004", "\xE2\x80\xAE" "0.61.2"}, {"99400\xE2\x80\x8B" "5", "2.9.1"}};
  server_.setConfig(cfg);
  fs::create_directories(device());
  // A stored file whose descriptor version carries control bytes, for the -L table.
  ASSERT_TRUE(birdsim::writeFile((device() / "99528558.bird").string(), birdFor(99528558, "\x1b]52;c;aGk=\x07"),
                                 nullptr));
  { std::ofstream(device() / "\x1b[2J\x1b[31m.bird") << "not firmware\n"; }
  // Columns are counted on the escaped text: "\x1b[2J" shown is 7 characters plus 8 spaces of
  // padding, 15 in all; the escaped file name fills all 15, and its .bird extension is not shown.
  const Case cases[] = {
      {"buildListBuild", {"-B", "-d", kSerial},
       "\n9940\\x1b[31m   \t2.9.0          \n"},
      {"buildListVersions", {"-B", "-d", kSerial},
       "\n99400001       \t\\x1b[2J        \n"},
      {"buildListAltScreen", {"-B", "-d", kSerial},
       "\n99400003       \t\\x1b[?1049h    \n"},
      {"buildListOneByte", {"-B", "-d", kSerial},
       "\n99400002       \t\\x1bc          \n"},
      // Right-to-left override and zero width: raw, the first reads 2.16.0.
      {"buildListBidiVersion", {"-B", "-d", kSerial},
       "\n99400004       \t\\u202e0.61.2   \n"},
      {"buildListZeroWidth", {"-B", "-d", kSerial},
       "\n99400\\u200b5   \t2.9.1          \n"},
      {"localVersion", {"-L", "-d", kSerial},
       "\n99528558       \t\\x1b]52;c;aGk= \n"},
      {"localFileName", {"-L", "-d", kSerial},
       "\n\\x1b[2J\\x1b[31m\t               \n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run(c.args);
    EXPECT_EQ(0, r.status) << c.name << r.err;
    EXPECT_NE(std::string::npos, r.out.find(c.rows)) << c.name << "\n" << r.out;
    // No raw escape, bell or format character may reach either stream in any case.
    for (std::string control : {"\x1b", "\x07", "\xE2\x80\xAE", "\xE2\x80\x8B"}) {
      EXPECT_EQ(std::string::npos, r.out.find(control)) << c.name << "\n" << r.out;
      EXPECT_EQ(std::string::npos, r.err.find(control)) << c.name << "\n" << r.err;
    }
  }
}

// A name found in the store, or in the store's own path, is outside text in
// every message and log line: a line end in it must not start a line the
// updater never wrote.
TEST_F(UpdaterAgainstServer, NamesInMessagesCannotForgeLines)
{
  const std::string name = "x\nFORGED LINE\ny";
  // The line feeds appear as \x0a, so the text stays on one line.
  const std::string shown = "x\\x0aFORGED LINE\\x0ay";
  const fs::path folder = device() / name;
  fs::create_directories(folder);
  // The link target does not exist; -L must report the link itself.
  fs::create_symlink(root_ / "elsewhere", folder / ".settings");
  // A store whose own path holds the name; in one its folder is a file.
  const fs::path plain = root_ / "plain" / name;
  const fs::path blocked = root_ / "blocked" / name;
  fs::create_directories(plain);
  fs::create_directories(blocked);
  // A file named "updater" in the blocked store stops the store directory from being made.
  std::ofstream(blocked / "updater") << "not a folder";
  struct Case {
    const char* name;
    fs::path store;
    std::vector<std::string> args;
    int status;
    std::string line;  // a whole line of standard error
  };
  // Each expected line begins with the escaped name; logLines turns on logging with -X so the
  // store's log line is checked too.
  const Case cases[] = {
      {"linkedSettings", root_, {"-L", "-d", kSerial}, 1, shown + "/.settings is a symbolic link\n"},
      {"storeIsAFile", blocked, {"-G", "-d", kSerial}, 1, shown + "/updater exists and is a file\n"},
      {"logLines", plain, {"-G", "-d", kSerial, "-X", "0xF"}, 0,
       "UpdaterStore: [" + (root_ / "plain").string() + "/" + shown + "/updater] already exists.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{UPDATER_BIN, "-u", server_.url(), "-i", c.store.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = runProcess(argv);
    EXPECT_EQ(c.status, r.status) << c.name << r.out << r.err;
    // Standard output and error are searched together, since a log line and a message may go to
    // either stream.
    EXPECT_NE(std::string::npos, (r.out + r.err).find(c.line)) << c.name << r.out << r.err;
    for (const std::string* text : {&r.out, &r.err})
      EXPECT_EQ(std::string::npos, text->find("\nFORGED LINE\n")) << c.name << *text;
  }
}

// A module's settings past their stated size are refused with their path,
// not read whole (a sparse file reads as gigabytes of zeros) or saved over.
TEST_F(UpdaterAgainstServer, SettingsPastTheirBoundAreRefused)
{
  struct Case {
    const char* name;
    uintmax_t size;
    bool sparse;
  };
  const Case cases[] = {
      {"manyKeys", (1u << 20) + 1, false},
      {"sparse", uintmax_t{2} << 30, true},
  };
  const fs::path settingsPath = device() / ".settings";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(device());
    if (c.sparse) {
      { std::ofstream(settingsPath) << ""; }
      fs::resize_file(settingsPath, c.size);
    } else {
      std::string text;
      for (int i = 0; text.size() < c.size; ++i)
        text += "KEY" + std::to_string(i) + "=value " + std::to_string(i) + "\n";
      // The text is cut to one byte short and ends with a newline, so the file is exactly c.size
      // bytes and ends at a line end.
      text.resize(c.size - 1);
      text += "\n";
      std::ofstream(settingsPath) << text;
    }
    const ProcessResult r = run({"-L", "-d", kSerial});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Store entry refused: " + settingsPath.string() +
                                            " is larger than 1048576 bytes (" + std::to_string(c.size) +
                                            " bytes)\n"))
        << r.err;
    // An unchanged size shows the refused file was not saved over.
    EXPECT_EQ(c.size, fs::file_size(settingsPath)) << "saved over";
    fs::remove_all(device());
  }
}

TEST_F(UpdaterAgainstServer, FailedWriteRecordsNothing)
{
  ASSERT_EQ(0, run({"-G", "-d", kSerial, "-b", "99500000"}).status);
  const std::string goodSettings = readFile(device() / ".settings");
  // A directory where the file must go: the replacement cannot land.
  fs::create_directories(device() / "99528558.bird" / "blocker");
  const ProcessResult r = run({"-G", "-d", kSerial});
  EXPECT_EQ(1, r.status);
  const size_t at = r.err.find("Failed to write file: cannot rename ");
  ASSERT_NE(std::string::npos, at) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("/99528558.bird: Is a directory\n", at)) << r.err;
  // The record from the first download must survive the failed one.
  EXPECT_EQ(goodSettings, readFile(device() / ".settings"));
}

// A latest build or a list entry that is not a number is named as the
// cause; nothing is fetched or stored for it.
TEST_F(UpdaterAgainstServer, BuildNumbersThatAreNotNumbersAreNamed)
{
  struct Case {
    const char* name;
    const char* latest;
    std::vector<std::pair<std::string, std::string>> builds;
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {"latest", "latest", {{"99528558", "2.10.12"}}, {},
       "The update server's latest build for 40F5849A is not a build number: \"latest\""},
      {"latestAndList", "next\x1b[2J", {{"next", "2.10.12"}}, {},
       "The update server's latest build for 40F5849A is not a build number: \"next\\x1b[2J\""},
      {"listEntry", "99528558", {{"build-99528558", "2.10.12"}}, {},
       "No valid build 99528558: the server's build list holds 1 entry that is not a build number: "
       "\"build-99528558\""},
      {"listEntries", "99528558", {{"a", "1.0.0"}, {"b", "1.0.0"}, {"c", "1.0.0"}, {"d", "1.0.0"}, {"99400000", "2.9.0"}},
       {"-b", "99528558"},
       "No valid build 99528558: the server's build list holds 4 entries that are not build numbers: \"a\", \"b\", "
       "\"c\", ..."},
      // A number with something after it is not that number.
      {"latestWithTail", "99528558abc", {{"99528558", "2.10.12"}}, {},
       "The update server's latest build for 40F5849A is not a build number: \"99528558abc\""},
      {"listEntryWithTail", "99528558", {{"99528558abc", "2.10.12"}}, {"-b", "99528558"},
       "No valid build 99528558: the server's build list holds 1 entry that is not a build number: "
       "\"99528558abc\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole store is removed each time, so no earlier record or file carries over.
    fs::remove_all(root_ / "updater");
    updatesim::Config config = UpdaterAgainstServer::config();
    config.devices[kSerial].latestBuild = c.latest;
    config.devices[kSerial].builds = c.builds;
    server_.setConfig(config);
    server_.clearRequests();
    std::vector<std::string> args{"-G", "-d", kSerial};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = run(args);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find(c.shown + "\n")) << r.err;
    // A name that is not a number must not be treated as build 0, requested, or recorded.
    EXPECT_EQ(std::string::npos, r.out.find("Build 0 is valid")) << r.out;
    for (const std::string& target : server_.targets())
      EXPECT_EQ(std::string::npos, target.find("op=bird")) << target;
    EXPECT_TRUE(settings().count("LATEST_DOWNLOAD") == 0);
  }
}

// A list the server could not give ends the run with status 1 and the
// cause; "No builds found" is kept for a server that answered so.
// Where the child of a store test mounts a small file system; set before
// the child is made.
std::string g_smallStore;
// Room for the device directory and its settings, not for the BIRD file.
constexpr size_t kSmallStoreBytes = 64 * 1024;

// A store that cannot take the downloaded file says what stopped it, in the
// user's words, and records nothing.
TEST_F(UpdaterAgainstServer, StoreThatCannotTakeTheFileSaysWhy)
{
  // Both setups need root: one switches to another user, the other mounts a file system.
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: to run as another user, and to mount a small file system";
  struct Case {
    const char* name;
    void (*inChild)();
    const char* command;  // -G, or -U (whose update flow makes the directory too)
    bool deviceMade;      // the device directory exists already, made by root
    const char* message;  // the Part's message
    const char* cause;    // what follows it on its line
  };
  // The group is set before the user, since after giving up root the process could no longer
  // change its group; exit status 126 marks a child that could not be set up.
  void (*asOtherUser)() = [] {
    if (::setresgid(54321, 54321, 54321) != 0 || ::setresuid(54321, 54321, 54321) != 0)
      _exit(126);
  };
  const Case cases[] = {
      {"permissionDenied", asOtherUser, "-G", true, "Failed to write file: cannot write ", ": Permission denied"},
      {"noSpace",
       [] {
         // A private mount namespace keeps the small tmpfs out of the rest of the system; it is
         // mounted over the store so writes there run out of room.
         if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount("tmpfs", g_smallStore.c_str(), "tmpfs", 0, "size=64k") != 0)
           _exit(126);
       },
       "-G", true, "Failed to write file: cannot write ", ": No space left on device"},
      {"noDeviceDirectory", asOtherUser, "-G", false, "Could not create directory for storing BIRD file: ",
       "UpdaterStore: Could not create directory "},
      {"updateWithoutDeviceDirectory", asOtherUser, "-U", false, "Could not create directory for storing BIRD file: ",
       "UpdaterStore: Could not create directory "},
  };
  // Large enough not to fit the small store.
  updatesim::Config cfg = config();
  birdsim::Image big;
  // 4 × 64 KiB = 256 KiB of noise, which stays large compressed, so the file does not fit the 64
  // KiB store.
  big.blocks.push_back(birdsim::firmware(0x1000, noise(4 * kSmallStoreBytes, 7)));
  big.blocks.push_back(birdsim::descriptor(99528558, "2.10.12", 0x40F5849A, "JV-HUB8"));
  cfg.devices[kSerial].birdFiles["99528558"] = birdsim::file(big);
  server_.setConfig(cfg);
  // A copy every user may run: the build tree may be out of their reach.
  const fs::path program = root_ / "updater-copy";
  fs::copy_file(UPDATER_BIN, program);
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "updater");
    // With deviceMade the device directory exists, owned by root; otherwise only the store
    // directory does, and the updater must make the device directory itself.
    fs::create_directories(c.deviceMade ? device() : root_ / "updater");
    g_smallStore = (root_ / "updater").string();
    const ProcessResult r =
        runProcess({program.string(), "-u", server_.url(), "-i", root_.string(), c.command, "-d", kSerial}, false,
                   c.inChild);
    // A child that could not be set up skips the rest of the test rather than failing it.
    if (r.status == 126)
      GTEST_SKIP() << c.name << ": the child could not be set up";
    EXPECT_EQ(1, r.status) << r.out << r.err;
    const size_t at = r.err.find(c.message);
    ASSERT_NE(std::string::npos, at) << r.err;
    // Only the line holding the message is checked for the cause; with no newline after it, substr
    // runs to the end of the output.
    const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_NE(std::string::npos, line.find(c.cause)) << line;
    // The write or directory failure must be reported in its own words, not as an unsound file.
    EXPECT_EQ(std::string::npos, r.err.find("Failed to retrieve a valid BIRD file")) << r.err;
  }
}

// Whatever -f names that cannot be loaded is refused with its cause; a FIFO
// or a device at once.
TEST_F(UpdaterAgainstServer, BirdFileThatCannotBeLoadedIsNamedWithItsCause)
{
  const fs::path fifo = root_ / "fifo.bird";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const fs::path empty = root_ / "empty.bird";
  { std::ofstream(empty.string()); }
  updatesim::Bytes whole = birdFor(99528558, "2.10.12");
  const fs::path cut = root_ / "cut.bird";
  { std::ofstream(cut.string(), std::ios::binary) << asText(updatesim::Bytes(whole.begin(), whole.begin() + 100)); }
  struct Case {
    fs::path path;
    const char* cause;
  };
  // A directory, a FIFO, a device, a missing path, an empty file and a file cut to its first 100
  // bytes each give their own cause.
  const Case cases[] = {
      {root_, "Is a directory"},
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {root_ / "missing.bird", "No such file or directory"},
      {empty, "is empty"},
      {cut, "its compressed body is cut short or corrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    // A run that waits on the FIFO is ended rather than held forever.
    const ProcessResult r = runProcess({UPDATER_BIN, "-u", server_.url(), "-i", root_.string(), "-U", "-d", kSerial,
                                        "-f", c.path.string()},
                                       false, [] { ::alarm(20); });
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Failed to load bird file: " + c.path.string() + ": " + c.cause + "\n"))
        << r.err;
  }
}

TEST_F(UpdaterAgainstServer, ListBuildsReportsServerFailures)
{
  server_.setFault(Op::Builds, Fault::Http500);
  ProcessResult r = run({"-B", "-d", kSerial});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos,
            r.err.find("Failed to retrieve builds for 40F5849A: the update server answered HTTP status 500\n"))
      << r.err;
  // A failed listing must not be shown as a device with no builds.
  EXPECT_EQ(std::string::npos, r.out.find("No builds found")) << r.out;

  server_.setFault(Op::Ping, Fault::Http404);
  server_.clearRequests();
  r = run({"-B", "-d", kSerial});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos,
            r.err.find("Server request failed for " + server_.url() + ": the update server answered HTTP status 404\n"))
      << r.err;
  // After a failed ping no build-list request is sent.
  EXPECT_EQ((std::vector<std::string>{kPing}), server_.targets());

  // Nothing listening on the server's port.
  const std::string url = server_.url();
  server_.stop();
  r = runProcess({UPDATER_BIN, "-u", url, "-i", root_.string(), "-B", "-d", kSerial});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("Server request failed for " + url + ": ")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Connection refused")) << r.err;
  EXPECT_EQ(std::string::npos, r.out.find("No builds found")) << r.out;
}

// A build list has an end: one entry past the stated bound, or a line no
// entry needs, refuses the list, for listing and for checking a download,
// instead of taking all of it in.
TEST_F(UpdaterAgainstServer, BuildListPastItsBoundIsRefused)
{
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> builds;
    std::string cause;
  };
  std::vector<std::pair<std::string, std::string>> atBound, pastBound;
  // 100000 entries, the bound itself; the last is replaced by the latest build so -G can still
  // validate it.
  for (uint32_t i = 0; i < 100000; ++i)
    atBound.emplace_back(std::to_string(90000000 + i), "2.10." + std::to_string(i % 200));
  atBound.back() = {"99528558", "2.10.12"};
  pastBound = atBound;
  // One entry more, 100001, passes the bound.
  pastBound.emplace_back("99999999", "2.10.13");
  std::vector<std::pair<std::string, std::string>> longLine{{"99528558", "2.10.12"},
                                                            {"99400000", std::string(5000, '9')}};
  const Case cases[] = {
      {"atBound", atBound, ""},
      {"pastBound", pastBound, "the update server's answer holds more than 100000 lines"},
      {"longLine", longLine, "a line of the update server's answer is longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "updater");
    updatesim::Config cfg = config();
    cfg.devices[kSerial].builds = c.builds;
    server_.setConfig(cfg);
    const ProcessResult list = run({"-B", "-d", kSerial});
    const ProcessResult get = run({"-G", "-d", kSerial});
    if (c.cause.empty()) {
      EXPECT_EQ(0, list.status) << list.err;
      // 90099998 is the second-to-last entry (90000000 + 99998); its row shows the list was read
      // to its end.
      EXPECT_NE(std::string::npos, list.out.find("\n90099998       \t")) << "the list was cut short";
      EXPECT_EQ(0, get.status) << get.err;
      continue;
    }
    EXPECT_EQ(1, list.status);
    EXPECT_NE(std::string::npos, list.err.find("Failed to retrieve builds for 40F5849A: " + c.cause + "\n")) << list.err;
    EXPECT_EQ(std::string::npos, list.out.find("\n99528558")) << "listed all the same";
    EXPECT_EQ(1, get.status);
    // -G reports the same cause inside its validation message and stores nothing.
    EXPECT_NE(std::string::npos, get.err.find("the build list could not be had: " + c.cause + "\n")) << get.err;
    EXPECT_FALSE(fs::exists(device() / "99528558.bird"));
  }
}

TEST_F(UpdaterAgainstServer, ListBuildsOfADeviceWithNoneSaysSo)
{
  updatesim::Config c = config();
  // The device has a latest build but no list, so the server answers an empty list.
  c.devices["12345678"].latestBuild = "1";
  server_.setConfig(c);
  const ProcessResult r = run({"-B", "-d", "12345678"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("No builds found for device [12345678]\n")) << r.out;
}

// "-u <host:port>", as the usage line has it, and a URL without a path both
// reach the server's /cgi/u.
TEST_F(UpdaterAgainstServer, ServerGivenAsHostPortReachesItsCgiPath)
{
  const std::string hostPort = "127.0.0.1:" + std::to_string(server_.port());
  // Both the bare host:port form and an http URL without a path must produce the same ping and
  // build-list targets.
  for (const std::string& given : {hostPort, "http://" + hostPort}) {
    SCOPED_TRACE(given);
    server_.clearRequests();
    const ProcessResult r = runProcess({UPDATER_BIN, "-u", given, "-i", root_.string(), "-B", "-d", kSerial});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Build List for device [40F5849A]:")) << r.out;
    EXPECT_EQ((std::vector<std::string>{kPing, kBuilds}), server_.targets());
  }
}

// A mistyped device or build stops the run before any server is asked or
// anything is stored.
TEST_F(UpdaterAgainstServer, MistypedArgumentsAreRefusedBeforeAnythingRuns)
{
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Each argument is refused by its own rule: a ninth hex digit, a trailing tail, 4294967297 above
  // the uint32_t maximum, and words or numbers followed by extra text.
  const Case cases[] = {
      {{"-L", "-d", "123456789"},
       "Invalid serial number obtained from argument [123456789]: more than eight hexadecimal digits\n"},
      {{"-G", "-d", "140F5849A"},
       "Invalid serial number obtained from argument [140F5849A]: more than eight hexadecimal digits\n"},
      {{"-G", "-d", kSerial, "-b", "102x"},
       "Invalid build number obtained from argument [102x]: not a whole decimal number\n"},
      {{"-G", "-d", kSerial, "-b", "abc"},
       "Invalid build number obtained from argument [abc]: not a whole decimal number\n"},
      {{"-G", "-d", kSerial, "-b", "4294967297"},
       "Invalid build number obtained from argument [4294967297]: larger than 4294967295\n"},
      // Words are whole: one that only begins like a transport, or a mask
      // with text after its number, is no setting the run can use.
      {{"-G", "-d", kSerial, "-t", "USBX"},
       "Invalid transport type:[USBX]\nMust be one of the following: USB, TCPIP, RECOVER\n"},
      {{"-G", "-d", kSerial, "-t", "TCPXYZ"},
       "Invalid transport type:[TCPXYZ]\nMust be one of the following: USB, TCPIP, RECOVER\n"},
      {{"-G", "-d", kSerial, "-X", "12abc"},
       "Invalid log mask (-X) obtained from argument [12abc]: not a whole decimal number\n"},
  };
  for (const Case& c : cases) {
    // The last argument is the offending one, which names the trace.
    SCOPED_TRACE(c.args[c.args.size() - 1]);
    server_.clearRequests();
    const ProcessResult r = run(c.args);
    EXPECT_EQ(1, r.status);
    // The error must start standard error, ahead of anything else printed.
    EXPECT_EQ(0u, r.err.rfind(c.error, 0)) << r.err;
    EXPECT_TRUE(server_.targets().empty());
    EXPECT_FALSE(fs::exists(root_ / "updater" / "40F5849A"));
    // "23456789" is 123456789 without its first digit; no directory for a shortened serial may
    // appear.
    EXPECT_FALSE(fs::exists(root_ / "updater" / "23456789"));
  }
}

TEST_F(UpdaterAgainstServer, SlowDownloadTurnsTheSpinnerOnATerminal)
{
  // The file request is held for 1000 ms, and the run is given a terminal so the spinner draws.
  server_.setFault(Op::Bird, Fault::Delay, 1000);
  const ProcessResult r = run({"-G", "-d", kSerial}, true);
  ASSERT_EQ(0, r.status) << r.out << r.err;
  size_t frames = 0;
  for (size_t at = r.out.find("\r (Downloading) "); at != std::string::npos;
       at = r.out.find("\r (Downloading) ", at + 1))
    ++frames;
  // One frame per 100 ms of waiting; allow for a loaded machine.
  EXPECT_GE(frames, 5u) << r.out;
  EXPECT_LE(frames, 40u) << r.out;
}

} // namespace
