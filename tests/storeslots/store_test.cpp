// Store slots and factory data through a Link, against the simulated
// module's store: every sub-command's answers and refusals, chunking at the
// packet boundaries, byte-sum checks, time-outs, and what is read back.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Link.h"
#include "SimCommands.h"
#include "SimModule.h"
#include "SimStore.h"

using namespace Tovanire::Jorvanite;
using jvsim::Bytes;

namespace {

// The loopback address the simulated module listens on and the Link connects to.
constexpr const char* kHost = "127.0.0.10";
constexpr uint8_t kAddress = 4;
// The store and slot that addSlot creates before the requests.
constexpr uint8_t kStore = 1, kSlot = 2;

// Returns the address in network byte order, as inet_pton stores it; this is the form given to the
// link specifier's address field.
uint32_t ipv4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// Byte i is seed + 7*i modulo 256, so pattern(3) is {1, 8, 15}.
Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
  return b;
}

Bytes cat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Sees each host packet before the module's layers (may answer it too).
class Ahead : public jvsim::CommandHandler {
 public:
  using Hook = std::function<void(jvsim::SimModule&, const jvsim::Packet&)>;
  void set(Hook h) {
    // set and handle take the same lock, so swapping the hook never overlaps a packet that is
    // being handled.
    std::lock_guard<std::mutex> lock(m);
    hook = std::move(h);
  }
  Hook hook;
  std::mutex m;
  // Always returns false after the hook, so every packet still goes on to the handlers added after
  // this one; any reply the hook sends goes out first.
  bool handle(jvsim::SimModule& module, const jvsim::Packet& packet) override {
    std::lock_guard<std::mutex> lock(m);
    if (hook) hook(module, packet);
    return false;
  }
};

class StoreSlots : public ::testing::Test {
 protected:
  // The hook holder is added before SimCommands so that it sees each packet first. SimStore::of
  // looks up the module's store, and setup stops if there is none.
  void SetUp() override {
    sim_ = jvsim::SimModule::overTcp(kHost);
    sim_->addHandler(ahead_);
    jvsim::SimCommands::install(*sim_);
    store_ = jvsim::SimStore::of(*sim_);
    ASSERT_NE(store_, nullptr);
    sim_->start();
    // The Link reaches the module over TCP at kHost, on the port the module chose, and addresses
    // module 4.
    linkSpec spec{};
    spec.type = LINK_TCPIP;
    spec.address = ipv4(kHost);
    spec.port = sim_->tcp()->port();
    spec.module = kAddress;
    ASSERT_EQ(link_.setLinkSpecifier(spec), aErrNone);
    ASSERT_EQ(link_.connect(), aErrNone);
  }
  void TearDown() override {
    link_.disconnect();
    sim_->stop();
  }

  // The requests of one sub-command (data byte 1 as sent).
  std::vector<Bytes> requests(uint8_t command, uint8_t sub) const {
    std::vector<Bytes> out;
    for (const Bytes& r : store_->requests()) {
      if (r.size() > 1 && r[0] == command && r[1] == sub) out.push_back(r);
    }
    return out;
  }
  size_t storeRequests(uint8_t sub) const { return requests(jvsim::kCmdStore, sub).size(); }
  // Confines the store's fault switches to one command and sub-command, so a fault does not strike
  // the other requests of the same exchange.
  void scope(int command, int sub) {
    store_->faults().command = command;
    store_->faults().subCommand = sub;
  }

  std::unique_ptr<jvsim::SimModule> sim_;
  std::shared_ptr<Ahead> ahead_ = std::make_shared<Ahead>();
  std::shared_ptr<jvsim::SimStore> store_;
  Link link_{"Link"};
};

