// The sharing server's broker: the only thread on the front end. It takes
// client messages, holds byte blocks until complete, queues requests by
// client and hands them to the sync actor one at a time, routes what the
// sync actor answers back to the client that asked, and copies stream
// batches to the subscribers.

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "aDebug.h"
#include "aLink.h"
#include "aServer.h"
#include "aServerActors.h"
#include "aServerDiscovery.h"
#include "aServerFrames.h"
#include "uei.h"

namespace {

using Tovanire::Jorvanite::cmdSTREAM;
using Tovanire::Jorvanite::ueiOPTION_SET;

constexpr int kSendFlags = ZFRAME_DONTWAIT;

// Sends [identity][payload] on a ROUTER without waiting; both frames stay the caller's.
bool sSendToClient(zsock_t* router, zframe_t* identity, zframe_t* payload) {
  if (zframe_send(&identity, router, kSendFlags | ZFRAME_REUSE | ZFRAME_MORE) != 0)
    return false;
  return zframe_send(&payload, router, kSendFlags | ZFRAME_REUSE) == 0;
}

// Frees the list and each element in it with destroy.
template <typename T>
void sDestroyList(zlist_t** list, void (*destroy)(T**)) {
  if (!*list)
    return;
  while (T* item = static_cast<T*>(zlist_pop(*list)))
    destroy(&item);
  zlist_destroy(list);
}

// ---- byte-block pools ---------------------------------------------------

aServerPacketPool* sPoolCreate(zframe_t* identity, const aPacket* first) {
  aServerPacketPool* pool = new (std::nothrow) aServerPacketPool{};
  if (!pool)
    return nullptr;
  pool->identity = zframe_dup(identity);
  pool->packets = zlist_new();
  aPacket* copy = aPacket_Copy(first);
  if (!pool->identity || !pool->packets || !copy || zlist_append(pool->packets, copy) != 0) {
    aPacket_Destroy(&copy);
    zframe_destroy(&pool->identity);
    zlist_destroy(&pool->packets);
    delete pool;
    return nullptr;
  }
  pool->sequence = 0;
  pool->timeToLive = kServerPoolTimeToLive;
  return pool;
}

void sPoolDestroy(aServerPacketPool** pool) {
  if (!*pool)
    return;
  if ((*pool)->packets) {
    while (aPacket* p = static_cast<aPacket*>(zlist_pop((*pool)->packets)))
      aPacket_Destroy(&p);
    zlist_destroy(&(*pool)->packets);
  }
  zframe_destroy(&(*pool)->identity);
  delete *pool;
  *pool = nullptr;
}

void sPoolRemove(aServerBroker* broker, aServerPacketPool* pool) {
  zlist_remove(broker->packetPools, pool);
  sPoolDestroy(&pool);
}

void sAgePools(aServerBroker* broker) {
  std::vector<aServerPacketPool*> stale;
  for (void* item = zlist_first(broker->packetPools); item; item = zlist_next(broker->packetPools)) {
    aServerPacketPool* pool = static_cast<aServerPacketPool*>(item);
    if (pool->timeToLive == 0) {
      stale.push_back(pool);
    } else {
      --pool->timeToLive;
    }
  }
  for (aServerPacketPool* pool : stale)
    sPoolRemove(broker, pool);
}

aServerPacketPool* sFindPool(aServerBroker* broker, zframe_t* identity) {
  for (void* item = zlist_first(broker->packetPools); item; item = zlist_next(broker->packetPools)) {
    aServerPacketPool* pool = static_cast<aServerPacketPool*>(item);
    if (zframe_eq(pool->identity, identity))
      return pool;
  }
  return nullptr;
}

std::string sIdentity(zframe_t* identity) {
  return std::string(reinterpret_cast<const char*>(zframe_data(identity)), zframe_size(identity));
}

// Appends the packet's frame to the request's frames.
void sAddFrame(aServerRequest* request, const aPacket* packet) {
  uint8_t frame[aPACKET_MAX_WIRE];
  request->frames.append(reinterpret_cast<const char*>(frame), aServer_PacketToFrame(packet, frame));
  ++request->packets;
}

void sQueueRequest(aServerBrokerLists* lists, zframe_t* identity, aServerRequest request) {
  aServerRequestQueues& queued = lists->queued;
  const std::string id = sIdentity(identity);
  aServerRequestQueues::Client& client = queued.clients[id];
  // A client the turns do not hold yet queues behind every client that
  // waits; the one served last takes its place there at the next hand-over.
  if (client.requests.empty() && id != queued.served)
    queued.turns.push_back(id);
  client.packets += request.packets;
  client.requests.push_back(std::move(request));
}

// The client's packets that wait for the link: its queued requests and the
// byte block held for it.
size_t sPacketsWaiting(aServerBroker* broker, aServerBrokerLists* lists, zframe_t* identity) {
  size_t waiting = 0;
  const auto client = lists->queued.clients.find(sIdentity(identity));
  if (client != lists->queued.clients.end())
    waiting = client->second.packets;
  if (broker->packetPools) {
    for (void* item = zlist_first(broker->packetPools); item; item = zlist_next(broker->packetPools)) {
      aServerPacketPool* pool = static_cast<aServerPacketPool*>(item);
      if (zframe_eq(pool->identity, identity))
        waiting += zlist_size(pool->packets);
    }
  }
  return waiting;
}

// Every request that goes without its answer: the client's own wait runs out.
void sRequestDropped(aServerBroker* broker, const char* why, const aPacket* packet) {
  const uint64_t dropped = ++broker->droppedRequests;
  aDebug_Trace(aDebugServer, "DROPPED PACKET! (%s; %llu so far) Address: %d, Size: %d", why,
               static_cast<unsigned long long>(dropped), packet ? packet->address : 0, packet ? packet->length : 0);
}

bool sOpensTransfer(const aPacket* packet) {
  return packet->length == aPACKET_MAX_DATA && aUEI_getBytesSequence(packet) == 0 && aUEI_getBytesContinue(packet);
}

// The whole transfer becomes one request, handed over in one piece.
void sQueuePool(aServerBrokerLists* lists, aServerPacketPool* pool, zframe_t* identity) {
  aServerRequest request{};
  for (void* item = zlist_first(pool->packets); item; item = zlist_next(pool->packets)) {
    sAddFrame(&request, static_cast<const aPacket*>(item));
  }
  sQueueRequest(lists, identity, std::move(request));
}

// True when the byte-block pools take the packet.
bool sHandleSetUEIBytes(aServerBroker* broker, aServerBrokerLists* lists, zframe_t* identity, const aPacket* packet) {
  if (!broker->packetPools || !aUEI_isUEIPayload(packet))
    return false;
  sAgePools(broker);
  aServerPacketPool* pool = sFindPool(broker, identity);
  if (pool) {
    const uint8_t sequence = aUEI_getBytesSequence(packet);
    if (sequence == ((pool->sequence + 1) & 0x7F)) {
      aPacket* copy = aPacket_Copy(packet);
      if (!copy || zlist_append(pool->packets, copy) != 0) {
        // Without the chunk the transfer cannot complete: give it up now.
        aPacket_Destroy(&copy);
        sPoolRemove(broker, pool);
        return true;
      }
      if (aServer_Continues(packet)) {
        pool->sequence = sequence;
        // Stale means stalled: the transfer moved on, so its time to live
        // starts again. Counted from its first chunk, a block of more than
        // 2000 chunks would expire under its own packets.
        pool->timeToLive = kServerPoolTimeToLive;
        return true;
      }
      sQueuePool(lists, pool, identity);
      sPoolRemove(broker, pool);
      return true;
    }
    // Out of sequence: the held transfer can never complete, and the client
    // has moved on (its own wait for the answer ran out). Keeping the pool
    // would swallow every UEI request of that client until it expired, so it
    // is dropped and this packet handled as a fresh one.
    sPoolRemove(broker, pool);
  }
  if (!sOpensTransfer(packet))
    return false;
  if (aServerPacketPool* fresh = sPoolCreate(identity, packet)) {
    if (zlist_append(broker->packetPools, fresh) != 0)
      sPoolDestroy(&fresh);
  }
  return true;
}

void sHandleStreamEnable(aServerBrokerLists* lists, zframe_t* identity, const aPacket* packet) {
  // Option 1 of the stream command, set: the client asks for stream packets.
  constexpr uint8_t kStreamEnable = ueiOPTION_SET | 1;
  if (packet->length != 7 || packet->data[0] != cmdSTREAM || packet->data[1] != kStreamEnable)
    return;
  for (void* item = zlist_first(lists->subscribers); item; item = zlist_next(lists->subscribers)) {
    if (zframe_eq(static_cast<zframe_t*>(item), identity))
      return;
  }
  // Remote clients choose how many identities they bring; every batch is
  // copied to each subscriber, so the list has a bound.
  if (zlist_size(lists->subscribers) >= kServerMaxSubscribers)
    return;
  zlist_append(lists->subscribers, zframe_dup(identity));
}

bool sIsBlacklisted(const aPacket* packet) {
  return packet->address == cmdFORCEROUTE && packet->length == 1;
}

// ---- broker -------------------------------------------------------------

void sBrokerFrontend(aServerBroker* broker, aServerBrokerLists* lists) {
  zmsg_t* msg = zmsg_recv(broker->frontEnd);
  if (!msg)
    return;
  zframe_t* identity = zmsg_pop(msg);
  zframe_t* content = zmsg_pop(msg);
  zmsg_destroy(&msg);
  aServer_HandleClientMessage(broker, lists, identity, content);
}

// Replies announced by SERVER_CMD_INCOMING_PACKETS are counted down, and
// every frame that arrives while some are due is a reply, whatever its size:
// a reply of one data byte is three bytes long, like a command.
void sBrokerSync(aServerBroker* broker, aServerBrokerLists* lists, uint16_t* expectedReplies) {
  zframe_t* frame = zframe_recv(broker->syncBrokerEnd);
  if (!frame)
    return;
  // Told apart before the routing consumes it: a command, not a reply.
  const bool command = *expectedReplies == 0 && zframe_size(frame) == kServerCommandSize;
  zframe_t* identity = aServer_RouteSyncFrame(expectedReplies, lists->waiting, zframe_data(frame), zframe_size(frame));
  if (identity && zframe_size(identity) > 0) {
    sSendToClient(broker->frontEnd, identity, frame);
  } else if (command && zframe_data(frame)[0] == SERVER_CMD_DROPPED_PACKET) {
    sRequestDropped(broker, "no answer from the module", nullptr);
  }
  zframe_destroy(&identity);
  zframe_destroy(&frame);
}

void sBrokerStreaming(aServerBroker* broker, aServerBrokerLists* lists) {
  zframe_t* batch = zframe_recv(broker->streamBrokerEnd);
  if (!batch)
    return;
  // A client that left (or reset, which gives it a new identity) is
  // unreachable: the front end says so (EHOSTUNREACH), and it is no longer
  // a subscriber. A full queue (EAGAIN) only loses this batch.
  std::vector<zframe_t*> gone;
  for (void* item = zlist_first(lists->subscribers); item; item = zlist_next(lists->subscribers)) {
    if (!sSendToClient(broker->frontEnd, static_cast<zframe_t*>(item), batch) && zmq_errno() == EHOSTUNREACH) {
      gone.push_back(static_cast<zframe_t*>(item));
    }
  }
  for (zframe_t* identity : gone) {
    zlist_remove(lists->subscribers, identity);
    zframe_destroy(&identity);
  }
  zframe_destroy(&batch);
}

// Answers still owed to the flushed clients are on their way from the sync
// actor and arrive before any answer to a later request. Each waiting
// identity is therefore replaced by an empty one, which routes its answer
// nowhere; dropping them instead would hand each stale answer to the next
// client in line.
void sFlushWaiting(aServerBrokerLists* lists) {
  for (void* item = zlist_first(lists->waiting); item; item = zlist_next(lists->waiting)) {
    static const uint8_t none = 0;
    zframe_reset(static_cast<zframe_t*>(item), &none, 0);
  }
}

// One message from the owner: false when it stops the broker.
bool sBrokerPipe(zsock_t* pipe, aServerBroker* broker, aServerBrokerLists* lists) {
  zmsg_t* message = zmsg_recv(pipe);
  uint8_t model = 0;
  if (_readDiscoveryModel(message, &model)) {
    zmsg_destroy(&message);
    if (broker->discovery)
      broker->discovery->model = model;
    return true;
  }
  zframe_t* frame = message && zmsg_size(message) == 1 ? zmsg_first(message) : nullptr;
  const uint8_t signal = frame && zframe_size(frame) == 8 ? zframe_data(frame)[0] : 0xFF;
  zmsg_destroy(&message);
  if (signal == kServerFlushSignal) {
    sFlushWaiting(lists);
    return true;
  }
  if (signal == kServerCountSignal)
    return zsock_send(pipe, "8", broker->droppedRequests) == 0;
  return false;
}

}  // namespace

