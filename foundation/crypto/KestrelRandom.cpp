/*
 * Draws bytes from RAND_bytes and shapes them into hex text, a 32-bit number or a UUID. The first
 * two go through RandomBytes and throw on failure, while GenerateUUID reports the status to its
 * caller instead.
 */
#include "foundation/crypto/KestrelRandom.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "foundation/base/KDException.h"

namespace {

constexpr int kMaxHexLength = 64;

void RandomBytes(unsigned char* bytes, int count) {
  if (RAND_bytes(bytes, count) != 1) KD_THROW(xRandomKeyGenerationFailed, "Random generator failed");
}

}  // namespace

void RandomHexString(char* buffer, int length) {
  static const char kDigits[] = "0123456789abcdef";
  if (!buffer) return;
  // Two digits come from each byte: a length of 100 is cut to 64 and takes 32 bytes, which fills
  // random exactly; a negative length writes just the NUL.
  const int bytes = (length > kMaxHexLength ? kMaxHexLength : length < 0 ? 0 : length) / 2;
  unsigned char random[kMaxHexLength / 2];
  if (bytes > 0) RandomBytes(random, bytes);
  for (int i = 0; i < bytes; i++) {
    buffer[2 * i] = kDigits[random[i] >> 4];
    buffer[2 * i + 1] = kDigits[random[i] & 15];
  }
  buffer[2 * bytes] = 0;
}

uint32_t RandomUInt32() {
  unsigned char bytes[4];
  RandomBytes(bytes, sizeof bytes);
  uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

int GenerateUUID(char* buffer) {
  unsigned char b[16];
  const int status = RAND_bytes(b, sizeof b);
  if (status != 1) {
    if (buffer) buffer[0] = 0;
    return status;
  }
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);                               // variant 10xx
  // b[7] is the high byte: 0x34 in b[6] and 0x12 in b[7] make 0x1234, whose top four bits give way
  // to the version, 0x4234.
  const unsigned timeHigh = ((unsigned(b[6]) | unsigned(b[7]) << 8) & 0x0fff) | 0x4000;  // version 4
  const unsigned timeLow = unsigned(b[0]) | unsigned(b[1]) << 8 | unsigned(b[2]) << 16 | unsigned(b[3]) << 24;
  const unsigned timeMid = unsigned(b[4]) | unsigned(b[5]) << 8;
  std::snprintf(buffer, kUUIDBufferSize, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", timeLow, timeMid, timeHigh,
                b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return status;
}
