#pragma once
// The replies of one search for modules: a TCPIP reply datagram decoded, and
// each module reported once. The TCPIP search and the searches for
// link-sharing servers (aLinkServerDiscovery.h) keep one each; the fuzz
// targets drive them with datagrams of their own. Not installed.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "aDiscovery.h"
#include "aLinkSpecifier.h"

// A reply datagram of size bytes received from `from` (IPv4, network
// order) as the specifier it describes, in *spec; false, *spec untouched,
// for a datagram too short to carry the serial number and port (below 8
// bytes). A datagram is read as a 16-byte record: bytes past 16 are not
// read, and one too short for byte 12 has model 0xFF.
bool aDiscovery_DecodeReply(const uint8_t* data, size_t size, uint32_t from, linkSpec* spec);

// One search's reports: each module found is remembered (to drop its
// repeats) and handed to the callback.
struct aDiscoverySearch {
  aDiscoveryCallback callback = nullptr;
  void* ref = nullptr;
  uint8_t count = 0;
  bool stopped = false;  // the callback asked to stop
  std::vector<linkSpec> seen;
};

// Remembers spec and hands it to the callback, counting it when the
// callback set success. False once the search must stop.
bool aDiscovery_Report(aDiscoverySearch* search, const linkSpec& spec);

// Takes one datagram received on the reply port: a well-formed reply new
// to the search (no reply reported before has the same serial number,
// address and port) is reported. The result says whether it was a
// well-formed reply (new or not); search->stopped once the search must stop.
bool aDiscovery_HandleReply(aDiscoverySearch* search, const uint8_t* data, size_t size, uint32_t from);