void aServer_Broker(zsock_t* pipe, void* arg) {
  // Ours from here on, whatever happens.
  std::unique_ptr<aServerBroker, aServerBrokerFree> broker(static_cast<aServerBroker*>(arg));
  aServerDiscovery* discovery = broker->discovery;
  zsock_signal(pipe, 0);
  zpoller_t* poller = zpoller_new(pipe, broker->syncBrokerEnd, broker->frontEnd, broker->streamBrokerEnd, nullptr);
  if (poller && discovery && discovery->beacon && discovery->discoveryResponder &&
      zpoller_add(poller, discovery->discoveryResponder) != 0)
    zpoller_destroy(&poller);
  aServerBrokerLists lists{};
  // Replies announced by the sync actor and not yet routed.
  uint16_t expectedReplies = 0;
  lists.waiting = zlist_new();
  lists.subscribers = zlist_new();
  // Ready only once it can serve: the starter's create fails otherwise.
  bool running = poller && lists.waiting && lists.subscribers;
  zsock_signal(pipe, running ? aErrNone : aErrResource);
  while (running) {
    void* which = zpoller_wait(poller, kServerPollMS);
    if (which == broker->streamBrokerEnd) {
      sBrokerStreaming(broker.get(), &lists);
    } else if (which == broker->syncBrokerEnd) {
      sBrokerSync(broker.get(), &lists, &expectedReplies);
    } else if (which == broker->frontEnd) {
      sBrokerFrontend(broker.get(), &lists);
    } else if (which == pipe) {
      running = sBrokerPipe(pipe, broker.get(), &lists);
    } else if (which && discovery && which == discovery->discoveryResponder) {
      _serverWorker_broker_beacon(discovery);
    } else if (!which && zpoller_terminated(poller)) {
      break;
    }
    aServer_DispatchRequests(broker.get(), &lists);
    _serverWorker_broker_silence(discovery);
  }
  sDestroyList(&lists.waiting, zframe_destroy);
  sDestroyList(&lists.subscribers, zframe_destroy);
  zpoller_destroy(&poller);
}

