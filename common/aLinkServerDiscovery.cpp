// The search for link-sharing servers, by local multicast or by beacon, and
// the process-wide beacon interface lock.

#include "aLinkServerDiscovery.h"
#include "aLinkServerDiscoverySeam.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "aDeadline.h"
#include "aMulticast.h"
#include "aZmqSignals.h"

namespace {

// _configureBackup reserves at least this many characters in the backup string; a reserve never
// shrinks, so once it has grown, later calls do nothing.
constexpr size_t _BACKUP_CAPACITY = 100;
// Room for more than an answer, so that a longer datagram shows its length
// instead of being cut to the size of a valid one.
constexpr size_t kReceiveBufferSize = 512;
// One beacon interval: the beacon search lasts kDiscoveryBeaconAttempts of these, and one receive
// waits no longer than one interval.
constexpr std::chrono::milliseconds kBeaconWait{kDiscoveryBeaconIntervalMS};

// Taken by each set-and-lock or get-and-lock call and released only by
// zBeaconInterface_restoreAndUnlock or zBeaconInterface_unlock, so each locking call must be
// paired with one of those on the same thread.
std::mutex _interfaceLock;
// The interface in force before zBeaconInterface_backupSetAndLock changed it, put back by
// zBeaconInterface_restoreAndUnlock.
std::string _backupInterface;

void _configureBackup() {
  if (_backupInterface.capacity() < _BACKUP_CAPACITY)
    _backupInterface.reserve(_BACKUP_CAPACITY);
}

bool _isValidIpAddress(const char* text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text, &address) == 1;
}

// A null text gives false. Otherwise the text is accepted when it is empty, "*" or an IPv4
// address.
bool _isValidBeaconConfig(const char* text) {
  return text && (*text == '\0' || std::strcmp(text, "*") == 0 || _isValidIpAddress(text));
}

// A null interface from zsys_interface comes back as an empty string.
std::string sCurrentInterface() {
  aZmq_LeaveSignalsAlone();
  const char* value = zsys_interface();
  return value ? value : "";
}

// Asks the server holding slot i, if any, for its answer.
void sAskSlot(aDiscoverySearch& search, int slot) {
  // Each slot has its own port pair, offset from the base ports: slot 2 asks on the request base
  // port + 2 and hears on the answer base port + 2.
  const uint16_t requestPort = static_cast<uint16_t>(kDiscoveryMulticastRequestPort + slot);
  const uint16_t answerPort = static_cast<uint16_t>(kDiscoveryMulticastAnswerPort + slot);
  // A free request port means no server holds the slot.
  aMulticast* probe = aMulticast_Create(kDiscoveryLoopbackAddress, kDiscoveryMulticastGroupAddress, requestPort, false);
  if (probe) {
    aMulticast_Destroy(&probe);
    return;
  }
  // The answer socket is made before the request is sent, so an answer that comes straight back
  // has a socket to arrive on.
  aMulticast* answers =
      aMulticast_Create(kDiscoveryLoopbackAddress, kDiscoveryMulticastGroupAddress, answerPort, false);
  aMulticast* requests =
      aMulticast_Create(kDiscoveryLoopbackAddress, kDiscoveryMulticastGroupAddress, requestPort, true);
  const auto& request = kDiscoveryMulticastRequest;
  // The receive is skipped unless both sockets exist and the whole request went out; a shorter
  // send counts as a failure.
  if (answers && requests &&
      aMulticast_Send(requests, request.data(), request.size()) == static_cast<int>(request.size())) {
    uint8_t answer[kReceiveBufferSize];
    // One datagram at most is read per slot. It is handled with localOnly set, so an answer whose
    // address is not loopback is dropped.
    const int n = aMulticast_Receive(answers, answer, sizeof answer);
    if (n > 0)
      aDiscovery_HandleAnswer(&search, answer, static_cast<size_t>(n), true);
  }
  // Each socket is destroyed on its own, since either create may have failed.
  if (answers)
    aMulticast_Destroy(&answers);
  if (requests)
    aMulticast_Destroy(&requests);
}

// Slots are asked in order. A stop is only seen between slots, so a slot already being asked is
// finished first.
void _findLinkSpecs_multicast(aDiscoverySearch& search) {
  for (int slot = 0; slot < kDiscoveryMulticastSlots && !search.stopped; ++slot)
    sAskSlot(search, slot);
}

void _findLinkSpecs_beacon(aDiscoverySearch& search) {
  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  if (!beacon)
    return;
  zsock_send(beacon, "si", "CONFIGURE", static_cast<int>(kDiscoveryBeaconPort));
  char* own = zstr_recv(beacon);
  // Without an interface the beacon can neither send nor hear anything.
  const bool usable = own && *own;
  zstr_free(&own);
  if (usable) {
    zsock_send(beacon, "sbi", "PUBLISH", DISCOVERY_BEACON_FILTER, kDiscoveryBeaconFilterSize,
               kDiscoveryBeaconIntervalMS);
    zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
    // The search lasts its 22 attempts' worth of time however busy the
    // port is: counting deliveries instead would let the tags of other
    // searches and the repeats of one answer end it before slower servers
    // have answered.
    const aDeadline deadline(kDiscoveryBeaconAttempts * kBeaconWait);
    while (!search.stopped) {
      if (deadline.expired())
        break;
      zsock_set_rcvtimeo(beacon, deadline.pollMs(static_cast<int>(kBeaconWait.count())));
      zmsg_t* delivery = zmsg_recv(beacon);
      if (!delivery)
        continue;
      // A delivery is handled only when it has both a sender frame and a payload frame; otherwise
      // it is just destroyed.
      zframe_t* sender = zmsg_first(delivery);
      zframe_t* payload = zmsg_next(delivery);
      if (sender && payload)
        aDiscovery_HandleAnswer(&search, zframe_data(payload), zframe_size(payload), false);
      zmsg_destroy(&delivery);
    }
    // Publishing and listening are both ended before the actor is destroyed.
    zstr_sendx(beacon, "SILENCE", nullptr);
    zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
  }
  zactor_destroy(&beacon);
}

