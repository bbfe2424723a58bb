#pragma once
// Serial download transport over a UART terminal device (raw, 8N1, 115200
// baud). The report ID of each outgoing buffer is not sent. A reply is
// gathered as the 4 HAB bytes then the 4 status bytes.

#include <cstdint>
#include <memory>
#include <vector>

#include "SDPLoader_Interface.h"

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
 public:
  // A writeData that makes no progress for this long gives up and returns -1
  // (a port that stops taking or sending bytes would otherwise hold the
  // caller forever).
  static constexpr uint32_t WRITE_STALL_MS = 2000;

  // path is borrowed: the caller keeps the string alive for the transport's
  // lifetime. Opens nothing. strayBytes: what another protocol wrote to the
  // line before (a probe for another boot ROM); the ROM has taken them as
  // the start of a command, and init completes that command so that the
  // engine's commands are read whole.
  explicit Serial_SDPLoader(const char* path, uint64_t strayBytes = 0);
  // Lets written bytes go out, discards unread input and closes the device.
  // Output that does not go out for WRITE_STALL_MS (another program stopped
  // the port's output) is discarded too.
  ~Serial_SDPLoader() override;
  Serial_SDPLoader(const Serial_SDPLoader&) = delete;
  Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

  // Opens and configures the terminal; false when the path cannot be opened
  // or is not a terminal. Takes about one second (the line settles), and up
  // to one more when stray bytes are completed into a command the ROM may
  // leave unanswered. What an earlier user of the port left queued goes out
  // first, waited for until it stops going out for WRITE_STALL_MS.
  bool init() override;
  // Writes report[1..] and returns once the device has sent it (its output
  // queue is empty), so a reply window opened next counts from the line;
  // returns report.size() - 1, or -1 when the device failed or stalled.
  int64_t writeData(const std::vector<uint8_t>& report) override;
  // Takes the reply as it comes, until it is whole (8 bytes) or timeout_ms
  // have passed; a timeout of 0 takes only what is waiting.
  int64_t readData(std::vector<uint8_t>& out, uint32_t timeout_ms) override;
  // index <= 15 and at least (index + 2) * 4 bytes: the word at index + 4.
  bool getDataFromBuffer(const std::vector<uint8_t>& reply, uint32_t index, uint32_t& value) override;

 private:
  void completeStrayCommand();

  std::unique_ptr<PrivateSerial_SDPLoader> impl_;
};
