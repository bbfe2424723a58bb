// The LPC client's commands: the autobaud handshake, the ISP commands with
// their return codes, and the data phases of Write and Read.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "Log.h"
#include "NXPSerialClass.h"
#include "NXPSerialInternal.h"
#include "aDeadline.h"
#include "aTime.h"

using namespace nxpserial;

namespace {

bool sEndsWithTerm(const char* line, uint64_t length) {
  return length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n';
}

// One decimal number that makes up a whole reply line ("123\r\n"); false
// for a line cut short, empty, signed or carrying anything else.
bool sParseNumberLine(const char* line, uint64_t length, unsigned long* value) {
  if (!sEndsWithTerm(line, length))
    return false;
  const char* p = line;
  while (*p == ' ')
    ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p)))
    return false;
  char* end = nullptr;
  *value = std::strtoul(p, &end, 0);
  while (*end == ' ')
    ++end;
  return end == line + length - 2;
}

// What a reply line that should have arrived whole tells the caller when it
// did not: the last read's failure, or aErrIO for a line cut or garbled.
aErr sLineFailure(aErr lastRead) {
  return lastRead != aErrNone ? lastRead : aErrIO;
}

// The longest return code a line may carry and still be taken for one.
constexpr uint64_t kCodeDigits = 9;

// What a command handler sends where "Synchronized" was asked for: the
// question sent back (echo on), or the answer to a command an earlier run
// left it busy with (a return code, or the OK to a write's last checksum).
bool sHandlerAnswer(const char* reply, uint64_t length) {
  unsigned long code = 0;
  return reply[0] == '?' || sParseNumberLine(reply, length, &code) || std::strcmp(reply, "OK\r\n") == 0;
}

}  // namespace

aErr NXPSerialClass::Sync() {
  // Only a chip that said nothing to the autobaud question is asked again:
  // one that answered has taken the handshake its own way, and a second
  // question would be read as the start of a command.
  //
  // A chip an earlier run left in its command handler (an interrupted
  // recovery) takes the question as the start of a command line: it says
  // nothing while its echo is off, sends the question back while it is on,
  // and may first answer a command (or a write's checksum) it was still busy
  // with. It is taken up where it is (TakeUp). Silence is looked into once
  // after the first question, and once more after the last: a chip still
  // busy with such a command (an erase of the whole flash takes some parts
  // seconds) reads nothing until it is done, so its answer is waited for up
  // to the bound this client gives that work, counted from the first
  // question. A port without a chip costs that bound, where the questions
  // alone take a reply wait each.
  const aDeadline chipWork(CHIP_WORK_WAIT_MS);
  aErr err = aErrNotReady;
  bool silenceLookedInto = false;
  bool lineOpen = false;  // the last question's line is not ended yet
  for (unsigned attempt = 1; attempt <= kSyncTries; ++attempt) {
    if (attempt > 1)
      Drain();
    Log::log(DEBUG_NXPSerial, "Sync try %u of %u\n", attempt, kSyncTries);
    SyncAnswer answer = SyncAnswer::Other;
    err = SyncOnce(&answer);
    Log::log(DEBUG_NXPSerial, "Sync try %u of %u: %s\n", attempt, kSyncTries,
             err == aErrNone ? "synchronized" : (answer == SyncAnswer::Silent ? "no answer" : "refused"));
    lineOpen = answer == SyncAnswer::Silent;
    if (err == aErrNone)
      break;
    if (answer == SyncAnswer::CommandLine || (answer == SyncAnswer::Silent && !silenceLookedInto)) {
      silenceLookedInto = silenceLookedInto || answer == SyncAnswer::Silent;
      lineOpen = false;
      bool handler = false;
      err = TakeUp(&handler, REPLY_WAIT_MS);
      if (handler)
        break;
      // Nothing answered as a command handler does: a chip caught in the
      // middle of the handshake has gone back to its autobaud.
      continue;
    }
    if (answer != SyncAnswer::Silent)
      break;
  }
  if (err != aErrNone && lineOpen && !chipWork.expired()) {
    bool handler = false;
    err = TakeUp(&handler, chipWork.msLeft());
    if (err == aErrNotReady)
      Note(Outcome::Silent, 0, CHIP_WORK_WAIT_MS);
  }
  return err;
}

