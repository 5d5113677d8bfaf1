// Encryption of stored contents on the fly: the metadata headers that name an object's
// cipher, key id and salt, and the transfer callbacks that decrypt a download, encrypt
// an upload, feed the MD5 and copy the plaintext into a cache file in the same pass
// (docs/content-encryption.md).
//
// A context belongs to the one transfer (and thread) that runs it; the callbacks run on
// that thread inside the HTTP client's callbacks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "foundation/base/CStr.h"
#include "net/http/KestrelHTTP.h"

class ActiveOperation;
class KeyManager;

// Crypt header values.
constexpr char kCryptAESSalted[] = "aes_salted_";     // + key id: AES-256-CTR, every new object
constexpr char kCryptRC4Salted[] = "rc4_salted_";     // + key id: RC4, read only
constexpr char kCryptRC4AccountKey[] = "rc4_awskey";  // RC4 under the account's secret key, read only

// The encryption an object was stored with: its crypt header value and its salt (URL
// decoded), each empty when the header is absent.
struct StoredEncryption {
  CStr crypt;
  CStr salt;
  bool hasSalt = false;
};

// Reads prefix + "crypt" and prefix + "crypt-salt" from a response's header block
// (names without regard to case); false when there is no crypt header.
bool ReadStoredEncryption(const char* headers, const char* prefix, StoredEncryption& out);

// Decides the encryption headers of an upload and sets up the operation's cipher.
// existing (null for a new object) is the encryption of the object being replaced: a
// block update or a resume may go on only when it matches the new one (both plain, or
// both AES under the current key, whose crypt and salt are then kept); on a mismatch
// useUpdate is cleared or, when it was not set, a positive *resumeOffset is set to 0.
// Unless the existing headers were kept, an encrypted upload (encrypt, which needs a
// current key: "xAssertFailed" otherwise) gets fresh ones: an AES key id with a random
// nonce and a random salt. Header lines ("Name: value\r\n") are appended to headers.
void WriteEncryptionHeaders(bool encrypt, bool& useUpdate, CStr& headers, ActiveOperation& operation,
                            const StoredEncryption* existing, int64_t* resumeOffset, const KeyManager& keys,
                            const char* prefix);

// What a download's callbacks need; the disk's read operation fills it and passes it
// as the user data of both.
struct DownloadContext {
  HTTPDataCallback dataCallback = nullptr;  // the caller's, with its user data
  void* userData = nullptr;
  FILE* cacheFile = nullptr;  // receives the plaintext, when open
  ActiveOperation* operation = nullptr;
  const KeyManager* keys = nullptr;
  CStr metadataPrefix;       // of the storage back end ("x-amz-meta-" ...)
  int64_t totalLength = -1;  // of the object, from the response
  int64_t received = 0;
  CStr etag;                // 32 characters, from the response
  std::vector<char> plain;  // the decrypted piece (the HTTP layer's buffer is read only)
};

// The header callback (HTTPHeaderCallback) of a download: takes the length and the ETag
// and sets up the operation's cipher from the crypt headers. An unknown crypt value
// leaves the data as stored; a key that cannot be found ends the download with the
// look-up's exception.
void OnDownloadHeaders(int status, int64_t totalLength, CStr headers, void* downloadContext);
// The data callback (HTTPDataCallback) of a download: decrypts the piece, throws
// "xOperationAborted" when the operation was cancelled, hands the plaintext to the
// caller's callback, counts progress and appends the plaintext to the cache file
// ("xFileWriteFailed" when that fails).
void OnDownloadData(const char* data, int length, HTTPDataReceivedContext& context);

struct UploadContext {
  HTTPBodySource source = nullptr;  // the caller's, with its user data
  void* userData = nullptr;
  FILE* cacheFile = nullptr;  // receives the plaintext, when open
  ActiveOperation* operation = nullptr;
  int64_t sent = 0;
};

// The body source (HTTPBodySource) of an upload: throws "xOperationAborted" when the
// operation was cancelled, takes plaintext from the caller's source (false when it
// fails), copies it to the cache file, feeds the operation's MD5 and progress, and
// encrypts it in place. The cipher cannot go back: a transfer that must start again
// sets the cipher up again.
bool OnUploadData(char* buffer, int* count, int maximum, void* uploadContext);
