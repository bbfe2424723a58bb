/*
 * Builds BIRD files byte by byte for tests. The block makers turn addresses, texts and payloads
 * into Block values. body() lays out the count, each type/flags byte, length and data, then a
 * crc32 checksum, all big-endian. fileFromBody() writes the signature and two version bytes, then
 * compresses the body as the Image says. Each optional Image or Block field is written in place of
 * the value the writer would compute. scrambled() has to run on an Image before file() or body()
 * for its payloads to come out scrambled, and writeFile() puts the finished bytes on disk.
 */
#include "BirdFixture.h"

#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace birdsim {

namespace {

// Most significant byte first: 0x01020304 is pushed as 01 02 03 04. Every count, length, address
// and checksum in the body uses this order.
void putU32(Bytes& out, uint32_t v)
{
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// Loader and firmware blocks store the four address bytes ahead of the payload, so their
// data.size() is the payload size plus four.
Bytes addressed(uint32_t address, const Bytes& payload)
{
  Bytes data;
  data.reserve(payload.size() + 4);
  putU32(data, address);
  data.insert(data.end(), payload.begin(), payload.end());
  return data;
}

// Cuts the text to 16 characters, then pads it with blanks, so each field is exactly 16 bytes:
// "12" becomes "12" followed by 14 spaces.
void putField(Bytes& out, const std::string& text)
{
  std::string field = text.substr(0, 16);
  field.resize(16, ' ');
  out.insert(out.end(), field.begin(), field.end());
}

// An empty text passes, so callers that need at least one digit check emptiness themselves.
bool allDigits(const std::string& text, bool hex)
{
  for (unsigned char c : text)
    if (!(hex ? std::isxdigit(c) : std::isdigit(c)))
      return false;
  return true;
}

// Readers take the build from the field's digits and the serial number from
// its first eight characters: a field written any other way is read as some
// other module or build, or as none.
void checkDescriptor(const std::string& build, const std::string& version,
                     const std::string& serial, const std::string& model)
{
  const auto refuse = [](const std::string& what, const std::string& text, const char* rule) {
    throw std::invalid_argument("descriptor " + what + " '" + text + "' " + rule);
  };
  // The size check runs before stoull, so a long run of digits cannot overflow it. "4294967296"
  // has ten digits but exceeds 0xFFFFFFFF and is refused.
  if (build.empty() || !allDigits(build, false) || build.size() > 10 || std::stoull(build) > 0xFFFFFFFFull)
    refuse("build", build, "is not a decimal 32-bit number");
  if (serial.size() != 8 || !allDigits(serial, true))
    refuse("serial number", serial, "is not eight hexadecimal digits");
  if (version.size() > 16)
    refuse("version", version, "is longer than 16 characters");
  if (model.size() > 16)
    refuse("model", model, "is longer than 16 characters");
}

// Compresses in a single deflate call into a buffer of deflateBound size, so Z_FINISH can finish
// in one pass. windowBits 15 adds the zlib wrapper and -15 writes raw deflate.
Bytes deflateBytes(const Bytes& in, int level, int windowBits)
{
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  Bytes out(deflateBound(&zs, uLong(in.size())));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = uInt(in.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // total_out is the compressed length; the buffer is cut to it before deflateEnd releases the
  // stream state.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Checked after deflateEnd, so the stream state is released on the failing path as well.
  if (rc != Z_STREAM_END)
    throw std::runtime_error("deflate did not finish");
  return out;
}

}  // namespace

Block loader(uint32_t address, const Bytes& code, uint8_t flags)
{
  return Block{kLoader, flags, addressed(address, code), std::nullopt};
}

Block firmware(uint32_t address, const Bytes& image, uint8_t flags)
{
  return Block{kFirmware, flags, addressed(address, image), std::nullopt};
}

Block serialOffsets(uint32_t serialOffset, uint32_t descriptorOffset)
{
  Bytes data;
  putU32(data, serialOffset);
  putU32(data, descriptorOffset);
  return Block{kSerialOffsets, 0, data, std::nullopt};
}

Block descriptor(const std::string& build, const std::string& version,
                 const std::string& serial, const std::string& model)
{
  // The checks come first, so a refused field throws before any bytes are laid out.
  checkDescriptor(build, version, serial, model);
  return rawDescriptor(build, version, serial, model);
}

Block rawDescriptor(const std::string& build, const std::string& version,
                    const std::string& serial, const std::string& model)
{
  Bytes data;
  putField(data, build);
  putField(data, version);
  putField(data, serial);
  putField(data, model);
  return Block{kDescriptor, 0, data, std::nullopt};
}

// A serial of 0xAB is spelled "000000AB" and a build is at most ten decimal digits, so the build
// and serial checks in the string overload always pass here.
Block descriptor(uint32_t build, const std::string& version, uint32_t serial,
                 const std::string& model)
{
  char sn[16];
  std::snprintf(sn, sizeof sn, "%08X", serial);
  return descriptor(std::to_string(build), version, sn, model);
}

Block startAddress(uint32_t address)
{
  Bytes data;
  putU32(data, address);
  return Block{kStartAddress, 0, data, std::nullopt};
}

Block raw(uint8_t type, const Bytes& data, uint8_t flags)
{
  return Block{type, flags, data, std::nullopt};
}

uint32_t defaultChecksum(const Bytes& bodyBeforeChecksum)
{
  // crc32 seeded with 0 over exactly the bytes passed in.
  return uint32_t(crc32(0L, bodyBeforeChecksum.data(), uInt(bodyBeforeChecksum.size())));
}

Bytes body(const Image& image)
{
  Bytes out;
  // declaredCount, when set, is written instead of the real number of blocks; the blocks
  // themselves are all written either way.
  putU32(out, image.declaredCount.value_or(uint32_t(image.blocks.size())));
  for (const Block& b : image.blocks) {
    // The type goes in bits 0..4 and the flags in bits 5..7, so type 5 with flags 2 gives 0x45.
    // Larger values are masked here, not refused.
    out.push_back(uint8_t((b.type & 0x1F) | ((b.flags & 0x07) << 5)));
    putU32(out, b.declaredLength.value_or(uint32_t(b.data.size())));
    out.insert(out.end(), b.data.begin(), b.data.end());
  }
  if (!image.omitChecksum)
    putU32(out, image.checksum.value_or(defaultChecksum(out)));
  out.insert(out.end(), image.trailing.begin(), image.trailing.end());
  return out;
}

Bytes fileFromBody(const Image& header, const Bytes& plain)
{
  Bytes out;
  // A signature shorter than four characters is padded with NUL bytes and a longer one is cut, so
  // the header is always six bytes.
  std::string sig = header.signature;
  sig.resize(4, '\0');
  out.insert(out.end(), sig.begin(), sig.end());
  out.push_back(header.version[0]);
  out.push_back(header.version[1]);
  Bytes packed;
  switch (header.compression) {
  case Compression::Zlib:
    packed = deflateBytes(plain, header.level, 15);
    break;
  case Compression::RawDeflate:
    packed = deflateBytes(plain, header.level, -15);
    break;
  case Compression::Stored:
    packed = plain;
    break;
  case Compression::Corrupt:
    packed = deflateBytes(plain, header.level, 15);
    // For a 30-byte stream this flips bytes 10 through 20, leaving bytes 0..9 and 21..29 as
    // deflate wrote them.
    for (size_t i = packed.size() / 3; i < packed.size() * 2 / 3 + 1 && i < packed.size(); ++i)
      packed[i] ^= 0xA5;
    break;
  }
  out.insert(out.end(), packed.begin(), packed.end());
  return out;
}

Bytes file(const Image& image)
{
  return fileFromBody(image, body(image));
}

void keyBytes(const uint32_t words[4], uint8_t key[16])
{
  // Word w fills key[4w] to key[4w+3], high byte first: 0x11223344 gives 11 22 33 44.
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 4; ++b)
      key[w * 4 + b] = uint8_t(words[w] >> (24 - 8 * b));
}

Bytes scramble(const Bytes& plain, const uint32_t words[4])
{
  uint8_t key[16];
  keyBytes(words, key);
  Bytes out(plain.size());
  // prev is the previous plain byte, not the previous output byte, so undoing byte i needs the
  // already recovered byte i-1.
  uint8_t prev = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    // The key index restarts at 0 on every call, so each firmware payload starts again at key[0].
    out[i] = uint8_t(plain[i] ^ key[i % 16] ^ prev);
    prev = plain[i];
  }
  return out;
}

Image scrambled(Image image, const uint32_t words[4])
{
  for (Block& b : image.blocks) {
    // Blocks shorter than four bytes have no complete address and are left untouched. In the
    // others the address stays plain and only the bytes after it change.
    if (b.type != kFirmware || b.data.size() < 4)
      continue;
    Bytes payload(b.data.begin() + 4, b.data.end());
    Bytes mixed = scramble(payload, words);
    std::copy(mixed.begin(), mixed.end(), b.data.begin() + 4);
  }
  return image;
}

// Returns true only if the open, the write and the close all succeed. An empty buffer still
// creates an empty file.
bool writeFile(const std::string& path, const Bytes& bytes, std::string* why)
{
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    if (why)
      *why = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The errno left by fwrite is saved before fclose can change it. If that errno is zero, the
  // message uses the close's errno instead.
  int err = errno;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok && why)
    *why = "cannot write " + path + ": " + std::strerror(err ? err : errno);
  return ok;
}

}  // namespace birdsim
