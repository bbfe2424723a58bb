#pragma once
// Where the tests and fuzz targets reach into an NXPSerialClass: a scripted
// chip is handed over as the stream in place of Connect, with the echo
// setting it speaks and no read pause (its bytes are all there at once), and
// Connect's choice of rate and port is read back.

#include <cstdint>

#include "NXPSerialClass.h"

struct NXPSerialClassSeam {
  static aStream*& Stream(NXPSerialClass& c) { return c.stream; }
  static bool& Echo(NXPSerialClass& c) { return c.echo; }
  static unsigned& ReadPauseMs(NXPSerialClass& c) { return c.readPauseMs; }
  static uint32_t Baud(const NXPSerialClass& c) { return c.baud; }
  static const char* Port(const NXPSerialClass& c) { return c.port; }
};
