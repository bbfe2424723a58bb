// Link: the UEI request and reply exchange and the raw command exchange.
#include <chrono>
#include <cstring>

#include "Link.h"
#include "LinkExchange.h"
#include "LinkImpl.h"
#include "aLink.h"
#include "aLinkExchangeTurn.h"
#include "aLinkTable.h"
#include "aPacketFifo.h"
#include "aTime.h"

namespace Tovanire::Jorvanite {

namespace {

// How long a UEI or command reply is awaited, unless the reply record is a large byte block.
constexpr uint64_t kReplyMS = 1000;
// Used instead of kReplyMS when the reply record is of ueiTypeBytes with a count above
// kLargeBlock: a count of 1500 waits 4000 ms, one of exactly 1000 waits 1000 ms.
constexpr uint64_t kLargeBlockReplyMS = 4000;
constexpr uint64_t kLargeBlock = 1000;
// The first data byte of a raw command packet is the command, so the caller's payload may fill
// every data byte but that one; this also keeps length + 1 within a uint8_t.
constexpr uint8_t kMaxCommandData = aPACKET_MAX_DATA - 1;
// How long a byte block waits for the link to write anything at all.
constexpr uint64_t kOutputDrainMS = 4000;

// Module addresses are even and nonzero: 4 passes, 3 and 0 fail. Every exchange below answers
// aErrPacket for any other address.
bool sValidAddress(uint8_t address) {
  return address != 0 && (address & 1) == 0;
}

// A reply to the record's request: same module, command and option byte,
// same index bits, and not a stream sample (those answer no request).
bool sMatchesRecord(const aPacket* packet, const uei* record) {
  // The length test comes first so data[0] to data[2] are only read when present. Only the
  // packet's index bits are compared with the whole record specifier, so a record specifier with
  // bits outside ueiINDEX_MASK matches no reply.
  return packet->address == record->address && packet->length >= 3 && packet->data[0] == record->command &&
         packet->data[1] == record->option && (packet->data[2] & ueiSPECIFIER_STREAM) == 0 &&
         (packet->data[2] & ueiINDEX_MASK) == record->specifier;
}

// Reads data[2]; callers use it only on packets that already passed sMatchesRecord, which
// guarantees at least three bytes.
bool sIsErrorReply(const aPacket* packet) {
  return (packet->data[2] & ueiSPECIFIER_ERROR) != 0;
}

// The value widths a reply may carry, by its data length.
bool sValueLength(uint8_t length, uint32_t* type) {
  // Three header bytes plus the value: 3 carries none, 4 a byte, 5 a short, 7 an int. A length of
  // 6, or any length above 7, has no type and yields false.
  switch (length) {
    case 3:
      *type = ueiTypeNone;
      return true;
    case 4:
      *type = ueiTypeByte;
      return true;
    case 5:
      *type = ueiTypeShort;
      return true;
    case 7:
      *type = ueiTypeInt;
      return true;
    default:
      return false;
  }
}

// An error reply counts as aErrNone here: its error travels in the record's specifier and value,
// not in this result.
aErr sReplyResult(const aPacket* packet) {
  uint32_t type = 0;
  return !sIsErrorReply(packet) && !sValueLength(packet->length, &type) ? aErrSize : aErrNone;
}

// Fills the record as it takes the packet. The error case is checked before the length, so an
// error reply of any length is taken, with its full specifier byte and an error code from data[3]
// (0 when absent).
bool sUEIFilter(const aPacket* packet, void* ref) {
  uei* record = static_cast<uei*>(ref);
  if (!sMatchesRecord(packet, record))
    return false;
  if (sIsErrorReply(packet)) {
    record->specifier = packet->data[2];
    record->value.byteVal = packet->length >= 4 ? packet->data[3] : 0;
    return true;
  }
  uint32_t type = 0;
  // Returning true consumes a malformed reply instead of leaving it queued for a later wait;
  // record->type is left as it was.
  if (!sValueLength(packet->length, &type))
    return true;  // taken; receiveUEI reports its size
  record->type = type;
  switch (type) {
    case ueiTypeByte:
      // Stored through intVal so the upper bytes of the value read back as zero.
      record->value.intVal = packet->data[3];
      break;
    case ueiTypeShort:
      record->value.intVal = aUEI_RetrieveShort(&packet->data[3]);
      break;
    case ueiTypeInt:
      record->value.intVal = aUEI_RetrieveInt(&packet->data[3]);
      break;
    default:
      break;
  }
  return true;
}

// The address is an int so that -1 can mean any module while every real address still fits.
struct CommandPrefix {
  const uint8_t* prefix;
  uint8_t length;
  int address;  // -1: from any module
};

// A packet shorter than the prefix cannot carry it.
bool sCommandFilter(const aPacket* packet, void* ref) {
  // A prefix length of 0 matches every packet from the wanted address.
  const CommandPrefix* want = static_cast<const CommandPrefix*>(ref);
  if (want->address >= 0 && packet->address != want->address)
    return false;
  return packet->length >= want->length && std::memcmp(packet->data, want->prefix, want->length) == 0;
}

// Writes a non-block record's value, most significant byte first; the bytes written.
uint8_t sPutValue(const uei& record, uint8_t* data) {
  // ueiTypeNone writes nothing, so such a request is sent as the three header bytes alone.
  switch (record.type) {
    case ueiTypeByte:
      data[0] = record.value.byteVal;
      return 1;
    case ueiTypeShort:
      aUEI_StoreShort(data, record.value.shortVal);
      return 2;
    case ueiTypeInt:
      aUEI_StoreInt(data, record.value.intVal);
      return 4;
    default:
      return 0;
  }
}

bool sSimpleType(uint32_t type) {
  return type == ueiTypeNone || type == ueiTypeByte || type == ueiTypeShort || type == ueiTypeInt;
}

// The packet is destroyed here whatever aLink_PutPacket returns.
aErr sPut(aLinkRef ref, uint8_t address, uint8_t length, const uint8_t* data) {
  aPacket* packet = aPacket_CreateWithData(address, length, data);
  if (!packet)
    return aErrResource;
  const aErr err = aLink_PutPacket(ref, packet);
  aPacket_Destroy(&packet);
  return err;
}

}  // namespace

// Exported so other files take UEI replies with the same matching and decoding rules.
bool ueiReplyFilter(const aPacket* packet, void* record) {
  return sUEIFilter(packet, record);
}

aErr ueiReplyResult(const aPacket* packet) {
  return sReplyResult(packet);
}

// A simple type goes out as one packet of 3 plus the value width. A byte block is split into
// chunks, each followed by a trailer byte of a continue flag and a masked sequence number.
aErr Link::sendUEI(uei request) {
  if (!isConnected())
    return aErrConnection;
  if (!sValidAddress(request.address))
    return aErrPacket;
  const bool block = request.type == ueiTypeBytes;
  if (!block && !sSimpleType(request.type))
    return aErrParam;
  // A block of count 0 may have no buffer: it is still sent as one 4-byte packet with sequence 0
  // and no continue flag.
  if (block && request.count > 0 && !request.value.bytes)
    return aErrParam;

  uint8_t data[aPACKET_MAX_DATA];
  data[0] = request.command;
  data[1] = request.option;
  data[2] = request.specifier;
  if (!block)
    return sPut(m_pImpl->linkRef, request.address, 3 + sPutValue(request, &data[3]), data);

  uint64_t sent = 0;
  uint32_t chunkNumber = 0;
  bool more = true;
  aErr err = aErrNone;
  while (more && err == aErrNone) {
    const uint64_t left = request.count - sent;
    const uint8_t chunk = static_cast<uint8_t>(left < ueiBYTES_CHUNK ? left : ueiBYTES_CHUNK);
    // With chunk size C and count 2C+1 the loop sends packets of C+4, C+4 and 5 bytes, with
    // sequences 0, 1 and 2, the first two flagged to continue.
    more = sent + chunk < request.count;
    if (chunk)
      std::memcpy(&data[3], request.value.bytes + sent, chunk);
    data[3 + chunk] = static_cast<uint8_t>((more ? ueiBYTES_CONTINUE : 0) | (chunkNumber & ueiBYTES_SEQUENCE_MASK));
    ++chunkNumber;
    sent += chunk;
    // The output queue holds 1000 packets; a long block is fed to it no
    // faster than the link writes.
    err = aLink_AwaitOutputRoom(m_pImpl->linkRef, kOutputDrainMS);
    // The first failure ends the loop and is returned; the chunks put before it stay sent.
    if (err == aErrNone)
      err = sPut(m_pImpl->linkRef, request.address, static_cast<uint8_t>(chunk + 4), data);
  }
  return err;
}

// The subindex sits in data[3], moving the value to data[4]; byte blocks are not accepted here.
aErr Link::sendUEI(uei request, uint8_t subindex) {
  if (!isConnected())
    return aErrConnection;
  if (!sValidAddress(request.address))
    return aErrPacket;
  if (!sSimpleType(request.type))
    return aErrParam;
  uint8_t data[aPACKET_MAX_DATA];
  data[0] = request.command;
  data[1] = request.option;
  data[2] = request.specifier;
  data[3] = subindex;
  return sPut(m_pImpl->linkRef, request.address, 4 + sPutValue(request, &data[4]), data);
}

// The record's identity fields are written before the wait because the filter matches packets
// against them.
aErr Link::receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* reply,
                      aPacketFilterProc filter) {
  if (!reply || !filter)
    return aErrParam;
  if (!isConnected())
    return aErrConnection;
  if (!sValidAddress(address))
    return aErrPacket;
  reply->address = address;
  reply->command = command;
  reply->option = option;
  reply->specifier = index;
  // reply->type and count are read before the filter overwrites the type, so the caller sets them
  // beforehand to get the longer wait.
  const uint64_t wait = reply->type == ueiTypeBytes && reply->count > kLargeBlock ? kLargeBlockReplyMS : kReplyMS;
  aPacket* packet = nullptr;
  if (aErr err = aLink_AwaitReply(m_pImpl->linkRef, filter, reply, wait, aLink_NoteEpoch(m_pImpl->linkRef), &packet))
    return err;
  // A reply of a length no value type has is malformed: its value was never read.
  const aErr err = filter == sUEIFilter ? sReplyResult(packet) : aErrNone;
  aPacket_Destroy(&packet);
  return err;
}

