#pragma once
// The socket stream's bounds, for the stream and its tests. Not installed:
// programs go by aStreamSocket.h.

#include <cstdint>

#include "aStreamSocket.h"

// A write whose send buffer stays full tries this many times, this far apart.
inline constexpr int aSOCKET_MAX_SEND_RETRY = 10;
inline constexpr uint64_t aSOCKET_RETRY_DELAY_MS = 60;
// Every connect gives up after this long. A module on the local network
// answers a connection in milliseconds, and this leaves room for a first SYN
// lost and its retransmission a second later. Much longer, and the loops
// that look for a module again (five reconnects once its loader starts,
// then fifteen tries a second apart) keep a module gone for good from its
// verdict for minutes instead of about a minute; the kernel's own limit,
// six SYN retries, is more than two minutes per connect.
inline constexpr uint64_t aSOCKET_CONNECT_BOUND_MS = 2000;
