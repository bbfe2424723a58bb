/*
 * Keeps, for each thread, a record of why its last link open failed and turns that record into
 * English text. Opens report failures through aOpenFailure_Note, or build a search record with
 * aOpenFailure_Search, count candidates with aOpenFailure_Saw and hand it to
 * aOpenFailure_NoteNotFound. Each of these reaches sRecord, which stores the record in tLast and
 * then traces it when the link or USB debug topic is on. aOpenFailure_Describe picks the wording
 * by the record's cause first and its step second, and aOpenFailure_CodeText adds the raw code's
 * name. Callers clear the record before a search, so that NoteNotFound can tell whether an earlier
 * failure should win.
 */
#include "aOpenFailureInternal.h"

#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "aBuildConfig.h"
#include "aDebug.h"
#include "aDiscovery.h"

namespace {

// Per thread: two threads opening links at once each keep their own.
thread_local aOpenFailure tLast;

// Decides whether a trace is also filed under the USB debug topic. A failed module search counts
// as USB only when it searched USB.
bool sIsUsb(const aOpenFailure& failure) {
  switch (failure.step) {
    case aOpenStepListDevices:
    case aOpenStepReadSerial:
    case aOpenStepFindInterface:
    case aOpenStepClaimInterface:
    case aOpenStepOpenNode:
      return true;
    case aOpenStepFindModule:
      return failure.transport == LINK_USB;
    default:
      return false;
  }
}

// Gives wording for the libusb codes a user can act on. Null for any other code, so that Describe
// falls back on libusb_strerror.
const char* sLibusbCause(int code) {
  switch (code) {
    case LIBUSB_ERROR_BUSY:
      return "the device is busy (another process has claimed it)";
    case LIBUSB_ERROR_ACCESS:
      return "permission denied (no access to the device node)";
    case LIBUSB_ERROR_NO_DEVICE:
      return "the device is gone";
    case LIBUSB_ERROR_TIMEOUT:
      return "the device did not answer in time";
    default:
      return nullptr;
  }
}

// Gives wording for errno values the same way, returning null for the rest. EACCES and EPERM are
// worded by step, because a refused socket connect and a locked device node need different
// remedies.
const char* sErrnoCause(aOpenStep step, int code) {
  switch (code) {
    case EBUSY:
      return "the device is busy (another process has it open)";
    case EACCES:
    case EPERM:
      return step == aOpenStepConnectSocket ? "permission denied (the connection is not allowed)"
                                            : "permission denied (no access to the device node)";
    case ENODEV:
    case ENXIO:
      return "the device is gone";
    case ENOENT:
      return "no such device node";
    case ECONNREFUSED:
      return "connection refused";
    case EHOSTUNREACH:
      return "no route to the module (host unreachable)";
    case ENETUNREACH:
      return "no route to the module (network unreachable)";
    case ECANCELED:
      return "the open was interrupted (the link is closing)";
    default:
      return nullptr;
  }
}

// An errno value as the system words it.
std::string sSystemText(int code) {
  // strerrordesc_np gives null for a value it does not know, which then reads as "error 42".
  const char* description = strerrordesc_np(code);
  return description ? description : "error " + std::to_string(code);
}

size_t sFormat(char* text, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Works like snprintf and returns the length the whole text needs, so a caller can detect a cut. A
// null or zero-size buffer is swapped for a one-byte local, so the length can still be measured.
// For example, size 10 and a 25-character text store 9 characters and the terminator and return
// 25. A format error returns 0.
size_t sFormat(char* text, size_t size, const char* format, ...) {
  char none[1];
  if (!text || size == 0) {
    text = none;
    size = sizeof none;
  }
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, size, format, args);
  va_end(args);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

std::string sPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string sPrint(const char* format, ...) {
  // Each piece is cut at 127 characters, which suits the short fragments it builds.
  char piece[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  return piece;
}

// How a search on each transport it serves is told.
struct SearchWords {
  linkType transport;
  const char* place;       // where it looked
  const char* candidates;  // what it found there
  const char* none;        // when it found nothing at all
  const char* bySerial;    // what none of them does
  const char* byModel;
};

// A transport that has no row here gets the text saying that modules are not searched for on that
// link type.
constexpr SearchWords kSearchWords[] = {
    {LINK_USB, "on USB", "devices of the family found", "no device of the family was found",
     "carries that serial number", "is of that model"},
    {LINK_TCPIP, "on the network", "modules that answered", "no module answered", "carries that serial number",
     "is of that model"},
    {LINK_ALANIC, "at a link-sharing server", "link-sharing servers that answered", "no link-sharing server answered",
     "shares a module with that serial number", "shares a module of that model"},
};

// A module that a search did not find: what was looked for where, what was
// found instead, and the first of those.
std::string sDescribeSearch(const aOpenFailure& failure) {
  // A serial number overrides the model, and with neither set, any module would have been taken.
  const bool bySerial = failure.serialNumber != 0;
  const bool byModel = !bySerial && failure.model != 0;
  std::string text = bySerial ? sPrint("no module with serial number %08X", static_cast<unsigned>(failure.serialNumber))
                     : byModel ? sPrint("no module of model %u", static_cast<unsigned>(failure.model))
                               : std::string("no module");
  const SearchWords* words = nullptr;
  for (const SearchWords& w : kSearchWords) {
    if (w.transport == failure.transport)
      words = &w;
  }
  if (!words)
    return text +
           sPrint(" on link type %u: modules are not searched for there", static_cast<unsigned>(failure.transport));
  text += sPrint(" %s: ", words->place);
  if (failure.transport == LINK_USB && failure.noKernelNode)
    text += "it has no kernel driver node, and ";
  // Any module would have been taken: none was found at all.
  const bool any = !bySerial && !byModel;
  // For example, a serial search that saw 3 devices and listed 2 of them reads "no module with
  // serial number 0000ABCD on USB: none of the 3 devices of the family found (vendor ID …) carries
  // that serial number (seen: 00001111, 00002222 and 1 more)".
  text += any ? std::string(words->none)
              : sPrint("none of the %u %s", static_cast<unsigned>(failure.devicesSeen), words->candidates);
  if (failure.transport == LINK_USB)
    text += sPrint(" (vendor ID 0x%04X)", static_cast<unsigned>(kJorvaniteUSBVendorID));
  if (any)
    return text;
  text += sPrint(" %s", bySerial ? words->bySerial : words->byModel);
  // Caps the list at the array size even if seenListed was set higher.
  const unsigned listed = std::min<unsigned>(failure.seenListed, kOpenFailureSeenMax);
  for (unsigned i = 0; i < listed; ++i) {
    text += i == 0 ? " (seen: " : ", ";
    text += sPrint("%08X", static_cast<unsigned>(failure.seenSerialNumbers[i]));
    if (byModel)
      text += sPrint(" of model %u", static_cast<unsigned>(failure.seenModels[i]));
  }
  if (listed > 0) {
    if (failure.devicesSeen > listed)
      text += sPrint(" and %u more", static_cast<unsigned>(failure.devicesSeen - listed));
    text += ")";
  }
  return text;
}

// The steps without which the network search could not run at all.
bool sSearchNotRun(aOpenStep step) {
  // For these two steps nothing is known about the module, so Describe and NoteNotFound treat them
  // apart from every other step.
  return step == aOpenStepOpenReplyPort || step == aOpenStepSendRequest;
}

// A network search that could not run: nothing is known of the module, so
// the text says what kept the search from running rather than that the
// module was not there.
std::string sDescribeNotRun(const aOpenFailure& failure) {
  std::string text =
      failure.serialNumber != 0
          ? sPrint("the search for serial number %08X on the network", static_cast<unsigned>(failure.serialNumber))
      : failure.model != 0 ? sPrint("the search for model %u on the network", static_cast<unsigned>(failure.model))
                           : std::string("the network search");
  text += " could not run: ";
  const bool errnoCause = failure.cause == aOpenCauseErrno;
  // A failure without an errno cause gets a bare statement. EADDRINUSE is named as another socket
  // holding the port, and any other errno is followed by the system's own text.
  if (failure.step == aOpenStepOpenReplyPort) {
    const unsigned port = kDiscoveryReplyPort;
    if (!errnoCause)
      return text + sPrint("its reply port %u could not be opened", port);
    if (failure.code == EADDRINUSE)
      return text + sPrint("its reply port %u is in use by another socket", port);
    return text + sPrint("its reply port %u could not be opened: ", port) + sSystemText(failure.code);
  }
  // A send-request failure without an errno cause means there was no interface to send from.
  if (!errnoCause)
    return text + "no network interface to send its request from (none but loopback has an IPv4 address)";
  return text + "its request could not be sent: " + sSystemText(failure.code);
}

// Stores the record before checking the debug switch, so aOpenFailure_Last sees it even when
// tracing is off. The text comes from tLast into fixed buffers that cut long descriptions.
void sRecord(const aOpenFailure& failure) {
  tLast = failure;
  const aOpenStep step = failure.step;
  const uint32_t topics = aDebugLink | (sIsUsb(failure) ? uint32_t{aDebugUSB} : 0u);
  if (!aDebug_On(topics))
    return;
  char why[256];
  char raw[64];
  aOpenFailure_Describe(tLast, why, sizeof why);
  aOpenFailure_CodeText(tLast, raw, sizeof raw);
  // An empty code text, as for a no-answer cause, drops the " - " separator.
  aDebug_Trace(topics, "link open failed %s: %s%s%s", aOpenFailure_StepText(step), why, raw[0] ? " - " : "", raw);
}

}  // namespace

void aOpenFailure_Note(aOpenStep step, aOpenCause cause, int code, uint32_t ms) {
  // Only step, cause, code and ms are filled here, and the search fields keep their defaults.
  sRecord(aOpenFailure{step, cause, code, ms});
}

aOpenFailure aOpenFailure_Search(linkType transport, uint32_t serialNumber, uint8_t model) {
  aOpenFailure search;
  search.step = aOpenStepFindModule;
  search.transport = transport;
  search.serialNumber = serialNumber;
  // The model is zeroed when a serial number is given, so Describe never mixes the two criteria.
  search.model = serialNumber ? 0 : model;
  return search;
}

void aOpenFailure_Saw(aOpenFailure* search, uint32_t serialNumber, uint8_t model) {
  // devicesSeen counts every candidate, but only the first kOpenFailureSeenMax are listed.
  // Describe's "and N more" comes from the difference.
  if (search->seenListed < kOpenFailureSeenMax) {
    search->seenSerialNumbers[search->seenListed] = serialNumber;
    search->seenModels[search->seenListed] = model;
    ++search->seenListed;
  }
  ++search->devicesSeen;
}

void aOpenFailure_NoteNotFound(const aOpenFailure& search) {
  // Only an empty record takes the not-found failure. A not-run failure keeps its cause and gains
  // what was searched for, but not the search's counts. Any other earlier failure is left exactly
  // as it was.
  if (tLast.step == aOpenStepNone) {
    sRecord(search);
  } else if (sSearchNotRun(tLast.step)) {
    tLast.serialNumber = search.serialNumber;
    tLast.model = search.model;
    tLast.transport = search.transport;
  }
}

// Copies the record even when it is empty. The return value tells whether there is a failure to
// explain.
bool aOpenFailure_Last(aOpenFailure* failure) {
  if (failure)
    *failure = tLast;
  return tLast.step != aOpenStepNone;
}

void aOpenFailure_Clear() {
  tLast = aOpenFailure{};
}

// Restores the record without calling sRecord, so nothing is traced twice.
void aOpenFailure_Put(const aOpenFailure& failure) {
  tLast = failure;
}

const char* aOpenFailure_StepText(aOpenStep step) {
  switch (step) {
    case aOpenStepNone:
      return "";
    case aOpenStepListDevices:
      return "listing the USB devices";
    case aOpenStepReadSerial:
      return "opening a USB device to read its serial number";
    case aOpenStepFindInterface:
      return "finding the module's USB interface";
    case aOpenStepClaimInterface:
      return "claiming the USB interface";
    case aOpenStepOpenNode:
      return "opening the kernel driver's node";
    case aOpenStepConnectSocket:
      return "connecting the TCP socket";
    case aOpenStepOpenSerial:
      return "opening the serial port";
    case aOpenStepSetUpSerial:
      return "setting up the serial port";
    case aOpenStepSyncLink:
      return "synchronising the link";
    case aOpenStepStartLink:
      return "waiting for the link to run";
    case aOpenStepFindModule:
      return "looking for the module";
    case aOpenStepOpenReplyPort:
      return "opening the network search's reply port";
    case aOpenStepSendRequest:
      return "sending the network search's request";
  }
  // Reached only by a step value outside the enumeration.
  return "";
}

size_t aOpenFailure_Describe(const aOpenFailure& failure, char* text, size_t size) {
  // Checks not-run searches first, because their cause describes the search rather than the
  // module.
  if (sSearchNotRun(failure.step))
    return sFormat(text, size, "%s", sDescribeNotRun(failure).c_str());
  // Opening a device only to read its serial number happens before it is
  // known which module it is: say so rather than blame the module asked for.
  const char* prefix = failure.step == aOpenStepReadSerial
                           ? "a device of the family could not be opened to read its serial number: "
                           : "";
  switch (failure.cause) {
    case aOpenCauseLibusb: {
      if (const char* known = sLibusbCause(failure.code))
        return sFormat(text, size, "%s%s", prefix, known);
      return sFormat(text, size, "%sUSB error (%s)", prefix, libusb_strerror(failure.code));
    }
    case aOpenCauseErrno: {
      // A time-out with a known span names the span. With ms 0 it falls through to the tables or
      // the system text.
      if (failure.code == ETIMEDOUT && failure.ms)
        return sFormat(text, size, "%sno answer within %u ms", prefix, failure.ms);
      if (const char* known = sErrnoCause(failure.step, failure.code))
        return sFormat(text, size, "%s%s", prefix, known);
      return sFormat(text, size, "%s%s", prefix, sSystemText(failure.code).c_str());
    }
    case aOpenCauseNoAnswer:
      if (failure.step == aOpenStepSyncLink)
        return sFormat(text, size, "the module did not answer the link's handshake within %u ms", failure.ms);
      if (failure.step == aOpenStepStartLink)
        return sFormat(text, size, "the link did not come up within %u ms", failure.ms);
      return sFormat(text, size, "no answer within %u ms", failure.ms);
    // A record without a cause falls through to the step-based wording below.
    case aOpenCauseNone:
      break;
  }
  switch (failure.step) {
    case aOpenStepNone:
      // An empty record gives an empty text and returns 0.
      return sFormat(text, size, "%s", "");
    case aOpenStepFindInterface:
      return sFormat(text, size, "the device has no interface of the family with both bulk endpoints");
    case aOpenStepSyncLink:
      return sFormat(text, size, "the module did not answer the link's handshake");
    case aOpenStepStartLink:
      return sFormat(text, size, "the link did not come up");
    case aOpenStepFindModule:
      return sFormat(text, size, "%s", sDescribeSearch(failure).c_str());
    default:
      return sFormat(text, size, "failed %s", aOpenFailure_StepText(failure.step));
  }
}

// Names the raw code, for example a libusb error name or an errno name with its number. Causes
// without a code give an empty text, which sRecord reads as "no code to show".
size_t aOpenFailure_CodeText(const aOpenFailure& failure, char* text, size_t size) {
  switch (failure.cause) {
    case aOpenCauseLibusb:
      return sFormat(text, size, "%s (%d)", libusb_error_name(failure.code), failure.code);
    case aOpenCauseErrno: {
      const char* name = strerrorname_np(failure.code);
      return sFormat(text, size, "%s (%d)", name ? name : "errno", failure.code);
    }
    case aOpenCauseNoAnswer:
    case aOpenCauseNone:
      break;
  }
  return sFormat(text, size, "%s", "");
}