aErr NXPSerialClass::TakeUp(bool* handler, uint64_t waitMs) {
  *handler = false;
  // Ends the line the question began: a command handler answers it with a
  // return code (INVALID_COMMAND), after the line's echo while echo is on.
  aErr err = Send(kTerm, false);
  if (err != aErrNone) {
    Note(Outcome::PortError, err);
    return err;
  }
  char line[kLineCapacity];
  uint64_t len = 0;
  unsigned long code = 0;
  for (unsigned n = 0; n < kTakeUpLines && !*handler; ++n) {
    // The lines after the first follow at once.
    GetLine(line, kLineCapacity, &len, kEmptyReadBudget, n == 0 ? waitMs : REPLY_WAIT_MS);
    if (!sEndsWithTerm(line, len))
      break;
    *handler = sParseNumberLine(line, len, &code);
  }
  if (!*handler) {
    Note(Outcome::Silent, 0, waitMs);
    return aErrNotReady;
  }
  Log::log(DEBUG_NXPSerial, "The chip's command handler is running: taking it up\n");
  // Echo on, as a fresh handshake leaves it. The switch's own answer is not
  // waited for: the part-ID read after it is echoed whatever the echo was,
  // and its echo marks where its answer begins, so every line ahead of it
  // (the switch's answer, one to a command the chip was still busy with
  // when this connection began) is left behind.
  if ((err = Send("A 1\r\n", false)) != aErrNone) {
    Note(Outcome::PortError, err);
    return err;
  }
  echo = true;
  long part = 0;
  return GetPartNumber(&part);
}

aErr NXPSerialClass::SyncOnce(SyncAnswer* answer) {
  static const char kSynchronized[] = "Synchronized\r\n";
  char buf[kLineCapacity];
  uint64_t len = 0;

  aErr err = Send("?", false);
  if (err != aErrNone) {
    *answer = SyncAnswer::Other;
    Note(Outcome::PortError, err);
    return err;
  }
  err = Response(buf, sizeof buf, &len, kSynchronized, 14);
  const bool commandLine = sHandlerAnswer(buf, len);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n", "?",
             buf);
    *answer = len == 0 ? SyncAnswer::Silent : (commandLine ? SyncAnswer::CommandLine : SyncAnswer::Other);
    Note(len > 0 ? Outcome::Garbled : Outcome::Silent, 0, REPLY_WAIT_MS, buf);
    return err;
  }
  *answer = commandLine ? SyncAnswer::CommandLine : SyncAnswer::Other;
  if (commandLine) {
    // Going on would send the handshake's lines as commands.
    Log::log(DEBUG_NXPSerial, "Answered like a command: [%s]\n", buf);
    Note(Outcome::Garbled, 0, 0, buf);
    return aErrIO;
  }
  if (std::strncmp(buf, kSynchronized, 14) != 0)
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", buf);

  // A reply that does not come is the chip gone silent; a write that fails
  // is the port's.
  auto replied = [&](aErr got) {
    if (got != aErrNone)
      Note(len > 0 ? Outcome::Garbled : Outcome::Silent, 0, REPLY_WAIT_MS, buf);
    return got;
  };
  if ((err = Send(kSynchronized, false)) != aErrNone) {
    Note(Outcome::PortError, err);
    return err;
  }
  if ((err = replied(Response(buf, sizeof buf, &len, kSynchronized, 13))) != aErrNone)
    return err;

  // Each acknowledgement must be the chip's OK: anything else means it did
  // not take the handshake, and going on would only talk past it.
  auto acknowledged = [&]() -> aErr {
    buf[0] = '\0';
    const aErr got = replied(Response(buf, sizeof buf, &len, "OK\r\n", 4));
    if (got != aErrNone)
      return got;
    if (std::strncmp(buf, "OK", 2) != 0) {
      Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buf, "OK\r\n");
      Note(Outcome::Garbled, 0, 0, buf);
      return aErrIO;
    }
    return aErrNone;
  };
  if ((err = acknowledged()) != aErrNone)
    return err;

  char crystal[32];
  std::snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(CRYSTAL_DEFAULT * 1000.0f + 0.5f));
  if ((err = Send(crystal, false)) != aErrNone) {
    Note(Outcome::PortError, err);
    return err;
  }
  if ((err = replied(Response(buf, sizeof buf, &len, crystal, std::strlen(crystal) - 1))) != aErrNone)
    return err;
  if ((err = acknowledged()) == aErrNone)
    Note(Outcome::Answered);
  return err;
}

