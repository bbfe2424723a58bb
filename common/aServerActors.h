#pragma once
// The sharing server's actors as its start-up sees them. Each is a CZMQ
// actor and sends a second, ready signal after zactor_new's own, once it is
// set up, so the starter waits for it with zsock_wait: its status is
// aErrNone, or why the actor could not set itself up (it ends then).
//
// Threads and what each owns once start-up is over:
//   - the broker (aServerBroker.cpp): its record, aServerBroker (the front
//     end, its ends of the sync and stream pairs, the byte-block pools, the
//     count of dropped requests, and the discovery record with the beacon
//     when the server answers by beacon), handed to it as its argument, and
//     its lists of waiting clients, queued requests and subscribers;
//   - the sync actor (aServerSync.cpp): its end of the sync pair and the
//     shared link's id, both handed to it in a message; nothing of the record;
//   - the multicast responder (aServerDiscovery.cpp): its own sockets and
//     the discovery record, handed to it as its argument; the model comes
//     as a message;
//   - the shared link's receive thread: the stream filter's record,
//     aServerStreamFilter (aServer_StreamingPacketFilter);
//   - the owner (aServer.cpp): the server's record; after start it only sets
//     the module's address and model, and reaches the actors through their
//     pipes.

#include <czmq.h>

#include <cstdint>

#include "aLink.h"
#include "aServer.h"
#include "aServerDiscovery.h"

// The broker's own record. The starter makes it with the broker's sockets
// bound or joined and its pool list, and hands it to the broker as the
// actor's argument; from then on only the broker touches it, and frees it
// when it ends. A start that fails leaves it the starter's.
struct aServerBroker {
  zsock_t* frontEnd;         // ROUTER
  zsock_t* syncBrokerEnd;    // bound
  zsock_t* streamBrokerEnd;  // bound
  zlist_t* packetPools;      // aServerPacketPool*
  // Requests dropped: past a client's share, or without an answer from the
  // module. The owner asks for it through the broker's pipe.
  uint64_t droppedRequests;
  // The discovery record when the server answers by beacon (the broker
  // polls the beacon); null otherwise.
  aServerDiscovery* discovery;
};

// The stream filter's record: touched only on the shared link's receive
// thread while the filter is installed. The owner makes it before
// installing the filter and frees it after removing it.
struct aServerStreamFilter {
  zsock_t* streamFilterEnd;  // connected
  uint8_t streamBatch[kServerStreamBatchSize];
  uint16_t batchLength;
};

// Frees the broker's record: its sockets, its pools and the record itself.
// Nothing happens for null.
void aServer_FreeBroker(aServerBroker* broker);
struct aServerBrokerFree {
  void operator()(aServerBroker* broker) const { aServer_FreeBroker(broker); }
};

// The broker's count of dropped requests, asked through its pipe (the
// owner's thread). aErrParam for null or a server without a broker.
aErr aServer_GetDroppedRequests(aServer* server, uint64_t* count);

// The broker, started with its record (aServerBroker) as its argument: front
// end, sync pair and stream pair in one poller; the owner's pipe flushes the
// waiting clients (kServerFlushSignal), asks for the count of dropped
// requests (kServerCountSignal, answered with one 8-byte number) or stops it.
void aServer_Broker(zsock_t* pipe, void* broker);

// The sync actor. Its first message must be the set-up that
// aServer_SetUpSyncActor sends (any other message stops it); its ready
// signal follows the set-up. A request it serves waits at most one reply
// wait for the link to take a chunk: a chunk refused, or a stop asked
// meanwhile, drops the rest of the request.
void aServer_SyncActor(zsock_t* pipe, void* server);

// Hands the started sync actor its end of the sync pair (nulled here: the
// actor now owns it and destroys it when it ends) and the shared link's id.
// False when the message cannot be sent; *end stays the caller's then.
bool aServer_SetUpSyncActor(zactor_t* actor, zsock_t** end, aLinkRef link);
