/*
 * Converts Guids between their 16-byte Windows memory layout and the braced text form, and makes
 * random version 4 values. Parsing checks the whole shape into a temporary, so a failed parse
 * leaves the target unchanged.
 */
#include "platform/guid.h"

#include <cstdio>
#include <cstring>
#include <random>

namespace platform {

// Bytes 00 through 0F print as "{03020100-0504-0706-0809-0A0B0C0D0E0F}"; the 39 chars hold the 38
// of the text plus its terminator.
std::string GuidToString(const Guid& g) {
  const auto& b = g.bytes;
  char text[39];
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[3],
                b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return text;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseGuid(std::string_view text, Guid& guid) {
  // Byte i of the memory layout is printed at position kAt[i]: the first three fields are
  // little-endian, so their bytes appear reversed.
  static constexpr size_t kAt[16] = {7, 5, 3, 1, 12, 10, 17, 15, 20, 22, 25, 27, 29, 31, 33, 35};
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (size_t dash : {9u, 14u, 19u, 24u}) {
    if (text[dash] != '-') return false;
  }
  Guid parsed;
  for (size_t i = 0; i < 16; ++i) {
    const int high = HexDigit(text[kAt[i]]);
    const int low = HexDigit(text[kAt[i] + 1]);
    if (high < 0 || low < 0) return false;
    parsed.bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  guid = parsed;
  return true;
}

// Each thread seeds its own engine once, and two 64-bit draws fill the 16 bytes. Byte 7 is the
// high byte of the little-endian third field, so the version shows as the first digit of the third
// group.
Guid NewGuid() {
  static thread_local std::mt19937_64 random(std::random_device{}());
  Guid guid;
  for (size_t i = 0; i < 16; i += 8) {
    const uint64_t bits = random();
    std::memcpy(guid.bytes.data() + i, &bits, 8);
  }
  guid.bytes[7] = static_cast<uint8_t>((guid.bytes[7] & 0x0F) | 0x40);  // version 4
  guid.bytes[8] = static_cast<uint8_t>((guid.bytes[8] & 0x3F) | 0x80);  // variant 1
  return guid;
}

}  // namespace platform