void NXPSerialClass::Drain() {
  uint8_t b = 0;
  for (unsigned n = 0; n < kLineCapacity && aStream_Read(stream, &b, 1) == aErrNone; ++n) {
  }
}

void NXPSerialClass::Note(Outcome::Kind kind, int code, uint64_t waitMs, std::string_view text) {
  last = Outcome{};
  last.kind = kind;
  last.code = code;
  last.waitMs = waitMs;
  // What came, shown as it came but for the line end that closed it.
  if (sEndsWithTerm(text.data(), text.size()))
    text.remove_suffix(TERMINATION_SIZE);
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\r')
      last.text += "\\r";
    else if (c == '\n')
      last.text += "\\n";
    else
      last.text += std::isprint(c) ? ch : '?';
  }
}

void NXPSerialClass::NoteOther(const char* line, uint64_t length, uint64_t waitMs) {
  if (length == 0)
    Note(Outcome::Silent, 0, waitMs);
  else if (!sEndsWithTerm(line, length))
    Note(Outcome::Unfinished, 0, waitMs, std::string_view(line, length));
  else
    Note(Outcome::Garbled, 0, 0, std::string_view(line, length));
}

std::string NXPSerialClass::Describe(const char* step) const {
  char text[512];
  switch (last.kind) {
    case Outcome::Silent:
      std::snprintf(text, sizeof text, "the chip did not answer %s within %g s", step, last.waitMs / 1000.0);
      break;
    case Outcome::Refused:
      std::snprintf(text, sizeof text, "the chip refused %s: return code %d (%s)", step, last.code,
                    ERROR_TEXT[last.code >= 0 && last.code < MAX_ERROR ? last.code : MAX_ERROR]);
      break;
    case Outcome::Garbled:
      std::snprintf(text, sizeof text, "the chip answered %s with [%s]", step, last.text.c_str());
      break;
    case Outcome::Unfinished:
      std::snprintf(text, sizeof text, "the chip answered %s with [%s] and did not end the line within %g s", step,
                    last.text.c_str(), last.waitMs / 1000.0);
      break;
    case Outcome::Resends:
      std::snprintf(text, sizeof text, "the chip asked for the data of %s again more often than allowed", step);
      break;
    case Outcome::PortError:
      std::snprintf(text, sizeof text, "the port failed during %s: %s", step,
                    aError_GetErrorText(static_cast<aErr>(last.code)));
      break;
    case Outcome::Answered:
    default:
      std::snprintf(text, sizeof text, "%s failed", step);
      break;
  }
  return text;
}

