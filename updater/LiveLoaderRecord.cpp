/*
 * Keeps one small text file per recovery port in the store, holding the serial number and optional
 * fingerprint of the live loader a run started, tagged with the host's boot id. Read, Write and
 * Remove each name the file from the port's device identity, so different paths to one device
 * share a record. When no identity can be had, nothing is read, written or removed. Read accepts a
 * record only when its boot line matches the current boot id and its serial line parses, and Write
 * builds all lines in one buffer before replacing the file whole.
 */
#include "LiveLoaderRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "BuildPath.h"
#include "IMX1050.h"
#include "Log.h"
#include "RecoveryPort.h"
#include "UpdaterStoreFile.h"
#include "UpdaterStorePath.h"

namespace {

const char* const kBootIdPath = "/proc/sys/kernel/random/boot_id";
// Read takes at most this many bytes in a single read call, so any tail beyond it is never parsed.
const size_t kMostRecordBytes = 512;

// A missing file or empty first line gives an empty id, which Read and Write both treat as not
// knowing the boot.
std::string _boot_id() {
  std::ifstream in(kBootIdPath);
  std::string id;
  std::getline(in, id);
  return id;
}

// "tty-188-0" for a serial device, "usb-1FC9-0130" for the boot ROM's HID
// device; empty when the device cannot be looked at.
std::string _port_identity(const std::string& port) {
  char text[64];
  if (port == RECOVERY_HID_PORT) {
    std::snprintf(text, sizeof text, "usb-%04X-%04X", IMX1050::VID, IMX1050::PID);
    return text;
  }
  struct stat seen {};
  // Only a character device gets an identity; a missing path, regular file or directory gives
  // empty, so no record.
  if (::stat(port.c_str(), &seen) != 0 || !S_ISCHR(seen.st_mode))
    return {};
  // A device numbered 188:0 gives "tty-188-0", whichever link was used to reach it.
  std::snprintf(text, sizeof text, "tty-%u-%u", major(seen.st_rdev), minor(seen.st_rdev));
  return text;
}

std::string _record_path(const std::string& storeBase, const std::string& identity) {
  return BuildPath(storeBase.c_str(), (".live-loader-" + identity).c_str(), nullptr);
}

}  // namespace

std::optional<LiveLoaderRecord> LiveLoaderRecord_Read(const std::string& storeBase, const std::string& port) {
  const std::string identity = _port_identity(port);
  const std::string boot = _boot_id();
  if (identity.empty() || boot.empty())
    return std::nullopt;
  const std::string path = _record_path(storeBase, identity);
  const UpdaterStoreOpen opened = UpdaterStorePath_OpenFile(path, O_RDONLY);
  if (opened.fd < 0) {
    // A missing record (ENOENT) is the ordinary case and is not logged.
    if (opened.err != ENOENT)
      Log::log(DEBUG_Updater, "Live loader record not read: %s\n", opened.Why(path).c_str());
    return std::nullopt;
  }
  char bytes[kMostRecordBytes];
  const ssize_t n = ::read(opened.fd, bytes, sizeof bytes);
  ::close(opened.fd);
  // An empty file or failed read yields no record.
  if (n <= 0)
    return std::nullopt;

  std::istringstream lines(std::string(bytes, static_cast<size_t>(n)));
  LiveLoaderRecord record;
  bool sameBoot = false, hasSerial = false;
  std::string line;
  // Lines without "=" are skipped; a repeated key overwrites the earlier one, so the last boot
  // line decides sameBoot.
  while (std::getline(lines, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos)
      continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "boot") {
      sameBoot = value == boot;
    } else if (key == "serial") {
      hasSerial = std::sscanf(value.c_str(), "%8X", &record.serialNumber) == 1;
    } else if (key == "fingerprint") {
      Fingerprint& f = record.fingerprint;
      // The fingerprint counts only when all four words parse; otherwise hasFingerprint stays
      // false.
      record.hasFingerprint =
          std::sscanf(value.c_str(), "%8X %8X %8X %8X", &f.word[0], &f.word[1], &f.word[2], &f.word[3]) == 4;
    }
  }
  // A loader of an earlier boot no longer runs.
  if (!sameBoot || !hasSerial)
    return std::nullopt;
  return record;
}

bool LiveLoaderRecord_Write(const std::string& storeBase, const std::string& port, const LiveLoaderRecord& record,
                            std::string* why) {
  const std::string identity = _port_identity(port);
  const std::string boot = _boot_id();
  std::string ignored;
  // Pointing a null why at a local lets the code below always write through it.
  if (!why)
    why = &ignored;
  if (identity.empty()) {
    *why = "the port's device cannot be told";
    return false;
  }
  if (boot.empty()) {
    *why = std::string("the host's boot id cannot be read from ") + kBootIdPath;
    return false;
  }
  char text[kMostRecordBytes];
  // The serial goes out as eight uppercase hex digits, e.g. 0x1A2B becomes "serial=00001A2B",
  // which Read's "%8X" takes back.
  int length = std::snprintf(text, sizeof text, "boot=%s\nserial=%08X\n", boot.c_str(), record.serialNumber);
  if (record.hasFingerprint) {
    const Fingerprint& f = record.fingerprint;
    length += std::snprintf(text + length, sizeof text - static_cast<size_t>(length),
                            "fingerprint=%08X %08X %08X %08X\n", f.word[0], f.word[1], f.word[2], f.word[3]);
  }
  const aErr written =
      UpdaterStore_ReplaceFile(_record_path(storeBase, identity), text, static_cast<size_t>(length), why);
  if (written != aErrNone)
    Log::log(DEBUG_Updater, "Live loader record not kept: %s\n", why->c_str());
  return written == aErrNone;
}

void LiveLoaderRecord_Remove(const std::string& storeBase, const std::string& port) {
  const std::string identity = _port_identity(port);
  if (identity.empty())
    return;
  const std::string path = _record_path(storeBase, identity);
  // A record already gone is not an error; other unlink failures are only logged.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    Log::log(DEBUG_Updater, "Live loader record [%s] not removed: %s\n", path.c_str(), std::strerror(errno));
}

bool SameFingerprint(const Fingerprint& a, const Fingerprint& b) {
  return std::memcmp(a.word, b.word, sizeof a.word) == 0;
}

std::string FingerprintText(const Fingerprint& fingerprint) {
  char text[48];
  std::snprintf(text, sizeof text, "[ %08X %08X %08X %08X ]", fingerprint.word[0], fingerprint.word[1],
                fingerprint.word[2], fingerprint.word[3]);
  return text;
}
