#pragma once
// Every local discovery slot of the host held, as fifty servers would hold
// them: a further server's responder finds no port. Only where the fixed
// ports are the test's own (a network namespace of its own).
#include <memory>
#include <vector>

#include "aLinkServerDiscovery.h"
#include "aMulticast.h"

namespace jvtest {

struct MulticastFree {
  void operator()(aMulticast* m) const { aMulticast_Destroy(&m); }
};
using HeldSlot = std::unique_ptr<aMulticast, MulticastFree>;

// The slots, in order; a null entry is a slot that could not be taken.
inline std::vector<HeldSlot> holdDiscoverySlots() {
  std::vector<HeldSlot> slots;
  for (int slot = 0; slot < kDiscoveryMulticastSlots; ++slot)
    slots.emplace_back(aMulticast_Create(0, kDiscoveryMulticastGroupAddress,
                                         static_cast<uint16_t>(kDiscoveryMulticastRequestPort + slot), false));
  return slots;
}

}  // namespace jvtest