// Sends a command and judges its return-code line: only a line that is the
// code 0 and nothing else is success, for every command alike. A failed
// code is logged under responsePackage (0: not logged).
aErr NXPSerialClass::Exchange(const char* text, const char* logPrefix, uint32_t responsePackage, char* line,
                              uint64_t* length, uint64_t waitMs) {
  const aErr err = SendCommand(text, 0);
  if (err != aErrNone) {
    Note(Outcome::PortError, err);
    std::string printable(text);
    while (!printable.empty() && (printable.back() == '\n' || printable.back() == '\r'))
      printable.pop_back();
    Log::log(DEBUG_NXPSerial, "%sError Sending command [%s] [%s]\n", logPrefix, printable.c_str(),
             aError_GetErrorText(err));
    return err;
  }
  GetLine(line, kLineCapacity, length, kEmptyReadBudget, waitMs);
  // A chip that echoes while this client does not count on it (the answer
  // to the echo switch got lost) sends the command back before its code.
  if (!echo && std::strcmp(line, text) == 0)
    GetLine(line, kLineCapacity, length, kEmptyReadBudget, waitMs);
  const long code = ReturnCode(line, *length);
  if (code == 0) {
    Note(Outcome::Answered);
    return aErrNone;
  }
  if (code > 0)
    Note(Outcome::Refused, static_cast<int>(code));
  else
    NoteOther(line, *length, waitMs);
  if (responsePackage != 0)
    Log::log(responsePackage, "%sError response ==>[%s]\n", logPrefix, GetErrorText(line));
  return aErrParam;
}

// A code with other bytes on its line ("x0\r\n") or one whose line did not
// end ("0") is no answer a chip gives: whatever it was, the command was not
// seen to succeed. Nor is a code with a leading zero.
long NXPSerialClass::ReturnCode(const char* line, uint64_t length) {
  if (!sEndsWithTerm(line, length))
    return -1;
  const uint64_t digits = length - TERMINATION_SIZE;
  if (digits == 0 || digits > kCodeDigits || (line[0] == '0' && digits > 1))
    return -1;
  for (uint64_t i = 0; i < digits; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i])))
      return -1;
  }
  return std::strtol(line, nullptr, 10);
}

aErr NXPSerialClass::Unlock() {
  char line[kLineCapacity];
  uint64_t len = 0;
  return Exchange("U 23130\r\n", "", 0, line, &len, REPLY_WAIT_MS);
}

aErr NXPSerialClass::SetBaudRate(unsigned rate) {
  char text[64];
  std::snprintf(text, sizeof text, "B %u %d\r\n", rate, 1);
  char line[kLineCapacity];
  uint64_t len = 0;
  return Exchange(text, "", 0, line, &len, REPLY_WAIT_MS);
}

aErr NXPSerialClass::SetEcho(bool on) {
  char text[16];
  std::snprintf(text, sizeof text, "A %d\r\n", on ? 1 : 0);
  Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
  char line[kLineCapacity];
  uint64_t len = 0;
  const aErr err = Exchange(text, "", 0, line, &len, REPLY_WAIT_MS);
  if (err == aErrNone)
    echo = on;
  return err;
}

aErr NXPSerialClass::SectorCommand(char letter, unsigned firstSector, unsigned lastSector) {
  if (lastSector < firstSector)
    return aErrParam;
  char text[64];
  std::snprintf(text, sizeof text, "%c %u %u\r\n", letter, firstSector, lastSector);
  char line[kLineCapacity];
  uint64_t len = 0;
  // The erase takes the chip its time before the return code comes.
  return Exchange(text, "", DEBUG_NXPSerial, line, &len, letter == 'E' ? CHIP_WORK_WAIT_MS : REPLY_WAIT_MS);
}

aErr NXPSerialClass::Prepare(unsigned firstSector, unsigned lastSector) {
  return SectorCommand('P', firstSector, lastSector);
}

aErr NXPSerialClass::Erase(unsigned firstSector, unsigned lastSector) {
  return SectorCommand('E', firstSector, lastSector);
}

aErr NXPSerialClass::CopyToFlash(unsigned flashAddress, unsigned ramAddress, unsigned count) {
  if (flashAddress % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096))
    return aErrParam;
  char text[96];
  std::snprintf(text, sizeof text, "C %u %u %u\r\n", flashAddress, ramAddress, count);
  char line[kLineCapacity];
  uint64_t len = 0;
  return Exchange(text, "", DEBUG_NXPSerial, line, &len, CHIP_WORK_WAIT_MS);
}

