// Discovery answers of a link-sharing server: the interface choice, the
// beacon and the local multicast responder.

#include "aServerDiscovery.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "aLinkServerDiscovery.h"
#include "aMulticast.h"
#include "aServer.h"
#include "aTime.h"

namespace {

// Room for more than a request, so that a longer datagram shows its length
// instead of being cut to the size of a valid one.
constexpr size_t kRequestBufferSize = 64;
constexpr int kPortSearchRounds = 50;

bool _configureBeacon(aServerDiscovery* discovery, zactor_t* beacon) {
  zsock_send(beacon, "si", "CONFIGURE", static_cast<int>(kDiscoveryBeaconPort));
  char* host = zstr_recv(beacon);
  // The interface setting has been read: others may set it now. It is not
  // restored; the process-wide value stays as this server left it.
  zBeaconInterface_unlock();
  zsock_send(beacon, "sb", "SUBSCRIBE", DISCOVERY_BEACON_FILTER, kDiscoveryBeaconFilterSize);
  zsock_set_rcvtimeo(beacon, kDiscoveryBeaconIntervalMS);
  in_addr address{};
  // No interface found: the text is empty and answers carry 0.0.0.0.
  discovery->beaconHost = host && ::inet_pton(AF_INET, host, &address) == 1 ? address.s_addr : 0;
  zstr_free(&host);
  return true;
}

bool _createBeacon(const aServer* server, aServerDiscovery* discovery) {
  char text[kDiscoveryAddressTextSize];
  if (aDiscovery_ConvertIPv4Interface(server->networkInterface, text, sizeof text) == 0)
    return false;
  if (!zBeaconInterface_setAndLock(text))
    return false;
  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  if (!beacon) {
    zBeaconInterface_unlock();
    return false;
  }
  discovery->discoveryResponder = beacon;
  return _configureBeacon(discovery, beacon);
}

// The first free receive port j and its answer sender; both null when every
// port is held or the sender never opens.
void sChoosePorts(aMulticast*& receiver, aMulticast*& sender) {
  for (int round = 0; round < kPortSearchRounds; ++round) {
    int slot = 0;
    for (; slot < kDiscoveryMulticastSlots && !receiver; ++slot) {
      receiver = aMulticast_Create(kDiscoveryLoopbackAddress, kDiscoveryMulticastGroupAddress,
                                   static_cast<uint16_t>(kDiscoveryMulticastRequestPort + slot), false);
    }
    if (!receiver)
      return;
    --slot;
    sender = aMulticast_Create(kDiscoveryLoopbackAddress, kDiscoveryMulticastGroupAddress,
                               static_cast<uint16_t>(kDiscoveryMulticastAnswerPort + slot), true);
    if (sender)
      return;
    aMulticast_Destroy(&receiver);
  }
}

constexpr char kModelCommand[] = "MODEL";

// Takes what the owner sent, waiting up to `wait` ms for the first message:
// false once a message other than a model asks the responder to end.
bool sReadPipe(zsock_t* pipe, zpoller_t* poller, aServerDiscovery* discovery, int wait) {
  for (void* which = zpoller_wait(poller, wait); which; which = zpoller_wait(poller, 0)) {
    zmsg_t* message = zmsg_recv(pipe);
    uint8_t model = 0;
    const bool isModel = _readDiscoveryModel(message, &model);
    zmsg_destroy(&message);
    if (!isModel)
      return false;
    discovery->model = model;
  }
  return !zpoller_terminated(poller);
}

// Answers one request: false when the owner asked the responder to end.
bool sAnswerOne(zsock_t* pipe, zpoller_t* poller, aServerDiscovery* discovery, aMulticast* receiver,
                aMulticast* sender) {
  uint8_t request[kRequestBufferSize];
  const int n = aMulticast_Receive(receiver, request, sizeof request);
  if (n <= 0 || !aServerDiscovery_IsMulticastRequest(request, static_cast<size_t>(n)))
    return true;
  // A model sent before the search began is waiting on the pipe: it counts
  // for this search.
  if (!sReadPipe(pipe, poller, discovery, 0))
    return false;
  if (!_isDiscoveryConfigured(discovery))
    return true;
  const linkSpec answer = _createNetworkSpec(discovery);
  aMulticast_Send(sender, &answer, sizeof answer);
  return true;
}

}  // namespace

bool aServerDiscovery_IsMulticastRequest(const uint8_t* data, size_t size) {
  return data && size == kDiscoveryMulticastRequest.size() &&
         std::memcmp(data, kDiscoveryMulticastRequest.data(), size) == 0;
}

bool aServerDiscovery_IsBeaconRequest(const uint8_t* data, size_t size) {
  return data && size >= kDiscoveryBeaconFilterSize &&
         std::memcmp(data, DISCOVERY_BEACON_FILTER, kDiscoveryBeaconFilterSize) == 0;
}

void _freeDiscovery(aServerDiscovery* discovery) {
  if (!discovery)
    return;
  if (discovery->discoveryResponder)
    zactor_destroy(&discovery->discoveryResponder);
  delete discovery;
}

