/*
 * Simulates a module's upgrade handler that answers upgrade-command packets. INIT starts a loader
 * exchange, PREPARE opens a block at an address, DATA pieces (or UEI option writes through the
 * command layer) fill it, SUM returns their byte sum, WRITE commits firmware pieces into a sparse
 * memory image, LOAD restarts into the loader and REBOOT returns to firmware. State guarded by
 * mutex_ is shared by the packet handler, the UEI option callback, link observers and runAfter
 * timers; the callbacks and timers hold weak pointers, so a destroyed loader turns them into
 * no-ops. Fault switches, many of them "next N" counters consumed by fire() and gated by the fault
 * phase, change replies, silence the module, darken the transport or hold it. The remaining
 * functions parse the sim program's loader options into a LoaderSetup, install one loader on the
 * module's own command layer and one per sub-module, and apply the faults to the one chosen.
 */
#include "SimLoader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "SimCommandLine.h"
#include "SimRouter.h"

namespace jvsim {

namespace {

constexpr uint8_t kStatusOk = 0;
// 24 h in milliseconds (86,400,000), the offline time given to a module that never comes back.
constexpr int kForeverMs = 24 * 3600 * 1000;

// "Next N" switch: -1 fires every time, N > 0 fires and counts down.
bool fire(std::atomic<int>& n) {
  // On a failed exchange, compare_exchange_weak writes the current value into v and the loop
  // decides again. For example, n = 2 fires twice and then stays at 0, and n = -1 fires every time
  // without being decremented.
  for (int v = n.load();;) {
    if (v == 0) return false;
    if (v < 0 || n.compare_exchange_weak(v, v - 1)) return true;
  }
}

// Most significant byte first, keeping only the low width bytes: 0x00012345 with width 4 gives 00
// 01 23 45, and with width 2 it gives 23 45.
void appendBig(Bytes& out, uint32_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Reads d[at] to d[at + width - 1] with no bounds check; onPrepare and onWrite check the packet
// length before calling it.
uint32_t readBig(const Bytes& d, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | d[at + i];
  return v;
}

// Stores bytes at an address, merging every run they touch.
void storeAt(MemoryImage& image, uint32_t address, const uint8_t* data, size_t length) {
  // An empty store leaves the image untouched, so no zero-length run is ever created.
  if (length == 0) return;
  // The end is held in 64 bits so that address + length past 4 GiB does not wrap and break the
  // comparisons below.
  uint64_t start = address, end = uint64_t{address} + length;
  // upper_bound finds the first run starting after address; only its predecessor can cover or
  // touch the new bytes from below.
  auto first = image.upper_bound(address);
  if (first != image.begin()) {
    auto before = std::prev(first);
    const uint64_t beforeEnd = before->first + uint64_t{before->second.size()};
    // Pieces arrive in order: growing the run they continue keeps a large
    // block from being copied once per packet.
    if (beforeEnd == start && (first == image.end() || first->first > end)) {
      // Fast path: the new bytes begin exactly where the previous run ends and the next run starts
      // beyond the new end. A next run starting exactly at end touches the new bytes and must be
      // merged, so it takes the general path.
      before->second.insert(before->second.end(), data, data + length);
      return;
    }
    // A previous run ending at or after start overlaps or touches the new bytes. For example, a
    // run at 0x100 of 0x10 bytes ends at 0x110, so a store at 0x108 begins merging from it.
    if (beforeEnd >= start) first = before;
  }
  // last moves past every run starting at or before the new end, so a run that merely touches the
  // end is joined too.
  auto last = first;
  while (last != image.end() && last->first <= end) ++last;
  // The merged span is the union of the new range and every run it touches, from the lowest run
  // start to the highest run end.
  if (first != last) {
    start = std::min<uint64_t>(start, first->first);
    auto back = std::prev(last);
    end = std::max<uint64_t>(end, back->first + uint64_t{back->second.size()});
  }
  // Every byte of the span is later overwritten, either by an old run or by the new data, because
  // each merged run overlaps or touches the new range.
  Bytes merged(static_cast<size_t>(end - start), 0);
  for (auto it = first; it != last; ++it) {
    std::copy(it->second.begin(), it->second.end(), merged.begin() + static_cast<long>(it->first - start));
  }
  // The new bytes are copied last, so they replace older bytes wherever the two overlap.
  std::copy(data, data + length, merged.begin() + static_cast<long>(address - start));
  image.erase(first, last);
  // start is the minimum of 32-bit addresses, so the narrowing cast keeps its value.
  image.emplace(static_cast<uint32_t>(start), std::move(merged));
}

}  // namespace

SimLoader::SimLoader(std::shared_ptr<SimCommands> commands, LoaderConfig config)
    : commands_(std::move(commands)), config_(config) {
  // Every option the loader answers goes through the command layer, so the loader cannot be built
  // without one.
  if (!commands_) throw std::invalid_argument("a loader needs its module's command layer");
}

SimLoader::~SimLoader() = default;

// setUeiData calls weak_from_this(), which needs the loader already owned by a shared_ptr. That is
// why the loader is made with make_shared and the option is registered here rather than in the
// constructor.
std::shared_ptr<SimLoader> SimLoader::install(SimModule& module, std::shared_ptr<SimCommands> commands,
                                              LoaderConfig config) {
  auto loader = std::make_shared<SimLoader>(std::move(commands), config);
  loader->module_ = &module;
  loader->setUeiData(true);
  module.addHandler(loader);
  std::weak_ptr<SimLoader> weak = loader;
  // The observer holds only a weak pointer, so it does not keep the loader alive; once the loader
  // is gone, link events are ignored.
  module.addLinkObserver([weak, &module](const std::string& event) {
    if (auto l = weak.lock()) l->linkEvent(module, event);
  });
  return loader;
}

// Installs a loader on a sub-module behind the router, reached through the module's link. With
// ownsLink false, darkNow never fires, and LOAD, REBOOT and drop faults never take that link
// offline.
std::shared_ptr<SimLoader> SimLoader::installSub(SimModule& module, SimRouter& router, uint8_t busAddress,
                                                 LoaderConfig config) {
  auto commands = router.subModule(busAddress);
  if (!commands) throw std::invalid_argument("no sub-module at that bus address");
  config.ownsLink = false;
  auto loader = std::make_shared<SimLoader>(std::move(commands), config);
  loader->module_ = &module;
  loader->setUeiData(true);
  router.addSubHandler(busAddress, loader);
  std::weak_ptr<SimLoader> weak = loader;
  module.addLinkObserver([weak, &module](const std::string& event) {
    if (auto l = weak.lock()) l->linkEvent(module, event);
  });
  return loader;
}

// Offers or withdraws a set-only Bytes option on the upgrade command. Writes of up to 65535 bytes
// are passed to takeUeiPiece; once the loader is destroyed, they are answered kInvalidOption.
void SimLoader::setUeiData(bool offered) {
  if (!offered) {
    commands_->removeOption(kCmdUpgrade, 0, upgrade::kDataUei);
    return;
  }
  OptionSpec spec;
  spec.option = upgrade::kDataUei;
  spec.type = ValueType::Bytes;
  spec.get = false;
  spec.set = true;
  spec.maxBytes = 65535;
  std::weak_ptr<SimLoader> weak = weak_from_this();
  spec.onSet = [weak](uint8_t, uint32_t, const Bytes& bytes) -> uint8_t {
    auto l = weak.lock();
    return l ? l->takeUeiPiece(bytes) : code::kInvalidOption;
  };
  commands_->addOption(kCmdUpgrade, 0, std::move(spec));
}

LoaderMode SimLoader::mode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode_;
}

// Puts the module straight into the loader, ready for firmware blocks, with no block open; the
// images, counters and faults are kept.
void SimLoader::enterLoader() {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = LoaderMode::Loader;
  loaderExchange_ = false;
  blockOpen_ = false;
  piece_.clear();
}

MemoryImage SimLoader::firmwareImage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return firmware_;
}