TEST_F(StoreSlots, CapacityAndSizeRepliesAndRefusals) {
  struct Case {
    const char* name;
    uint8_t slot;
    std::atomic<int> jvsim::StoreFaults::* fault;
    aErr capacity;
    aErr size;
  } cases[] = {
      {"answered", kSlot, nullptr, aErrNone, aErrNone},
      {"no such slot: the module's code", 9, nullptr, aErrIndexRange, aErrIndexRange},
      {"error reply", kSlot, &jvsim::StoreFaults::errorReplies, aErrIO, aErrIO},
      {"short reply", kSlot, &jvsim::StoreFaults::shortReply, aErrUnknown, aErrUnknown},
      {"long reply", kSlot, &jvsim::StoreFaults::longReply, aErrUnknown, aErrUnknown},
      {"silence", kSlot, &jvsim::StoreFaults::silence, aErrTimeout, aErrTimeout},
  };
  store_->addSlot(kStore, kSlot, 300, pattern(40));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set to 2 because each case makes two requests, capacity and then size, and both must meet
    // the fault.
    if (c.fault) (store_->faults().*c.fault) = 2;
    // Sentinels: on failure the outputs must be left as they were, which the checks compare
    // against 12345.
    size_t capacity = 12345, size = 12345;
    EXPECT_EQ(link_.storeSlotCapacity(kAddress, kStore, c.slot, &capacity), c.capacity);
    EXPECT_EQ(link_.storeSlotSize(kAddress, kStore, c.slot, &size), c.size);
    EXPECT_EQ(capacity, c.capacity == aErrNone ? 300u : 12345u);
    EXPECT_EQ(size, c.size == aErrNone ? 40u : 12345u);
  }
  // Both requests carry store command 4, the sub-command, the store and the slot.
  EXPECT_EQ(requests(jvsim::kCmdStore, 1).front(), (Bytes{4, 1, kStore, kSlot}));
  EXPECT_EQ(requests(jvsim::kCmdStore, 2).front(), (Bytes{4, 2, kStore, kSlot}));
}

// Writing sends chunks of at most 25 bytes, each acknowledged with its
// byte sum; the slot then holds the data and reads back the same, through
// reads of whatever chunks the module answers with.
TEST_F(StoreSlots, WriteChunksAndReadBack) {
  // Lengths sit around the 25-byte chunk boundary and its multiples: 24, 25 and 26 bytes give one,
  // one and two chunks, and 0 gives none.
  for (size_t length : {0u, 1u, 24u, 25u, 26u, 27u, 50u, 51u, 60u, 75u, 76u, 255u}) {
    SCOPED_TRACE(length);
    // Re-created with three old bytes on each pass, so each pass starts from the same slot and the
    // read-back can only hold this pass's data.
    store_->addSlot(kStore, kSlot, 1000, pattern(3, 0xEE));
    const size_t before = store_->requests().size();
    const Bytes data = pattern(length, static_cast<uint8_t>(length));
    ASSERT_EQ(link_.loadStoreSlot(kAddress, kStore, kSlot, data.data(), length), aErrNone);
    EXPECT_EQ(store_->slot(kStore, kSlot), data);

    const std::vector<Bytes> all = store_->requests();
    const std::vector<Bytes> sent(all.begin() + before, all.end());
    // The capacity first, then the open, the chunks and the close.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0], (Bytes{4, 1, kStore, kSlot}));
    EXPECT_EQ(sent[1], (Bytes{4, 4, kStore, kSlot}));
    ASSERT_EQ(sent.back().size(), 3u);
    // The close is three bytes: command 4, sub-command 8 and the handle byte, which every chunk
    // also carries as its third byte.
    EXPECT_EQ(sent.back()[1], 8);
    // The chunk count is ceil(length / 25): 26 bytes make 2 (25 + 1), 75 make 3, 76 make 4, and
    // 255 make 11 (ten of 25 and one of 5).
    const size_t chunks = (length + 24) / 25;
    ASSERT_EQ(sent.size(), chunks + 3);
    for (size_t i = 0; i < chunks; ++i) {
      const size_t n = std::min<size_t>(25, length - 25 * i);
      EXPECT_EQ(sent[2 + i], cat({4, 7, sent.back()[2]}, Bytes(data.begin() + 25 * i, data.begin() + 25 * i + n)));
    }

    // The buffer is five bytes longer than the data and pre-filled, so received must report the
    // data's length, not the buffer's.
    Bytes back(length + 5, 0xCC);
    size_t received = 999;
    ASSERT_EQ(link_.unloadStoreSlot(kAddress, kStore, kSlot, back.data(), back.size(), &received), aErrNone);
    EXPECT_EQ(received, length);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + length), data);
    // Every handle opened for the write and for the read has been closed again.
    EXPECT_EQ(store_->openHandles(), 0u);
  }
}

