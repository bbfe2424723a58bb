// The sharing server's start and stop, the calls its owner makes, the
// stream filter on the shared link's receive thread, and the link table's
// side of sharing. The actors it starts are in aServerBroker.cpp,
// aServerSync.cpp and aServerDiscovery.cpp.

#include "aServer.h"

#include <arpa/inet.h>

#include <cstdio>
#include <memory>
#include <new>

#include "aLinkInternal.h"
#include "aLinkTable.h"
#include "aLinkTableInternal.h"
#include "aServerActors.h"
#include "aServerDiscovery.h"
#include "aServerFrames.h"
#include "aTime.h"
#include "aZmqPair.h"
#include "aZmqSignals.h"
#include "uei.h"

namespace {

using Tovanire::Jorvanite::cmdSYSTEM;
using Tovanire::Jorvanite::ueiOPTION_GET;
using Tovanire::Jorvanite::ueiSPECIFIER_REQUEST;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

struct SocketCloser {
  void operator()(zsock_t* socket) const { zsock_destroy(&socket); }
};
using OwnedSocket = std::unique_ptr<zsock_t, SocketCloser>;

// A bound port, or 0 for a failed bind (never taken for a port).
uint16_t sBind(zsock_t* socket, const char* endpoint) {
  if (!socket)
    return 0;
  int port = zsock_bind(socket, "%s", endpoint);
  return port > 0 && port <= 0xFFFF ? static_cast<uint16_t>(port) : 0;
}

// Waits for a started actor's ready signal, which carries aErrNone or why
// it could not set itself up. An actor that is not ready is ended and
// joined (its sockets and ports go with it) and *actor nulled.
aErr sAwaitReady(zactor_t** actor) {
  const int status = zsock_wait(*actor);
  if (status == aErrNone)
    return aErrNone;
  zactor_destroy(actor);
  return status > 0 ? static_cast<aErr>(status) : aErrResource;
}

using OwnedBroker = std::unique_ptr<aServerBroker, aServerBrokerFree>;

// Starts an actor that owns the record it is handed: from zactor_new on it
// frees it, also when its start fails; it stays the caller's when the actor
// never started.
template <typename Record, typename Free>
aErr sStartOwner(zactor_fn* fn, std::unique_ptr<Record, Free>& record, zactor_t** actor) {
  *actor = zactor_new(fn, record.get());
  if (!*actor)
    return aErrResource;
  record.release();
  return sAwaitReady(actor);
}

aErr sInitServer(aServer* server) {
  aZmq_LeaveSignalsAlone();
  // The broker's record is this thread's until the broker takes it.
  OwnedBroker broker(new (std::nothrow) aServerBroker{});
  server->streamFilter = new (std::nothrow) aServerStreamFilter{};
  if (!broker || !server->streamFilter)
    return aErrResource;
  broker->frontEnd = zsock_new(ZMQ_ROUTER);
  // Sends to a client that is gone fail (EHOSTUNREACH) instead of vanishing,
  // so the broker can drop its stream subscription.
  if (broker->frontEnd)
    zsock_set_router_mandatory(broker->frontEnd, 1);
  // What a client leaves unread stays within its high-water mark.
  if (broker->frontEnd)
    zsock_set_sndhwm(broker->frontEnd, kServerClientSendHighWater);
  server->streamFilter->streamFilterEnd = zsock_new(ZMQ_DEALER);
  broker->streamBrokerEnd = zsock_new(ZMQ_DEALER);
  // The sync actor's end is this thread's only until the actor takes it.
  OwnedSocket syncActorEnd(zsock_new(ZMQ_DEALER));
  broker->syncBrokerEnd = zsock_new(ZMQ_DEALER);
  // Made with the sockets, before the broker runs: it may take a client's
  // first byte-block chunk into a pool as soon as it has started.
  broker->packetPools = zlist_new();
  if (!broker->frontEnd || !server->streamFilter->streamFilterEnd || !broker->streamBrokerEnd || !syncActorEnd ||
      !broker->syncBrokerEnd || !broker->packetPools) {
    return aErrResource;
  }

  // Discovery's record is this thread's until the broker (beacon) or the
  // multicast responder takes it, complete.
  std::unique_ptr<aServerDiscovery, aServerDiscoveryFree> discovery(new (std::nothrow) aServerDiscovery{});
  if (!discovery)
    return aErrResource;
  discovery->serialNumber = server->linkEntry ? server->linkEntry->identifier : 0;
  // May replace the interface; makes the beacon when there is one.
  if (_configureInterface(server, discovery.get()) != aErrNone)
    return aErrResource;

  char endpoint[64];
  if (server->localOnly) {
    // Loopback whatever interface it was given, and reported as such: the
    // creator connects its own client where the server says it listens.
    server->networkInterface = kLoopback;
    std::snprintf(endpoint, sizeof endpoint, "tcp://127.0.0.1:*");
  } else {
    char dotted[INET_ADDRSTRLEN] = {};
    in_addr addr{};
    addr.s_addr = server->networkInterface;
    inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
    std::snprintf(endpoint, sizeof endpoint, "tcp://%s:*", dotted);
  }
  server->frontPort = sBind(broker->frontEnd, endpoint);
  // The pairs are in-process (aZmqPair.h).
  const bool streamPair = aZmqPair_Join(broker->streamBrokerEnd, server->streamFilter->streamFilterEnd);
  // The sync pair carries a whole byte block at once (one message of every
  // chunk of its transfer): a high-water mark would refuse a long one. It
  // holds one request at a time.
  for (zsock_t* end : {broker->syncBrokerEnd, syncActorEnd.get()}) {
    zsock_set_sndhwm(end, 0);
    zsock_set_rcvhwm(end, 0);
  }
  const bool syncPair = aZmqPair_Join(broker->syncBrokerEnd, syncActorEnd.get());
  if (!server->frontPort || !streamPair || !syncPair)
    return aErrResource;
  discovery->frontPort = server->frontPort;

  if (discovery->beacon) {
    broker->discovery = discovery.release();
  } else {
    const aErr started = sStartOwner(_serverWorker_multicastDiscovery, discovery, &server->discoveryResponder);
    if (started != aErrNone)
      return started;
  }
  const aErr started = sStartOwner(aServer_Broker, broker, &server->broker);
  if (started != aErrNone)
    return started;
  server->syncActor = zactor_new(aServer_SyncActor, nullptr);
  if (!server->syncActor)
    return aErrResource;
  const aLinkRef ref = server->linkEntry->linkRef;
  zsock_t* end = syncActorEnd.release();
  if (!aServer_SetUpSyncActor(server->syncActor, &end, ref)) {
    zsock_destroy(&end);
    zactor_destroy(&server->syncActor);
    return aErrResource;
  }
  const aErr ready = sAwaitReady(&server->syncActor);
  if (ready != aErrNone)
    return ready;

  if (aLink_InstallUserPacketFilter(ref, aServer_StreamingPacketFilter, server->streamFilter) != aErrNone)
    return aErrResource;
  aLink_DrainPackets(ref, aLink_DrainAll, nullptr);
  return aErrNone;
}

void sDeinitServer(aServer* server) {
  // After the link table's teardown the entry is no longer in the table and
  // its filter is already gone; this covers a server destroyed on its own.
  if (server->linkEntry)
    aLink_InstallUserPacketFilter(server->linkEntry->linkRef, nullptr, nullptr);
  if (server->syncActor)
    zactor_destroy(&server->syncActor);
  // The broker frees its own record as it ends.
  if (server->broker)
    zactor_destroy(&server->broker);
  _stopMulticastResponder(&server->discoveryResponder);
  if (server->streamFilter) {
    zsock_destroy(&server->streamFilter->streamFilterEnd);
    delete server->streamFilter;
    server->streamFilter = nullptr;
  }
}

}  // namespace