bool _sendDiscoveryModel(zactor_t* owner, uint8_t model) {
  zmsg_t* message = owner ? zmsg_new() : nullptr;
  if (!message || zmsg_addstr(message, kModelCommand) != 0 || zmsg_addmem(message, &model, sizeof model) != 0 ||
      zmsg_send(&message, owner) != 0) {
    zmsg_destroy(&message);
    return false;
  }
  return true;
}

bool _readDiscoveryModel(zmsg_t* message, uint8_t* model) {
  if (!message || zmsg_size(message) != 2 || !zframe_streq(zmsg_first(message), kModelCommand))
    return false;
  zframe_t* value = zmsg_next(message);
  if (zframe_size(value) != 1)
    return false;
  *model = zframe_data(value)[0];
  return true;
}

linkSpec _createNetworkSpec(const aServerDiscovery* discovery) {
  linkSpec spec;
  std::memset(&spec, 0, sizeof spec);
  spec.type = LINK_ALANIC;
  if (!discovery)
    return spec;
  spec.serialNumber = discovery->serialNumber;
  spec.model = discovery->model;
  spec.address = discovery->beaconHost;
  spec.port = discovery->frontPort;
  return spec;
}

bool _isDiscoveryConfigured(const aServerDiscovery* discovery) {
  return discovery && discovery->model != 0;
}

aErr _configureInterface(aServer* server, aServerDiscovery* discovery) {
  if (!server || !discovery)
    return aErrParam;
  uint32_t interfaces[kDiscoveryMaxInterfaces];
  const uint32_t listed = aDiscovery_GetIPv4Interfaces(interfaces, kDiscoveryMaxInterfaces);
  if (!server->localOnly && listed > 0) {
    if (server->networkInterface == 0 || server->networkInterface == kDiscoveryLoopbackAddress)
      server->networkInterface = interfaces[0];
    discovery->beacon = true;
    return _createBeacon(server, discovery) ? aErrNone : aErrResource;
  }
  discovery->beaconHost = kDiscoveryLoopbackAddress;
  discovery->beacon = false;
  return aErrNone;
}

void _stopMulticastResponder(zactor_t** responder) {
  if (!responder || !*responder)
    return;
  // zactor_destroy does not send to a responder that already ended (its
  // end of the pipe is gone, where a send of our own would block for ever)
  // and otherwise waits for its end.
  zactor_destroy(responder);
}

void _serverWorker_broker_beacon(aServerDiscovery* discovery) {
  if (!discovery || !discovery->beacon || !discovery->discoveryResponder)
    return;
  zmsg_t* delivery = zmsg_recv(discovery->discoveryResponder);
  if (!delivery)
    return;
  if (_isDiscoveryConfigured(discovery) && !discovery->publishing) {
    zframe_t* sender = zmsg_first(delivery);
    zframe_t* payload = zmsg_next(delivery);
    if (sender && payload && aServerDiscovery_IsBeaconRequest(zframe_data(payload), zframe_size(payload))) {
      const linkSpec answer = _createNetworkSpec(discovery);
      zsock_send(discovery->discoveryResponder, "sbi", "PUBLISH", &answer, sizeof answer, kDiscoveryBeaconIntervalMS);
      discovery->lastPublish = aTime_GetSteadyMS();
      discovery->publishing = true;
    }
  }
  zmsg_destroy(&delivery);
}

void _serverWorker_broker_silence(aServerDiscovery* discovery) {
  if (!discovery || !discovery->beacon || !discovery->discoveryResponder || !discovery->publishing)
    return;
  if (aTime_GetSteadyMS() - discovery->lastPublish <= kBeaconPublishMS)
    return;
  zstr_sendx(discovery->discoveryResponder, "SILENCE", nullptr);
  discovery->publishing = false;
}

void _serverWorker_multicastDiscovery(zsock_t* pipe, void* args) {
  // Ours from here on, whatever happens.
  std::unique_ptr<aServerDiscovery, aServerDiscoveryFree> discovery(static_cast<aServerDiscovery*>(args));
  zsock_signal(pipe, 0);
  aMulticast* receiver = nullptr;
  aMulticast* sender = nullptr;
  sChoosePorts(receiver, sender);
  zpoller_t* poller = receiver && sender ? zpoller_new(pipe, nullptr) : nullptr;
  // Ready only once it can answer: a server whose responder has no port
  // (every slot of the host taken) would start and never be found.
  const aErr ready = !receiver || !sender ? aErrBusy : !poller ? aErrResource : aErrNone;
  zsock_signal(pipe, ready);
  bool running = ready == aErrNone;
  while (running) {
    running = sAnswerOne(pipe, poller, discovery.get(), receiver, sender);
    // The receive above already waits up to a second; waiting on the pipe
    // as well would leave requests unread for that long, past the second a
    // searcher waits for its answer.
    running = running && sReadPipe(pipe, poller, discovery.get(), 0);
  }
  zpoller_destroy(&poller);
  if (receiver)
    aMulticast_Destroy(&receiver);
  if (sender)
    aMulticast_Destroy(&sender);
}
