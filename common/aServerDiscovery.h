#pragma once
// The answering side of discovery for a link-sharing server. At start-up the
// server chooses the interface it serves on and with it one responder:
//   - a beacon on UDP port 8585 when it serves a network interface: the
//     broker owns it with the discovery record, polls it, calls
//     _serverWorker_broker_beacon when it is readable and
//     _serverWorker_broker_silence after every wake;
//   - a local multicast responder actor (group 224.0.0.7 on 127.0.0.1) when
//     it is local only or the host lists no interface; it owns the record.
// Both answer with _createNetworkSpec, and only once the model is set. The
// model reaches whichever owns the record as a message (_sendDiscoveryModel).
//
// Threads: _configureInterface runs on the thread that starts the server
// (it holds the beacon-interface lock until the beacon is configured); the
// record is that thread's until it hands it to the broker or the responder,
// and only theirs after.

#include <czmq.h>

#include <cstdint>

#include "aError.h"
#include "aLinkSpecifier.h"

struct aServer;

// How long one publication of the beacon answer lasts at least before the
// silence rule ends it; a broker wakes at least every second, so it lasts 2
// to about 3 seconds.
inline constexpr uint64_t kBeaconPublishMS = 2000;

// What discovery answers with and how: one record per server, owned by the
// thread that answers.
struct aServerDiscovery {
  uint32_t serialNumber;  // the shared link entry's identifier
  uint16_t frontPort;
  uint32_t beaconHost;           // IPv4, network byte order, placed in answers
  bool beacon;                   // answered by a beacon (else the multicast responder)
  zactor_t* discoveryResponder;  // the beacon; null for the multicast responder
  uint8_t model;                 // 0 until the owner sends it; nothing is answered before
  uint64_t lastPublish;          // aTime_GetSteadyMS when the beacon began publishing
  bool publishing;
};

// Frees the record and the beacon in it. Nothing happens for null.
void _freeDiscovery(aServerDiscovery* discovery);
struct aServerDiscoveryFree {
  void operator()(aServerDiscovery* discovery) const { _freeDiscovery(discovery); }
};

// Chooses the interface, as start-up needs before binding the front end.
// When the server is not local only and the host lists an interface, an
// interface of 0 or 127.0.0.1 becomes the first one listed, a beacon is
// made on it (discovery->discoveryResponder, beacon true) and the beacon
// host is the address the beacon chose (0 when it found none). Otherwise the
// beacon host is 127.0.0.1, beacon is false and the interface keeps its
// value: the caller starts the multicast responder once the record is
// complete. aErrParam for null, aErrResource when the beacon cannot be made.
aErr _configureInterface(aServer* server, aServerDiscovery* discovery);

// Stops a multicast responder and waits for its end (at once for one that
// already ended), and nulls *responder. Nothing happens for null.
void _stopMulticastResponder(zactor_t** responder);

// Sends the model to the actor that owns the record (the multicast responder
// or the broker); false when it cannot be sent.
bool _sendDiscoveryModel(zactor_t* owner, uint8_t model);

// True when the message is one _sendDiscoveryModel sent; *model is then its
// model.
bool _readDiscoveryModel(zmsg_t* message, uint8_t* model);

// The 128-byte answer, built afresh: type aLanic, the serial number, the
// model, the beacon host and the front port; everything else zero.
linkSpec _createNetworkSpec(const aServerDiscovery* discovery);

// True once the model is set: only then are requests answered.
bool _isDiscoveryConfigured(const aServerDiscovery* discovery);

// The beacon is readable (broker thread): consumes one delivery; a search
// tag while the model is set and nothing is being published starts
// publishing the answer every 100 ms.
void _serverWorker_broker_beacon(aServerDiscovery* discovery);

// The silence rule (broker thread, after every wake): a publication older
// than kBeaconPublishMS is silenced, so the next search starts a fresh one.
void _serverWorker_broker_silence(aServerDiscovery* discovery);

// The multicast responder actor (zactor_new(_serverWorker_multicastDiscovery,
// record)): once started it owns the record and frees it when it ends. It
// sends a second, ready signal, which the starter waits for with zsock_wait:
// aErrNone once its ports are chosen and it answers; aErrBusy when every
// discovery slot of the host is taken, aErrResource without a poller, and it
// ends then. A model message sets the model; any other message on its pipe
// ends it.
void _serverWorker_multicastDiscovery(zsock_t* pipe, void* discovery);

// --- Request tests, shared with the fuzz target ---

// A multicast request: exactly 4 bytes holding 0xABCDDCBA little-endian.
bool aServerDiscovery_IsMulticastRequest(const uint8_t* data, size_t size);

// A beacon request: a payload that begins with the 20-byte search tag.
bool aServerDiscovery_IsBeaconRequest(const uint8_t* data, size_t size);
