/*
 * Binds an entity, known by a command and an index on one module, to that module's link, and turns
 * each get, set or call into one request and its reply there. init must come first: until a module
 * with a link is set, every call that needs the link returns aErrResource. Gets ask the link's
 * stream cache for the key first and exchange only when it holds nothing. The typed getters and
 * setters pack or unpack a byte, short or int in a uei record. A byte block comes in numbered
 * chunks that sUEIBytesFilter checks and copies into the caller's buffer while getUEIBytes keeps
 * receiving until a chunk says none follow.
 */
#include "EntityClass.h"

#include <cstring>

#include "Link.h"
#include "Module.h"
#include "aLinkExchangeTurn.h"

namespace Tovanire::Jorvanite {

// The entity's key behind the pointer: module stays null until init, and command and index go into
// every request's header.
struct EntityClass::impl {
  EntityClass& owner;
  Module* module = nullptr;
  uint8_t command = 0;
  uint8_t index = 0;

  explicit impl(EntityClass& entity) : owner(entity) {}

  // Null both before init and when the module has no link; each public call tests this before it
  // builds or sends anything.
  Link* link() const { return module ? module->getLink() : nullptr; }
  // Reads module without a check, so it is only reached after link() returned non-null, which
  // needs a module.
  uint8_t address() const { return module->getModuleAddress(); }

  // One request and its reply: drop late replies of the same key, send the
  // request, await the reply, turn an error reply into the module's code.
  aErr exchange(Link* link, uint8_t requestOption, uint8_t replyOption, uei* record, const uint8_t* subindex);
  // A get with the stream cache first; *exchanged tells whether a reply was taken.
  aErr get(uint8_t option, uei* record, bool* exchanged);
};

namespace {

// An option or index past its field of the request would reach another
// option or index of the module, or none: refused before anything is sent.
bool sFits(uint8_t option, uint8_t index) {
  return option <= ueiOPTION_MASK && index <= ueiINDEX_MASK;
}

// Picks the union member by T's size: 1 byte gives byteVal, 2 gives shortVal, anything else
// intVal, so a uint16_t is read from shortVal.
template <typename T>
T sWidth(const uei& record) {
  if constexpr (sizeof(T) == 1)
    return record.value.byteVal;
  else if constexpr (sizeof(T) == 2)
    return record.value.shortVal;
  else
    return record.value.intVal;
}

}  // namespace

// The one record serves as request and reply: its header is overwritten with the entity's key, and
// the reply replaces its contents.
aErr EntityClass::impl::exchange(Link* link, uint8_t requestOption, uint8_t replyOption, uei* record,
                                 const uint8_t* subindex) {
  record->address = address();
  record->command = command;
  record->option = requestOption;
  record->specifier = static_cast<uint8_t>(index | ueiSPECIFIER_REQUEST);
  // replyOption picks which reply is taken: the bare option for a get, the option with the ACK bit
  // for a set.
  return link->exchangeUEI(*record, subindex, replyOption, record);
}

aErr EntityClass::impl::get(uint8_t option, uei* record, bool* exchanged) {
  *exchanged = false;
  if (!sFits(option, index))
    return aErrParam;
  Link* link = this->link();
  if (!link)
    return aErrResource;
  // A byte-typed record carries its subindex in byteVal; any other type looks the key up with
  // subindex 0.
  const uint8_t subindex = record->type == ueiTypeByte ? record->value.byteVal : 0;
  uint32_t cached = 0;
  const aErr err = link->getStreamValue(address(), command, option, index, subindex, &cached);
  // Any cache answer but aErrNotFound ends the get without sending; a stale entry still hands its
  // value back, with aErrStreamStale, and other errors leave the value as it was.
  if (err != aErrNotFound) {
    if (err == aErrNone || err == aErrStreamStale)
      record->value.intVal = cached;
    return err;
  }
  *exchanged = true;
  // *exchanged turns true only here, so callers can tell a reply's value from a cached one.
  return exchange(link, static_cast<uint8_t>(option | ueiOPTION_GET), option, record, nullptr);
}

EntityClass::EntityClass() : m_pImpl(new impl(*this)) {}

EntityClass::~EntityClass() {
  delete m_pImpl;
}

// Nothing is checked here; an option or index that does not fit its field is refused at each call
// by sFits.
void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
  m_pImpl->module = module;
  m_pImpl->command = command;
  m_pImpl->index = index;
}

