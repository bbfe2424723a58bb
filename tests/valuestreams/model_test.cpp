// Stream keys, the generic key masks and the decoding of stream packets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Link.h"
#include "LinkStream.h"

using namespace Tovanire::Jorvanite;

namespace {

// The arguments are address, command, option, index and subindex. The expected key shows where
// each one lands: the index in byte 0, the option in byte 1, the command in byte 2, the address in
// byte 3 and the subindex in byte 4. So (2, 3, 4, 5, 6) reads 06 02 03 04 05 from the high byte
// down.
TEST(StreamKey, PacksEachElementIntoItsByte) {
  const uint64_t key = Link::createStreamKey(2, 3, 4, 5, 6);
  EXPECT_EQ(key, 0x0602030405ull);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE_ADDRESS), 2);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_CMD), 3);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION), 4);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_INDEX), 5);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_SUBINDEX), 6);
  // An element number past the five defined ones reads as 0 rather than as some other byte of the
  // key.
  EXPECT_EQ(Link::getStreamKeyElement(key, static_cast<Link::STREAM_KEY>(5)), 0);
  // Nothing of the elements leaks above bit 39, even with every bit set.
  EXPECT_EQ(Link::createStreamKey(0xFF, 0xFF, 0xFF, 0xFF, 0xFF), 0xFFFFFFFFFFull);
}

// The bits are taken from i + 1, so masks 0 to 14 cover the fifteen nonempty sets of the four
// bytes. For example, mask 4 reads as 5, binary 0101, which selects the index and the command:
// 0xFF00FF.
TEST(StreamKey, GenericMasksSelectIndexOptionCommandSubindexNeverAddress) {
  // Bit 0 of i + 1 index, bit 1 option, bit 2 command, bit 3 subindex.
  const uint64_t expected[15] = {
      0xFFull,          0xFF00ull,        0xFFFFull,         0xFF0000ull,       0xFF00FFull,
      0xFFFF00ull,      0xFFFFFFull,      0xFF00000000ull,   0xFF000000FFull,   0xFF0000FF00ull,
      0xFF0000FFFFull,  0xFF00FF0000ull,  0xFF00FF00FFull,   0xFF00FFFF00ull,   0xFF00FFFFFFull,
  };
  for (uint8_t i = 0; i < 15; ++i) {
    EXPECT_EQ(genericStreamKeyMask(i), expected[i]) << "mask " << int(i);
    // 0xFF000000 is the address byte, so ORing any generic mask into a key never changes its
    // address.
    EXPECT_EQ(genericStreamKeyMask(i) & 0xFF000000ull, 0u) << "mask " << int(i) << " masks the address";
  }
  // Any mask number from 15 up selects nothing.
  for (uint8_t i : {15, 16, 255}) EXPECT_EQ(genericStreamKeyMask(i), 0u) << int(i);
}

// Mask 9 reads as 10, binary 1010, which selects the option and the subindex. ORing it into the
// sample turns option 3 and subindex 0 into 0xFF, and the result is exactly the subscription key.
TEST(StreamKey, MaskTurnsASampleKeyIntoTheSubscriptionCoveringIt) {
  const uint64_t subscription = Link::createStreamKey(2, 0x12, 0xFF, 0, 0xFF);
  EXPECT_EQ(subscription, 0xFF0212FF00ull);
  const uint64_t sample = Link::createStreamKey(2, 0x12, 3, 0, 0);
  EXPECT_EQ(sample, 0x0002120300ull);
  EXPECT_EQ(sample | genericStreamKeyMask(9), subscription);
}

TEST(StreamKey, TimestampSplitsIntoItsHalves) {
  uint32_t upper = 0, lower = 0;
  // The upper half receives the high 32 bits and the lower half the low 32 bits.
  Link::getTimestampParts(0x0123456789ABCDEFull, &upper, &lower);
  EXPECT_EQ(upper, 0x01234567u);
  EXPECT_EQ(lower, 0x89ABCDEFu);
  // A null pointer for one half is skipped, and the other half is still written.
  Link::getTimestampParts(1, nullptr, &lower);  // each half is optional
  EXPECT_EQ(lower, 1u);
}

