// ECDSA on hex-encoded keys (OpenSSL). Any thread may call these; none throws.
//
// Text forms: a private key is the secret scalar in hex (either case); a public key is a
// point in hex, compressed ("02"/"03" + X, as written here, upper case) or uncompressed
// ("04" + X + Y); a signature is the DER-encoded ECDSA signature in standard Base64.
//
// The curve follows the key's size: a private key of 256 bits (64 hex digits) is on
// prime256v1, of 192 bits (48) on prime192v1, of any other size on secp128r1 (the scalar
// is taken modulo the curve's order). A public key's size is its hex length times 4 less
// 8, halved for the "04" form, with the same three-way choice.
#pragma once

#include <cstddef>

#include "foundation/base/CStr.h"

// Signs the bytes as they are (they are the digest; nothing hashes them). The empty text
// for an unreadable key or a failed signature.
CStr ECDSASign(const void* data, size_t length, const char* privateKey);

// True only when the signature is a valid signature of the bytes under the key.
bool ECDSAVerify(const void* data, size_t length, const char* signature, const char* publicKey);

// The compressed public key of a private key; the empty text for an unreadable key.
CStr ECDSAPublicKeyFromPrivate(const char* privateKey);