uint8_t EntityClass::getIndex() const {
  return m_pImpl->index;
}

// address and command are written only when a link exists; otherwise they are left untouched and
// null is returned.
Link* EntityClass::streamTarget(uint8_t* address, uint8_t* command) const {
  Link* link = m_pImpl->link();
  if (link) {
    *address = m_pImpl->address();
    *command = m_pImpl->command;
  }
  return link;
}

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
  Link* link = m_pImpl->link();
  if (!link)
    return aErrResource;
  return link->sendPacket(m_pImpl->address(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* prefix, uint8_t* length, uint8_t* out) {
  Link* link = m_pImpl->link();
  if (!link)
    return aErrResource;
  return link->receivePacket(m_pImpl->address(), prefix, length, out);
}

aErr EntityClass::dropMatchingPackets(const uint8_t* prefix, uint8_t length) {
  Link* link = m_pImpl->link();
  if (!link)
    return aErrResource;
  return link->dropMatchingPackets(m_pImpl->address(), prefix, length);
}

// *sent is cleared before the link check, so it reads false when the call ends with aErrResource.
aErr EntityClass::exchangePacket(uint8_t command, uint8_t length, const uint8_t* data, const uint8_t* prefix,
                                 uint8_t* replyLength, uint8_t* out, bool* sent) {
  if (sent)
    *sent = false;
  Link* link = m_pImpl->link();
  if (!link)
    return aErrResource;
  return link->exchangeCommand(m_pImpl->address(), command, length, data, prefix, replyLength, out, false, sent);
}

// The record's type and byteVal on entry choose the subindex for the cache lookup, as in
// impl::get.
aErr EntityClass::getUEI(uint8_t option, uei* record) {
  if (!record)
    return aErrParam;
  bool exchanged = false;
  return m_pImpl->get(option, record, &exchanged);
}

// The request carries the SET bit and the reply awaited the ACK bit; the record comes back holding
// the reply.
aErr EntityClass::setUEI(uint8_t option, uei* record) {
  if (!record)
    return aErrParam;
  if (!sFits(option, m_pImpl->index))
    return aErrParam;
  Link* link = m_pImpl->link();
  if (!link)
    return aErrResource;
  return m_pImpl->exchange(link, static_cast<uint8_t>(option | ueiOPTION_SET),
                           static_cast<uint8_t>(option | ueiOPTION_ACK), record, nullptr);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* record) {
  if (!record)
    return aErrParam;
  if (!sFits(option, m_pImpl->index))
    return aErrParam;
  Link* link = m_pImpl->link();
  if (!link)
    return aErrResource;
  return m_pImpl->exchange(link, static_cast<uint8_t>(option | ueiOPTION_SET),
                           static_cast<uint8_t>(option | ueiOPTION_ACK), record, &subindex);
}

// A set that carries no value, with a record of type ueiTypeNone.
aErr EntityClass::callUEI(uint8_t option) {
  uei record{};
  record.type = ueiTypeNone;
  return setUEI(option, &record);
}

namespace {

// A subindex travels as byteVal of a byte-typed record, which is how impl::get finds it for the
// cache lookup.
template <typename T>
aErr sGetTyped(EntityClass::impl& entity, uint8_t option, const uint8_t* subindex, T* value) {
  if (!value)
    return aErrParam;
  uei record{};
  record.type = subindex ? ueiTypeByte : ueiTypeNone;
  if (subindex)
    record.value.byteVal = *subindex;
  bool exchanged = false;
  const aErr err = entity.get(option, &record, &exchanged);
  // A stale cached value is still written out, and aErrStreamStale is returned with it.
  if (err != aErrNone && err != aErrStreamStale)
    return err;
  // A get reply without a value would hand back whatever the record held.
  if (exchanged && record.type == ueiTypeNone)
    return aErrSize;
  *value = sWidth<T>(record);
  return err;
}

// The record's type follows T's size: uint8_t sends ueiTypeByte, uint16_t ueiTypeShort, uint32_t
// ueiTypeInt.
template <typename T>
aErr sSetTyped(EntityClass& entity, uint8_t option, const uint8_t* subindex, T value) {
  uei record{};
  if constexpr (sizeof(T) == 1) {
    record.type = ueiTypeByte;
    record.value.byteVal = value;
  } else if constexpr (sizeof(T) == 2) {
    record.type = ueiTypeShort;
    record.value.shortVal = value;
  } else {
    record.type = ueiTypeInt;
    record.value.intVal = value;
  }
  return subindex ? entity.setUEI(option, *subindex, &record) : entity.setUEI(option, &record);
}

}  // namespace

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
  return sGetTyped(*m_pImpl, option, nullptr, value);
}
aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
  return sGetTyped(*m_pImpl, option, &subindex, value);
}
aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
  return sGetTyped(*m_pImpl, option, nullptr, value);
}
aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
  return sGetTyped(*m_pImpl, option, &subindex, value);
}
aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
  return sGetTyped(*m_pImpl, option, nullptr, value);
}
aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
  return sGetTyped(*m_pImpl, option, &subindex, value);
}
aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
  return sSetTyped(*this, option, nullptr, value);
}
aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
  return sSetTyped(*this, option, &subindex, value);
}
aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
  return sSetTyped(*this, option, nullptr, value);
}
aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
  return sSetTyped(*this, option, &subindex, value);
}
aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
  return sSetTyped(*this, option, nullptr, value);
}
aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
  return sSetTyped(*this, option, &subindex, value);
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
  // A zero length may come with null data: the set then carries an empty block.
  if (length && !data)
    return aErrParam;
  uei record{};
  record.type = ueiTypeBytes;
  record.count = length;
  record.value.bytes = const_cast<uint8_t*>(data);  // only read while sending
  return setUEI(option, &record);
}