// Once the slot is open, a failed chunk or a failed close still ends with one close. A failed open
// sends neither chunks nor a close.
TEST_F(StoreSlots, WriteFailuresStillCloseTheSlot) {
  struct Case {
    const char* name;
    std::atomic<int> jvsim::StoreFaults::* fault;
    int sub;
    int strikes;  // faults before it strikes: chunks acknowledged first
    aErr expected;
    size_t writes;  // write requests sent
    size_t closes;
  } cases[] = {
      {"wrong sum on the second chunk", &jvsim::StoreFaults::wrongSum, 7, 1, aErrIO, 2, 1},
      // Three bytes never pass for an acknowledgement: it is still awaited.
      {"short acknowledgement", &jvsim::StoreFaults::shortReply, 7, 0, aErrTimeout, 1, 1},
      {"long acknowledgement", &jvsim::StoreFaults::longReply, 7, 0, aErrIO, 1, 1},
      {"error reply on a chunk", &jvsim::StoreFaults::errorReplies, 7, 0, aErrIO, 1, 1},
      {"silent chunk", &jvsim::StoreFaults::silence, 7, 1, aErrTimeout, 2, 1},
      {"open refused", &jvsim::StoreFaults::errorReplies, 4, 0, aErrMedia, 0, 0},
      {"open unanswered", &jvsim::StoreFaults::silence, 4, 0, aErrMedia, 0, 0},
      {"close refused", &jvsim::StoreFaults::errorReplies, 8, 0, aErrIO, 3, 1},
      {"close unanswered", &jvsim::StoreFaults::silence, 8, 0, aErrTimeout, 3, 1},
      {"short close reply", &jvsim::StoreFaults::shortReply, 8, 0, aErrTimeout, 3, 1},
      {"long close reply", &jvsim::StoreFaults::longReply, 8, 0, aErrIO, 3, 1},
  };
  // 60 bytes make three chunks of 25, 25 and 10, so the close cases count three writes.
  const Bytes data = pattern(60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->addSlot(kStore, kSlot, 1000);
    scope(jvsim::kCmdStore, c.sub);
    // Chunks before the faulty one pass: a "next N" fault that strikes the
    // (strikes + 1)-th request is armed by first letting `strikes` pass.
    size_t writesBefore = storeRequests(7), closesBefore = storeRequests(8);
    if (c.strikes) {
      // The hook runs before the store records the packet, so the count does not include it yet.
      // With strikes 1, the first chunk arrives at count 0 and passes; the second arrives at count
      // 1, and the fault is set just in time to strike it. armed keeps the fault from being set
      // twice.
      ahead_->set([&, armed = false](jvsim::SimModule&, const jvsim::Packet& p) mutable {
        if (!armed && p.data.size() > 1 && p.data[0] == 4 && p.data[1] == c.sub &&
            storeRequests(static_cast<uint8_t>(c.sub)) - writesBefore == static_cast<size_t>(c.strikes)) {
          store_->faults().*c.fault = 1;
          armed = true;
        }
      });
    } else {
      store_->faults().*c.fault = 1;
    }
    EXPECT_EQ(link_.loadStoreSlot(kAddress, kStore, kSlot, data.data(), data.size()), c.expected);
    // The hook is cleared and the fault reset, so a fault that never struck does not carry into
    // the next case.
    ahead_->set(nullptr);
    store_->faults().*c.fault = 0;
    EXPECT_EQ(storeRequests(7) - writesBefore, c.writes);
    EXPECT_EQ(storeRequests(8) - closesBefore, c.closes);
  }
}