MemoryImage SimLoader::loaderImage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loader_;
}

// Address bytes that no run covers keep fill. For example, with a 4-byte run at 0x1000, a request
// for 4 bytes at 0x0FFE with fill 0xFF returns FF FF and then the run's first two bytes.
Bytes SimLoader::firmwareBytes(uint32_t address, size_t length, uint8_t fill) const {
  Bytes out(length, fill);
  const uint64_t want = address, wantEnd = uint64_t{address} + length;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [start, bytes] : firmware_) {
    const uint64_t from = std::max<uint64_t>(start, want), to = std::min<uint64_t>(start + bytes.size(), wantEnd);
    for (uint64_t a = from; a < to; ++a) out[a - want] = bytes[a - start];
  }
  return out;
}

std::vector<PreparedBlock> SimLoader::prepared() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return prepared_;
}

void SimLoader::clearFirmwareImage() {
  std::lock_guard<std::mutex> lock(mutex_);
  firmware_.clear();
  wroteFirmware_ = false;
}

// ---- requests -------------------------------------------------------------

void SimLoader::reply(SimModule& module, Bytes data) { module.send(Packet{address(), std::move(data)}); }

// The prefix holds at most "[XX] loader " plus the terminator, well within 24 bytes.
void SimLoader::event(SimModule& module, const std::string& text) {
  char prefix[24];
  std::snprintf(prefix, sizeof prefix, "[%02X] loader ", address());
  module.transcript().add(Dir::Event, {}, prefix + text);
}

// The caller must hold mutex_. Firmware blocks are taken only in loader mode after the loader
// exchange has ended with LOAD.
bool SimLoader::takingFirmware() const { return mode_ == LoaderMode::Loader && !loaderExchange_; }

// The caller must hold mutex_. A fault limited to a phase applies only while the module is taking
// firmware, or only while it is not, as the phase says.
bool SimLoader::applies() const {
  const int p = faults_.phase;
  return p == kPhaseAny || p == (takingFirmware() ? kPhaseFirmware : kPhaseLoader);
}

