/*
 * Carves pieces off malloc'ed blocks by advancing a pointer, and releases them only all together.
 * freeBytes mirrors the room left in the current block, so every advance of nextFree goes with an
 * equal drop in freeBytes. Once a new block becomes current, the rest of the previous one is not
 * used again.
 */
#include "foundation/base/MemoryArena.h"

#include <cstdlib>
#include <cstring>

bool MemoryArena::NewBlock(uint64_t n) {
  // A request above blockSize gets three times its size, which leaves room for later pieces: with
  // blockSize 4000, asking for 5000 makes a block of 15000.
  uint64_t capacity = blockSize >= n ? blockSize : n * 3;
  if (capacity > 0x7fffffff) return false;
  auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + capacity));
  if (!b) return false;
  b->nextFree = b->Bytes();
  b->next = nullptr;
  b->capacity = int32_t(capacity);
  if (current)
    current->next = b;
  else
    first = b;
  current = b;
  freeBytes = uint32_t(capacity);
  return true;
}

void* MemoryArena::Alloc(uint32_t n) {
  // The test of current matters when n is 0, which passes the size check before there is a block.
  if ((freeBytes < n || !current) && !NewBlock(n)) return nullptr;
  char* piece = current->nextFree;
  current->nextFree += n;
  freeBytes -= n;
  lastAllocation = piece;
  return piece;
}

void* MemoryArena::AllocAligned(uint32_t n, uint32_t align) {
  auto padding = [this, align] {
    // Masking the negated address gives the distance to the next multiple of align: an address
    // ending in 5 with align 8 yields 3.
    return uint32_t(-reinterpret_cast<uintptr_t>(current->nextFree) & uintptr_t(align - 1));
  };
  uint32_t pad = current ? padding() : 0;
  if (!current || uint64_t(freeBytes) < uint64_t(n) + pad) {
    // The extra align - 1 bytes cover the worst padding, so the Alloc below fits in this block and
    // keeps the alignment.
    if (!NewBlock(uint64_t(n) + align - 1)) return nullptr;
    pad = padding();
  }
  current->nextFree += pad;
  freeBytes -= pad;
  return Alloc(n);
}

char* MemoryArena::StrDup(const char* text) {
  static char empty[1] = {0};
  if (!text) return empty;
  size_t n = std::strlen(text) + 1;
  if (n > 0x7fffffff) return nullptr;  // no block could hold it
  char* p = static_cast<char*>(Alloc(uint32_t(n)));
  if (p) std::memcpy(p, text, n);
  return p;
}

char* MemoryArena::StrNDup(const char* text, size_t n) {
  static char empty[1] = {0};
  if (!text) return empty;
  const size_t length = strnlen(text, n);
  // length leaves out the terminator, hence >= here where StrDup, which counts it, uses >.
  if (length >= 0x7fffffff) return nullptr;  // no block could hold it
  char* p = static_cast<char*>(Alloc(uint32_t(length + 1)));
  if (!p) return nullptr;
  std::memcpy(p, text, length);
  p[length] = 0;
  return p;
}

bool MemoryArena::GrowLast(const void* piece, uint32_t n) {
  if (!current || piece != lastAllocation || freeBytes < n) return false;
  current->nextFree += n;
  freeBytes -= n;
  return true;
}

void MemoryArena::FreeAll() {
  Block* b = first;
  while (b) {
    Block* next = b->next;
    std::free(b);
    b = next;
  }
  first = current = nullptr;
  lastAllocation = nullptr;
  freeBytes = 0;
  blockSize = 0;
}
