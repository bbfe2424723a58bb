/*
 * Turns hidapi-style report writes into SdpRom calls and queues the ROM's replies as input reports
 * that become readable at a due time. write sends report 1 to rom_.command and report 2 to
 * rom_.data. queue pads each reply and stamps it with now plus the delay. read waits on ready_
 * until the front report is due, its timeout passes or the ROM drops. input_ is shared under
 * mutex_; inject adds a report due at once.
 */
#include "SdpHidEndpoint.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace sdpsim {

namespace {
constexpr uint8_t kCommandReport = 1;
constexpr uint8_t kDataReport = 2;
constexpr size_t kCommandReportBytes = 17;
constexpr size_t kDataReportBytes = 1025;
}  // namespace

SdpHidEndpoint::SdpHidEndpoint(SdpRom& rom, size_t habReportBytes)
    : rom_(rom), habReportBytes_(std::clamp<size_t>(habReportBytes, 5, kInputReportBytes)) {}

void SdpHidEndpoint::queue(const std::vector<Reply>& replies, unsigned delayMs) {
  if (replies.empty()) return;
  // All replies from one write share a single due time.
  const Clock::time_point due = Clock::now() + std::chrono::milliseconds(delayMs);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Reply& r : replies) {
      // A payload longer than the report minus its ID byte is cut; a shorter one is left
      // zero-padded.
      Bytes report(r.report == 3 ? habReportBytes_ : kInputReportBytes, 0);
      report[0] = r.report;
      std::copy_n(r.payload.begin(), std::min(r.payload.size(), report.size() - 1), report.begin() + 1);
      input_.emplace_back(due, std::move(report));
    }
  }
  ready_.notify_all();
}

void SdpHidEndpoint::inject(const Bytes& report) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    input_.emplace_back(Clock::now(), report);
  }
  ready_.notify_all();
}

int SdpHidEndpoint::write(const uint8_t* data, size_t length) {
  if (rom_.dropped() || length == 0) return -1;
  const uint8_t id = data[0];
  rom_.note("REPORT " + std::to_string(id) + " " + std::to_string(length));
  const unsigned latency = rom_.faults().latencyMs;
  if (id == kCommandReport && length == kCommandReportBytes) {
    queue(rom_.command(data + 1), latency);
  } else if (id == kDataReport && length <= kDataReportBytes) {
    size_t used = 0;
    std::vector<Reply> replies = rom_.data(data + 1, length - 1, &used);
    // When the ROM expects no more data after this chunk, its replies also wait programMs.
    queue(replies, rom_.dataExpected() == 0 ? latency + rom_.faults().programMs : latency);
  } else {
    rom_.note("BAD_REPORT");
    return -1;
  }
  if (rom_.dropped()) {
    // Taken so that a reader between its check and its wait cannot miss this.
    { std::lock_guard<std::mutex> lock(mutex_); }
    ready_.notify_all();
    return -1;
  }
  return int(length);
}

int SdpHidEndpoint::read(uint8_t* data, size_t length, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  const Clock::time_point end =
      timeoutMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
  // A report counts once it is due; the wait wakes for the first one due.
  for (;;) {
    if (rom_.dropped()) break;
    const Clock::time_point now = Clock::now();
    // Reports leave strictly in queue order, so a due report behind one not yet due waits for it.
    if (!input_.empty() && input_.front().first <= now) break;
    if (now >= end) break;
    const Clock::time_point until = input_.empty() ? end : std::min(end, input_.front().first);
    // A negative timeout with an empty queue waits without any deadline.
    if (until == Clock::time_point::max())
      ready_.wait(lock);
    else
      ready_.wait_until(lock, until);
  }
  // Because a drop only ends the wait, a report already due is still returned after the line
  // drops.
  if (input_.empty() || input_.front().first > Clock::now()) return rom_.dropped() ? -1 : 0;
  Bytes report = std::move(input_.front().second);
  input_.pop_front();
  // Any part of the report beyond length is discarded.
  size_t n = std::min(length, report.size());
  std::memcpy(data, report.data(), n);
  return int(n);
}

}  // namespace sdpsim
