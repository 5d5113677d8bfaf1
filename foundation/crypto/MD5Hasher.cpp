/*
 * Keeps one OpenSSL MD5 context, created by the first Update and used again for later digests.
 * started_ tells whether it holds a running digest: Update sets it, Final and Reset clear it
 * without freeing the context. ByteCount runs on across Final, so 10 bytes, a Final and 5 more
 * give 15 until Reset.
 */
#include "foundation/crypto/MD5Hasher.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelDigest.h"

namespace {

constexpr size_t kFileBlock = 65536;

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

MD5Hasher::~MD5Hasher() { EVP_MD_CTX_free(context_); }

// The source is left like a new object: its null context is not freed twice, and it can be used
// again.
MD5Hasher::MD5Hasher(MD5Hasher&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      started_(std::exchange(other.started_, false)),
      byteCount_(std::exchange(other.byteCount_, 0)) {}

MD5Hasher& MD5Hasher::operator=(MD5Hasher&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(context_);
    context_ = std::exchange(other.context_, nullptr);
    started_ = std::exchange(other.started_, false);
    byteCount_ = std::exchange(other.byteCount_, 0);
  }
  return *this;
}

void MD5Hasher::Update(const void* data, size_t length) {
  if (!started_) {
    // The context is kept between digests; only its state is set up again.
    if (!context_) context_ = EVP_MD_CTX_new();
    if (!context_ || EVP_DigestInit_ex(context_, MD5Algorithm(), nullptr) != 1)
      KD_THROW(xFailed, "MD5 is not available");
    started_ = true;
  }
  // Length 0 still starts the digest, and data may then be null.
  if (length) EVP_DigestUpdate(context_, data, length);
  byteCount_ += int64_t(length);
}

void MD5Hasher::Final(unsigned char* out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  if (started_) {
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_, digest, &size);
    started_ = false;
  } else {
    unsigned int size = 0;
    if (EVP_Digest("", 0, digest, &size, MD5Algorithm(), nullptr) != 1) KD_THROW(xFailed, "MD5 is not available");
  }
  if (out)
    for (size_t i = 0; i < kMD5DigestLength; i++) out[i] = digest[i];
}

void MD5Hasher::Peek(unsigned char* out) const {
  if (!started_) {
    MD5Hasher empty;
    empty.Final(out);
    return;
  }
  // A copy of the state is finished; the running one is not touched.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context_) != 1) KD_THROW(xFailed, "MD5 is not available");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(copy.get(), digest, &size);
  if (out)
    for (size_t i = 0; i < kMD5DigestLength; i++) out[i] = digest[i];
}

void MD5Hasher::Reset() {
  // The abandoned state stays in the context until the next Update sets it up afresh.
  started_ = false;
  byteCount_ = 0;
}

// The contents extend a running digest. When reading fails half-way, the blocks read before it are
// already in the digest and the count, so the caller has to Reset or discard the object.
bool MD5Hasher::AddFile(const char* path) {
  std::unique_ptr<FILE, FileCloser> file(path ? std::fopen(path, "rbe") : nullptr);
  if (!file) return false;
  std::vector<unsigned char> buffer(kFileBlock);
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) Update(buffer.data(), n);
  // A read error must not pass for the end of the file.
  return std::ferror(file.get()) == 0;
}
