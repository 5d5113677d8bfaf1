// MemoryArena: bump allocator for many small pieces that die together. No lock: an
// arena belongs to the object that owns it. Alloc hands out pieces that follow one
// another byte by byte without alignment gaps (texts); records that need their
// alignment come from AllocAligned.
#pragma once

#include <cstddef>
#include <cstdint>

class MemoryArena {
 public:
  struct Block {
    char* nextFree;
    Block* next;
    int32_t capacity;
    char* Bytes() { return reinterpret_cast<char*>(this + 1); }
  };

  explicit MemoryArena(uint32_t blockSize = 4000) : blockSize(blockSize) {}
  ~MemoryArena() { FreeAll(); }
  MemoryArena(const MemoryArena&) = delete;
  MemoryArena& operator=(const MemoryArena&) = delete;

  // n bytes from the current block or a new one; null when no block can be had.
  void* Alloc(uint32_t n);
  // n bytes at an address that is a multiple of align (a power of two); the bytes
  // skipped to get there stay unused. Null when no block can be had.
  void* AllocAligned(uint32_t n, uint32_t align);
  // A copy of the text in the arena; "" (not arena memory) for null; null when no
  // block can be had.
  char* StrDup(const char* text);
  // A copy of at most n bytes of the text (fewer when a zero byte comes first), zero-
  // terminated; "" (not arena memory) for null; null when no block can be had.
  char* StrNDup(const char* text, size_t n);
  // Grows the most recent piece in place by n bytes when the current block has room;
  // false (nothing changed) when piece is not the most recent one or room is short.
  bool GrowLast(const void* piece, uint32_t n);
  void FreeAll();

  // Public to owners: the most recent piece may grow in place by up to freeBytes by
  // advancing current->nextFree and lowering freeBytes.
  Block* first = nullptr;
  Block* current = nullptr;
  void* lastAllocation = nullptr;
  uint32_t freeBytes = 0;
  uint32_t blockSize;

 private:
  // Makes a new current block with room for at least n bytes.
  bool NewBlock(uint64_t n);
};