aErr NXPSerialClass::ExecuteFrom(unsigned address) {
  char text[64];
  std::snprintf(text, sizeof text, "G %u T\r\n", address);
  // The handler answers before it jumps; a refusal leaves it where it is.
  char line[kLineCapacity];
  uint64_t len = 0;
  return Exchange(text, "", DEBUG_NXPSerial, line, &len, REPLY_WAIT_MS);
}

// The command line of Write ('W') or Read ('R'), after the checks both share.
aErr NXPSerialClass::DataCommand(char letter, unsigned address, unsigned count, const void* data, char* line,
                                 uint64_t* length) {
  if (count == 0 || count % 4 != 0 || !data)
    return aErrParam;
  char text[64];
  std::snprintf(text, sizeof text, "%c %u %u\r\n", letter, address, count);
  return letter == 'W' ? Exchange(text, "Write() ", DEBUG_NXPSerial_SR, line, length, REPLY_WAIT_MS)
                       : Exchange(text, "", DEBUG_NXPSerial, line, length, REPLY_WAIT_MS);
}

aErr NXPSerialClass::Write(unsigned ramAddress, unsigned count, unsigned char* data) {
  char line[kLineCapacity];
  uint64_t len = 0;
  aErr err = DataCommand('W', ramAddress, count, data, line, &len);
  if (err != aErrNone)
    return err;

  unsigned sent = 0;
  unsigned lines = 0;
  unsigned lastGood = 0;
  unsigned retries = MAX_READ_RETRY;
  char encoded[2 + 4 * ((MAX_BYTES_PER_LINE + 2) / 3)];
  while (sent < count && err == aErrNone) {
    const unsigned n = count - sent < MAX_BYTES_PER_LINE ? count - sent : MAX_BYTES_PER_LINE;
    uuencode(encoded, data + sent, n);
    if ((err = Send(encoded, echo)) != aErrNone || (err = Send(kTerm, echo)) != aErrNone) {
      Note(Outcome::PortError, err);
      break;
    }
    sent += n;
    ++lines;
    if (lines < LINES_PER_CHECKSUM && sent < count)
      continue;

    const int checksum = sum(data + lastGood, sent - lastGood);
    Log::log(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%d)\n", static_cast<unsigned>(checksum), checksum);
    char checksumText[32];
    std::snprintf(checksumText, sizeof checksumText, "%d\r\n", checksum);
    if ((err = Send(checksumText, echo)) != aErrNone) {
      Note(Outcome::PortError, err);
      break;
    }
    const uint64_t started = aTime_GetMSTicks();
    // The chip checks the block before it answers.
    GetLine(line, kLineCapacity, &len, kChecksumBudget, CHIP_WORK_WAIT_MS);
    Log::log(DEBUG_NXPSerial_SR, "Write() waited for checksum %d ms\n",
             static_cast<int>(aTime_GetMSTicks() - started + 1));
    if (std::strcmp(line, "OK\r\n") == 0) {
      lastGood = sent;
      Log::log(DEBUG_NXPSerial_SR, "Write() valid transfer of %d of %d (%.0f%%) bytes\n", static_cast<int>(sent),
               static_cast<int>(count), sent * 100.0 / count);
    } else if (std::strcmp(line, "RESEND\r\n") == 0) {
      if (--retries < 1) {
        Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
        Note(Outcome::Resends);
        err = aErrTimeout;
      } else {
        sent = lastGood;
      }
    } else {
      Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", line);
      NoteOther(line, len, CHIP_WORK_WAIT_MS);
      err = aErrIO;
    }
    lines = 0;
  }
  return err;
}

