/*
 * Decodes a signature reply and answers which stored block equals a given window of bytes. Decode
 * checks the reply, copies out the table and has Index build the lookup structures. A lookup then
 * passes from cheap to costly tests: the bit filter, the chain of the checksum's bucket, the weak
 * checksum and length, and last the seeded MD5. The lookups trust the sizes that Decode has
 * checked, so they depend on its success.
 */
#include "net/gateway/UpdateHashData.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/crypto/KestrelDigest.h"
#include "foundation/xml/KXMLDocument.h"

namespace {

uint32_t ReadBE32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A decimal number of an "updateinfo" child (empty text reads as 0); false when it lies
// outside [low, high].
bool ReadNumber(const KXMLString& text, int64_t low, int64_t high, int64_t& out) {
  // strtoll sets errno only on failure, so an old value must be cleared. The ERANGE test matters
  // for filesize, where an overflow is clamped to INT64_MAX and would pass as in range.
  errno = 0;
  const long long value = std::strtoll(text.text, nullptr, 10);
  if (errno == ERANGE || value < low || value > high) return false;
  out = value;
  return true;
}

}  // namespace

// Adding s1 after each byte weights earlier bytes more. Bytes 1, 2, 3 give s1 = 6 and s2 = 1 + 3 +
// 6 = 10; rolling 1 out and 4 in gives 9 and 16, the same as a Reset over 2, 3, 4.
void WeakChecksum::Reset(const unsigned char* window, size_t length) {
  s1_ = 0;
  s2_ = 0;
  for (size_t k = 0; k < length; k++) {
    s1_ += uint32_t(int32_t(int8_t(window[k])));
    s2_ += s1_;
  }
}

UpdateHashData::UpdateHashData() { heads_.fill(-1); }

UpdateHashData::~UpdateHashData() {
  if (digest_) EVP_MD_CTX_free(digest_);
}

bool UpdateHashData::Decode(const char* reply, size_t length, int32_t maxBlockSize) {
  if (!reply || length < 4) return false;
  // The length counts its own 4 bytes. In a 700-byte reply with a header length of 300, the XML
  // takes 296 bytes and the table 400, which is 20 entries at a hashsize of 16.
  const uint32_t headerLength = ReadBE32(reinterpret_cast<const unsigned char*>(reply));
  if (headerLength < 4 || headerLength > length) return false;

  KXMLDocument doc;
  doc.SetRefuseDoctype(true);
  doc.BeginParse(false);
  if (doc.ParseChunk(reply + 4, headerLength - 4) != 1 || doc.EndParse() != 1) return false;
  const KXMLElement* root = doc.Root();
  if (!root || !(root->name == "updateinfo") || !root->children.First()) return false;

  // -1 marks a number not yet seen and is refused after the loop. A missing hashseed is accepted
  // as 0.
  int64_t size = -1, blocks = -1, hashBytes = -1, blockBytes = -1, seed = 0;
  for (const KXMLElement* c = root->children.First(); c; c = KXMLElement::Children::Next(c)) {
    bool ok = true;
    if (c->name == "crypttype") {
      crypttype = CStr(c->text.text);
    } else if (c->name == "cryptsalt") {
      cryptsalt = CStr(c->text.text);
    } else if (c->name == "updatekey") {
      updatekey = CStr(c->text.text);
    } else if (c->name == "filesize") {
      ok = ReadNumber(c->text, 0, INT64_MAX, size);
    } else if (c->name == "blocksize") {
      ok = ReadNumber(c->text, 1, maxBlockSize, blockBytes);
    } else if (c->name == "numblocks") {
      ok = ReadNumber(c->text, 0, INT32_MAX, blocks);
    } else if (c->name == "hashsize") {
      ok = ReadNumber(c->text, 0, kMaxHashSize, hashBytes);
    } else if (c->name == "hashseed") {
      ok = ReadNumber(c->text, 0, UINT32_MAX, seed);
    }
    if (!ok) return false;
  }
  if (size < 0 || blocks < 0 || hashBytes < 0 || blockBytes < 1) return false;
  // Every block but the last is whole, so the count follows from the sizes.
  if (blocks != (size + blockBytes - 1) / blockBytes) return false;
  const size_t tableLength = length - headerLength;
  // Index and BlockMatches read the table by block number alone, so this check keeps them inside
  // it. The division ignores a tail shorter than one entry.
  if (tableLength / size_t(hashBytes + 4) != size_t(blocks)) return false;

  filesize = size;
  blocksize = int32_t(blockBytes);
  numblocks = int32_t(blocks);
  hashsize = int32_t(hashBytes);
  for (int k = 0; k < 4; k++) hashseed[k] = uint8_t(uint64_t(seed) >> (24 - 8 * k));
  table = CStr(std::string_view(reply + headerLength, tableLength));
  Index();
  return true;
}