aErr Link::receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* reply) {
  return receiveUEI(address, command, option, index, reply, sUEIFilter);
}

aErr Link::dropMatchingUEIPackets(uint8_t address, uint8_t command, uint8_t option, uint8_t specifier) {
  if (!isConnected())
    return aErrConnection;
  if (!sValidAddress(address))
    return aErrPacket;
  // Zeroed so that only the identity fields matter; sUEIFilter writes each drained packet's value
  // into this local record.
  uei record{};
  record.address = address;
  record.command = command;
  record.option = option;
  record.specifier = specifier;
  aLink_DrainPackets(m_pImpl->linkRef, sUEIFilter, &record);
  return aErrNone;
}

aErr Link::exchangeUEI(const uei& request, const uint8_t* subindex, uint8_t replyOption, uei* reply,
                       aPacketFilterProc filter) {
  if (!reply)
    return aErrParam;
  if (!isConnected())
    return aErrConnection;
  if (!sValidAddress(request.address))
    return aErrPacket;
  const uei sent = request;  // reply may be the request's own record
  reply->address = sent.address;
  reply->command = sent.command;
  reply->option = replyOption;
  // Masked because sMatchesRecord compares only a packet's index bits with the record specifier.
  reply->specifier = static_cast<uint8_t>(sent.specifier & ueiINDEX_MASK);
  // A separate record with the same identity, so the stale-reply filter matches the same replies
  // without writing into reply.
  uei stale{};
  stale.address = reply->address;
  stale.command = reply->command;
  stale.option = reply->option;
  stale.specifier = reply->specifier;
  const uint64_t wait = reply->type == ueiTypeBytes && reply->count > kLargeBlock ? kLargeBlockReplyMS : kReplyMS;
  const aPacketFilterProc take = filter ? filter : sUEIFilter;
  aPacket* packet = nullptr;
  aErr err = aLink_ExchangeWith(
      m_pImpl->linkRef, sent.address, [&] { return subindex ? sendUEI(sent, *subindex) : sendUEI(sent); }, take, reply,
      wait, &packet, nullptr, sUEIFilter, &stale);
  if (err != aErrNone)
    return err;
  uint32_t type = 0;
  // A reply of a length no value type has is malformed: its value was never read.
  const bool error = (reply->specifier & ueiSPECIFIER_ERROR) != 0;
  if (take == sUEIFilter && !error && !sValueLength(packet->length, &type))
    err = aErrSize;
  aPacket_Destroy(&packet);
  // The size check wins: only a well-formed reply's error code is turned into a module error.
  if (err == aErrNone && error)
    err = ueiModuleError(reply->value.byteVal);
  return err;
}

