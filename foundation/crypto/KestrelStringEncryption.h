// Password-based encryption of short texts: the body of every "ENCRYPTED:" value of the
// settings file and of the other protected texts. RC4 (OpenSSL legacy provider) under the
// MD5 of the password, with a nonce and a check value; the layout is in
// docs/string-encryption.md and must stay readable. Any thread may call these.
#pragma once

#include "foundation/base/CStr.h"

// The encrypted text (standard Base64); "" for an empty plain text. A fresh random nonce
// is drawn for every call. password must not be null.
CStr EncryptString(const CStr& plain, const char* password);

// Decrypts into out and answers true; an empty (or null) text gives an empty out and
// true. A null or wrong password, or a text too short to hold the check value, answers
// false and leaves out untouched.
bool DecryptString(const char* encrypted, const char* password, CStr& out);