// Returns false only for packets that are not upgrade requests to this address, so other handlers
// can see them. A consumed packet returns true even when nothing is answered.
bool SimLoader::handle(SimModule& module, const Packet& packet) {
  const Bytes& d = packet.data;
  // UEI requests on entity 0x5F (option bytes with flags) are the command layer's.
  if (packet.address != address() || d.size() < 2 || d[0] != kCmdUpgrade || d[1] > upgrade::kStatus) return false;
  bool darkHere = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A vanished or dark module swallows the packet without a transcript event.
    if (mode_ == LoaderMode::Gone || dark_) return true;
    if (held_) {
      event(module, "held: not answered");
      return true;
    }
    // startQuiet is tried only on DATA packets, and the packet that starts the spell is itself
    // swallowed.
    if (silent_ || quiet_ || (d[1] == upgrade::kData && startQuiet(module))) {
      event(module, "silent");
      return true;
    }
    // darkPiece is decided under the lock, but goDark takes mutex_ and calls the transport itself,
    // so it runs after the lock is released.
    darkHere = d[1] == upgrade::kData && d.size() > 2 && darkPiece();
  }
  if (darkHere) {
    goDark(module, "at a firmware piece");
    return true;
  }
  switch (d[1]) {
    case upgrade::kInit: onInit(module); break;
    case upgrade::kPrepare: onPrepare(module, d); break;
    case upgrade::kData: onData(module, d); break;
    case upgrade::kSum: onSum(module); break;
    case upgrade::kWrite: onWrite(module, d); break;
    case upgrade::kLoad: onLoad(module); break;
    case upgrade::kReboot: onReboot(module); break;
    default:
      event(module, "option not understood");
      break;
  }
  return true;
}

// Answers with the load base as four big-endian bytes. The short-reply fault drops the last byte,
// so a base of 0x10000000 is sent as 10 00 00.
void SimLoader::onInit(SimModule& module) {
  bool shortReply = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The loader too takes a loader after INIT: a host that finds the module
    // already in its loader (an update cut short) starts over from INIT.
    loaderExchange_ = true;
    loader_.clear();
    blockOpen_ = false;
    piece_.clear();
    shortReply = fire(faults_.shortInit);
  }
  stats_.inits++;
  Bytes out{kCmdUpgrade, upgrade::kInit};
  appendBig(out, config_.loadBase, 4);
  if (shortReply) {
    out.pop_back();
    event(module, "fault short INIT reply");
  }
  reply(module, std::move(out));
}

// The packet is the command, option, d[2] (kept in prepared_), and a four-byte big-endian address
// in d[3..6], 7 bytes in all. The previous block is closed first, so a refused PREPARE leaves no
// block open. The reply carries the status and the piece size, which is 0 on refusal.
void SimLoader::onPrepare(SimModule& module, const Bytes& d) {
  uint8_t status = kStatusOk;
  uint16_t size = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    blockOpen_ = false;
    piece_.clear();
    if (d.size() != 7) {
      status = code::kSize;
    } else if (mode_ == LoaderMode::Firmware && !loaderExchange_) {
      status = code::kInvalidOption;  // no loader exchange under way
    } else if (applies() && fire(faults_.prepareError)) {
      // The status is at least 1, so an injected error never reads as success.
      status = static_cast<uint8_t>(std::max(1, faults_.prepareStatus.load()));
      event(module, "fault PREPARE error");
    } else {
      blockOpen_ = true;
      blockAddress_ = readBig(d, 3, 4);
      blockWritten_ = 0;
      pieceSize_ = config_.blockSize;
      if (applies() && fire(faults_.blockSizeZero)) {
        pieceSize_ = 0;
        event(module, "fault block size 0");
      }
      size = pieceSize_;
      prepared_.push_back({mode_, d[2], blockAddress_});
      // firmwareBlocks_ is incremented before the compare, so quietAtBlock 0 never arms. With 3,
      // the third firmware PREPARE arms the spell and the next DATA packet starts it.
      if (takingFirmware()) quietHere_ = ++firmwareBlocks_ == faults_.quietAtBlock;
    }
  }
  stats_.prepares++;
  Bytes out{kCmdUpgrade, upgrade::kStatus, status};
  appendBig(out, size, 2);
  reply(module, std::move(out));
}

// The caller must hold mutex_. Loader bytes go into loader_ at once, at the block address plus the
// bytes so far; firmware bytes wait in piece_ until WRITE. With a piece size of 256, a 200-byte
// piece is taken and a following 100-byte piece is refused.
bool SimLoader::takePiece(const Bytes& bytes) {
  if (!blockOpen_) return false;
  // A firmware piece is bounded by the size PREPARE announced; a loader
  // block is taken whole, however long: the host sends it with no WRITE
  // between its pieces.
  if (takingFirmware() && piece_.size() + bytes.size() > pieceSize_) return false;
  if (!takingFirmware()) {
    storeAt(loader_, static_cast<uint32_t>(blockAddress_ + piece_.size()), bytes.data(), bytes.size());
  }
  piece_.insert(piece_.end(), bytes.begin(), bytes.end());
  return true;
}

// The caller must hold mutex_. Unlike fire(), any non-positive value disables this switch. With 3,
// the third accepted piece turns the module silent and the counter stays at 0 afterwards.
bool SimLoader::countPiece() {
  if (faults_.silenceAfterData <= 0 || !applies()) return false;
  if (--faults_.silenceAfterData > 0) return false;
  silent_ = true;
  return true;
}