uint8_t EntityClass::getUEIBytesSequence(const aPacket* packet) {
  return aUEI_getBytesSequence(packet);
}

uint8_t EntityClass::getUEIBytesContinue(const aPacket* packet) {
  return aUEI_getBytesContinue(packet);
}

// ref is getUEIBytes' record. False leaves the packet for others; true takes it, with either a
// chunk copied or an error written into specifier and byteVal. Stream packets and other keys are
// refused.
bool EntityClass::sUEIBytesFilter(const aPacket* packet, void* ref) {
  uei* record = static_cast<uei*>(ref);
  if (packet->address != record->address || packet->length < 3 || packet->data[0] != record->command ||
      packet->data[1] != record->option || (packet->data[2] & ueiSPECIFIER_STREAM) != 0 ||
      (packet->data[2] & ueiINDEX_MASK) != record->specifier) {
    return false;
  }
  // A module's error reply is taken whole: specifier keeps the error bit and byteVal the code, or
  // 0 when no code byte came.
  if (packet->data[2] & ueiSPECIFIER_ERROR) {
    record->specifier = packet->data[2];
    record->value.byteVal = packet->length >= 4 ? packet->data[3] : 0;
    return true;
  }
  // Three header bytes and no trailer: no chunk at all.
  if (packet->length < 4) {
    record->specifier |= ueiSPECIFIER_ERROR;
    record->value.byteVal = aErrSize;
    return true;
  }
  // Only the chunk numbered as expected is taken; getUEIBytes starts at 0 and steps the number,
  // within the mask, before each further receive.
  const uint8_t sequence = static_cast<uint8_t>(aUEI_getBytesSequence(packet) & ueiBYTES_SEQUENCE_MASK);
  if (sequence != record->sequence)
    return false;
  // Three header bytes and one trailer byte surround the data, so a packet of length 10 carries
  // the 6 bytes data[3] to data[8].
  const uint64_t chunk = packet->length - 4u;
  // A chunk that would pass the buffer's capacity is not copied at all; the read ends with
  // aErrMemory.
  if (*record->received + chunk > record->count) {
    record->specifier |= ueiSPECIFIER_ERROR;
    record->value.byteVal = aErrMemory;
    return true;
  }
  if (chunk)
    std::memcpy(record->value.bytes, &packet->data[3], chunk);
  // The write position moves on and the running total grows, so the next chunk lands right after
  // this one.
  record->value.bytes += chunk;
  *record->received += chunk;
  record->sequence = sequence;
  record->continueFlag = aUEI_getBytesContinue(packet) ? 1 : 0;
  return true;
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* received) {
  if (received)
    *received = 0;
  if (!buffer || !received || capacity == 0 || !sFits(option, m_pImpl->index))
    return aErrParam;
  Link* link = m_pImpl->link();
  if (!link)
    return aErrResource;
  const uint8_t address = m_pImpl->address();
  const uint8_t command = m_pImpl->command;
  const uint8_t index = m_pImpl->index;

  uei request{};
  request.address = address;
  request.command = command;
  request.option = static_cast<uint8_t>(option | ueiOPTION_GET);
  request.specifier = static_cast<uint8_t>(index | ueiSPECIFIER_REQUEST);
  request.type = ueiTypeNone;

  // The filter adds each chunk's length to taken through record.received; *received is set from it
  // after every chunk.
  uint64_t taken = 0;
  uei record{};
  record.sequence = 0;
  record.continueFlag = 0;
  record.count = capacity;
  record.value.bytes = buffer;
  record.received = &taken;
  // Every chunk of the block comes in the request's turn: a request of the
  // same key meanwhile would drop the chunks still to come, or take them.
  const aLinkExchangeTurn turn(link->getLinkRef(), address);
  aErr err = link->exchangeUEI(request, nullptr, option, &record, sUEIBytesFilter);
  // A block that fits the buffer needs no more chunks than it has bytes,
  // and one more; past that a module sending empty chunks that never end
  // would hold the caller for ever.
  const uint64_t chunkBound = static_cast<uint64_t>(capacity) + 1;
  // chunks counts the chunks taken so far; each pass reports the bytes received even when it
  // returns an error.
  for (uint64_t chunks = 1;; ++chunks) {
    *received = static_cast<size_t>(taken);
    if (err != aErrNone || !record.continueFlag)
      return err;
    // With capacity 4 at most 5 chunks are taken; a fifth that still says more follow ends with
    // aErrOverrun.
    if (chunks >= chunkBound)
      return aErrOverrun;
    record.sequence = static_cast<uint8_t>((record.sequence + 1) & ueiBYTES_SEQUENCE_MASK);
    err = link->receiveUEI(address, command, option, index, &record, sUEIBytesFilter);
    // The filter marks module errors and its own size and room errors with the error bit; the code
    // it left in byteVal becomes the returned aErr here.
    if (err == aErrNone && (record.specifier & ueiSPECIFIER_ERROR))
      err = ueiModuleError(record.value.byteVal);
  }
}

