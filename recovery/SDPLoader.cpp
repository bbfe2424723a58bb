/*
 * Drives the boot ROM's serial download protocol through a transport that the engine owns once
 * setLoader has taken it, and that init opens. writeLoader and getFingerprint first probe the ROM
 * with a status command, then send 17-byte command reports built by sCommand. writeLoader follows
 * its command with data reports, while startLoader sends only a jump. Each reply is judged by word
 * 0 as the transport extracts it. A failure leaves a sentence in failure_ and sets answered_
 * whenever the ROM sent any bytes.
 */
#include "SDPLoader.h"

#include <sys/types.h>

#include <cstdarg>
#include <cstdio>

#include <string>

#include "Log.h"
#include "aByteOrder.h"

namespace {

// Report ID in byte 0 of every outgoing buffer: command reports are 17 bytes, and data reports are
// this ID followed by image bytes.
enum : uint8_t {
  kCommandReport = 1,
  kDataReport = 2,
};

// Command type, written twice into bytes 1 and 2 of a command report.
enum : uint8_t {
  kReadRegister = 0x01,
  kWriteFile = 0x04,
  kErrorStatus = 0x05,
  kJumpAddress = 0x0B,
};

// Format byte at offset 7 for write-file and read-register commands; status and jump commands
// leave it 0.
constexpr uint8_t kFormat32 = 0x20;
// Each probe waits up to REPLY_TIMEOUT_MS, so a silent ROM costs about five seconds before
// SDP_NO_ANSWER.
constexpr uint32_t kProbeAttempts = 5;

// The first bytes of a reply, as hex, for a failure that names them.
std::string sHex(const std::vector<uint8_t>& bytes) {
  constexpr size_t kShown = 16;
  std::string text;
  char piece[4];
  for (size_t i = 0; i < bytes.size() && i < kShown; ++i) {
    // piece fits " FF" plus its terminator; for example, bytes {0x0A, 0xFF} become "0A FF".
    std::snprintf(piece, sizeof piece, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += piece;
  }
  if (bytes.size() > kShown)
    text += " ...";
  return text;
}

// Report ID, the type twice, big-endian address, format, big-endian count;
// the data field and the reserved byte stay zero.
void sCommand(std::vector<uint8_t>& buffer, uint8_t type, uint32_t address, uint8_t format, uint32_t count) {
  // assign zeroes the whole buffer, so nothing from an earlier use survives. For a 1500-byte write
  // to 0x20000000, bytes 3..6 are 20 00 00 00 and bytes 8..11 are 00 00 05 DC.
  buffer.assign(MAX_COMMAND_BYTES, 0);
  buffer[0] = kCommandReport;
  buffer[1] = type;
  buffer[2] = type;
  aByteOrder::putBE32(&buffer[3], address);
  buffer[7] = format;
  aByteOrder::putBE32(&buffer[8], count);
}

}  // namespace

SDPLoader::SDPLoader() = default;

SDPLoader::~SDPLoader() {
  // loader_ is owned from setLoader on; deleting a null pointer does nothing.
  delete loader_;
}

bool SDPLoader::setLoader(SDPLoader_Interface* loader) {
  // A second transport is refused, so exactly one pointer is ever owned and deleted.
  if (!loader || loader_)
    return false;
  loader_ = loader;
  return true;
}

uint8_t SDPLoader::init() {
  if (!loader_)
    return SDP_NO_TRANSPORT;
  return loader_->init() ? SDP_OK : SDP_OPEN_FAILED;
}

void SDPLoader::_fillCommand(std::vector<uint8_t>& buffer) {
  // Pads with zeros only and never truncates; after sCommand, which already sized the buffer, this
  // does nothing.
  if (buffer.size() < MAX_COMMAND_BYTES)
    buffer.resize(MAX_COMMAND_BYTES, 0);
}

void SDPLoader::_createStatusPacket(std::vector<uint8_t>& buffer) {
  sCommand(buffer, kErrorStatus, 0, 0, 0);
  _fillCommand(buffer);
}

void SDPLoader::_createWriteFilePacket(std::vector<uint8_t>& buffer, uint32_t address, uint32_t size) {
  sCommand(buffer, kWriteFile, address, kFormat32, size);
  _fillCommand(buffer);
}

void SDPLoader::_createJumpPacket(std::vector<uint8_t>& buffer, uint32_t address) {
  sCommand(buffer, kJumpAddress, address, 0, 0);
  _fillCommand(buffer);
}

void SDPLoader::_create4ByteReadRegisterPacket(std::vector<uint8_t>& buffer, uint32_t address) {
  sCommand(buffer, kReadRegister, address, kFormat32, 4);
  _fillCommand(buffer);
}

void SDPLoader::_printBuffer(const std::vector<uint8_t>& buffer) {
  // Nothing is formatted unless a log file is open and the iMX serial debug bit is set.
  if (!Log::fh || !(Log::package_bitmask & DEBUG_iMXSerial))
    return;
  // Log lines are cut at 2047 characters; a data report dumps to about three
  // times its size, so it goes out in pieces.
  std::string text;
  char piece[4];
  for (uint8_t byte : buffer) {
    // "%X" has no leading zero, so 0x0A prints as "A ".
    snprintf(piece, sizeof piece, "%X ", byte);
    text += piece;
    // Flushing past 1500 characters keeps each log line under the 2047-character cut, since one
    // byte adds at most three.
    if (text.size() > 1500) {
      Log::log(DEBUG_iMXSerial, "%s", text.c_str());
      text.clear();
    }
  }
  text += "\n";
  Log::log(DEBUG_iMXSerial, "%s", text.c_str());
}

bool SDPLoader::_readWord(const std::vector<uint8_t>& reply, uint32_t& value) {
  // Zeroed first because the serial transport ORs the extracted word into value instead of
  // assigning it.
  value = 0;
  return loader_->getDataFromBuffer(reply, 0, value);
}

bool SDPLoader::_expectResponse(const std::vector<uint8_t>& reply) {
  uint32_t value;
  return _readWord(reply, value);
}

bool SDPLoader::_expectSuccess(const std::vector<uint8_t>& reply) {
  uint32_t value;
  // False both when the reply has no readable word and when the word differs from
  // STATUS_WRITE_COMPLETE.
  return _readWord(reply, value) && value == STATUS_WRITE_COMPLETE;
}

bool SDPLoader::_expectAck(const std::vector<uint8_t>& reply) {
  uint32_t value;
  return _readWord(reply, value) && value == STATUS_ACK;
}

void SDPLoader::_exchange(const std::vector<uint8_t>& command, std::vector<uint8_t>& reply, bool traceAsWriteRes) {
  int64_t written = loader_->writeData(command);
  if (traceAsWriteRes)
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", ssize_t(written));
  else
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(written));
  _printBuffer(command);
  // readData appends, so without the clear an earlier reply would prefix this one.
  reply.clear();
  int64_t got = loader_->readData(reply, SDPLoader::REPLY_TIMEOUT_MS);
  Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", ssize_t(got));
  _printBuffer(reply);
}