aErr Link::sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) {
  if (!isConnected())
    return aErrConnection;
  // A length of 0 sends a one-byte packet holding just the command, and data may then be null.
  if (length > kMaxCommandData || (length && !data))
    return aErrParam;
  if (!sValidAddress(address))
    return aErrPacket;
  uint8_t buffer[aPACKET_MAX_DATA];
  buffer[0] = command;
  if (length)
    std::memcpy(&buffer[1], data, length);
  return sPut(m_pImpl->linkRef, address, static_cast<uint8_t>(length + 1), buffer);
}

// *length is the prefix length on entry and the reply length on return; out must hold a whole
// packet's data. With fromAddress false any module may answer, but the address must still be
// valid.
aErr Link::awaitCommand(uint8_t address, const uint8_t* prefix, uint8_t* length, uint8_t* out, bool fromAddress) {
  if (!prefix || !length || !out)
    return aErrParam;
  if (!isConnected())
    return aErrConnection;
  if (!sValidAddress(address))
    return aErrPacket;
  if (*length > aPACKET_MAX_DATA)
    return aErrParam;
  CommandPrefix want{prefix, *length, fromAddress ? address : -1};
  aPacket* packet = nullptr;
  if (aErr err = aLink_AwaitReply(m_pImpl->linkRef, sCommandFilter, &want, kReplyMS, aLink_NoteEpoch(m_pImpl->linkRef),
                                  &packet))
    return err;
  *length = packet->length;
  std::memcpy(out, packet->data, packet->length);
  aPacket_Destroy(&packet);
  return aErrNone;
}

