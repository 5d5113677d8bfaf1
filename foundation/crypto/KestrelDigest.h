// MD5 and SHA-1 digests as lowercase hex text, and the algorithms (OpenSSL). Reentrant;
// any thread may call these.
#pragma once

#include <cstddef>

#include "foundation/base/CStr.h"

constexpr size_t kMD5DigestLength = 16;

// Appends the 32 hex characters of the MD5 of the bytes to out.
void MD5Hex(const void* data, size_t length, CStr& out);
void MD5Hex(const CStr& data, CStr& out);

// Appends the 40 hex characters of the SHA-1 of the bytes to out.
void SHA1Hex(const void* data, size_t length, CStr& out);

// The algorithms, fetched once and shared (an EVP_MD is immutable).
typedef struct evp_md_st EVP_MD;
const EVP_MD* MD5Algorithm();
const EVP_MD* SHA1Algorithm();
const EVP_MD* SHA256Algorithm();