// Turns a byte count into a unit count: 12 bytes of 4-byte units give 3; 10 leave a remainder, so
// 1 is returned and *count stays 10.
aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unitSize) {
  if (!count || unitSize == 0)
    return aErrParam;
  if (*count % unitSize != 0)
    return static_cast<aErr>(1);
  *count /= unitSize;
  return aErrNone;
}

// Waits for a reply of this key without sending a request; the third argument is not used. option
// is tested against the mask before it is narrowed, so 0x100 is refused rather than read as option
// 0.
aErr EntityClass::awaitUEI32Val(uint32_t option, uint32_t* value, uint32_t) {
  if (!value || option > ueiOPTION_MASK || !sFits(static_cast<uint8_t>(option), m_pImpl->index))
    return aErrParam;
  Link* link = m_pImpl->link();
  if (!link)
    return aErrResource;
  uei record{};
  const aErr err =
      link->receiveUEI(m_pImpl->address(), m_pImpl->command, static_cast<uint8_t>(option), m_pImpl->index, &record);
  if (err != aErrNone)
    return err;
  if (record.specifier & ueiSPECIFIER_ERROR)
    return ueiModuleError(record.value.byteVal);
  *value = record.value.intVal;
  return aErrNone;
}

// Drops packets already queued for this key, so a later read does not take one of them as its
// reply.
aErr EntityClass::drainUEI(uint8_t option) {
  Link* link = m_pImpl->link();
  if (!link)
    return aErrResource;
  return link->dropMatchingUEIPackets(m_pImpl->address(), m_pImpl->command, option, m_pImpl->index);
}

}  // namespace Tovanire::Jorvanite
