/*
 * Writes and reads the crypt headers of stored objects and passes the bytes of a transfer through
 * the operation's cipher. For an upload WriteEncryptionHeaders has to run first, because it sets
 * up the cipher that OnUploadData uses; for a download OnDownloadHeaders does so before the first
 * piece reaches OnDownloadData. The ActiveOperation holds the position in the key stream, so the
 * pieces must pass in order and once each. The caller's callbacks and the cache file sit on the
 * plaintext side of the cipher.
 */
#include "disk/vocabulary/ContentEncryption.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>

#include "disk/vocabulary/ActiveOperation.h"
#include "disk/vocabulary/KeyManager.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelEncoding.h"

namespace {

// Both prefixes have 11 characters, so one offset finds the key id behind either; the assertion
// below stops the build if their lengths ever differ.
constexpr unsigned kPrefixLength = sizeof kCryptAESSalted - 1;  // both "_salted_" kinds
static_assert(sizeof kCryptRC4Salted == sizeof kCryptAESSalted);

// A value fit to go back into a request header: printable ASCII only.
bool IsHeaderSafe(const CStr& value) {
  for (unsigned i = 0; i < value.Length(); i++) {
    const auto c = static_cast<unsigned char>(value[i]);
    // A CR or LF in a value taken from storage would end the header line early and begin another
    // when the value is written out again. An empty value passes.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool HeaderValue(const char* headers, const CStr& name, CStr& out) {
  if (!KestrelHTTP::GetHeaderValue(name.c_str(), headers, out)) return false;
  out.TrimLeft(" \t");
  out.TrimRight(" \t");
  return true;
}

// A new salt: the hex MD5 of 16 random bytes.
CStr NewSalt() {
  unsigned char random[16];
  // The salt and the key together determine the key stream, so a failed generator must end the
  // upload rather than leave a salt that could repeat.
  if (RAND_bytes(random, sizeof random) != 1) KD_THROW(xRandomKeyGenerationFailed, "Random generator failed");
  CStr salt;
  MD5Hex(random, sizeof random, salt);
  return salt;
}

}  // namespace

bool ReadStoredEncryption(const char* headers, const char* prefix, StoredEncryption& out) {
  // Cleared first, so that a false return leaves no values of an earlier object behind.
  out = StoredEncryption();
  if (!headers) return false;
  const CStr p(prefix ? prefix : "");
  if (!HeaderValue(headers, p + "crypt:", out.crypt)) return false;
  CStr salt;
  if (HeaderValue(headers, p + "crypt-salt:", salt)) {
    out.salt = URLDecode(salt.c_str(), false);
    // Kept apart from the text because an absent salt and an empty one differ: OnDownloadHeaders
    // passes null only for an absent one, and the path then serves as salt.
    out.hasSalt = true;
  }
  return true;
}

void WriteEncryptionHeaders(bool encrypt, bool& useUpdate, CStr& headers, ActiveOperation& operation,
                            const StoredEncryption* existing, int64_t* resumeOffset, const KeyManager& keys,
                            const char* prefix) {
  if (!prefix) prefix = "";
  bool written = false;
  if (existing) {
    bool match = false;
    // Plain data replacing plain data can go on as it is; there is no cipher to line up.
    if (!encrypt && existing->crypt.IsEmpty()) {
      match = true;
    } else if (encrypt && existing->crypt.StartsWith(kCryptAESSalted) && existing->hasSalt &&
               IsHeaderSafe(existing->crypt) && IsHeaderSafe(existing->salt)) {
      // The replaced object's key must be the current one for its stream to go on.
      try {
        const CStr current = keys.GetCurrentKey();
        // The key is compared, not the key id: the stored id is looked up by the text after the
        // prefix, and the key found must equal the current one. An older key that can still be
        // found is a mismatch too.
        if (!current.IsEmpty() && keys.FindKey(existing->crypt.c_str() + kPrefixLength) == current) {
          headers.AppendFormat("%scrypt: %s\r\n%scrypt-salt: %s\r\n", prefix, existing->crypt, prefix, existing->salt);
          operation.SetEncryption(current.c_str(), existing->salt.c_str(), kCryptAESCTR);
          written = match = true;
        }
      } catch (const KDException&) {
        // Any failure of the look-up is a mismatch.
      }
    }
    if (!match) {
      KD_LOG(4, "Disabling update/resume due to encryption mismatch");
      if (useUpdate) {
        useUpdate = false;
      } else if (resumeOffset && *resumeOffset > 0) {
        *resumeOffset = 0;
      }
    }
  }
  // A plain upload ends here with no crypt headers and no cipher set. An encrypted one goes on
  // after a mismatch, or when nothing is being replaced, to get a new salt.
  if (written || !encrypt) return;
  const CStr current = keys.GetCurrentKey();
  KD_ASSERT(!current.IsEmpty());
  const CStr salt = NewSalt();
  headers.AppendFormat("%scrypt: %s%s\r\n%scrypt-salt: %s\r\n", prefix, kCryptAESSalted,
                       MakeKeyID(RandomUInt32(), current.c_str(), false), prefix, salt);
  // The same salt text goes into the header and into the cipher; a download can rebuild the key
  // stream only if the two agree.
  operation.SetEncryption(current.c_str(), salt.c_str(), kCryptAESCTR);
}

void OnDownloadHeaders(int, int64_t totalLength, CStr headers, void* downloadContext) {
  auto* context = static_cast<DownloadContext*>(downloadContext);
  KD_ASSERT(context && context->operation && context->keys);
  context->totalLength = totalLength;
  // A response without an ETag must not leave the one of an earlier response in the context.
  if (!KestrelHTTP::GetETag(headers.c_str(), context->etag)) context->etag.Clear();
  StoredEncryption stored;
  if (!ReadStoredEncryption(headers.c_str(), context->metadataPrefix.c_str(), stored)) return;
  const char* salt = stored.hasSalt ? stored.salt.c_str() : nullptr;  // none: the path
  try {
    // The account key value is compared whole because no key id follows it; the two salted kinds
    // carry the id that FindKey needs after their prefix.
    if (stored.crypt.Equals(kCryptRC4AccountKey)) {
      context->operation->SetEncryption(context->keys->GetSecretKey().c_str(), salt, kCryptRC4);
    } else if (stored.crypt.StartsWith(kCryptRC4Salted)) {
      const CStr key = context->keys->FindKey(stored.crypt.c_str() + kPrefixLength);
      context->operation->SetEncryption(key.c_str(), salt, kCryptRC4);
    } else if (stored.crypt.StartsWith(kCryptAESSalted)) {
      const CStr key = context->keys->FindKey(stored.crypt.c_str() + kPrefixLength);
      context->operation->SetEncryption(key.c_str(), salt, kCryptAESCTR);
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void OnDownloadData(const char* data, int length, HTTPDataReceivedContext& http) {
  auto* context = static_cast<DownloadContext*>(http.userData);
  KD_ASSERT(context && context->operation && length >= 0);
  ActiveOperation& operation = *context->operation;
  const char* plain = data;
  if (operation.GetCryptType() != kCryptNone && length > 0) {
    // The buffer only grows, so later pieces of the same or a smaller size reuse it without
    // allocating.
    if (context->plain.size() < size_t(length)) context->plain.resize(size_t(length));
    operation.Transform(data, context->plain.data(), size_t(length));
    plain = context->plain.data();
  }
  operation.CheckCancelled();
  if (context->dataCallback) {
    // The caller's callback gets a copy of the HTTP context with its own user data in place, since
    // http.userData holds the DownloadContext.
    HTTPDataReceivedContext inner = http;
    inner.userData = context->userData;
    try {
      context->dataCallback(plain, length, inner);
    } catch (KDException& e) {
      KD_RETHROW(e);
    }
  }
  context->received += length;
  context->totalLength = http.totalLength;
  operation.AddProgress(length, http.totalLength == -1 ? -1 : http.totalLength);
  // Written last: when the caller's callback throws, the piece is neither counted nor put in the
  // cache file.
  if (context->cacheFile && length > 0 && std::fwrite(plain, 1, size_t(length), context->cacheFile) != size_t(length)) {
    // Saved at once, because later library calls may change errno.
    const int error = errno;
    KD_THROW(xFileWriteFailed, "Failed to write to cache file (%d): %s", error, std::strerror(error));
  }
}

bool OnUploadData(char* buffer, int* count, int maximum, void* uploadContext) {
  auto* context = static_cast<UploadContext*>(uploadContext);
  KD_ASSERT(context && context->operation && context->source && count);
  ActiveOperation& operation = *context->operation;
  operation.CheckCancelled();
  try {
    if (!context->source(buffer, count, maximum, context->userData)) return false;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  const int n = *count;
  // The source must report between 0 and maximum bytes; a larger count would make the steps below
  // read and encrypt past the buffer.
  KD_ASSERT(n >= 0 && n <= maximum);
  if (context->cacheFile && n > 0) {
    const size_t written = std::fwrite(buffer, 1, size_t(n), context->cacheFile);
    if (written != size_t(n)) {
      const int error = errno;
      KD_THROW(xFileWriteFailed, "Failed to write to cache file (%d, %d, %d, %d)", n, int(written), maximum, error);
    }
  }
  // The cache file and the MD5 take the bytes before EncryptBuffer overwrites them in place;
  // encrypting earlier would give both the ciphertext.
  operation.Hasher().Update(buffer, size_t(n));
  operation.AddProgress(n, -1);
  operation.EncryptBuffer(buffer, size_t(n));
  context->sent += n;
  return true;
}
