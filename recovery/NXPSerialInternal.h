#pragma once
// What the LPC client's files share: the line end and the limits of its
// reads. The codec (NXPSerialCodec.cpp), the byte layer on the port
// (NXPSerialPort.cpp) and the commands (NXPSerialClass.cpp) each keep the
// rest to themselves.

#include <cstdint>

namespace nxpserial {

inline constexpr char kTerm[] = "\r\n";
// Handshakes tried before the chip is taken for absent: a chip that missed
// the first autobaud character (line noise, a port that just opened) takes
// the next.
inline constexpr unsigned kSyncTries = 3;
// Lines read for a command handler's answer to the line the autobaud
// question began: its echo, and answers to commands an earlier run left
// the chip busy with, may come first.
inline constexpr unsigned kTakeUpLines = 8;
// With the pause at 0 (a scripted chip, whose bytes are all there at once)
// nothing more can arrive, and a read ends after this many empty reads
// instead of waiting out its time; leading line feeds spend the same budget
// on any port (the larger one of a Write's checksum answer) so that a chip
// sending only line feeds is given up.
inline constexpr unsigned kEmptyReadBudget = 100;
inline constexpr unsigned kChecksumBudget = 2000;
inline constexpr uint64_t kLineCapacity = 1024;
inline constexpr uint64_t kNumberLineCapacity = 32;

}  // namespace nxpserial