void SDPLoader::_fail(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // Messages longer than 511 characters are cut off, not overflowed.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  failure_ = text;
}

bool SDPLoader::_isConnectionAlive() {
  std::vector<uint8_t> command;
  _createStatusPacket(command);
  std::vector<uint8_t> reply;
  std::vector<uint8_t> heard;
  for (uint32_t attempt = 0; attempt < kProbeAttempts; ++attempt) {
    _exchange(command, reply, false);
    if (_expectResponse(reply)) {
      answered_ = true;
      return true;
    }
    // Keeps the last non-empty but unreadable reply, so the failure can quote what the ROM
    // actually sent.
    if (!reply.empty())
      heard = reply;
  }
  Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
  if (heard.empty()) {
    _fail("no answer to %u status probes of %u ms each", unsigned(kProbeAttempts), unsigned(REPLY_TIMEOUT_MS));
  } else {
    // The probe failed, yet bytes did arrive, so Answered() reports true.
    answered_ = true;
    _fail("answered the status probe with [%s], no status", sHex(heard).c_str());
  }
  return false;
}

uint8_t SDPLoader::writeLoader(std::vector<uint8_t> image, uint32_t address) {
  if (!loader_)
    return SDP_NO_TRANSPORT;
  if (!_isConnectionAlive())
    return SDP_NO_ANSWER;

  std::vector<uint8_t> buffer;
  _createWriteFilePacket(buffer, address, uint32_t(image.size()));
  // The command report announces the address and total size before any data reports follow.
  int64_t res = loader_->writeData(buffer);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", ssize_t(res));
  _printBuffer(buffer);

  std::vector<uint8_t> reply;
  uint32_t total = 0;
  size_t consumed = 0;
  for (int loop = 0; consumed < image.size(); ++loop) {
    // The ROM stays quiet until the whole image is in; anything it says
    // before that is an error report, and more data would only be ignored.
    reply.clear();
    // A timeout of 0 takes only bytes already waiting, so a ROM that stays silent costs no time
    // per chunk.
    int64_t got = loader_->readData(reply, 0);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", ssize_t(got));
    _printBuffer(reply);
    if (got > 0) {
      Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
      if (loop == 0) {
        _fail("refused the write of %zu bytes to 0x%08X: it answered [%s]", image.size(), address, sHex(reply).c_str());
      } else {
        _fail("spoke during the write of %zu bytes to 0x%08X, after %zu bytes: [%s]", image.size(), address, consumed,
              sHex(reply).c_str());
      }
      return SDP_UNEXPECTED_DATA;
    }
    // take = min(remaining, MAX_WRITE_BYTES), and each data report is one ID byte followed by take
    // image bytes.
    size_t take = image.size() - consumed;
    if (take > MAX_WRITE_BYTES)
      take = MAX_WRITE_BYTES;
    buffer.clear();
    buffer.reserve(take + 1);
    buffer.push_back(kDataReport);
    buffer.insert(buffer.end(), image.begin() + ssize_t(consumed), image.begin() + ssize_t(consumed + take));
    consumed += take;
    res = loader_->writeData(buffer);
    // total only feeds the trace lines; success is decided solely by the final status word.
    total += uint32_t(res);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n", ssize_t(res), int(total),
             loop, long(consumed), ssize_t(buffer.size()));
    _printBuffer(buffer);
  }

  Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", int(total));
  reply.clear();
  // After the last chunk, the full reply timeout is allowed for the ROM's completion status.
  loader_->readData(reply, SDPLoader::REPLY_TIMEOUT_MS);
  Log::log(DEBUG_iMXSerial, "Data Read: \n");
  _printBuffer(reply);
  if (_expectSuccess(reply)) {
    Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
    return SDP_OK;
  }
  Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
  uint32_t status = 0;
  // Three distinct failures: no reply at all, a reply too short to hold a word, or a word that is
  // not the completion status.
  if (reply.empty()) {
    _fail("did not answer the end of the write of %zu bytes to 0x%08X within %u ms", image.size(), address,
          unsigned(REPLY_TIMEOUT_MS));
  } else if (!_readWord(reply, status)) {
    _fail("answered the end of the write of %zu bytes to 0x%08X with [%s], no status", image.size(), address,
          sHex(reply).c_str());
  } else {
    _fail("answered the end of the write of %zu bytes to 0x%08X with status 0x%08X, not 0x%08X", image.size(), address,
          status, STATUS_WRITE_COMPLETE);
  }
  return SDP_BAD_STATUS;
}