// The reply's count byte is what the loader took: 0 for an empty or oversized packet, no open
// block, or a piece over the announced size.
void SimLoader::onData(SimModule& module, const Bytes& d) {
  const Bytes bytes(d.begin() + 2, d.end());
  uint8_t taken = 0;
  bool wentSilent = false, wrong = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!bytes.empty() && bytes.size() <= upgrade::kMaxDataBytes) {
      if (applies() && fire(faults_.wrongDataCount)) {
        wrong = true;
        // The injected count never matches what was sent: 10 bytes are reported as 9, and a single
        // byte as 2. The bytes themselves are not stored.
        taken = static_cast<uint8_t>(bytes.size() > 1 ? bytes.size() - 1 : 2);
      } else if (takePiece(bytes)) {
        taken = static_cast<uint8_t>(bytes.size());
        wentSilent = countPiece();
      }
    }
  }
  if (wrong) event(module, "fault DATA count");
  if (taken && !wrong) stats_.dataPackets++;
  reply(module, {kCmdUpgrade, upgrade::kData, taken});
  if (wentSilent) event(module, "fault silence from here on");
}

// The UEI path for block pieces. The returned code is the answer the command layer gives to the
// option write.
uint8_t SimLoader::takeUeiPiece(const Bytes& bytes) {
  bool darkHere = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    darkHere = !dark_ && module_ && darkPiece();
  }
  // The block's acknowledgement, if any, goes nowhere.
  if (darkHere) goDark(*module_, "at a firmware piece");
  std::lock_guard<std::mutex> lock(mutex_);
  // Gone, silent or dark modules answer kIO; the dark check also covers a goDark that has just run
  // above.
  if (mode_ == LoaderMode::Gone || silent_ || dark_) return code::kIO;
  if (!takePiece(bytes)) return code::kSize;
  stats_.ueiPieces++;
  if (countPiece()) {
    // The acknowledgement of this block still goes out; nothing after it.
    auto& f = commands_->faults();
    f.command = kCmdUpgrade;
    f.option = -1;
    f.silence = -1;
  }
  return code::kNone;
}

// A 32-bit byte sum of the piece held since the last WRITE (for a loader block, the whole block),
// which wraps on overflow. For example, 01 02 FF sums to 0x102; the mismatch fault adds 1.
void SimLoader::onSum(SimModule& module) {
  uint32_t sum = 0;
  bool wrong = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint8_t b : piece_) sum += b;
    wrong = applies() && fire(faults_.sumMismatch);
  }
  if (wrong) {
    sum += 1;
    event(module, "fault SUM mismatch");
  }
  stats_.sums++;
  Bytes out{kCmdUpgrade, upgrade::kStatus, kStatusOk};
  appendBig(out, sum, 4);
  reply(module, std::move(out));
}

// The packet is the command, option, and a two-byte big-endian length, which must equal the bytes
// held. Successive WRITEs in one block lay their pieces end to end: two 256-byte pieces in a block
// at 0x2000 land at 0x2000 and 0x2100.
void SimLoader::onWrite(SimModule& module, const Bytes& d) {
  uint8_t status = kStatusOk;
  bool shortReply = false, hold = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!takingFirmware()) {
      status = code::kInvalidOption;  // a loader block is only held, never written
    } else if (d.size() != 4 || !blockOpen_ || readBig(d, 2, 2) != piece_.size()) {
      status = code::kSize;
    } else {
      storeAt(firmware_, blockAddress_ + blockWritten_, piece_.data(), piece_.size());
      blockWritten_ += static_cast<uint32_t>(piece_.size());
      piece_.clear();
      wroteFirmware_ = true;
      stats_.writes++;
      // exchange(false) clears the switch, so only the first accepted firmware WRITE holds.
      hold = faults_.holdAtWrite.exchange(false);
    }
    if (hold) {
      // Whole-piece blocks go to the command layer, which must keep quiet
      // on the loader's entity as well.
      auto& f = commands_->faults();
      held_ = true;
      // The command layer's previous fault values are saved here so that endHold can restore them.
      heldCommand_ = f.command.exchange(kCmdUpgrade);
      heldOption_ = f.option.exchange(-1);
      heldSilence_ = f.silence.exchange(-1);
    }
    // A hold sends nothing, so the short-reply counter is not consumed while holding.
    shortReply = !hold && applies() && fire(faults_.shortWrite);
  }
  if (hold) {
    event(module, "hold at the first firmware WRITE: its piece is written, nothing is answered until released");
    return;
  }
  if (status != kStatusOk) event(module, "WRITE refused");
  if (shortReply) {
    event(module, "fault short WRITE reply");
    // The short reply lacks its status byte.
    reply(module, {kCmdUpgrade, upgrade::kStatus});
    return;
  }
  reply(module, {kCmdUpgrade, upgrade::kStatus, status});
}

