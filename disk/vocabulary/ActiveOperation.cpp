/*
 * Keeps the running state of one disk operation: its progress, its cancel flag and, when asked
 * for, the cipher its data passes through. An operation enters its owner's list when it is built
 * and leaves it when it is destroyed, and in between the list can report it or flag it as
 * cancelled. Cancelling only sets the flag; the work stops when its own code next looks at it.
 * SetEncryption has to come before the first Transform, which otherwise copies the bytes as they
 * are.
 */
#include "disk/vocabulary/ActiveOperation.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/crypto/KestrelOpenSSL.h"
#include "foundation/text/KestrelNumbers.h"

namespace {

constexpr size_t kMaxKeyLength = 1023;  // of the key text in the key material
constexpr size_t kMaxMaterial = 1024;   // key text and salt together

const EVP_CIPHER* AESCTRCipher() {
  // Fetched once and kept for the life of the process. A failed fetch is kept too, so later calls
  // throw as well.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  if (!cipher) KD_THROW(xFailed, "AES-256-CTR is not available");
  return cipher;
}

// The key text (cut to 1023 bytes) and then the salt in lower case, cut to 1024 bytes.
size_t KeyMaterial(const char* key, const char* salt, unsigned char out[kMaxMaterial]) {
  // A key text of 1023 bytes or more leaves room for a single byte of salt.
  size_t n = std::min(std::strlen(key), kMaxKeyLength);
  std::memcpy(out, key, n);
  for (const char* s = salt; *s && n < kMaxMaterial; s++) {
    const char c = *s;  // ASCII letters only, whatever the locale
    out[n++] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return n;
}

}  // namespace

ActiveOperation::ActiveOperation(ActiveOperationList* list, int opType, const char* path)
    : opType_(opType),
      path_(path ? path : ""),
      startedAt_(GetCurrentTime()),
      operationID_(static_cast<int32_t>(AllocateOperationID())),
      owner_(list) {
  // Done in the body, after the members are initialized, so the list does not get a half-built
  // operation.
  if (owner_) owner_->AddTail(this);
}

ActiveOperation::~ActiveOperation() {
  // Leaves the list first, so that a walk of it no longer finds an operation whose cipher is
  // already freed.
  if (owner_) owner_->Remove(this);
  EVP_CIPHER_CTX_free(cipher_);
  hasher_.Reset();
}

// Gives the same object a new identity: a Cancel with the old ID no longer finds it. The progress,
// the cancel flag and the cipher carry over, while a digest under way is closed and its result
// dropped.
void ActiveOperation::Restart(int opType) {
  opType_.store(opType, std::memory_order_relaxed);
  operationID_.store(static_cast<int32_t>(AllocateOperationID()), std::memory_order_relaxed);
  startedAt_.store(GetCurrentTime(), std::memory_order_relaxed);
  if (hasher_.IsStarted()) hasher_.Final(nullptr);
}

void ActiveOperation::SetProgress(int64_t done, int64_t max) {
  progress_.store(done, std::memory_order_relaxed);
  // A max of -1 keeps the total set earlier.
  if (max != -1) maxProgress_.store(max, std::memory_order_relaxed);
}

void ActiveOperation::AddProgress(int64_t delta, int64_t max) {
  progress_.fetch_add(delta, std::memory_order_relaxed);
  if (max != -1) maxProgress_.store(max, std::memory_order_relaxed);
}

uint32_t ActiveOperation::GetElapsedTime() const {
  const int64_t elapsed = GetCurrentTime() - GetStartedAt();
  // A clock that was set back gives 0 and not a huge unsigned number.
  return elapsed > 0 ? static_cast<uint32_t>(std::min<int64_t>(elapsed, UINT32_MAX)) : 0;
}

void ActiveOperation::CheckCancelled() const {
  if (IsCancelled()) KD_THROW(xOperationAborted, "Operation cancelled: %s", path_);
}

void ActiveOperation::ThrowIfCancelled(void* operation) {
  if (operation) static_cast<const ActiveOperation*>(operation)->CheckCancelled();
}

// Without a key, or with kCryptNone, nothing changes. Key and counter both depend on the salt, so
// reading data back takes the same salt that wrote it; when none is given the path serves as one.
void ActiveOperation::SetEncryption(const char* key, const char* salt, int cryptType) {
  if (!key || cryptType == kCryptNone) return;
  if (cryptType != kCryptAESCTR && cryptType != kCryptRC4) KD_THROW(xNotSupported, "Unknown cipher type %d", cryptType);
  if (!salt) salt = path_.c_str();
  const EVP_CIPHER* cipher = cryptType == kCryptAESCTR ? AESCTRCipher() : LegacyRC4Cipher();
  unsigned char material[kMaxMaterial];
  const size_t materialLength = KeyMaterial(key, salt, material);
  unsigned char derived[EVP_MAX_KEY_LENGTH];
  // One round of MD5 gives 16 bytes, so the 32 of an AES-256 key take two chained digests.
  const int keyLength =
      EVP_BytesToKey(cipher, MD5Algorithm(), nullptr, material, int(materialLength), 1, derived, nullptr);
  // A plain memset before the array goes out of scope could be optimized away; this call is not.
  OPENSSL_cleanse(material, sizeof material);
  if (keyLength != EVP_CIPHER_get_key_length(cipher)) {
    OPENSSL_cleanse(derived, sizeof derived);
    KD_THROW(xFailed, "Key derivation failed");
  }
  // The counter starts at the MD5 of the salt as given.
  unsigned char counter[kMD5DigestLength] = {};
  if (cryptType == kCryptAESCTR) {
    unsigned size = 0;
    EVP_Digest(salt, std::strlen(salt), counter, &size, MD5Algorithm(), nullptr);
  }
  if (!cipher_) cipher_ = EVP_CIPHER_CTX_new();
  // Both ciphers combine the data with a key stream, so encrypting and decrypting do the same to
  // the bytes.
  const bool ok = cipher_ && EVP_CipherInit_ex2(cipher_, cipher, derived, cryptType == kCryptAESCTR ? counter : nullptr,
                                                GetOpType() != Read, nullptr) == 1;
  OPENSSL_cleanse(derived, sizeof derived);
  if (!ok) {
    cryptType_ = kCryptNone;
    KD_THROW(xFailed, "Cipher set-up failed");
  }
  cryptType_ = cryptType;
}

// The key stream moves on with each call, so the data must come in order and without gaps. in and
// out may be the same buffer.
void ActiveOperation::Transform(const void* in, void* out, size_t length) {
  if (cryptType_ == kCryptNone) {
    if (in != out) std::memcpy(out, in, length);
    return;
  }
  const auto* from = static_cast<const unsigned char*>(in);
  auto* to = static_cast<unsigned char*>(out);
  while (length > 0) {
    // OpenSSL takes the length as an int, so larger buffers go through in pieces.
    const int piece = static_cast<int>(std::min<size_t>(length, INT_MAX / 2));
    int written = 0;
    if (EVP_CipherUpdate(cipher_, to, &written, from, piece) != 1 || written != piece)
      KD_THROW(xFailed, "Cipher failed");
    from += piece;
    to += piece;
    length -= size_t(piece);
  }
}

void ActiveOperationList::AddToReport(OperationReport& report) {
  ForEach([&report](const ActiveOperation& op) {
    report.AddEntry(op.GetOpType(), op.GetOperationID(), op.GetPath().c_str(), op.GetMaxProgress(),
                    static_cast<int>(op.GetElapsedTime()), op.GetProgress());
  });
}

// An operationID of -1 flags the whole list. The answer is the number flagged, 0 when the ID is no
// longer there.
int ActiveOperationList::Cancel(int operationID) {
  int flagged = 0;
  ForEach([&](ActiveOperation& op) {
    if (operationID != -1 && op.GetOperationID() != operationID) return;
    op.Cancel();
    flagged++;
  });
  return flagged;
}