// Data that cannot fit are refused before the slot is opened: the module
// would keep the chunks it took in place of what the slot held.
TEST_F(StoreSlots, WritePastTheCapacityIsRefusedBeforeAnythingIsWritten) {
  const Bytes old = pattern(12, 0x40);
  store_->addSlot(kStore, kSlot, 30, old);
  const Bytes data = pattern(31);
  // 31 bytes into a 30-byte slot fail with aErrSize after the capacity request alone; neither an
  // open (sub 4) nor a chunk (sub 7) goes out.
  EXPECT_EQ(link_.loadStoreSlot(kAddress, kStore, kSlot, data.data(), data.size()), aErrSize);
  EXPECT_EQ(storeRequests(4), 0u);
  EXPECT_EQ(storeRequests(7), 0u);
  EXPECT_EQ(store_->slot(kStore, kSlot), old);

  // Exactly the capacity fits; a slot whose capacity cannot be read is not written.
  const Bytes full = pattern(30);
  EXPECT_EQ(link_.loadStoreSlot(kAddress, kStore, kSlot, full.data(), full.size()), aErrNone);
  EXPECT_EQ(store_->slot(kStore, kSlot), full);
  // A refused capacity request stops the write with aErrIO; the single open counted is the one
  // from the earlier full write.
  scope(jvsim::kCmdStore, 1);
  store_->faults().errorReplies = 1;
  EXPECT_EQ(link_.loadStoreSlot(kAddress, kStore, kSlot, old.data(), old.size()), aErrIO);
  EXPECT_EQ(storeRequests(4), 1u);
  EXPECT_EQ(store_->slot(kStore, kSlot), full);
}

TEST_F(StoreSlots, ReadIntoASmallBufferAndReadFailures) {
  store_->addSlot(kStore, kSlot, 100, pattern(40));
  Bytes buffer(30);
  size_t received = 0;
  // A 30-byte buffer for 40 bytes of data: the first 30 bytes are delivered, received says 30, the
  // call returns aErrOverrun, and the slot is still closed.
  EXPECT_EQ(link_.unloadStoreSlot(kAddress, kStore, kSlot, buffer.data(), buffer.size(), &received), aErrOverrun);
  EXPECT_EQ(received, 30u);
  const Bytes contents = pattern(40);
  EXPECT_EQ(buffer, Bytes(contents.begin(), contents.begin() + 30));
  EXPECT_EQ(storeRequests(8), 1u);

  struct Case {
    const char* name;
    std::atomic<int> jvsim::StoreFaults::* fault;
    int sub;
    aErr expected;
    size_t opens;
    size_t closes;
    size_t delivered;  // *received: the bytes in the buffer
  } cases[] = {
      {"size refused: the slot is not opened", &jvsim::StoreFaults::errorReplies, 2, aErrIO, 0, 0, 0},
      {"size unanswered", &jvsim::StoreFaults::silence, 2, aErrTimeout, 0, 0, 0},
      {"open refused", &jvsim::StoreFaults::errorReplies, 3, aErrMedia, 1, 0, 0},
      {"read refused", &jvsim::StoreFaults::errorReplies, 6, aErrIO, 1, 1, 0},
      {"read unanswered", &jvsim::StoreFaults::silence, 6, aErrTimeout, 1, 1, 0},
      {"close refused", &jvsim::StoreFaults::errorReplies, 8, aErrIO, 1, 1, 40},
  };
  // A fault on the size request stops before the open, and a refused open sends no close. A failed
  // read is still followed by a close. A refused close leaves all 40 bytes delivered but fails the
  // call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scope(jvsim::kCmdStore, c.sub);
    store_->faults().*c.fault = 1;
    const size_t opens = storeRequests(3), closes = storeRequests(8);
    // Preset to 777 so the check shows received is set on every path, to 0 when nothing was
    // delivered.
    received = 777;
    Bytes all(100);
    EXPECT_EQ(link_.unloadStoreSlot(kAddress, kStore, kSlot, all.data(), all.size(), &received), c.expected);
    EXPECT_EQ(received, c.delivered);
    EXPECT_EQ(storeRequests(3) - opens, c.opens);
    EXPECT_EQ(storeRequests(8) - closes, c.closes);
    store_->faults().*c.fault = 0;
  }
}

