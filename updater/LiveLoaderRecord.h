#pragma once
// Which live loader a recovery port started. Every live loader of the
// default recovery image goes by the same serial number on USB, so a run
// whose boot ROM no longer answers cannot tell the one its port's chip runs
// (a run on that port was cut short after the jump) from another board's.
// A run keeps, in the store, one record per port it jumped a boot ROM on:
// written before the jump, so a run cut short right after it still leaves
// it; given the loader's fingerprint once that is read; gone once the
// loader is used up (a fingerprint command resets it, a recovery's transfer
// reboots it) or the port's boot ROM answers again. A rerun on the port
// goes on through a live loader already running only with that record, and
// only through one that answers with the fingerprint it holds.
//
// The port's identity is what names the device, not the path that reached
// it: a serial device by its major and minor numbers (a link names the
// same port), the boot ROM's HID device by its USB IDs. A record holds the
// host's boot id: after a reboot no loader of it runs any more.
//
// The record is <store>/.live-loader-<port identity>, a few text lines; a
// dot name, so store listings pass it over.

#include <cstdint>
#include <optional>
#include <string>

#include "Updater.h"

struct LiveLoaderRecord {
  uint32_t serialNumber = 0;  // the serial number the live loader goes by on USB
  bool hasFingerprint = false;
  Fingerprint fingerprint;  // the words the loader answered, once read
};

// The record a run on this port left, when it was written during this boot
// of the host; nothing when there is none or it cannot be read.
std::optional<LiveLoaderRecord> LiveLoaderRecord_Read(const std::string& storeBase, const std::string& port);

// Replaces the port's record. False when it cannot be kept (the store is not
// writable, the port's identity or the host's boot id cannot be had), with
// the reason in *why (may be null).
bool LiveLoaderRecord_Write(const std::string& storeBase, const std::string& port, const LiveLoaderRecord& record,
                            std::string* why = nullptr);

// Removes the port's record, when there is one.
void LiveLoaderRecord_Remove(const std::string& storeBase, const std::string& port);

bool SameFingerprint(const Fingerprint& a, const Fingerprint& b);

// "[ W0 W1 W2 W3 ]", as the fingerprint command prints it.
std::string FingerprintText(const Fingerprint& fingerprint);
