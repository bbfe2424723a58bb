#pragma once
// The private state of a Link, shared by the files that implement its
// operations. Not for callers outside the object layer: Link.h names only
// its private Link::impl, which is this state and nothing more.

#include <cstdint>
#include <mutex>

#include "Link.h"
#include "LinkStream.h"
#include "aLogger.h"

namespace Tovanire::Jorvanite {

struct LinkState {
  Link* owner;
  aLinkRef linkRef = 0;  // one use of this link-table entry is held while nonzero
  aLanicConfig config;
  std::mutex streamMutex;     // around the stream cache; taken by every UEI get
  StreamMap streamMap;        // guarded by streamMutex
  LinkStreams streams;        // declared after the map: its thread has ended before the map goes
  char* name = nullptr;       // owned; at most kMaxNameLength characters
  linkSpec* spec = nullptr;   // owned copy; null until one is set
  aLogger* logger = nullptr;  // owned; made by the first enablePacketLog
  // The link id on which this Link turned the packet log on, 0 when it has
  // not: only a Link that turned it on may turn it off.
  aLinkRef loggingOn = 0;

  // The logger's callback: one packet-log record of link `linkRef` as one line of `file`.
  static void readDebugBuffer(void* file, uint32_t linkRef);
  // Stops the logger and this Link's share in the link's recording; the last
  // Link to leave turns recording off and writes what the ring still holds.
  // The logger's stop result (aErrParam without a logger).
  aErr stopPacketLogger();

  static constexpr size_t kMaxNameLength = 1024;

  LinkState(Link* link, const char* linkName);
  ~LinkState();
  LinkState(const LinkState&) = delete;
  LinkState& operator=(const LinkState&) = delete;

  // Stream subscriptions (LinkStream.cpp).
  // On the link's filter list (every Link subscribed on one link id has its
  // own entry there); the reference is the Link's private state. Takes
  // every typed stream packet.
  static bool linkStreamFilter(const aPacket* packet, void* reference);
  // Puts this Link's filter on its link's list (and starts the callback
  // thread) or takes it off (clearing the map and stopping the thread).
  aErr installStreamFilter(bool install);
  void queueAsyncCallback(StreamMap::iterator entry, const aPacket* packet);
  static void asyncWork(LocklessQueue_SPSC<asyncPacket>* queue, std::future<void> stop,
                        std::shared_ptr<StreamWorkerSignals> signals);
};

struct Link::impl final : LinkState {
  using LinkState::LinkState;
};

}  // namespace Tovanire::Jorvanite