void UpdateHashData::Index() {
  const size_t entry = size_t(hashsize) + 4;
  const auto* bytes = reinterpret_cast<const unsigned char*>(table.c_str());
  weak_.resize(size_t(numblocks));
  links_.assign(size_t(numblocks), -1);
  heads_.fill(-1);
  // The last block of each bucket. Appending there keeps chains in ascending order, which makes
  // FindInChain return the lowest match.
  std::array<int32_t, kBuckets> tails;
  tails.fill(-1);

  // Aims at 32 filter bits per block, between 2^10 and 2^26 bits in total. 1000 blocks need 32000,
  // so bits becomes 15, the shift 17 and the filter 512 words.
  int bits = 10;
  while (bits < 26 && (int64_t(1) << bits) < int64_t(numblocks) * 32) bits++;
  filterShift_ = 32 - bits;
  filter_.assign(size_t(1) << (bits - 6), 0);

  for (int32_t i = 0; i < numblocks; i++) {
    const uint32_t weak = ReadBE32(bytes + size_t(i) * entry);
    weak_[size_t(i)] = weak;
    const uint32_t bit = FilterBit(weak);
    filter_[bit >> 6] |= uint64_t(1) << (bit & 63);
    const uint32_t bucket = weak % kBuckets;
    if (tails[bucket] < 0) {
      heads_[bucket] = i;
    } else {
      links_[size_t(tails[bucket])] = i;
    }
    tails[bucket] = i;
  }
}

int32_t UpdateHashData::BlockSize(int32_t block) const {
  // An object of 10 bytes in blocks of 4 has sizes 4, 4 and 2; one of 8 bytes ends with a whole
  // block.
  if (block == numblocks - 1 && filesize % blocksize != 0) return int32_t(filesize % blocksize);
  return blocksize;
}

bool UpdateHashData::BlockMatches(int32_t block, uint32_t weak, const unsigned char* window, int32_t length) const {
  if (block < 0 || block >= numblocks || weak_[size_t(block)] != weak || BlockSize(block) != length) return false;
  if (!digest_) digest_ = EVP_MD_CTX_new();
  unsigned char md5[EVP_MAX_MD_SIZE];
  unsigned int md5Length = 0;
  // The seed is hashed before the window. A digest failure counts as no match, so the bytes are
  // sent as a literal and the content stays right.
  if (!digest_ || EVP_DigestInit_ex(digest_, MD5Algorithm(), nullptr) != 1 ||
      EVP_DigestUpdate(digest_, hashseed, sizeof hashseed) != 1 ||
      EVP_DigestUpdate(digest_, window, size_t(length)) != 1 || EVP_DigestFinal_ex(digest_, md5, &md5Length) != 1)
    return false;
  // Skips the entry's weak checksum: with a hashsize of 16, block 3 starts at 60 and its hash at
  // 64. A hashsize of 0 compares nothing, leaving checksum and length to decide.
  const char* strong = table.c_str() + size_t(block) * (size_t(hashsize) + 4) + 4;
  return std::memcmp(md5, strong, size_t(hashsize)) == 0;
}

int32_t UpdateHashData::FindInChain(uint32_t weak, const unsigned char* window, int32_t length) const {
  // Different checksums can share a bucket, as 5 and 1014 do, so BlockMatches compares the full
  // value again.
  for (int32_t b = heads_[weak % kBuckets]; b >= 0; b = links_[size_t(b)]) {
    if (BlockMatches(b, weak, window, length)) return b;
  }
  return -1;
}