// In the loader, LOAD ends the loader exchange and is echoed at once. In firmware, it restarts
// into the loader. A vanished module never gets here, because handle swallows its packets.
void SimLoader::onLoad(SimModule& module) {
  const Packet echo{address(), {kCmdUpgrade, upgrade::kLoad}};
  bool restart = false, echoNow = true, gone = false, darkLoad = false, keepsRunning = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mode_ == LoaderMode::Loader) {
      // Already running a loader: it takes firmware blocks from here on.
      keepsRunning = loaderExchange_;
      loaderExchange_ = false;
      blockOpen_ = false;
      piece_.clear();
    } else if (mode_ == LoaderMode::Firmware) {
      restart = true;
      darkLoad = darkNow(DarkAt::Load);
      // The module never returns with the never-back fault, or when it goes dark at LOAD with no
      // positive dark time.
      gone = faults_.neverComesBack || (darkLoad && faults_.darkForMs <= 0);
      mode_ = gone ? LoaderMode::Gone : LoaderMode::Loader;
      loaderExchange_ = false;
      blockOpen_ = false;
      piece_.clear();
      firmwarePieces_ = 0;
      // The echo is withheld when the module vanishes, goes dark, has the no-echo fault, or
      // restarts by dropping a link it owns. echoPending_ then lets linkEvent send it on the next
      // link.
      echoNow = !gone && !darkLoad && !faults_.noLoadEcho && !(config_.restartDropsLink && config_.ownsLink);
      echoPending_ = !gone && !echoNow;
      // Incrementing the generation makes any echo timer already scheduled give up.
      ++echoGeneration_;
    }
  }
  if (restart) stats_.loads++;
  if (echoNow) module.send(echo);
  if (keepsRunning) event(module, "already in the loader: it keeps running");
  if (!restart) return;
  if (darkLoad) {
    goDark(module, gone ? "after LOAD (the loader never comes up)" : "after LOAD");
    return;
  }
  // The echo fault goes dark only after the echo has gone out.
  if (echoNow && darkNow(DarkAt::Echo)) {
    goDark(module, "after the LOAD echo");
    return;
  }
  if (echoNow && !gone) scheduleDropAfterLoad(module);
  if (gone) {
    event(module, "restart: never comes back");
    // A module that owns the link goes offline for a day. A sub-module instead only silences its
    // command layer.
    if (config_.ownsLink) {
      module.faults().silent = true;
      module.transport().goOffline(kForeverMs);
    } else {
      commands_->faults().command = -1;
      commands_->faults().silence = -1;
    }
    return;
  }
  event(module, echoNow ? "restart into the loader" : "restart into the loader, echo on the next link");
  if (config_.restartDropsLink && config_.ownsLink) module.transport().goOffline(config_.restartOfflineMs);
}

// With the ignore fault, REBOOT changes nothing and answers nothing. A rebootBackMs of 0 or more
// overrides the configured offline time.
void SimLoader::onReboot(SimModule& module) {
  if (faults_.ignoreReboot) {
    event(module, "fault REBOOT ignored");
    return;
  }
  bool newBuild = false;
  const int configured = faults_.rebootBackMs;
  const int backMs = configured >= 0 ? configured : config_.rebootOfflineMs;
  const bool dark = darkNow(DarkAt::Reboot);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The new build is shown only when rebooting from the loader after a firmware WRITE since the
    // image was last cleared, unless the keep-old-image fault is set.
    newBuild = mode_ == LoaderMode::Loader && wroteFirmware_ && config_.buildAfterReboot != 0 && !faults_.keepOldImage;
    mode_ = LoaderMode::Firmware;
    loaderExchange_ = false;
    blockOpen_ = false;
    piece_.clear();
    silent_ = false;
    echoPending_ = false;
    // While rebooting_ is set, backAt_ waits for the "online" link event; otherwise the module
    // counts as back at once.
    rebooting_ = config_.ownsLink && (backMs > 0 || dark);
    if (!rebooting_) backAt_ = std::chrono::steady_clock::now();
  }
  stats_.reboots++;
  event(module, faults_.keepOldImage ? "reboot onto the old image" : "reboot");
  if (newBuild) {
    commands_->set(kOptBuild, config_.buildAfterReboot);
    if (config_.versionAfterReboot != 0) commands_->set(kOptVersion, config_.versionAfterReboot);
  }
  if (dark) {
    goDark(module, "at REBOOT");
  } else if (config_.ownsLink) {
    module.transport().goOffline(backMs, faults_.rebootRestart);
  }
}

// Ends a silence, a quiet spell and any hold all at once.
void SimLoader::endSilence(SimModule& module) {
  bool wasHeld = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = false;
    quiet_ = false;
    wasHeld = endHold();
  }
  event(module, wasHeld ? "hold released" : "silence over");
}

// The caller must hold mutex_. Puts back the command-layer fault values saved at the hold.
bool SimLoader::endHold() {
  if (!held_) return false;
  held_ = false;
  auto& f = commands_->faults();
  f.command = heldCommand_;
  f.option = heldOption_;
  f.silence = heldSilence_;
  return true;
}

// Empty until a reboot brings the module back, either at once or on the next "online" event.
std::optional<SteadyTime> SimLoader::backAt() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return backAt_;
}

// ---- the echo on the next link ------------------------------------------