// Replies are taken from the module asked only: another module's answer on
// the same link, sent first, is not taken for this one's.
TEST_F(StoreSlots, RepliesFromAnotherModuleAreNotTaken) {
  store_->addSlot(kStore, kSlot, 300);
  // The hook answers every capacity request first, from module 6 and in the shape of the store's
  // reply; the result must still be 300, the real slot's capacity.
  ahead_->set([](jvsim::SimModule& module, const jvsim::Packet& p) {
    if (p.data.size() > 1 && p.data[0] == 4 && p.data[1] == 1) module.send(jvsim::Packet{6, {4, 1, kStore, kSlot, 0, 9}});
  });
  size_t capacity = 0;
  EXPECT_EQ(link_.storeSlotCapacity(kAddress, kStore, kSlot, &capacity), aErrNone);
  EXPECT_EQ(capacity, 300u);
}

// A reply that turns up after its request gave up waiting (sent here by the
// module unasked, and known to be queued once a later echo is back) is
// dropped before the next request of the same kind, not taken as its answer.
TEST_F(StoreSlots, StaleRepliesDoNotAnswerTheNextRequest) {
  const Bytes contents = pattern(40);
  store_->addSlot(kStore, kSlot, 300, contents);
  store_->setFactory(7, pattern(30, 9));
  const Bytes written = pattern(30, 3);
  struct Case {
    const char* name;
    Bytes stale;
    std::function<void()> check;
  } cases[] = {
      {"capacity", {4, 1, kStore, kSlot, 0, 9},
       [&] {
         size_t capacity = 0;
         EXPECT_EQ(link_.storeSlotCapacity(kAddress, kStore, kSlot, &capacity), aErrNone);
         EXPECT_EQ(capacity, 300u);
       }},
      {"size", {4, 2, kStore, kSlot, 0, 9},
       [&] {
         size_t size = 0;
         EXPECT_EQ(link_.storeSlotSize(kAddress, kStore, kSlot, &size), aErrNone);
         EXPECT_EQ(size, 40u);
       }},
      {"open for reading", {4, 3, kStore, kSlot, 77},
       [&] {
         Bytes back(100);
         size_t received = 0;
         EXPECT_EQ(link_.unloadStoreSlot(kAddress, kStore, kSlot, back.data(), back.size(), &received), aErrNone);
         EXPECT_EQ(Bytes(back.begin(), back.begin() + received), contents);
       }},
      {"open for writing", {4, 4, kStore, kSlot, 77},
       [&] {
         EXPECT_EQ(link_.loadStoreSlot(kAddress, kStore, kSlot, written.data(), written.size()), aErrNone);
         EXPECT_EQ(store_->slot(kStore, kSlot), written);
         // Puts back the slot's old contents, so that later cases still read 40 bytes.
         store_->addSlot(kStore, kSlot, 300, contents);
       }},
      {"factory read", {0x5E, 7, 1, 2, 3},
       [&] {
         Bytes back(100);
         size_t received = 0;
         EXPECT_EQ(link_.getFactoryData(kAddress, 7, back.data(), back.size(), &received), aErrNone);
         EXPECT_EQ(Bytes(back.begin(), back.begin() + received), pattern(30, 9));
       }},
      {"factory write acknowledgement", {0x5E, 0x80 | 5, 6},
       [&] { EXPECT_EQ(link_.setFactoryData(kAddress, 5, written.data(), written.size()), aErrNone); }},
      {"factory end", {0x5E, 0x80, 6}, [&] { EXPECT_EQ(link_.setFactoryData(kAddress, 9, nullptr, 0), aErrNone); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stale reply is sent unasked from kAddress, as if an earlier request had stopped waiting
    // before it came.
    sim_->send(jvsim::Packet{kAddress, c.stale});
    const uint8_t echo[] = {0xE5};
    // An echo request is sent and its reply received next; once the echo is back, the stale packet
    // sent before it is already queued at the link.
    ASSERT_EQ(link_.sendPacket(kAddress, jvsim::kCmdEcho, 1, echo), aErrNone);
    uint8_t out[aPACKET_MAX_DATA];
    uint8_t length = 2;
    const uint8_t prefix[] = {jvsim::kCmdEcho, 0xE5};
    ASSERT_EQ(link_.receivePacket(kAddress, prefix, &length, out), aErrNone);
    // The real request must now get the real answer, even with the stale reply queued ahead of it.
    c.check();
  }
}

// A refusal whose code is 0 opens nothing: no handle 0 is read, written or closed.
TEST_F(StoreSlots, OpenRefusedWithCodeZeroIsNotOpened) {
  store_->addSlot(kStore, kSlot, 300, pattern(40));
  store_->faults().errorCode = 0;
  const Bytes data = pattern(10);
  for (int sub : {3, 4}) {
    SCOPED_TRACE(sub);
    scope(jvsim::kCmdStore, sub);
    // Each pass arms one refused open: for reading (sub 3), then for writing (sub 4).
    store_->faults().errorReplies = 1;
    Bytes back(100);
    size_t received = 0;
    EXPECT_EQ(sub == 3 ? link_.unloadStoreSlot(kAddress, kStore, kSlot, back.data(), back.size(), &received)
                       : link_.loadStoreSlot(kAddress, kStore, kSlot, data.data(), data.size()),
              aErrMedia);
  }
  // Neither refused open was followed by a read, write or close request, and the slot is
  // unchanged.
  EXPECT_EQ(storeRequests(6), 0u);
  EXPECT_EQ(storeRequests(7), 0u);
  EXPECT_EQ(storeRequests(8), 0u);
  EXPECT_EQ(store_->slot(kStore, kSlot), pattern(40));
}

// Factory data goes out in chunks of up to 26 bytes after command 0x5E, with the item number in
// the low four bits of the second byte. The first chunk also carries 0x40, both chunks carry 0x10,
// and an end marker 0x20 follows with the total count high byte first: 30 is 00 1E.
TEST_F(StoreSlots, FactoryWriteSendsFlaggedChunksThenTheCount) {
  const Bytes data = pattern(30);
  ASSERT_EQ(link_.setFactoryData(kAddress, 3, data.data(), data.size()), aErrNone);
  EXPECT_EQ(store_->requests(), (std::vector<Bytes>{cat({0x5E, 0x53}, Bytes(data.begin(), data.begin() + 26)),
                                                    cat({0x5E, 0x13}, Bytes(data.begin() + 26, data.end())),
                                                    {0x5E, 0x20, 0x00, 0x1E}}));
  EXPECT_EQ(store_->factory(3), data);

  // With no data, only the end marker goes out, with a count of 0.
  ASSERT_EQ(link_.setFactoryData(kAddress, 5, nullptr, 0), aErrNone);
  EXPECT_EQ(store_->requests().back(), (Bytes{0x5E, 0x20, 0x00, 0x00}));
}

TEST_F(StoreSlots, FactoryDataReadsBackWhatWasWritten) {
  // Lengths around the 26-byte reply size and its multiples.
  for (size_t length : {1u, 25u, 26u, 27u, 52u, 53u, 100u, 300u}) {
    SCOPED_TRACE(length);
    const Bytes data = pattern(length, static_cast<uint8_t>(length));
    // Items stay below 16, the first item number that is refused.
    const uint8_t item = static_cast<uint8_t>(length % 16);
    ASSERT_EQ(link_.setFactoryData(kAddress, item, data.data(), data.size()), aErrNone);
    const size_t before = store_->requests().size();
    // One byte more than the data, which is the least a read accepts.
    Bytes back(length + 1);
    size_t received = 0;
    ASSERT_EQ(link_.getFactoryData(kAddress, item, back.data(), back.size(), &received), aErrNone);
    EXPECT_EQ(received, length);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + length), data);
    // One request per 26 bytes, one more when the last reply was full, then the end marker.
    const std::vector<Bytes> all = store_->requests();
    const std::vector<Bytes> sent(all.begin() + before, all.end());
    // For example, 25 bytes take one request and the end marker. 26 bytes take a full reply, one
    // more request that returns nothing, and the end marker, 3 in all. 53 bytes take 26, 26 and 1,
    // then the end marker, 4 in all.
    ASSERT_EQ(sent.size(), length / 26 + 2);
    // The first read request flags the item with 0x40, the follow-ups carry the item alone, and
    // the end marker reports the total read.
    EXPECT_EQ(sent.front(), (Bytes{0x5E, static_cast<uint8_t>(0x40 | item)}));
    for (size_t i = 1; i + 1 < sent.size(); ++i) EXPECT_EQ(sent[i], (Bytes{0x5E, item}));
    EXPECT_EQ(sent.back(), (Bytes{0x5E, 0x20, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)}));
  }
}

