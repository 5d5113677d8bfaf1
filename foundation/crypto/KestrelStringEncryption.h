// Password-based encryption of short texts: the body of every "ENCRYPTED:" value of the
// settings file and of the other protected texts. Two forms, both in
// docs/string-encryption.md:
// - the RC4 form (OpenSSL legacy provider) under the MD5 of the password, with a nonce
//   and a check value: every text under one password shares one key stream. Still
//   written for the protected documents, and must stay readable;
// - the sealed form: AES-256-GCM under a key derived from the password and a random
//   salt of its own, so no two texts share a key stream, and damage is detected.
// Any thread may call these.
#pragma once

#include "foundation/base/CStr.h"

// The RC4 form (standard Base64); "" for an empty plain text. A fresh random nonce is
// drawn for every call. password must not be null.
CStr EncryptString(const CStr& plain, const char* password);

// The sealed form (standard Base64 beginning with kSealedStringPrefix); "" for an empty
// plain text. A fresh random salt is drawn for every call. password must not be null.
CStr SealString(const CStr& plain, const char* password);

// The first characters of every sealed text. Its bytes can begin no RC4 text, and make
// a reader of the RC4 form refuse a sealed text (its check value cannot match).
constexpr char kSealedStringPrefix[] = "AES256GCM+v1";

// Decrypts either form into out and answers true; an empty (or null) text gives an
// empty out and true. A null or wrong password, a text too short for its form, or a
// sealed text whose authentication fails answers false and leaves out untouched.
bool DecryptString(const char* encrypted, const char* password, CStr& out);