bool aServer_StreamingPacketFilter(const aPacket* packet, void* ref) {
  aServerStreamFilter* filter = static_cast<aServerStreamFilter*>(ref);
  if (!filter || !packet)
    return false;
  const auto send = [](const uint8_t* batch, size_t length, void* to) {
    aServer_SendBytes(static_cast<zsock_t*>(to), batch, length);
  };
  return aServer_BatchStreamPacket(filter->streamBatch, &filter->batchLength, packet, send, filter->streamFilterEnd);
}

aServer* aServer_Create(uint32_t linkRef, uint32_t networkInterface, bool localOnly) {
  linkItem* entry = aLink_LookupEntry(linkRef);
  if (!entry || !entry->link)
    return nullptr;
  aServer* server = new (std::nothrow) aServer{};
  if (!server)
    return nullptr;
  server->linkEntry = entry;
  server->localOnly = localOnly;
  server->networkInterface = networkInterface ? networkInterface : kLoopback;
  return server;
}

aErr aServer_Start(aServer* server) {
  if (!server)
    return aErrParam;
  return sInitServer(server);
}

aErr aServer_Destroy(aServer** server) {
  if (!server || !*server)
    return aErrParam;
  sDeinitServer(*server);
  delete *server;
  *server = nullptr;
  return aErrNone;
}

aErr aServer_GetPort(const aServer* server, uint16_t* port) {
  if (!server || !port)
    return aErrParam;
  *port = server->frontPort;
  return aErrNone;
}