// The process-wide interface is switched to networkInterface and its lock is held for the whole
// beacon search, then the earlier interface is restored. A failed conversion or a rejected config
// returns before the lock is taken.
void _findLinkSpecs_beaconHelper(aDiscoverySearch& search, uint32_t networkInterface) {
  char text[kDiscoveryAddressTextSize];
  if (aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) == 0)
    return;
  if (!zBeaconInterface_backupSetAndLock(text))
    return;
  _findLinkSpecs_beacon(search);
  zBeaconInterface_restoreAndUnlock();
}

}  // namespace

// Returns 0 for a null callback. Interface 0, the loopback address or a machine with no IPv4
// interface listed gives the local multicast search; any other interface gives the beacon search
// on it. The result is the count the search reached.
uint8_t aDiscovery_Enumerate_aLanicModules(aDiscoveryCallback callback, void* ref, uint32_t networkInterface) {
  if (!callback)
    return 0;
  aDiscoverySearch search;
  search.callback = callback;
  search.ref = ref;
  const bool local = networkInterface == 0 || networkInterface == kDiscoveryLoopbackAddress;
  uint32_t interfaces[kDiscoveryMaxInterfaces];
  const uint32_t listed = aDiscovery_GetIPv4Interfaces(interfaces, kDiscoveryMaxInterfaces);
  if (local || listed == 0)
    _findLinkSpecs_multicast(search);
  else
    _findLinkSpecs_beaconHelper(search, networkInterface);
  return search.count;
}

// Stops once capacity entries are filled; an interface whose address is not IPv4 text is skipped.
// Addresses are stored as s_addr, in network byte order.
uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* interfaces, uint32_t capacity) {
  if (!interfaces)
    return 0;
  ziflist_t* list = ziflist_new();
  if (!list)
    return 0;
  uint32_t count = 0;
  for (const char* name = ziflist_first(list); name && count < capacity; name = ziflist_next(list)) {
    in_addr address{};
    const char* text = ziflist_address(list);
    if (text && ::inet_pton(AF_INET, text, &address) == 1)
      interfaces[count++] = address.s_addr;
  }
  ziflist_destroy(&list);
  return count;
}

size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t length) {
  if (!buffer || length < kDiscoveryAddressTextSize)
    return 0;
  std::memset(buffer, 0, length);
  const in_addr a{address};
  if (!::inet_ntop(AF_INET, &a, buffer, static_cast<socklen_t>(length)))
    return 0;
  return std::strlen(buffer);
}

// False means stop: the search is null or already stopped. A wrong-size datagram, a non-loopback
// address when localOnly is set, or a serial number already in seen is skipped with true. Anything
// else is passed to aDiscovery_Report, whose result is returned.
bool aDiscovery_HandleAnswer(aDiscoverySearch* search, const uint8_t* data, size_t size, bool localOnly) {
  if (!search || search->stopped)
    return false;
  if (!data || size != sizeof(linkSpec))
    return true;
  linkSpec spec;
  std::memcpy(&spec, data, sizeof spec);
  if (localOnly && spec.address != kDiscoveryLoopbackAddress)
    return true;
  for (const linkSpec& known : search->seen) {
    if (known.serialNumber == spec.serialNumber)
      return true;
  }
  return aDiscovery_Report(search, spec);
}

// A rejected config returns false without taking the lock. This call leaves the backup untouched,
// so it is paired with zBeaconInterface_unlock.
bool zBeaconInterface_setAndLock(const char* interface) {
  if (!_isValidBeaconConfig(interface))
    return false;
  _interfaceLock.lock();
  aZmq_LeaveSignalsAlone();
  zsys_set_interface(interface);
  return true;
}

bool zBeaconInterface_backupSetAndLock(const char* interface) {
  if (!_isValidBeaconConfig(interface))
    return false;
  _interfaceLock.lock();
  _configureBackup();
  _backupInterface = sCurrentInterface();
  zsys_set_interface(interface);
  return true;
}

void zBeaconInterface_restoreAndUnlock() {
  zsys_set_interface(_backupInterface.c_str());
  _interfaceLock.unlock();
}

void zBeaconInterface_unlock() {
  _interfaceLock.unlock();
}

std::string zBeaconInterface_get() {
  return sCurrentInterface();
}

// Returns with the lock held.
std::string zBeaconInterface_getAndLock() {
  _interfaceLock.lock();
  return sCurrentInterface();
}

std::string zBeaconInterface_getBackup() {
  return _backupInterface;
}

std::string zBeaconInterface_getBackupAndLock() {
  _interfaceLock.lock();
  return _backupInterface;
}