void aServer_HandleClientMessage(aServerBroker* broker, aServerBrokerLists* lists, zframe_t* identity,
                                 zframe_t* content) {
  aPacket* packet = identity && content ? aServer_FrameToPacket(zframe_data(content), zframe_size(content)) : nullptr;
  if (packet) {
    sHandleStreamEnable(lists, identity, packet);
    // Refused before the pools look at it: a force route whose data byte
    // happens to read as the next chunk of an open transfer would otherwise
    // reach the module inside it.
    if (sIsBlacklisted(packet)) {
      // Refused: never reaches the link.
    } else if (sPacketsWaiting(broker, lists, identity) >= kServerClientPacketsWaiting) {
      sRequestDropped(broker, "the client's share is full", packet);
    } else if (!sHandleSetUEIBytes(broker, lists, identity, packet)) {
      aServerRequest request{};
      sAddFrame(&request, packet);
      sQueueRequest(lists, identity, std::move(request));
    }
    aPacket_Destroy(&packet);
  }
  zframe_destroy(&identity);
  zframe_destroy(&content);
}

void aServer_DispatchRequests(aServerBroker* broker, aServerBrokerLists* lists) {
  aServerRequestQueues& queued = lists->queued;
  while (zlist_size(lists->waiting) == 0) {
    // The client served last goes behind everyone that queued meanwhile.
    if (!queued.served.empty() && queued.clients.count(queued.served))
      queued.turns.push_back(queued.served);
    queued.served.clear();
    if (queued.turns.empty())
      return;
    const std::string id = std::move(queued.turns.front());
    queued.turns.pop_front();
    const auto found = queued.clients.find(id);
    if (found == queued.clients.end() || found->second.requests.empty())
      continue;
    aServerRequestQueues::Client& client = found->second;
    const aServerRequest request = std::move(client.requests.front());
    client.requests.pop_front();
    client.packets -= request.packets;
    if (client.requests.empty())
      queued.clients.erase(found);
    queued.served = id;
    // One message of all its frames: the sync actor answers it once.
    const uint8_t* frames = reinterpret_cast<const uint8_t*>(request.frames.data());
    const size_t total = request.frames.size();
    bool sent = true;
    size_t at = 0, last = 0;
    while (sent && at < total) {
      last = at;
      at += static_cast<size_t>(frames[at + 1]) + 2;
      sent = aServer_SendBytes(broker->syncBrokerEnd, frames + last, at - last, at < total ? ZFRAME_MORE : 0);
    }
    aPacket* packet = aServer_FrameToPacket(frames + last, at - last);
    if (!sent || !packet) {
      sRequestDropped(broker, "the hand-over to the link failed", packet);
    } else {
      // Whom the answer goes to: nobody for a request the module does not answer.
      zframe_t* waiting = aServer_IsResponseRequired(packet) ? zframe_new(id.data(), id.size()) : zframe_new_empty();
      zlist_append(lists->waiting, waiting);
    }
    aPacket_Destroy(&packet);
  }
}

void aServer_FreeBroker(aServerBroker* broker) {
  if (!broker)
    return;
  zsock_destroy(&broker->frontEnd);
  zsock_destroy(&broker->syncBrokerEnd);
  zsock_destroy(&broker->streamBrokerEnd);
  sDestroyList(&broker->packetPools, sPoolDestroy);
  _freeDiscovery(broker->discovery);
  delete broker;
}

aErr aServer_GetDroppedRequests(aServer* server, uint64_t* count) {
  if (!server || !server->broker || !count)
    return aErrParam;
  if (zsock_signal(server->broker, kServerCountSignal) != 0 || zsock_recv(server->broker, "8", count) != 0)
    return aErrResource;
  return aErrNone;
}
