// HMAC-SHA1 (RFC 2104) through OpenSSL. Reentrant; any thread may call it.
#pragma once

#include <cstddef>

constexpr size_t kSHA1DigestLength = 20;

// The HMAC-SHA1 of a NUL-terminated data text under a NUL-terminated key, as 20 bytes
// into digest. A key longer than 64 bytes is replaced by its SHA-1 digest (RFC 2104).
void HMACSHA1(const char* data, const char* key, unsigned char digest[kSHA1DigestLength]);
