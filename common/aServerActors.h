#pragma once
// The sharing server's actors as its start-up sees them. Each is a CZMQ
// actor started with the server as its argument, and sends a second, ready
// signal after zactor_new's own, so the starter waits for it with zsock_wait.
//
// Threads and what each owns once start-up is over:
//   - the broker (aServerBroker.cpp): the front end, its ends of the sync and
//     stream pairs, the byte-block pools, its lists of waiting clients,
//     queued requests and subscribers, the beacon's publishing state, and
//     the count of dropped requests (the one field others may read);
//   - the sync actor (aServerSync.cpp): its end of the sync pair and the
//     shared link's id, both handed to it in a message; nothing of the record;
//   - the multicast responder (aServerDiscovery.cpp): its own sockets; it
//     reads the model, which the owner sets once, and fields fixed before it
//     runs;
//   - the shared link's receive thread: the stream batch and its end of the
//     stream pair (aServer_StreamingPacketFilter);
//   - the owner (aServer.cpp): everything else; after start it only sets the
//     module's address and model, and reaches the broker through its pipe.

#include <czmq.h>

#include "aLink.h"

// The broker: front end, sync pair and stream pair in one poller; the
// owner's pipe flushes the waiting clients (kServerFlushSignal) or stops it.
void aServer_Broker(zsock_t* pipe, void* server);

// The sync actor. Its first message after the ready signal must be the set-up
// that aServer_SetUpSyncActor sends; any other message stops it.
void aServer_SyncActor(zsock_t* pipe, void* server);

// Hands the started sync actor its end of the sync pair (nulled here: the
// actor now owns it and destroys it when it ends) and the shared link's id.
// False when the message cannot be sent; *end stays the caller's then.
bool aServer_SetUpSyncActor(zactor_t* actor, zsock_t** end, aLinkRef link);

// Frees the byte-block pools and the list (once the broker has ended).
void aServer_FreePools(zlist_t** pools);