aErr NXPSerialClass::Read(unsigned address, unsigned count, unsigned char* destination) {
  char line[kLineCapacity];
  uint64_t len = 0;
  aErr err = DataCommand('R', address, count, destination, line, &len);
  if (err != aErrNone)
    return err;

  unsigned received = 0;
  unsigned lastGood = 0;
  unsigned retries = MAX_READ_RETRY;
  while (received < count && err == aErrNone) {
    for (unsigned lines = 0; lines < LINES_PER_CHECKSUM && received < count; ++lines) {
      const aErr got = GetLine(line, kLineCapacity, &len, kEmptyReadBudget);
      // A line cut short or carrying no data cannot be resent into place:
      // its length is unknown, and counting it would leave bytes unwritten.
      const unsigned declared = (static_cast<unsigned char>(line[0]) - 0x20u) & 0x3F;
      const unsigned n = uudecode(destination + received, count - received, line);
      if (!sEndsWithTerm(line, len) || n == 0 || n != declared) {
        Log::log(DEBUG_NXPSerial, "Read() bad data line [%s]\n", line);
        err = sLineFailure(got);
        break;
      }
      received += n;
    }
    if (err != aErrNone)
      break;

    const aErr got = GetLine(line, kLineCapacity, &len, kEmptyReadBudget);
    if (!sEndsWithTerm(line, len)) {
      err = sLineFailure(got);
      break;
    }
    const long checksum = std::strtol(line, nullptr, 0);
    if (checksum == sum(destination + lastGood, received - lastGood)) {
      Send("OK\r\n", false);
      // The chip echoes the acknowledgement only while echo is on; reading
      // for it otherwise would eat the start of the next data line.
      if (echo) {
        char ack[16];
        uint64_t ackLen = 0;
        Response(ack, sizeof ack, &ackLen, "OK\r\n", received == count ? 4 : 3);
      }
      lastGood = received;
      Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n", static_cast<int>(received),
               static_cast<int>(count), received * 100.0 / count);
    } else if (--retries < 1) {
      err = aErrTimeout;
    } else {
      if ((err = Send("RESEND\r\n", echo)) != aErrNone)
        break;
      received = lastGood;
    }
  }
  return err;
}

aErr NXPSerialClass::ReadNumbers(const char* text, unsigned long* values, unsigned count) {
  char line[kLineCapacity];
  uint64_t len = 0;
  aErr err = Exchange(text, "", 0, line, &len, REPLY_WAIT_MS);
  if (err != aErrNone)
    return err;
  for (unsigned i = 0; i < count; ++i) {
    const aErr got = GetLine(line, kNumberLineCapacity, &len, kEmptyReadBudget);
    if (!sParseNumberLine(line, len, &values[i])) {
      Log::log(DEBUG_NXPSerial, "Error reading number %u of %u: [%s]\n", i + 1, count, line);
      NoteOther(line, len, REPLY_WAIT_MS);
      return sLineFailure(got);
    }
  }
  return aErrNone;
}

aErr NXPSerialClass::GetDeviceID() {
  unsigned long words[4] = {};
  const aErr err = ReadNumbers("N\r\n", words, 4);
  if (err != aErrNone)
    return err;
  for (int i = 0; i < 4; ++i)
    deviceID[i] = static_cast<uint32_t>(words[i]);
  return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(long* partNumber) {
  if (!partNumber)
    return aErrParam;
  unsigned long value = 0;
  const aErr err = ReadNumbers("J\r\n", &value, 1);
  if (err != aErrNone)
    return err;
  *partNumber = static_cast<long>(value);
  Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", static_cast<long long>(*partNumber));
  return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(unsigned char* major, unsigned char* minor) {
  if (!major || !minor)
    return aErrParam;
  unsigned long values[2] = {};
  const aErr err = ReadNumbers("K\r\n", values, 2);
  if (err != aErrNone)
    return err;
  *major = static_cast<unsigned char>(values[0]);
  *minor = static_cast<unsigned char>(values[1]);
  Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", *major, *minor);
  return aErrNone;
}