TEST_F(StoreSlots, FactoryReadNeedsOneByteMoreThanTheData) {
  store_->setFactory(2, pattern(26));
  Bytes buffer(26);
  size_t received = 99;
  // A buffer exactly the size of the data is one byte short.
  EXPECT_EQ(link_.getFactoryData(kAddress, 2, buffer.data(), buffer.size(), &received), aErrOverrun);
  EXPECT_EQ(received, 0u);  // the one packet did not fit: nothing written
  EXPECT_TRUE(requests(0x5E, 0x20).empty());  // no end marker after a failure

  buffer.resize(27);
  EXPECT_EQ(link_.getFactoryData(kAddress, 2, buffer.data(), buffer.size(), &received), aErrNone);
  EXPECT_EQ(received, 26u);
  // With one spare byte the read succeeds, and one end marker reports the 26 bytes.
  EXPECT_EQ(requests(0x5E, 0x20), (std::vector<Bytes>{{0x5E, 0x20, 0x00, 26}}));
}

TEST_F(StoreSlots, FactoryFailures) {
  store_->setFactory(7, pattern(40));
  struct Case {
    const char* name;
    bool write;
    std::atomic<int> jvsim::StoreFaults::* fault;
    int sub;  // 1 read, 2 write, 3 end
    aErr expected;
    bool endSent;
    size_t delivered;  // a read's *received: the bytes in the buffer
  } cases[] = {
      {"read refused", false, &jvsim::StoreFaults::errorReplies, 1, aErrIO, false, 0},
      {"read unanswered", false, &jvsim::StoreFaults::silence, 1, aErrTimeout, false, 0},
      {"read end refused", false, &jvsim::StoreFaults::errorReplies, 3, aErrIO, true, 40},
      {"read end unanswered", false, &jvsim::StoreFaults::silence, 3, aErrTimeout, true, 40},
      // A full reply cut short ends the read early; the count then tells the module.
      {"short read reply", false, &jvsim::StoreFaults::shortReply, 1, aErrSize, true, 25},
      {"write refused", true, &jvsim::StoreFaults::errorReplies, 2, aErrIO, false, 0},
      {"write unanswered", true, &jvsim::StoreFaults::silence, 2, aErrTimeout, false, 0},
      {"long acknowledgement", true, &jvsim::StoreFaults::longReply, 2, aErrSize, false, 0},
      {"write end refused", true, &jvsim::StoreFaults::errorReplies, 3, aErrIO, true, 0},
  };
  // A failed read or write request sends no end marker. Once the end marker has gone out, its
  // failure becomes the result, but the bytes already read stay delivered: 40 here, or 25 when a
  // reply was cut short.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scope(jvsim::kCmdFactory, c.sub);
    store_->faults().*c.fault = 1;
    const size_t ends = requests(0x5E, 0x20).size();
    Bytes buffer(100);
    size_t received = 5;
    if (c.write) {
      // Writes 40 bytes of the zeroed buffer to item 8.
      EXPECT_EQ(link_.setFactoryData(kAddress, 8, buffer.data(), 40), c.expected);
    } else {
      EXPECT_EQ(link_.getFactoryData(kAddress, 7, buffer.data(), buffer.size(), &received), c.expected);
      EXPECT_EQ(received, c.delivered);
    }
    EXPECT_EQ(requests(0x5E, 0x20).size() - ends, c.endSent ? 1u : 0u);
    store_->faults().*c.fault = 0;
  }
  EXPECT_TRUE(store_->factory(8).empty());  // no write was ever ended well
}

