// Two local trees compared as a restore must give one back: every entry below a root
// with its kind, permission bits, modification time, bytes or link target and the
// extended attributes of the user namespace (links and hard links read without
// following them). ReadTree holds a whole tree with its bytes (for tests that keep a
// tree's state); CompareTreesWhileWalking walks two trees side by side and holds one
// folder listing per level and a piece of each file. Header-only, for the demo and the
// tests. Reentrant.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/port/KestrelFileOps.h"

// One entry of a tree.
struct TreeEntry {
  std::string path;  // relative to the tree's root
  std::string kind;  // "file", "folder", "link", "other"
  mode_t mode = 0;   // permission bits (0 for links: theirs mean nothing)
  int64_t mtime = 0;
  std::string content;              // file bytes (ReadTree only) or link target
  int64_t size = 0;                 // bytes of the file or link target
  std::vector<std::string> xattrs;  // "name=value", user namespace, sorted
  dev_t device = 0;
  ino_t inode = 0;

  // Equal in everything a restore gives back (not the device and inode).
  bool operator==(const TreeEntry& other) const {
    return path == other.path && kind == other.kind && mode == other.mode && mtime == other.mtime &&
           content == other.content && xattrs == other.xattrs;
  }
};

inline std::ostream& operator<<(std::ostream& out, const TreeEntry& e) {
  out << e.path << " " << e.kind << " mode " << std::oct << e.mode << std::dec << " mtime " << e.mtime << " " << e.size
      << " bytes";
  if (e.kind == "link") out << " -> " << e.content;
  for (const std::string& x : e.xattrs) out << " [" << x << "]";
  return out;
}

namespace treecompare {

inline std::string ReadBytes(const std::string& path) {
  std::string bytes;
  ReadWholeFileBytes(path.c_str(), bytes);
  return bytes;
}

inline std::string Join(const std::string& root, const std::string& relative) {
  return relative.empty() ? root : root + "/" + relative;
}

// The entry root/relative (file bytes only withContent); false when it cannot be read.
inline bool ReadEntry(const std::string& root, const std::string& relative, bool withContent, TreeEntry& e) {
  const std::string path = Join(root, relative);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  e.path = relative;
  e.mode = st.st_mode & 07777;
  e.mtime = st.st_mtime;
  e.device = st.st_dev;
  e.inode = st.st_ino;
  if (S_ISREG(st.st_mode)) {
    e.kind = "file";
    e.size = st.st_size;
    if (withContent) {
      e.content = ReadBytes(path);
      e.size = int64_t(e.content.size());
    }
  } else if (S_ISDIR(st.st_mode)) {
    e.kind = "folder";
  } else if (S_ISLNK(st.st_mode)) {
    e.kind = "link";
    e.mode = 0;
    std::string target(size_t(st.st_size) + 1, '\0');
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    target.resize(n > 0 ? size_t(n) : 0);
    e.content = target;
    e.size = int64_t(target.size());
  } else {
    e.kind = "other";
  }
  if (!S_ISLNK(st.st_mode)) {
    // Sizes asked first: most entries have no attributes.
    const ssize_t length = llistxattr(path.c_str(), nullptr, 0);
    std::string names(length > 0 ? size_t(length) : 0, '\0');
    const ssize_t n = names.empty() ? 0 : llistxattr(path.c_str(), names.data(), names.size());
    for (ssize_t at = 0; n > 0 && at < n; at += ssize_t(std::strlen(names.data() + at)) + 1) {
      const std::string xname = names.data() + at;
      if (xname.compare(0, 5, "user.") != 0) continue;
      const ssize_t size = lgetxattr(path.c_str(), xname.c_str(), nullptr, 0);
      std::string value(size > 0 ? size_t(size) : 0, '\0');
      const ssize_t v = value.empty() ? 0 : lgetxattr(path.c_str(), xname.c_str(), value.data(), value.size());
      value.resize(v > 0 ? size_t(v) : 0);
      e.xattrs.push_back(xname + "=" + value);
    }
    std::sort(e.xattrs.begin(), e.xattrs.end());
  }
  return true;
}

// The names in a folder, sorted (none when it cannot be read).
inline std::vector<std::string> SortedNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

inline void ReadEntries(const std::string& root, const std::string& relative, std::vector<TreeEntry>& out) {
  for (const std::string& name : SortedNames(Join(root, relative))) {
    TreeEntry e;
    if (!ReadEntry(root, relative.empty() ? name : relative + "/" + name, true, e)) continue;
    out.push_back(e);
    if (e.kind == "folder") ReadEntries(root, e.path, out);
  }
}

// Whether two files of about size bytes hold the same bytes, read a piece of at most
// 1 MiB at a time.
inline bool SameBytes(const std::string& a, const std::string& b, int64_t size) {
  std::ifstream inA(a, std::ios::binary), inB(b, std::ios::binary);
  if (!inA || !inB) return false;
  const size_t piece = size_t(std::clamp<int64_t>(size, 1, 1 << 20));
  std::unique_ptr<char[]> pieceA(new char[piece]), pieceB(new char[piece]);
  for (;;) {
    inA.read(pieceA.get(), std::streamsize(piece));
    inB.read(pieceB.get(), std::streamsize(piece));
    if (inA.gcount() != inB.gcount() || std::memcmp(pieceA.get(), pieceB.get(), size_t(inA.gcount())) != 0)
      return false;
    if (inA.gcount() == 0) return true;
  }
}

}  // namespace treecompare

