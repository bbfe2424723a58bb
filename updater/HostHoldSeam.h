#pragma once
// What the tests change about the claims on modules that a run never does:
// the scope of the claims and the bound of the waits for them.

#include <cstdint>
#include <string>

// Puts this process's claims under a scope of their own, a name part before
// the serial number ("" is the host's, the default). Claims under one scope
// never meet claims under another: the test suite runs its simulated modules,
// which all answer to a few serial numbers, side by side, each test under a
// scope of its own.
void HostHold_SetScope(const std::string& scope);

// The most all of this process's waits for claims take together, counted
// from the first wait (HostHold::kWaitMS unless set).
void HostHold_SetWaitBound(uint32_t waitMS);
