// DirectoryEntry: one file or directory of an online disk: its full path, the format's
// marker, kind, size, block size, time and a packed list of named attributes. An entry
// either lives in a DirectoryList's arena (made by the list, gone with it) or stands
// free (made with new, owning copies of its texts, deleted by its owner).
// Not locked: one thread uses an entry at a time.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelList.h"

class MemoryArena;

struct DirectoryEntry : KestrelListNode<1> {
  // A free-standing entry with its own copy of the path.
  DirectoryEntry() { SetPath(""); }
  DirectoryEntry(const char* path, bool isDirectory, int64_t fileSize, int64_t modifiedTime, int32_t blockSize);
  // Frees the texts of a free-standing entry and releases the attributes.
  ~DirectoryEntry();
  DirectoryEntry(const DirectoryEntry&) = delete;
  DirectoryEntry& operator=(const DirectoryEntry&) = delete;

  // A free-standing copy of every field (attributes shared) that the caller deletes.
  DirectoryEntry* Clone() const;

  // Replace the texts with copies (in the arena for a list's entry); null marker: none.
  void SetPath(const char* text);
  void SetMarker(const char* text);

  // The last component of the path (the whole path when it has no '/').
  const char* LeafName() const;

  // Attributes (name NUL value NUL ...). Names in use: "mtime", "ctime", "btime" (times,
  // "%lld"), "md5" (hex), "wattr" (Windows attribute bits, "%u"), "mattr" (Macintosh
  // attribute bytes in Base64).
  void SetAttribute(const char* name, const char* value) { attributes.SetPair(name, value); }
  void SetAttributeInt(const char* name, int value) { attributes.SetPairInt(name, value); }
  void SetAttributeUInt(const char* name, unsigned value) { attributes.SetPairUInt(name, value); }
  void SetAttributeInt64(const char* name, int64_t value) { attributes.SetPairInt64(name, value); }
  bool RemoveAttribute(const char* name) { return attributes.RemovePair(name); }
  const char* GetAttribute(const char* name) const { return attributes.GetPair(name); }
  int GetAttributeInt(const char* name, int defaultValue) const { return attributes.GetPairInt(name, defaultValue); }
  unsigned GetAttributeUInt(const char* name, unsigned defaultValue) const {
    return attributes.GetPairUInt(name, defaultValue);
  }
  int64_t GetAttributeInt64(const char* name, int64_t defaultValue) const {
    return attributes.GetPairInt64(name, defaultValue);
  }

  int64_t GetMTime(int64_t defaultValue) const { return GetAttributeInt64("mtime", defaultValue); }
  void SetMTime(int64_t t) { SetAttributeInt64("mtime", t); }
  // "mtime", but 1 for a time of 0 or less.
  int64_t GetNonZeroMTime(int64_t defaultValue) const;
  void SetCTime(int64_t t) { SetAttributeInt64("ctime", t); }
  // "ctime", else "mtime", else the default.
  int64_t GetCTime(int64_t defaultValue) const;
  void SetBTime(int64_t t) { SetAttributeInt64("btime", t); }
  int64_t GetBTime(int64_t defaultValue) const { return GetAttributeInt64("btime", defaultValue); }
  void SetMD5(const char* hex) { SetAttribute("md5", hex); }
  const char* GetMD5() const { return GetAttribute("md5"); }
  void SetWAttr(unsigned bits) { SetAttributeUInt("wattr", bits); }
  unsigned GetWAttr(unsigned defaultValue) const { return GetAttributeUInt("wattr", defaultValue); }
  // "mattr": the bytes, stored in standard Base64.
  void SetMAttr(const void* bytes, unsigned length);
  // The decoded bytes, or the default when there are none.
  CStr GetMAttr(const CStr& defaultValue) const;

  MemoryArena* arena = nullptr;  // the owning list's arena; null when free-standing
  const char* path = nullptr;    // "/" separated; the root is ""
  const char* marker = nullptr;  // the format's identity of the entry (format 2.0), or null
  bool isDirectory = false;
  int64_t fileSize = 0;
  int32_t blockSize = 0;
  int64_t modifiedTime = 0;  // seconds since 1970, as the storage reports it
  CStr attributes;
  bool hasAppleDouble = false;  // the "._" companion was folded into this entry

 private:
  friend class DirectoryList;
  explicit DirectoryEntry(MemoryArena* owner) : arena(owner) {}
  DirectoryEntry* arenaNext_ = nullptr;  // the owning list's chain of its entries
};
