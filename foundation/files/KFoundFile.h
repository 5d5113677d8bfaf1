// KFoundFile: the record of one file-system entry (name, mode word, size, device and
// inode numbers, times, owner, link count) and its "foundFile" XML form, described in
// docs/found-file.md. Plain record; it belongs to the thread that holds it.
#pragma once

#include <cstdint>

#include "foundation/base/KestrelList.h"

class CStr;
struct KXMLElement;

struct KFoundFile : KestrelListNode<1> {
  // Longest name a record holds, in bytes.
  static constexpr unsigned kMaxNameLength = 1024;

  // Type bits of the attribute word (the mode word on this platform).
  static constexpr int64_t kTypeMask = 0xF000;
  static constexpr int64_t kTypeFolder = 0x4000;
  static constexpr int64_t kTypeFile = 0x8000;
  static constexpr int64_t kTypeLink = 0xA000;

  char fileName[kMaxNameLength + 1] = {};  // leaf name, zero-terminated
  int64_t fileAttributes = 0;
  int64_t fileSize = 0;
  int64_t deviceID = 0;
  int64_t deviceFileID = 0;  // inode number
  int64_t modifiedTime = 0;  // seconds since 1970
  int64_t createTime = 0;    // equal to modifiedTime on this platform
  int64_t lastAccessTime = 0;
  uint32_t uid = 0xFFFFFFFFu;
  uint32_t gid = 0xFFFFFFFFu;
  int32_t nLinks = 0;

  // Empty name, numbers 0, uid and gid all ones; the list links are left alone.
  void Clear();

  // Appends the element "<foundFile ... />" on one line.
  void ToXML(CStr& output) const;
  // Reads a "foundFile" element; missing attributes take their defaults and createTime
  // follows modifiedTime. Throws xBadXML for a value that is not a number in range or
  // a name longer than kMaxNameLength, leaving the record as it was.
  void FromXML(const KXMLElement& element);

  bool IsDirectory() const { return (fileAttributes & kTypeMask) == kTypeFolder; }
  bool IsLink() const { return (fileAttributes & kTypeMask) == kTypeLink; }
  // Device nodes, pipes, sockets: anything but a plain file, a folder or a link.
  bool IsSpecialFile() const {
    const int64_t type = fileAttributes & kTypeMask;
    return type != kTypeFile && type != kTypeLink && type != kTypeFolder;
  }
  // Makes the entry a folder, or a folder an entry without a type; other kinds are left
  // as they are when cleared.
  void SetDirectory(bool on) {
    if (on)
      fileAttributes = (fileAttributes & ~kTypeMask) | kTypeFolder;
    else if (IsDirectory())
      fileAttributes &= ~kTypeFolder;
  }
  int64_t GetAttributes() const { return fileAttributes; }
  // Hidden and system attributes do not exist on this platform.
  bool IsHidden() const { return false; }
  bool TestAttribute(int64_t) const { return false; }
};
