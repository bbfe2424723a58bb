// The sharing server's sync actor: puts one request at a time on the shared
// link and hands the broker what came of it. It owns its end of the sync
// pair and knows the link only by its id, both handed over in its set-up
// message; it reads nothing of the server's record.

#include <cstring>
#include <vector>

#include "aLink.h"
#include "aLinkInternal.h"
#include "aServer.h"
#include "aServerActors.h"
#include "aServerFrames.h"

namespace {

// The set-up message: [end of the sync pair][id of the shared link].
constexpr size_t kSetUpFrames = 2;

// Whether the owner is stopping the actor: its pipe holds a message (after
// the set-up, only the stop).
bool sStopAsked(zsock_t* pipe) {
  return (zsock_events(pipe) & ZMQ_POLLIN) != 0;
}

// Puts one request (its packet frames, one message) on the link and tells
// the broker how it went: its answer, SERVER_CMD_DROPPED_PACKET, or
// SERVER_CMD_NO_ANSWER for a request the module does not answer. A chunk
// the link refuses (no room within the reply wait: the module stopped
// reading) or a stop drops the rest of the request at once, so no request
// and no stop waits longer than one reply wait for a module that does not
// read.
void sServeRequest(zsock_t* pipe, zsock_t* end, aLinkRef link) {
  zmsg_t* message = zmsg_recv(end);
  if (!message)
    return;
  // Replies are not matched to requests: the next packet received is taken
  // as this request's answer. Whatever is already queued (an answer that
  // came after its request gave up, a packet the module sent unasked) would
  // be taken instead, and every later client would get the answer meant for
  // the one before it. Requests run one at a time, so nothing queued now can
  // belong to this one.
  aLink_DrainPackets(link, aLink_DrainAll, nullptr);
  aErr put = aErrParam;
  bool refused = false;
  bool answered = false;
  while (zframe_t* frame = zmsg_pop(message)) {
    aPacket* request = aServer_FrameToPacket(zframe_data(frame), zframe_size(frame));
    zframe_destroy(&frame);
    if (!request)
      continue;
    // The chunks of a byte block come one after the other without answers to
    // wait for: they are fed to the link no faster than it writes them. Once
    // one is refused, the rest are only read for whether the request wants
    // an answer.
    if (!refused) {
      put = sStopAsked(pipe) ? aErrCancel : aLink_AwaitOutputRoom(link, kServerReplyWaitMS);
      if (put == aErrNone)
        put = aLink_PutPacket(link, request);
      refused = put != aErrNone;
    }
    answered = aServer_IsResponseRequired(request);
    aPacket_Destroy(&request);
  }
  zmsg_destroy(&message);
  if (!answered) {
    aServer_SendCommand(end, SERVER_CMD_NO_ANSWER, 0);
    return;
  }
  if (put != aErrNone) {
    aServer_SendCommand(end, SERVER_CMD_DROPPED_PACKET, 0);
    return;
  }
  std::vector<aPacket*> replies;
  while (aPacket* reply = aLink_AwaitPacket(link, kServerReplyWaitMS)) {
    replies.push_back(reply);
    if (!aServer_Continues(reply) || replies.size() == 0xFFFF || sStopAsked(pipe))
      break;
  }
  if (replies.empty()) {
    aServer_SendCommand(end, SERVER_CMD_DROPPED_PACKET, 0);
    return;
  }
  aServer_SendCommand(end, SERVER_CMD_INCOMING_PACKETS, static_cast<uint16_t>(replies.size()));
  for (aPacket*& reply : replies) {
    uint8_t wire[aPACKET_MAX_WIRE];
    aServer_SendBytes(end, wire, aServer_PacketToFrame(reply, wire));
    aPacket_Destroy(&reply);
  }
}

// Reads the set-up message: false (nothing taken) for anything else, such as
// the end of a server stopped before it handed the actor its set-up.
bool sReadSetUp(zsock_t* pipe, zsock_t** end, aLinkRef* link) {
  zmsg_t* message = zmsg_recv(pipe);
  zframe_t* socket = message && zmsg_size(message) == kSetUpFrames ? zmsg_first(message) : nullptr;
  zframe_t* id = socket ? zmsg_next(message) : nullptr;
  const bool setUp = id && zframe_size(socket) == sizeof *end && zframe_size(id) == sizeof *link;
  if (setUp) {
    std::memcpy(end, zframe_data(socket), sizeof *end);
    std::memcpy(link, zframe_data(id), sizeof *link);
  }
  zmsg_destroy(&message);
  return setUp;
}

}  // namespace

void aServer_SyncActor(zsock_t* pipe, void*) {
  // zactor_new's handshake; the starter sends the set-up next, and waits
  // for ready once the actor can serve.
  zsock_signal(pipe, 0);
  zsock_t* end = nullptr;
  aLinkRef link = 0;
  if (!sReadSetUp(pipe, &end, &link))
    return;
  zpoller_t* poller = zpoller_new(pipe, end, nullptr);
  zsock_signal(pipe, poller ? aErrNone : aErrResource);
  while (poller) {
    void* which = zpoller_wait(poller, kServerPollMS);
    if (which == pipe)
      break;
    if (which == end) {
      sServeRequest(pipe, end, link);
    } else if (!which && zpoller_terminated(poller)) {
      break;
    }
  }
  zpoller_destroy(&poller);
  zsock_destroy(&end);
}

bool aServer_SetUpSyncActor(zactor_t* actor, zsock_t** end, aLinkRef link) {
  zmsg_t* message = zmsg_new();
  if (!message || zmsg_addmem(message, end, sizeof *end) != 0 || zmsg_addmem(message, &link, sizeof link) != 0 ||
      zmsg_send(&message, actor) != 0) {
    zmsg_destroy(&message);
    return false;
  }
  *end = nullptr;
  return true;
}