// Every entry below root (not root itself), sorted by path.
inline std::vector<TreeEntry> ReadTree(const std::string& root) {
  std::vector<TreeEntry> out;
  treecompare::ReadEntries(root, "", out);
  std::sort(out.begin(), out.end(), [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
  return out;
}

// What CompareTreesWhileWalking saw.
struct TreeWalkTotals {
  int64_t entries = 0;      // below the expected root
  int64_t bytes = 0;        // in the expected root's files
  int64_t differences = 0;  // lines reported
};

namespace treecompare {

inline void CompareFolders(const std::string& expectedRoot, const std::string& actualRoot, const std::string& relative,
                           bool inExpected, bool inActual, const std::function<void(const std::string&)>& report,
                           TreeWalkTotals& totals) {
  const std::vector<std::string> expected =
      inExpected ? SortedNames(Join(expectedRoot, relative)) : std::vector<std::string>();
  const std::vector<std::string> actual =
      inActual ? SortedNames(Join(actualRoot, relative)) : std::vector<std::string>();
  size_t i = 0, j = 0;
  while (i < expected.size() || j < actual.size()) {
    const bool takeExpected = j == actual.size() || (i < expected.size() && expected[i] <= actual[j]);
    const bool takeActual = i == expected.size() || (j < actual.size() && actual[j] <= expected[i]);
    const std::string& name = takeExpected ? expected[i] : actual[j];
    const std::string path = relative.empty() ? name : relative + "/" + name;
    TreeEntry e, a;
    const bool hasE = takeExpected && ReadEntry(expectedRoot, path, false, e);
    const bool hasA = takeActual && ReadEntry(actualRoot, path, false, a);
    if (takeExpected) i++;
    if (takeActual) j++;
    if (hasE) {
      totals.entries++;
      if (e.kind == "file") totals.bytes += e.size;
    }
    std::ostringstream line;
    if (hasE && !hasA) {
      line << "missing: " << e;
    } else if (hasA && !hasE) {
      line << "extra: " << a;
    } else if (hasE && hasA &&
               !(e == a && e.size == a.size &&
                 (e.kind != "file" || SameBytes(Join(expectedRoot, path), Join(actualRoot, path), e.size)))) {
      line << "differs: " << e << " | restored: " << a;
    }
    if (!line.str().empty()) {
      totals.differences++;
      report(line.str());
    }
    const bool folderE = hasE && e.kind == "folder", folderA = hasA && a.kind == "folder";
    if (folderE || folderA) CompareFolders(expectedRoot, actualRoot, path, folderE, folderA, report, totals);
  }
}

}  // namespace treecompare

// Compares the trees below two roots while walking them side by side, folder by folder in
// name order, and reports one line per entry that differs ("differs: <expected> |
// restored: <actual>"), is missing ("missing: <expected>") or is extra ("extra:
// <actual>"). Holds the listings of the folders being walked and a
// piece of each of two files, whatever the size of the trees.
inline TreeWalkTotals CompareTreesWhileWalking(const std::string& expectedRoot, const std::string& actualRoot,
                                               const std::function<void(const std::string&)>& report) {
  TreeWalkTotals totals;
  treecompare::CompareFolders(expectedRoot, actualRoot, "", true, true, report, totals);
  return totals;
}

// The entries below root and the bytes of its files, walked without reading them.
inline TreeWalkTotals MeasureTree(const std::string& root) {
  TreeWalkTotals totals;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    totals.entries++;
    if (it->is_regular_file(error) && !it->is_symlink(error)) totals.bytes += int64_t(it->file_size(error));
  }
  return totals;
}