// Bad arguments fail with aErrParam, and module numbers 5 and 0 with aErrPacket, before anything
// is sent, as the empty request record shows. Item numbers stop at 15.
TEST_F(StoreSlots, RefusesBadArgumentsAndAnUnconnectedLink) {
  uint8_t buffer[8] = {};
  size_t n = 0;
  EXPECT_EQ(link_.storeSlotCapacity(kAddress, kStore, kSlot, nullptr), aErrParam);
  EXPECT_EQ(link_.storeSlotSize(kAddress, kStore, kSlot, nullptr), aErrParam);
  EXPECT_EQ(link_.loadStoreSlot(kAddress, kStore, kSlot, nullptr, 3), aErrParam);
  EXPECT_EQ(link_.unloadStoreSlot(kAddress, kStore, kSlot, nullptr, 8, &n), aErrParam);
  EXPECT_EQ(link_.unloadStoreSlot(kAddress, kStore, kSlot, buffer, 8, nullptr), aErrParam);
  EXPECT_EQ(link_.getFactoryData(kAddress, 1, nullptr, 8, &n), aErrParam);
  EXPECT_EQ(link_.getFactoryData(kAddress, 1, buffer, 8, nullptr), aErrParam);
  EXPECT_EQ(link_.getFactoryData(kAddress, 16, buffer, 8, &n), aErrParam);
  EXPECT_EQ(link_.setFactoryData(kAddress, 1, nullptr, 3), aErrParam);
  EXPECT_EQ(link_.setFactoryData(kAddress, 16, buffer, 3), aErrParam);
  EXPECT_EQ(link_.storeSlotCapacity(5, kStore, kSlot, &n), aErrPacket);
  EXPECT_EQ(link_.setFactoryData(0, 1, buffer, 3), aErrPacket);
  EXPECT_TRUE(store_->requests().empty());

  // A Link that never connected refuses every call with aErrConnection.
  Link idle("Idle");
  EXPECT_EQ(idle.storeSlotCapacity(kAddress, kStore, kSlot, &n), aErrConnection);
  EXPECT_EQ(idle.storeSlotSize(kAddress, kStore, kSlot, &n), aErrConnection);
  EXPECT_EQ(idle.loadStoreSlot(kAddress, kStore, kSlot, buffer, 3), aErrConnection);
  EXPECT_EQ(idle.unloadStoreSlot(kAddress, kStore, kSlot, buffer, 8, &n), aErrConnection);
  EXPECT_EQ(idle.getFactoryData(kAddress, 1, buffer, 8, &n), aErrConnection);
  EXPECT_EQ(idle.setFactoryData(kAddress, 1, buffer, 3), aErrConnection);
}

}  // namespace
