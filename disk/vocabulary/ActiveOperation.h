// ActiveOperation: one running transfer or disk operation, registered in its disk's
// ActiveOperationList while it runs, with its progress, a cancel flag, the running MD5
// of the data it moves and the cipher that encrypts or decrypts that data on the fly.
//
// Threads: the thread that runs the operation owns it (it lives on that thread's stack)
// and alone uses the hasher and the cipher. Other threads may read the type, id, path,
// start time and progress while it is registered (under the list's lock, which keeps
// it alive) and may set the cancel flag.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/base/CStr.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelList.h"
#include "foundation/crypto/MD5Hasher.h"

class ActiveOperationList;
class OperationReport;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

// The ciphers of stored contents (docs/content-encryption.md).
enum CryptType : int {
  kCryptNone = 0,
  kCryptRC4 = 1,     // read only: objects stored by older versions
  kCryptAESCTR = 2,  // AES-256 in counter mode, every new object
};

class ActiveOperation : public KestrelListNode<1> {
 public:
  // Starts the operation now with a new id from the process-wide operation counter and
  // appends it to list (under the list's lock); a null list leaves it untracked (never
  // reported, still counting, hashing and encrypting).
  ActiveOperation(ActiveOperationList* list, int opType, const char* path);
  // Unregisters the operation and releases its cipher.
  ~ActiveOperation();
  ActiveOperation(const ActiveOperation&) = delete;
  ActiveOperation& operator=(const ActiveOperation&) = delete;

  // A new phase shown as a new operation: the type, a new id, the start time now, and a
  // started MD5 dropped. Progress and the cipher stay.
  void Restart(int opType);

  // max -1 leaves the maximum as it is.
  void SetProgress(int64_t done, int64_t max);
  void AddProgress(int64_t delta, int64_t max);
  // Whole seconds since the start (0 when the clock went back).
  uint32_t GetElapsedTime() const;

  void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool IsCancelled() const { return cancelled_.load(std::memory_order_relaxed); }
  // The flag itself, for loops that poll it (DeleteDirectoryTree).
  const std::atomic<bool>& CancelFlag() const { return cancelled_; }
  // Throws "xOperationAborted" when the operation was cancelled.
  void CheckCancelled() const;
  // The same as a plain callback with the operation as user data (the gateway uploads'
  // cancel check).
  static void ThrowIfCancelled(void* operation);

  // Sets up the cipher of the data this operation moves: key (its text, up to 1023
  // bytes) and salt (null: the operation's path) give the AES-256-CTR key and counter
  // or the RC4 key (docs/content-encryption.md). Nothing happens for a null key or
  // kCryptNone; another type throws "xNotSupported". Calling it again starts afresh.
  void SetEncryption(const char* key, const char* salt, int cryptType);
  // Transform bytes in place with the cipher, continuing its key stream across calls
  // (1 byte then 15 equals 16 at once); without a cipher they do nothing. Encryption
  // and decryption are the same transform for both ciphers.
  void EncryptBuffer(void* buffer, size_t length) { Transform(buffer, buffer, length); }
  void DecryptBuffer(void* buffer, size_t length) { Transform(buffer, buffer, length); }
  // From in to out (the same buffer, or buffers that do not overlap).
  void Transform(const void* in, void* out, size_t length);
  int GetCryptType() const { return cryptType_; }

  // The MD5 of the plaintext an upload sends (downloads do not feed it).
  MD5Hasher& Hasher() { return hasher_; }

  int GetOpType() const { return opType_.load(std::memory_order_relaxed); }
  int GetOperationID() const { return operationID_.load(std::memory_order_relaxed); }
  const CStr& GetPath() const { return path_; }
  int64_t GetStartedAt() const { return startedAt_.load(std::memory_order_relaxed); }
  int64_t GetProgress() const { return progress_.load(std::memory_order_relaxed); }
  int64_t GetMaxProgress() const { return maxProgress_.load(std::memory_order_relaxed); }
  ActiveOperationList* GetOwner() const { return owner_; }

 private:
  MD5Hasher hasher_;
  std::atomic<int> opType_;
  const CStr path_;
  std::atomic<int64_t> startedAt_;
  std::atomic<int64_t> progress_{0};
  std::atomic<int64_t> maxProgress_{0};
  std::atomic<bool> cancelled_{false};
  std::atomic<int32_t> operationID_;
  ActiveOperationList* const owner_;
  int cryptType_ = kCryptNone;
  EVP_CIPHER_CTX* cipher_ = nullptr;
};

// The operations that one disk runs now. Any thread may use it; operations link and
// unlink themselves under its lock, and the walks below hold it.
class ActiveOperationList : public KestrelList<ActiveOperation, KFastMutex, 0> {
 public:
  // Calls f(operation) for each operation in list order, with the lock held (f must not
  // start or end operations of this list on another thread and wait for them).
  template <class F>
  void ForEach(F f) {
    KScopedLockT<KFastMutex> guard(lock_);
    for (ActiveOperation* op = first_; op; op = Next(op)) f(*op);
  }

  // Appends one entry per operation: type, id, path, maximum, elapsed seconds, progress.
  void AddToReport(OperationReport& report);
  // Sets the cancel flag of the operation with that id, or of every operation for -1;
  // answers how many were flagged.
  int Cancel(int operationID);
  bool IsBusy() const { return Count() > 0; }
};
