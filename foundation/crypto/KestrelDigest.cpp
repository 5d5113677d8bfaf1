/*
 * Hashes bytes with OpenSSL's one-shot EVP_Digest and appends the result to the caller's text as
 * lowercase hex. The hex functions share one helper and differ in the algorithm they hand it.
 */
#include "foundation/crypto/KestrelDigest.h"

#include <openssl/evp.h>

#include "foundation/base/KDException.h"

namespace {

const char kHexDigits[] = "0123456789abcdef";

void DigestHex(const EVP_MD* md, const void* data, size_t length, CStr& out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Null data is hashed as zero bytes whatever length says; a failed algorithm fetch arrives as a
  // null md and throws here.
  if (!md || EVP_Digest(data ? data : "", data ? length : 0, digest, &size, md, nullptr) != 1)
    KD_THROW(xFailed, "Digest is not available");
  char text[2 * EVP_MAX_MD_SIZE];
  for (unsigned i = 0; i < size; i++) {
    // The high half of the byte comes first, so 0xA7 becomes "a7".
    text[2 * i] = kHexDigits[digest[i] >> 4];
    text[2 * i + 1] = kHexDigits[digest[i] & 15];
  }
  out.Append(text, 2 * size);
}

}  // namespace

const EVP_MD* MD5Algorithm() {
  // Initialisation of a local static runs once even when threads race, and a failed fetch stays
  // null without a retry.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

const EVP_MD* SHA1Algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

const EVP_MD* SHA256Algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md;
}

void MD5Hex(const void* data, size_t length, CStr& out) { DigestHex(MD5Algorithm(), data, length, out); }

void MD5Hex(const CStr& data, CStr& out) { DigestHex(MD5Algorithm(), data.c_str(), data.Length(), out); }

void SHA1Hex(const void* data, size_t length, CStr& out) { DigestHex(SHA1Algorithm(), data, length, out); }
