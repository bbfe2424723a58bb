/*
 * Moves packets between the server's sockets and its link. A frame is an address byte, a length
 * byte and then the data, and a command is three bytes: the command and a big-endian count. Stream
 * packets are batched and flushed at a heartbeat or once past a size mark. Sync frames go to
 * waiting client identities, and an incoming-packets command queues one copy of the identity for
 * each reply it announces.
 */
#include "aServerFrames.h"

#include "aServer.h"
#include "uei.h"

namespace {

using Tovanire::Jorvanite::cmdSYSTEM;
constexpr int kSendFlags = ZFRAME_DONTWAIT;
constexpr uint8_t kModelReplyLength = 4;

}  // namespace

bool aServer_BatchStreamPacket(uint8_t* batch, uint16_t* length, const aPacket* packet, aServerBatchFlushProc flush,
                               void* ref) {
  static_assert(kServerStreamFlushBytes + aPACKET_MAX_WIRE < kServerStreamBatchSize,
                "a frame added below the flush mark must fit");
  bool taken = false;
  if (aUEI_isStreamPacket(packet)) {
    *length = static_cast<uint16_t>(*length + aServer_PacketToFrame(packet, batch + *length));
    taken = true;
  }
  const bool heartbeat = packet->length == 2 && packet->data[0] == 0;
  // Flushes on a heartbeat (two bytes, the first zero) even when that packet was not taken, but
  // never an empty batch; otherwise it flushes only past the mark, which the assertion keeps
  // within room.
  if ((heartbeat || *length > kServerStreamFlushBytes) && *length > 0) {
    flush(batch, *length, ref);
    *length = 0;
  }
  return taken;
}

zframe_t* aServer_RouteSyncFrame(uint16_t* expectedReplies, zlist_t* waiting, const uint8_t* frame, size_t size) {
  // A frame is a reply while replies are outstanding or when it is not three bytes long; the
  // caller then owns the popped identity.
  const bool reply = *expectedReplies > 0 || size != kServerCommandSize;
  zframe_t* identity = static_cast<zframe_t*>(zlist_pop(waiting));
  if (reply) {
    if (*expectedReplies > 0)
      --*expectedReplies;
    return identity;
  }
  if (frame[0] == SERVER_CMD_INCOMING_PACKETS) {
    // Big-endian: bytes 0x01 and 0x02 give 258 expected replies.
    const uint16_t count = static_cast<uint16_t>(frame[1] << 8 | frame[2]);
    *expectedReplies = count;
    for (uint16_t i = 0; identity && i < count; ++i)
      zlist_push(waiting, zframe_dup(identity));
  }
  zframe_destroy(&identity);
  return nullptr;
}

aErr aServer_ReadModel(const aPacket* reply, uint8_t address, uint8_t* model) {
  if (reply->length != kModelReplyLength || reply->address != address || reply->data[0] != cmdSYSTEM)
    return aErrIO;
  *model = reply->data[kModelReplyLength - 1];
  return aErrNone;
}

bool aServer_SendBytes(zsock_t* socket, const uint8_t* data, size_t size, int more) {
  zframe_t* frame = zframe_new(data, size);
  if (!frame)
    return false;
  // A failed send leaves the frame with the caller, so it is destroyed here; sends never block.
  if (zframe_send(&frame, socket, kSendFlags | more) != 0) {
    zframe_destroy(&frame);
    return false;
  }
  return true;
}

void aServer_SendCommand(zsock_t* socket, uint8_t command, uint16_t count) {
  const uint8_t frame[kServerCommandSize] = {command, static_cast<uint8_t>(count >> 8),
                                             static_cast<uint8_t>(count & 0xFF)};
  aServer_SendBytes(socket, frame, sizeof frame);
}

bool aServer_Continues(const aPacket* packet) {
  return aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) && aUEI_getBytesContinue(packet);
}

aPacket* aServer_FrameToPacket(const uint8_t* frame, size_t size) {
  if (!frame || size < 2 || size > aPACKET_MAX_WIRE)
    return nullptr;
  const uint8_t length = frame[1];
  // Bytes past length + 2 are ignored.
  if (length > aPACKET_MAX_DATA || size < static_cast<size_t>(length) + 2)
    return nullptr;
  return aPacket_CreateWithData(frame[0], length, frame + 2);
}

size_t aServer_PacketToFrame(const aPacket* packet, uint8_t* out) {
  const uint8_t length = packet->length > aPACKET_MAX_DATA ? aPACKET_MAX_DATA : packet->length;
  out[0] = packet->address;
  out[1] = length;
  for (uint8_t i = 0; i < length; ++i)
    out[2 + i] = packet->data[i];
  return static_cast<size_t>(length) + 2;
}

bool aServer_IsResponseRequired(const aPacket* packet) {
  // Force-routed packets and UEI packets that continue get no response.
  if (packet->address == cmdFORCEROUTE)
    return false;
  return !aServer_Continues(packet);
}