void SimLoader::linkEvent(SimModule& module, const std::string& event) {
  // Coming online completes a reboot's timing and ends any darkness.
  if (event == "online") {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rebooting_) backAt_ = std::chrono::steady_clock::now();
    rebooting_ = false;
    dark_ = false;
  }
  // An unplugged module is no longer held by the host that was cut off.
  if (event.rfind("disconnect", 0) == 0) {
    // rfind(..., 0) == 0 is a prefix test, so any event beginning "disconnect" releases the hold.
    bool wasHeld = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wasHeld = endHold();
    }
    if (wasHeld) this->event(module, "hold released: the link dropped");
  }
  // A host that opens a link sends its force route, and may synchronise.
  if (event == "connect" || event == "force route" || event == "sync") scheduleEcho(module);
}

// Each call increments the generation, so only the latest timer sends the echo. With
// echoAfterSyncMs 200, a connect at 0 ms and a sync at 50 ms give one echo at 250 ms; the timer
// due at 200 ms finds a stale generation and does nothing.
void SimLoader::scheduleEcho(SimModule& module) {
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!echoPending_) return;
    generation = ++echoGeneration_;
  }
  // Each further query of the handshake moves the echo on: it goes out once
  // the host has finished settling the link and drained what came before.
  std::weak_ptr<SimLoader> weak = weak_from_this();
  module.runAfter(config_.echoAfterSyncMs, [weak, &module, generation] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      // REBOOT clears echoPending_, and a later LOAD increments the generation; either one cancels
      // this echo.
      if (!self->echoPending_ || self->echoGeneration_ != generation) return;
      self->echoPending_ = false;
    }
    self->event(module, "LOAD echo on the new link");
    module.send(Packet{self->address(), {kCmdUpgrade, upgrade::kLoad}});
  });
}

// Only a module owning its link, with a positive delay, drops the link after the LOAD echo.
void SimLoader::scheduleDropAfterLoad(SimModule& module) {
  const int ms = faults_.dropAfterLoadMs;
  if (ms <= 0 || !config_.ownsLink) return;
  std::weak_ptr<SimLoader> weak = weak_from_this();
  module.runAfter(ms, [weak, &module] {
    auto self = weak.lock();
    if (!self) return;
    self->event(module, "fault link dropped after LOAD");
    module.transport().goOffline(self->config_.restartOfflineMs, self->faults_.dropAfterLoadHow);
  });
}

// The caller holds mutex_. The armed flag is one-shot, and the timer clears quiet_ after
// quietForMs unless the loader is gone by then.
bool SimLoader::startQuiet(SimModule& module) {
  if (!quietHere_ || !takingFirmware()) return false;
  quietHere_ = false;
  quiet_ = true;
  event(module, "fault quiet spell");
  std::weak_ptr<SimLoader> weak = weak_from_this();
  module.runAfter(faults_.quietForMs, [weak, &module] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->quiet_ = false;
    }
    self->event(module, "quiet spell over");
  });
  return true;
}

// Dark faults never fire on a loader that does not own its link.
bool SimLoader::darkNow(DarkAt at) const { return config_.ownsLink && faults_.darkAt == at; }

// The caller must hold mutex_. Counts only the packets that start a firmware piece (a block open
// and nothing pending), after PREPARE or after WRITE. The counter restarts at each LOAD restart.
// With darkAtCount 3, the third such packet goes dark instead of being taken.
bool SimLoader::darkPiece() {
  if (!takingFirmware() || !blockOpen_ || !piece_.empty()) return false;
  ++firmwarePieces_;
  return darkNow(DarkAt::Piece) && firmwarePieces_ == faults_.darkAtCount;
}

// darkAt is reset to Never first, so each dark fault fires once. The open block is dropped, and
// dark_ swallows packets until the "online" link event.
void SimLoader::goDark(SimModule& module, const char* moment) {
  const int ms = faults_.darkForMs;
  faults_.darkAt = DarkAt::Never;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dark_ = true;
    blockOpen_ = false;
    piece_.clear();
  }
  std::string why;
  if (!module.transport().goDark(ms, &why)) {
    // Without the darkness the fault would pass for a silent module.
    std::fprintf(stderr, "sim: cannot go dark %s: %s\n", moment, why.c_str());
    event(module, "fault dark failed: " + why);
    return;
  }
  char text[128];
  // A positive time is a timed spell; anything else stays dark for good.
  if (ms > 0) {
    std::snprintf(text, sizeof text, "fault dark %s for %d ms", moment, ms);
  } else {
    std::snprintf(text, sizeof text, "fault dark %s for good", moment);
  }
  event(module, text);
}

// ---- the sim program's options ------------------------------------------