// One row of the decoding table: the packet bytes and the address they come from, and what each of
// the three decoding calls must report. Timestamp, value and subindex are checked only when result
// is aErrNone.
struct DecodeCase {
  std::string name;
  uint8_t address;
  std::vector<uint8_t> data;
  Link::STREAM_PACKET type;  // what getStreamPacketType writes
  bool sample;               // isStreamSample
  aErr result;               // getStreamSample
  uint64_t timestamp;
  uint32_t value;
  uint8_t subindex;
};

// Header: command 0x12, option 3, index 1 with the stream bit; then the type.
const std::vector<DecodeCase>& decodeCases() {
  // Traced from the U8 row: byte 3 is the type and bytes 4 to 11 are a big-endian timestamp
  // (0,0,0,1,0,0,0,2 gives 0x100000002). Then come the value bytes, big-endian, and one trailer
  // byte of 0. Subindex types put the subindex at byte 4 and shift the rest by one. That makes U8
  // 14 bytes, U16 15, U32 17, and their subindex forms 15, 16 and 18.
  static const std::vector<DecodeCase> cases = {
      {"U8", 4, {0x12, 0x03, 0x41, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xAB, 0}, Link::STREAM_PACKET_U8, true, aErrNone,
       0x100000002ull, 0xAB, 0},
      {"U16", 4, {0x12, 0x03, 0x41, 2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xBE, 0xEF, 0},
       Link::STREAM_PACKET_U16, true, aErrNone, 0x1122334455667788ull, 0xBEEF, 0},
      {"U32", 4, {0x12, 0x03, 0x41, 3, 0, 0, 0, 0, 0, 0, 0, 9, 0xDE, 0xAD, 0xBE, 0xEF, 0}, Link::STREAM_PACKET_U32,
       true, aErrNone, 9, 0xDEADBEEF, 0},
      {"U8Subindex", 4, {0x12, 0x03, 0x41, 5, 7, 0, 0, 0, 0, 0, 0, 0, 3, 0x80, 0}, Link::STREAM_PACKET_U8_SUBINDEX,
       true, aErrNone, 3, 0x80, 7},
      {"U16Subindex", 4, {0x12, 0x03, 0x41, 6, 2, 0, 0, 0, 0, 0, 0, 0, 4, 0x01, 0x02, 0},
       Link::STREAM_PACKET_U16_SUBINDEX, true, aErrNone, 4, 0x0102, 2},
      {"U32Subindex", 4, {0x12, 0x03, 0x41, 7, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 0},
       Link::STREAM_PACKET_U32_SUBINDEX, true, aErrNone, 0x100000000ull, 0x01020304, 0xFF},
      // Option and index bytes carry flags the key leaves out; still a sample.
      {"U8FlagsInIndexByte", 4, {0x12, 0x3F, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0}, Link::STREAM_PACKET_U8, true,
       aErrNone, 0, 5, 0},
      // Length that fits no value of the type: a stream packet with a type, not a sample.
      {"U8OneShort", 4, {0x12, 0x03, 0x41, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Link::STREAM_PACKET_U8, false, aErrPacket,
       0, 0, 0},
      {"U16AsLongAsU32", 4, {0x12, 0x03, 0x41, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0}, Link::STREAM_PACKET_U16,
       false, aErrPacket, 0, 0, 0},
      {"U32Short", 4, {0x12, 0x03, 0x41, 3, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0}, Link::STREAM_PACKET_U32, false,
       aErrPacket, 0, 0, 0},
      {"SubindexTypeWithoutSubindexByte", 4, {0x12, 0x03, 0x41, 5, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0},
       Link::STREAM_PACKET_U8_SUBINDEX, false, aErrPacket, 0, 0, 0},
      // A nonzero trailer makes a byte block whatever byte 3 holds.
      {"TrailerSequence", 4, {0x12, 0x03, 0x41, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0x01}, Link::STREAM_PACKET_BYTES,
       false, aErrSize, 0, 0, 0},
      {"TrailerContinue", 4, {0x12, 0x03, 0x41, 3, 1, 2, 3, 0x80}, Link::STREAM_PACKET_BYTES, false, aErrSize, 0, 0,
       0},
      {"TypeFourZeroTrailer", 4, {0x12, 0x03, 0x41, 4, 1, 2, 3, 0}, Link::STREAM_PACKET_BYTES, false, aErrSize, 0,
       0, 0},
      // No type at all.
      {"TypeZero", 4, {0x12, 0x03, 0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0}, Link::STREAM_PACKET_UNKNOWN, false,
       aErrPacket, 0, 0, 0},
      {"TypeEight", 4, {0x12, 0x03, 0x41, 8, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0}, Link::STREAM_PACKET_UNKNOWN, false,
       aErrPacket, 0, 0, 0},
      // Not stream packets: too short, a get or set flag, no stream bit, a raw command.
      {"FourBytes", 4, {0x12, 0x03, 0x41, 1}, Link::STREAM_PACKET_UNKNOWN, false, aErrPacket, 0, 0, 0},
      {"GetFlag", 4, {0x12, 0x43, 0x41, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0}, Link::STREAM_PACKET_UNKNOWN, false,
       aErrPacket, 0, 0, 0},
      {"NoStreamBit", 4, {0x12, 0x03, 0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0}, Link::STREAM_PACKET_UNKNOWN, false,
       aErrPacket, 0, 0, 0},
      {"RawCommand", 4, {0x5F, 0x03, 0x41, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0}, Link::STREAM_PACKET_UNKNOWN, false,
       aErrPacket, 0, 0, 0},
  };
  return cases;
}

class StreamDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(StreamDecode, TypeSampleAndFields) {
  const DecodeCase& c = GetParam();
  // The size is cast to uint8_t; every case's data stays far below 256 bytes.
  aPacket* packet = aPacket_CreateWithData(c.address, static_cast<uint8_t>(c.data.size()), c.data.data());
  ASSERT_NE(packet, nullptr);
  // The variable starts at a value other than UNKNOWN, so a false return must overwrite it with
  // UNKNOWN for the next check to pass.
  Link::STREAM_PACKET type = Link::STREAM_PACKET_U32;
  // The call returns true exactly when it finds a type, BYTES included.
  EXPECT_EQ(Link::getStreamPacketType(packet, &type), c.type != Link::STREAM_PACKET_UNKNOWN);
  EXPECT_EQ(type, c.type);
  EXPECT_EQ(Link::isStreamSample(packet), c.sample);
  // These sentinels show whether a call wrote an output.
  uint64_t timestamp = 0xAAAA;
  uint32_t value = 0xBBBB;
  uint8_t subindex = 0xCC;
  EXPECT_EQ(Link::getStreamSample(packet, &timestamp, &value, &subindex), c.result);
  // The decoded fields are compared only when the packet was accepted.
  if (c.result == aErrNone) {
    EXPECT_EQ(timestamp, c.timestamp);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(subindex, c.subindex);
    // Every output is optional.
    EXPECT_EQ(Link::getStreamSample(packet, nullptr, nullptr, nullptr), aErrNone);
  } else {
    // A refused packet must leave all three outputs exactly as they were.
    EXPECT_EQ(timestamp, 0xAAAAu) << "a refused packet wrote the timestamp";
    EXPECT_EQ(value, 0xBBBBu);
    EXPECT_EQ(subindex, 0xCC);
  }
  aPacket_Destroy(&packet);
}

// The case name becomes the test's name suffix, so every name must be unique and made only of
// letters, digits and underscores, as googletest requires.
INSTANTIATE_TEST_SUITE_P(Packets, StreamDecode, ::testing::ValuesIn(decodeCases()),
                         [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// A null packet behaves like any packet that is not a stream packet: the type is set to UNKNOWN
// and a sample is refused with aErrPacket.
TEST(StreamDecode, NullPacketIsNoStreamPacket) {
  Link::STREAM_PACKET type = Link::STREAM_PACKET_U8;
  EXPECT_FALSE(Link::getStreamPacketType(nullptr, &type));
  EXPECT_EQ(type, Link::STREAM_PACKET_UNKNOWN);
  EXPECT_FALSE(Link::isStreamSample(nullptr));
  EXPECT_EQ(Link::getStreamSample(nullptr, nullptr, nullptr, nullptr), aErrPacket);
}

TEST(StreamDecode, SubindexTypesAreFiveToSeven) {
  // The range 0 to 8 includes both type values the table treats as unknown, 0 and 8.
  for (int t = 0; t < 9; ++t) {
    EXPECT_EQ(Link::isSubindexType(static_cast<Link::STREAM_PACKET>(t)), t >= 5 && t <= 7) << t;
  }
}

}  // namespace
