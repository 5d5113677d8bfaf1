// MD5Hasher: a streaming MD5, embedded by value wherever a running digest is needed.
// An object belongs to one thread at a time; it can be moved, not copied.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct evp_md_ctx_st EVP_MD_CTX;

class MD5Hasher {
 public:
  MD5Hasher() = default;
  ~MD5Hasher();
  MD5Hasher(MD5Hasher&& other) noexcept;
  MD5Hasher& operator=(MD5Hasher&& other) noexcept;
  MD5Hasher(const MD5Hasher&) = delete;
  MD5Hasher& operator=(const MD5Hasher&) = delete;

  // Adds bytes, starting the digest on first use.
  void Update(const void* data, size_t length);
  // Writes the 16-byte digest to out (may be null) and ends the digest; the next Update
  // starts a new one. Never started: the MD5 of no data. The byte count stays.
  void Final(unsigned char* out);
  // Writes the digest of the bytes so far to out and goes on: later Updates extend it.
  void Peek(unsigned char* out) const;
  // Drops a started digest and zeroes the byte count.
  void Reset();
  // Feeds a whole file; false when it cannot be opened or read.
  bool AddFile(const char* path);

  bool IsStarted() const { return started_; }
  int64_t ByteCount() const { return byteCount_; }

 private:
  EVP_MD_CTX* context_ = nullptr;
  bool started_ = false;
  int64_t byteCount_ = 0;
};