namespace {

bool number(const std::string& s, int64_t min, int64_t max, int64_t* out, int base = 0) {
  return parseNumber(s, min, max, out, base);
}

// How a link ends, by its option name: false when it names none.
bool restartNamed(const std::string& how, Restart* out) {
  *out = how == "close" ? Restart::Close : how == "silent" ? Restart::Silent : Restart::Reset;
  // out is written even for an unknown name (as Reset); only the return value says whether the
  // name was valid.
  return how == "reset" || how == "close" || how == "silent";
}

// "WHEN:MS": load, echo, pieceN or reboot; MS 0 or "forever" for good.
bool parseDark(const std::string& v, LoaderSetup* s) {
  // For example, "piece3:500" goes dark at the third firmware piece for 500 ms, "load:forever"
  // sets kDarkForever, and "reboot:0" gives 0 ms.
  const auto colon = v.find(':');
  if (colon == std::string::npos) return false;
  const std::string when = v.substr(0, colon), ms = v.substr(colon + 1);
  int64_t n = 0;
  if (when == "load") {
    s->darkAt = DarkAt::Load;
  } else if (when == "echo") {
    s->darkAt = DarkAt::Echo;
  } else if (when == "reboot") {
    s->darkAt = DarkAt::Reboot;
  } else if (when.rfind("piece", 0) == 0 && number(when.substr(5), 1, 1000000, &n, 10)) {
    s->darkAt = DarkAt::Piece;
    s->darkAtCount = static_cast<int>(n);
  } else {
    return false;
  }
  if (ms == "forever") {
    s->darkForMs = kDarkForever;
    return true;
  }
  if (!number(ms, 0, 3600000, &n, 10)) return false;
  s->darkForMs = static_cast<int>(n);
  return true;
}

// Copies the parsed switches into the target loader. A negative serial or model leaves that
// command-layer value as it was.
void applyFaults(SimLoader& loader, SimCommands& commands, const LoaderSetup& s) {
  auto& f = loader.faults();
  f.phase = s.phase;
  f.wrongDataCount = s.dataCount;
  f.sumMismatch = s.sum;
  f.prepareError = s.prepare;
  f.prepareStatus = s.prepareStatus;
  f.blockSizeZero = s.blockZero;
  f.shortInit = s.shortInit;
  f.shortWrite = s.shortWrite;
  f.noLoadEcho = s.noLoadEcho;
  f.silenceAfterData = s.silenceAfter;
  f.neverComesBack = s.neverBack;
  f.rebootRestart = s.rebootRestart;
  f.rebootBackMs = s.rebootBackMs;
  f.ignoreReboot = s.ignoreReboot;
  f.keepOldImage = s.keepOldImage;
  f.dropAfterLoadMs = s.dropAfterLoadMs;
  f.dropAfterLoadHow = s.dropAfterLoadHow;
  f.quietAtBlock = s.quietAtBlock;
  f.quietForMs = s.quietForMs;
  f.darkAt = s.darkAt;
  f.darkAtCount = s.darkAtCount;
  f.darkForMs = s.darkForMs;
  f.holdAtWrite = s.holdAtWrite;
  // Without the UEI option, pieces can arrive only as DATA packets.
  if (s.noUei) loader.setUeiData(false);
  if (s.serial >= 0) commands.set(kOptSerialNumber, static_cast<uint32_t>(s.serial));
  if (s.model >= 0) commands.set(kOptModel, static_cast<uint32_t>(s.model));
}

}  // namespace

const char* loaderUsage() {
  return "           [--block-size N] [--restart-drops] [--build-after N] [--version-after X.Y.Z]\n"
         "           [--fault-phase loader|firmware|any]\n"
         "           [--fault-data-count N] [--fault-sum N] [--fault-prepare N[:STATUS]] [--fault-block-zero N]\n"
         "           [--fault-short-init N] [--fault-short-write N] [--fault-no-load-echo] [--fault-no-uei]\n"
         "           [--fault-serial HEX] [--fault-model N] [--fault-silence-after N] [--fault-never-back]\n"
         "           [--fault-reboot reset|close|silent[:MS]] [--fault-ignore-reboot]\n"
         "           [--fault-old-build]\n"
         "           [--fault-drop-after-load MS[:reset|close|silent]] [--fault-quiet BLOCK:MS]\n"
         "           [--fault-dark load|echo|pieceN|reboot:MS|forever] [--fault-hold write]\n";
}