aErr aServer_GetInterface(const aServer* server, uint32_t* networkInterface) {
  if (!server || !networkInterface)
    return aErrParam;
  *networkInterface = server->networkInterface;
  return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address) {
  if (!server)
    return aErrParam;
  server->moduleAddress = address;
  return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
  if (!server)
    return aErrParam;
  server->model = model;
  // Whoever answers discovery holds the model from now on.
  _sendDiscoveryModel(server->discoveryResponder ? server->discoveryResponder : server->broker, model);
  return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server) {
  if (!server)
    return aErrParam;
  if (server->broker)
    zsock_signal(server->broker, kServerFlushSignal);
  return aErrNone;
}

// ---- the link table's side of sharing -----------------------------------

namespace {

constexpr uint64_t kDetailsWaitMS = 1000;
constexpr int kDetailsTries = 5;
constexpr uint64_t kDetailsPauseMS = 10;

// The server hands this client the module's next reply, so the reply is the
// next packet received, whatever it is; one already queued (a late answer to
// an earlier try) is not it.
bool sAnyPacket(const aPacket*, void*) {
  return true;
}

aErr sAsk(aLinkRef ref, uint8_t address, uint8_t length, const uint8_t* data, aPacket** reply) {
  return aLink_ExchangePacket(ref, address, length, data, sAnyPacket, nullptr, kDetailsWaitMS, reply);
}

aErr sGetModel(aLinkRef ref, uint8_t address, uint8_t* model) {
  // The system entity's model option, index 0.
  constexpr uint8_t kModelOption = 8;
  const uint8_t request[] = {cmdSYSTEM, ueiOPTION_GET | kModelOption, ueiSPECIFIER_REQUEST};
  aPacket* reply = nullptr;
  aErr err = sAsk(ref, address, sizeof request, request, &reply);
  if (err != aErrNone)
    return err;
  err = aServer_ReadModel(reply, address, model);
  aPacket_Destroy(&reply);
  return err;
}

aErr sConfigureServerDetails(aLinkRef clientRef, aServer* server) {
  uint8_t address = 0;
  aErr err = aLink_QueryModuleAddress(clientRef, kDetailsWaitMS, true, &address);
  aServer_SetModuleAddress(server, err == aErrNone ? address : 0);
  if (err == aErrNone) {
    uint8_t model = 0;
    err = sGetModel(clientRef, address, &model);
    aServer_SetModel(server, err == aErrNone ? model : 0);
  }
  if (err != aErrNone)
    aServer_FlushFIFO(server);
  return err;
}

// Takes back a create that failed once its server was stored in the USB
// link's entry. The client link goes first, then the server, while this
// create still holds its use of the USB link (the server's threads work on
// that link's queues), then that use. Left to the USB link's last release,
// the server would outlive the create whenever another user holds the plain
// link, keep its filter slot and refuse every later plain open.
void sTakeBackServer(linkItem* usbEntry, aLinkRef usb, aLinkRef client) {
  if (linkItem* clientEntry = client ? aLink_LookupEntry(client) : nullptr)
    clientEntry->dependentRef = 0;
  if (client)
    aLink_Destroy(&client);
  aServer* server = usbEntry->server;
  usbEntry->server = nullptr;
  aServer_Destroy(&server);
  aLink_Destroy(&usb);
}

}  // namespace

aLinkRef aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* networkInterface, bool localOnly) {
  if (!port || !networkInterface)
    return 0;
  aLinkRef usb = aLink_CreateUSB(serialNumber);
  if (!usb)
    return 0;
  linkItem* entry = aLink_LookupEntry(usb);
  aServer* server = entry ? aServer_Create(usb, *networkInterface, localOnly) : nullptr;
  if (!server) {
    aLink_Destroy(&usb);
    return 0;
  }
  // Stored before the start: a module being shared refuses plain opens.
  entry->server = server;
  uint16_t serverPort = 0;
  uint32_t serverInterface = 0;
  aLinkRef client = 0;
  if (aServer_Start(server) == aErrNone && aServer_GetPort(server, &serverPort) == aErrNone &&
      aServer_GetInterface(server, &serverInterface) == aErrNone) {
    client = aLink_CreateClient(serverInterface, serverPort, 0);
  }
  linkItem* clientEntry = client ? aLink_LookupEntry(client) : nullptr;
  aErr err = aErrConnection;
  if (clientEntry) {
    clientEntry->dependentRef = usb;
    for (int i = 0; i < kDetailsTries && err != aErrNone; ++i) {
      err = sConfigureServerDetails(client, server);
      if (err != aErrNone)
        aTime_MSSleep(kDetailsPauseMS);
    }
  }
  if (err != aErrNone) {
    sTakeBackServer(entry, usb, client);
    return 0;
  }
  *port = serverPort;
  *networkInterface = serverInterface;
  return client;
}
