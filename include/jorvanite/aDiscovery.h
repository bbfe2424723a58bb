#pragma once
// Finding modules: each enumeration lists the modules reachable over one
// transport and hands each, as a linkSpec, to the caller's callback.
//   USB (LINK_USB): the family's devices on the shared libusb context.
//   TCPIP (LINK_TCPIP): one 16-byte request to 232.2.2.2 port 9888 out of
//     every non-loopback IPv4 interface, then the 16-byte replies arriving
//     on port 9889 until 2 seconds pass without one (so it lasts at least 2
//     seconds), and never longer than kDiscoveryWholeWaitMS in all. The
//     searches of one host (of one network namespace) take turns on the
//     reply port, so that each hears every answer; each module (serial
//     number, address and port) is reported once.
//   aLanic (LINK_ALANIC): servers of shared links, by local multicast over
//     127.0.0.1 or, on another networkInterface, by a UDP beacon on port
//     8585 of that interface.
// Everything runs on the calling thread, callbacks included; no state is
// kept between calls. Enumeration reports no errors: what cannot be opened,
// read, set up or sent is passed over, and the count says what was found.
// A TCPIP search that cannot run at all (its reply port cannot be opened,
// or no request went out) also notes why in the calling thread's
// open-failure record (aOpenFailure.h).

#include <cstddef>
#include <cstdint>

#include "aLinkSpecifier.h"

// Called once per module found, in the order found, on the enumerating
// thread. *success is false on entry: set it true to have the module
// counted. Return false to stop (no further call is made). The specifier
// lives only for the call; copy what you keep. ref is the caller's pointer.
typedef bool (*aDiscoveryCallback)(const linkSpec* spec, bool* success, void* ref);

inline constexpr uint16_t kDiscoveryRequestPort = 9888;
inline constexpr uint16_t kDiscoveryReplyPort = 9889;
inline constexpr const char* kDiscoveryGroup = "232.2.2.2";
inline constexpr int kDiscoveryReplyTimeoutMS = 2000;
// The most a TCPIP search listens, however its replies are spaced: a
// neighbour sending to the reply port now and then must not keep it open.
inline constexpr int kDiscoveryWholeWaitMS = kDiscoveryReplyTimeoutMS + 3000;
// The most a TCPIP search waits for its turn on the reply port; past it, it
// finds nothing: listening beside whoever holds the turn would take that
// search's replies. A caller that holds the turn itself (the abstract Unix
// socket named kDiscoveryReplyPortTurnName, bound and listening) around its
// searches does not wait: its searches see their own process's turn.
inline constexpr int kDiscoveryTurnWaitMS = 60000;
// The turn's name in the abstract namespace (without the leading NUL).
inline constexpr char kDiscoveryReplyPortTurnName[] = "jorvanite-discovery-reply-port";

// The number of callbacks that set success (wrapping past 255). Types other
// than USB, TCPIP and aLanic, or a null callback, return 0 at once.
// networkInterface (IPv4, network order) is used by aLanic only.
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryCallback callback, void* ref, uint32_t networkInterface);

// A new specifier copied from the first module of that type with the given
// serial number, or null. The caller frees it with aLinkSpec_Destroy.
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);

// The same for the first module whose serial number is not 0.
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);