// Returns 0 for an option that is not the loader's, 1 when it is consumed, and -1 on a missing or
// bad value. Valueless flags return 1 through the comma operator.
int parseLoaderOption(int argc, char** argv, int& i, LoaderSetup& s) {
  const std::string a = argv[i];
  if (a == "--restart-drops") return s.config.restartDropsLink = true, 1;
  if (a == "--fault-no-load-echo") return s.noLoadEcho = true, 1;
  if (a == "--fault-no-uei") return s.noUei = true, 1;
  if (a == "--fault-never-back") return s.neverBack = true, 1;
  if (a == "--fault-ignore-reboot") return s.ignoreReboot = true, 1;
  if (a == "--fault-old-build") return s.keepOldImage = true, 1;
  struct Counted {
    const char* name;
    int* target;
  };
  const Counted counted[] = {{"--fault-data-count", &s.dataCount}, {"--fault-sum", &s.sum},
                             {"--fault-block-zero", &s.blockZero}, {"--fault-short-init", &s.shortInit},
                             {"--fault-short-write", &s.shortWrite}, {"--fault-silence-after", &s.silenceAfter}};
  const Counted* count = nullptr;
  // Keeps the counted entry whose name matches, if any.
  for (const auto& c : counted) count = a == c.name ? &c : count;
  static const char* const kValued[] = {"--block-size", "--build-after", "--version-after", "--fault-phase", "--fault-prepare",
                                        "--fault-serial", "--fault-model", "--fault-reboot",
                                        "--fault-drop-after-load", "--fault-quiet", "--fault-dark", "--fault-hold"};
  bool valued = count != nullptr;
  for (const char* o : kValued) valued = valued || a == o;
  if (!valued) return 0;
  const char* value = optionValue(argc, argv, i);
  if (!value) return -1;
  const std::string v = value;
  int64_t n = 0;
  bool ok = true;
  if (count) {
    // Counted faults take -1 (fire every time), 0 (off) or a count of next uses.
    ok = number(v, -1, 1000000, &n, 10);
    *count->target = static_cast<int>(n);
  } else if (a == "--block-size") {
    ok = number(v, 1, 65535, &n);
    s.config.blockSize = static_cast<uint16_t>(n);
  } else if (a == "--build-after") {
    ok = number(v, 1, 0xFFFFFFFFLL, &n);
    s.config.buildAfterReboot = static_cast<uint32_t>(n);
  } else if (a == "--version-after") {
    ok = parseVersion(v, &n) && n != 0;
    s.config.versionAfterReboot = static_cast<uint32_t>(n);
  } else if (a == "--fault-phase") {
    ok = v == "loader" || v == "firmware" || v == "any";
    s.phase = v == "loader" ? kPhaseLoader : v == "firmware" ? kPhaseFirmware : kPhaseAny;
  } else if (a == "--fault-prepare") {
    const auto colon = v.find(':');
    // With no colon, substr(0, npos) is the whole value, and the status stays as it was.
    ok = number(v.substr(0, colon), -1, 1000000, &n, 10);
    s.prepare = static_cast<int>(n);
    if (ok && colon != std::string::npos) {
      ok = number(v.substr(colon + 1), 1, 255, &n);
      s.prepareStatus = static_cast<int>(n);
    }
  } else if (a == "--fault-serial") {
    ok = number(v, 0, 0xFFFFFFFFLL, &n, 16);
    s.serial = n;
  } else if (a == "--fault-reboot") {
    const auto colon = v.find(':');
    ok = restartNamed(v.substr(0, colon), &s.rebootRestart);
    if (ok && colon != std::string::npos) {
      ok = number(v.substr(colon + 1), 0, 3600000, &n, 10);
      s.rebootBackMs = static_cast<int>(n);
    }
  } else if (a == "--fault-drop-after-load") {
    const auto colon = v.find(':');
    ok = number(v.substr(0, colon), 1, 3600000, &n, 10);
    s.dropAfterLoadMs = static_cast<int>(n);
    if (ok && colon != std::string::npos) {
      ok = restartNamed(v.substr(colon + 1), &s.dropAfterLoadHow);
    }
  } else if (a == "--fault-quiet") {
    const auto colon = v.find(':');
    // Both parts are required, for example "3:2000" for the third firmware block, quiet for 2000
    // ms.
    ok = colon != std::string::npos && number(v.substr(0, colon), 1, 1000000, &n, 10);
    s.quietAtBlock = static_cast<int>(n);
    ok = ok && number(v.substr(colon + 1), 1, 3600000, &n, 10);
    s.quietForMs = static_cast<int>(n);
  } else if (a == "--fault-dark") {
    ok = parseDark(v, &s);
  } else if (a == "--fault-hold") {
    ok = v == "write";  // the first firmware WRITE: the one point a hold falls on
    s.holdAtWrite = ok;
  } else if (a == "--fault-model") {
    ok = number(v, 0, 255, &n);
    s.model = static_cast<int>(n);
  }
  if (!ok) {
    std::fprintf(stderr, "sim: bad value for %s: \"%s\"\n", a.c_str(), v.c_str());
    return -1;
  }
  return 1;
}

// Uses the first command layer at the module's own address and the first router found. faultSub <
// 0 puts the faults on the top loader; otherwise they go on the sub-module at that bus address,
// and the call fails if there is none.
bool installLoaders(SimModule& module, const LoaderSetup& setup, int faultSub, std::shared_ptr<SimLoader>* faulted) {
  std::shared_ptr<SimCommands> own;
  std::shared_ptr<SimRouter> router;
  for (const auto& h : module.handlers()) {
    if (auto c = std::dynamic_pointer_cast<SimCommands>(h); c && !own && c->address() == module.config().address) {
      own = c;
    }
    if (auto r = std::dynamic_pointer_cast<SimRouter>(h); r && !router) router = r;
  }
  if (!own) {
    std::fprintf(stderr, "sim: the loader needs the module's command layer\n");
    return false;
  }
  auto top = SimLoader::install(module, own, setup.config);
  std::shared_ptr<SimLoader> target = faultSub < 0 ? top : nullptr;
  std::shared_ptr<SimCommands> targetCommands = own;
  if (router) {
    // Only even bus addresses from 2 to 254 are probed, and each one the router knows gets its own
    // loader.
    for (int bus = 2; bus < 256; bus += 2) {
      auto sub = router->subModule(static_cast<uint8_t>(bus));
      if (!sub) continue;
      auto loader = SimLoader::installSub(module, *router, static_cast<uint8_t>(bus), setup.config);
      if (bus == faultSub) {
        target = loader;
        targetCommands = sub;
      }
    }
  }
  if (!target) {
    std::fprintf(stderr, "sim: --fault-sub names no sub-module\n");
    return false;
  }
  applyFaults(*target, *targetCommands, setup);
  if (faulted) *faulted = target;
  return true;
}

}  // namespace jvsim
