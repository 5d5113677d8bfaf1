// Two local trees compared as a restore must give one back: every entry below a root
// with its kind, permission bits, modification time, bytes or link target and the
// extended attributes of the user namespace (links and hard links read without
// following them). Header-only, for the demo and the tests. Reentrant.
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
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

// One entry of a tree.
struct TreeEntry {
  std::string path;  // relative to the tree's root
  std::string kind;  // "file", "folder", "link", "other"
  mode_t mode = 0;   // permission bits (0 for links: theirs mean nothing)
  int64_t mtime = 0;
  std::string content;              // file bytes or link target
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
  out << e.path << " " << e.kind << " mode " << std::oct << e.mode << std::dec << " mtime " << e.mtime << " "
      << e.content.size() << " bytes";
  if (e.kind == "link") out << " -> " << e.content;
  for (const std::string& x : e.xattrs) out << " [" << x << "]";
  return out;
}

namespace treecompare {

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void ReadEntries(const std::string& root, const std::string& relative, std::vector<TreeEntry>& out) {
  const std::string folder = relative.empty() ? root : root + "/" + relative;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    const std::string name = item.path().filename();
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    const std::string path = root + "/" + rel;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    TreeEntry e;
    e.path = rel;
    e.mode = st.st_mode & 07777;
    e.mtime = st.st_mtime;
    e.device = st.st_dev;
    e.inode = st.st_ino;
    if (S_ISREG(st.st_mode)) {
      e.kind = "file";
      e.content = ReadBytes(path);
    } else if (S_ISDIR(st.st_mode)) {
      e.kind = "folder";
    } else if (S_ISLNK(st.st_mode)) {
      e.kind = "link";
      e.mode = 0;
      std::string target(size_t(st.st_size) + 1, '\0');
      const ssize_t n = readlink(path.c_str(), target.data(), target.size());
      target.resize(n > 0 ? size_t(n) : 0);
      e.content = target;
    } else {
      e.kind = "other";
    }
    if (!S_ISLNK(st.st_mode)) {
      std::string names(65536, '\0');
      const ssize_t n = llistxattr(path.c_str(), names.data(), names.size());
      for (ssize_t at = 0; n > 0 && at < n; at += ssize_t(std::strlen(names.data() + at)) + 1) {
        const std::string xname = names.data() + at;
        if (xname.compare(0, 5, "user.") != 0) continue;
        std::string value(65536, '\0');
        const ssize_t v = lgetxattr(path.c_str(), xname.c_str(), value.data(), value.size());
        value.resize(v > 0 ? size_t(v) : 0);
        e.xattrs.push_back(xname + "=" + value);
      }
      std::sort(e.xattrs.begin(), e.xattrs.end());
    }
    out.push_back(e);
    if (e.kind == "folder") ReadEntries(root, rel, out);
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

// One line per entry that differs or is missing on either side; empty when the trees are
// equal.
inline std::vector<std::string> CompareTrees(const std::vector<TreeEntry>& expected,
                                             const std::vector<TreeEntry>& actual) {
  std::vector<std::string> differences;
  size_t i = 0, j = 0;
  while (i < expected.size() || j < actual.size()) {
    std::ostringstream line;
    if (j == actual.size() || (i < expected.size() && expected[i].path < actual[j].path)) {
      line << "missing: " << expected[i++];
    } else if (i == expected.size() || actual[j].path < expected[i].path) {
      line << "extra: " << actual[j++];
    } else {
      if (!(expected[i] == actual[j])) line << "differs: " << expected[i] << " | restored: " << actual[j];
      i++;
      j++;
    }
    if (!line.str().empty()) differences.push_back(line.str());
  }
  return differences;
}
