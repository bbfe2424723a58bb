#pragma once
// Exchanges on one link, one module address at a time.
//
// A reply names its module, command, option and index, but not the request
// it answers: a get's subindex and an echo's sender are not in it. Two
// requests of one key to one module in flight at once cannot be told apart
// (each may take the other's reply), and an exchange that drops late replies
// of its key before sending would drop the other's. So every exchange with a
// module address takes that address's turn on its link, from before its late
// replies are dropped until its reply or its time-out, whichever Link, Module,
// thread or entity makes it. Each address has a turn of its own: modules
// behind one router are still asked side by side.
//
// A turn is re-entrant on its thread: a transfer of several requests or
// replies (a byte block, factory data) holds it across all of them, and the
// exchanges inside take it again. Place in the lock order: see aLinkInternal.h.

#include <cstdint>
#include <functional>
#include <mutex>

#include "aError.h"
#include "aLink.h"
#include "aPacket.h"

class aLinkExchangeTurn {
 public:
  // Waits for the turn of `address` on link `ref`. Holds nothing for an
  // invalid id: what it guards then fails on that id by itself.
  aLinkExchangeTurn(aLinkRef ref, uint8_t address);
  ~aLinkExchangeTurn();
  aLinkExchangeTurn(const aLinkExchangeTurn&) = delete;
  aLinkExchangeTurn& operator=(const aLinkExchangeTurn&) = delete;

 private:
  std::recursive_mutex* turn_ = nullptr;
};

// aLink_Exchange of a request to `address`, in that address's turn.
aErr aLink_ExchangeWith(aLinkRef ref, uint8_t address, const std::function<aErr()>& send, aPacketFilterProc filter,
                        void* filterRef, uint64_t msTimeout, aPacket** reply, bool* sent = nullptr,
                        aPacketFilterProc staleFilter = nullptr, void* staleRef = nullptr);

// The link's connection epoch now (aLink_GetConnectionEpoch), 0 for a link
// whose stream keeps none: noted before a request, so that its wait can tell
// a module that went from one that said nothing.
uint64_t aLink_NoteEpoch(aLinkRef ref);

// Waits as aLink_AwaitFirst does for the reply (*reply; the caller frees
// it). Without one the result says why: aErrConnection when the link does
// not run or its connection was lost or replaced since `epoch` was noted (a
// peer that closed its end leaves the link running), else aErrTimeout.
// aErrParam for a null reply.
aErr aLink_AwaitReply(aLinkRef ref, aPacketFilterProc filter, void* filterRef, uint64_t msTimeout, uint64_t epoch,
                      aPacket** reply);
