#pragma once
// Why the last link open failed. A link open answers with one aErr code,
// which says little to a person (a busy device, one without access and one
// that went all read as a failed connection above the stream); the step
// that failed and the system's own code are kept here instead, per thread:
// the thread that opens a link is the one that can ask afterwards. Each
// failure replaces the one before. The connects of Link and Module clear
// it before they look for the module and before they open its link, so
// after one of them it is that attempt's: clear after a success, and after
// a failure its cause where one was noted (a module that was not found,
// with what was seen instead). A connect refused before it does either (a
// Link that holds a link already, a Module already connected, serial
// number 0) leaves it alone. The opens beneath them (streams, the link
// table's creators) only replace it when they fail: a caller of those
// clears it before the attempt it wants to explain.
//
// Every failure is also written as debug text when it happens (aDebug.h,
// topic aDebugLink, and aDebugUSB for USB steps).

#include <cstddef>
#include <cstdint>

#include "aLinkSpecifier.h"

// The step of a link open that failed.
enum aOpenStep : uint32_t {
  aOpenStepNone = 0,
  aOpenStepListDevices,     // listing the USB devices
  aOpenStepReadSerial,      // opening a device of the family to read its serial number
  aOpenStepFindInterface,   // finding the module's USB interface
  aOpenStepClaimInterface,  // claiming that interface
  aOpenStepOpenNode,        // opening the kernel driver's node
  aOpenStepConnectSocket,   // connecting the TCP socket
  aOpenStepOpenSerial,      // opening the serial port
  aOpenStepSetUpSerial,     // setting the serial port's line
  aOpenStepSyncLink,        // the link's handshake with the module
  aOpenStepStartLink,       // waiting for the link to run
  aOpenStepFindModule,      // looking for the module: among the family's USB devices, the
                            // network modules or the link-sharing servers that answered
  // The search for network modules could not run, so nothing is known of
  // the module. After a connect's search the record also carries what was
  // searched (serialNumber, model, transport), as for aOpenStepFindModule.
  aOpenStepOpenReplyPort,  // opening its reply port (UDP kDiscoveryReplyPort, aDiscovery.h)
  aOpenStepSendRequest,    // sending its request: no code when no interface has an IPv4
                           // address other than loopback's
};

// What the code of a failure is.
enum aOpenCause : uint32_t {
  aOpenCauseNone = 0,  // no code: the step's own text says it
  aOpenCauseErrno,     // an errno value; ETIMEDOUT with ms is a bounded wait that ran out
  aOpenCauseLibusb,    // a LIBUSB_ERROR_* code
  aOpenCauseNoAnswer,  // the module said nothing within ms
};

// How many of the candidates a search passed over the record lists.
inline constexpr uint8_t kOpenFailureSeenMax = 8;

struct aOpenFailure {
  aOpenStep step = aOpenStepNone;
  aOpenCause cause = aOpenCauseNone;
  int code = 0;
  uint32_t ms = 0;  // how long was waited, where a wait ran out
  // aOpenStepFindModule: what was searched. The module's serial number
  // (0 for a search by model), and how many candidates were found and
  // passed over: devices of the family on USB (each read), network modules
  // or link-sharing servers that answered.
  uint32_t serialNumber = 0;
  uint32_t devicesSeen = 0;
  // aOpenStepFindModule, continued. The transport searched; for a search by
  // model, the model looked for (0: any); whether the module was looked for
  // at its kernel driver node first and has none (an open of a USB module
  // by serial number, which reaches a module through its node when it has
  // one); and the first of the candidates seen (seenListed of devicesSeen),
  // in the order found: their serial numbers and models.
  linkType transport = LINK_STREAM;
  uint8_t model = 0;
  bool noKernelNode = false;
  uint8_t seenListed = 0;
  uint32_t seenSerialNumbers[kOpenFailureSeenMax] = {};
  uint8_t seenModels[kOpenFailureSeenMax] = {};
};

// This thread's last failure; false (and *failure cleared) when none was
// noted since the last clear.
bool aOpenFailure_Last(aOpenFailure* failure);

void aOpenFailure_Clear();

// The step as a short phrase ("claiming the USB interface").
const char* aOpenFailure_StepText(aOpenStep step);

// The failure as a person reads it ("the device is busy (another process
// has claimed it)"), into text (always terminated when size > 0). Returns
// the length of the whole text, as snprintf does.
size_t aOpenFailure_Describe(const aOpenFailure& failure, char* text, size_t size);

// The raw code as a name and number ("LIBUSB_ERROR_BUSY (-6)", "ECONNREFUSED
// (111)"), into text; an empty text for a failure without a code.
size_t aOpenFailure_CodeText(const aOpenFailure& failure, char* text, size_t size);