void SDPLoader::startLoader(uint32_t address) {
  if (!loader_)
    return;
  std::vector<uint8_t> buffer;
  _createJumpPacket(buffer, address);
  // Whatever the ROM says before it jumps is taken and not looked at.
  std::vector<uint8_t> reply;
  // true selects the "Write Res" trace for the write count.
  _exchange(buffer, reply, true);
}

uint8_t SDPLoader::_readFuse(uint32_t address, uint32_t& word) {
  std::vector<uint8_t> buffer;
  _create4ByteReadRegisterPacket(buffer, address);
  std::vector<uint8_t> reply;
  _exchange(buffer, reply, false);
  if (_readWord(reply, word))
    return SDP_OK;
  // Reached when the reply is too short for word 0; word is left zeroed by _readWord.
  _fail("answered the read of 0x%08X with [%s], no word", address, sHex(reply).c_str());
  return SDP_MALFORMED_REPLY;
}

uint8_t SDPLoader::getFingerprint(uint64_t& value) {
  if (!loader_)
    return SDP_NO_TRANSPORT;
  if (!_isConnectionAlive())
    return SDP_NO_ANSWER;
  uint32_t word;
  // Fuse register address = OCOTP base plus the CFG0 offset, read as one 4-byte register.
  if (_readFuse(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET, word) != SDP_OK)
    return SDP_MALFORMED_REPLY;
  // ORs rather than assigns, so a value the caller did not zero mixes into the result.
  value |= word;
  if (_readFuse(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG1_OFFSET, word) != SDP_OK)
    return SDP_MALFORMED_REPLY;
  // CFG1 fills the high 32 bits and CFG0 the low 32 bits.
  value |= uint64_t(word) << 32;
  return SDP_OK;
}