aErr Link::receivePacket(uint8_t address, const uint8_t* prefix, uint8_t* length, uint8_t* out) {
  return awaitCommand(address, prefix, length, out, false);
}

aErr Link::receivePacketFrom(uint8_t address, const uint8_t* prefix, uint8_t* length, uint8_t* out) {
  return awaitCommand(address, prefix, length, out, true);
}

aErr Link::exchangeCommand(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data, const uint8_t* prefix,
                           uint8_t* replyLength, uint8_t* out, bool fromAddress, bool* sent) {
  // Cleared first so every early return reports that nothing was sent.
  if (sent)
    *sent = false;
  if (!prefix || !replyLength || !out)
    return aErrParam;
  if (!isConnected())
    return aErrConnection;
  if (!sValidAddress(address))
    return aErrPacket;
  if (*replyLength > aPACKET_MAX_DATA)
    return aErrParam;
  // Stale replies are matched only from this address, even when any module may answer the request.
  CommandPrefix stale{prefix, *replyLength, address};
  CommandPrefix want{prefix, *replyLength, fromAddress ? address : -1};
  aPacket* packet = nullptr;
  const aErr err = aLink_ExchangeWith(
      m_pImpl->linkRef, address, [&] { return sendPacket(address, command, length, data); }, sCommandFilter, &want,
      kReplyMS, &packet, sent, sCommandFilter, &stale);
  if (err != aErrNone)
    return err;
  *replyLength = packet->length;
  std::memcpy(out, packet->data, packet->length);
  aPacket_Destroy(&packet);
  return aErrNone;
}

aErr Link::dropMatchingPackets(uint8_t address, const uint8_t* prefix, uint8_t length) {
  if (!prefix)
    return aErrParam;
  if (!isConnected())
    return aErrConnection;
  if (!sValidAddress(address))
    return aErrPacket;
  if (length > aPACKET_MAX_DATA)
    return aErrParam;
  // Only packets from this address whose data starts with the prefix are drained.
  CommandPrefix want{prefix, length, address};
  aLink_DrainPackets(m_pImpl->linkRef, sCommandFilter, &want);
  return aErrNone;
}

}  // namespace Tovanire::Jorvanite
