// TreeDiskDouble: a KestrelDiskAPI whose file tree lives in a map keyed by the exact
// bytes of each path (so "Café" in NFC and in NFD are two names, as in a bucket). It
// records every call as "Op path" ("Op source -> destination" for copies, "ArchiveCleanup
// <days>", "CheckConsistency <fix>") so tests see what an adapter in front of it forwards.
// Parents must exist; the root "" always does. Any thread may call it (one lock).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/KestrelDiskAPI.h"
#include "disk/OperationReport.h"
#include "foundation/base/KDException.h"

// Public methods take lock_ themselves, while Record, Find and NeedParent expect it to be held.
// The mutex is not recursive, so a method holding it must not call a public one; Changes and
// Lookups therefore work on the copy Calls returns.
class TreeDiskDouble : public KestrelDiskAPI {
 public:
  struct Node {
    bool isDirectory = false;
    std::string data;
    CStr attributes;
  };

  // Setting up, bypassing the records.
  void PutDirectory(const std::string& path) {
    // Neither Put method checks the parent, so a tree can be set up in any order. Putting a path
    // again replaces its node, attributes included.
    std::lock_guard<std::mutex> guard(lock_);
    nodes_[path] = Node{true, {}, {}};
  }
  void PutFile(const std::string& path, const std::string& data) {
    std::lock_guard<std::mutex> guard(lock_);
    nodes_[path] = Node{false, data, {}};
  }
  bool Has(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    // The root has no node of its own, so it is answered apart.
    return path.empty() || nodes_.count(path) != 0;
  }
  std::string Data(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = nodes_.find(path);
    // A missing path and an empty file both give an empty string; Has tells them apart.
    return it == nodes_.end() ? std::string() : it->second.data;
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }
  // The calls other than lookups (GetFileInfo).
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    // rfind with position 0 tests for a prefix.
    for (const std::string& call : Calls())
      if (call.rfind("GetFileInfo ", 0) != 0) out.push_back(call);
    return out;
  }
  int Lookups() {
    int n = 0;
    for (const std::string& call : Calls()) n += call.rfind("GetFileInfo ", 0) == 0;
    return n;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.clear();
  }

  // ---- KestrelDiskAPI

  void CreateDirectory(const char* path, int) override {
    std::lock_guard<std::mutex> guard(lock_);
    // Recorded before the parent check, so a refused call shows up in Calls as well.
    Record("CreateDirectory " + std::string(path));
    NeedParent(path);
    // Finds or creates the node, so making a directory that exists is no error and leaves its
    // attributes alone.
    Node& node = nodes_[path];
    node.isDirectory = true;
  }

  void ReadFile(const char* path, DiskDataCallback callback, void* userData, bool, bool, int) override {
    // The data is copied out under the lock and handed over after its release, so a callback may
    // call this disk again without deadlock.
    std::string data;
    {
      std::lock_guard<std::mutex> guard(lock_);
      Record("ReadFile " + std::string(path));
      auto it = nodes_.find(path);
      if (it == nodes_.end() || it->second.isDirectory) KD_THROW(xFileNotFound, "%s", path);
      data = it->second.data;
    }
    HTTPDataReceivedContext context;
    context.contentLength = context.totalLength = int64_t(data.size());
    context.userData = userData;
    // The whole file comes in one call; for an empty file the callback is not called.
    if (!data.empty()) callback(data.data(), int(data.size()), context);
  }

  void WriteFile(const char* path, int64_t, DiskDataSource source, void* userData, bool, bool,
                 const CStr* attributes, int64_t* bytesWritten, CStr*, int, const BackupJobConfig*) override {
    // The source is drained before the lock is taken, so it may use the disk too. It follows that
    // a source that fails throws before anything is recorded or stored, and that a missing parent
    // is noticed only after all data has been read.
    std::string data;
    char buffer[4096];
    for (;;) {
      int count = 0;
      if (!source(buffer, &count, int(sizeof buffer), userData)) KD_THROW(xFileReadFailed, "source failed");
      // A successful read of zero bytes marks the end of the data.
      if (count == 0) break;
      data.append(buffer, size_t(count));
    }
    std::lock_guard<std::mutex> guard(lock_);
    Record("WriteFile " + std::string(path));
    NeedParent(path);
    Node& node = nodes_[path];
    node.data = data;
    // Null means no change: attributes from an earlier write or SetAttributes stay.
    if (attributes) node.attributes = *attributes;
    // Counts the bytes the source delivered; the size the caller declared is ignored.
    if (bytesWritten) *bytesWritten = int64_t(data.size());
  }

  std::unique_ptr<DirectoryEntry> GetFileInfo(const char* path) override {
    std::lock_guard<std::mutex> guard(lock_);
    Record("GetFileInfo " + std::string(path));
    if (!*path) return std::make_unique<DirectoryEntry>("", true, 0, 0, 0);
    auto it = nodes_.find(path);
    // A missing path is a null result here, whereas ReadFile, SetAttributes, CopyMovePath and
    // DeletePath throw xFileNotFound.
    if (it == nodes_.end()) return nullptr;
    auto entry = std::make_unique<DirectoryEntry>(path, it->second.isDirectory, int64_t(it->second.data.size()), 0, 0);
    entry->attributes = it->second.attributes;
    return entry;
  }

  std::unique_ptr<DirectoryList> GetDirectoryListing(const char* path, bool* found) override {
    std::lock_guard<std::mutex> guard(lock_);
    Record("GetDirectoryListing " + std::string(path));
    auto list = std::make_unique<DirectoryList>();
    const std::string dir(path);
    auto it = nodes_.find(dir);
    *found = dir.empty() || (it != nodes_.end() && it->second.isDirectory);
    // The caller gets an empty list, not null, and has to look at found to tell this from an empty
    // directory.
    if (!*found) return list;
    for (const auto& [name, node] : nodes_) {
      // Keeps names below dir. For "/Docs", "/Docs/a.txt" passes, while "/Docs2/x" shares the
      // prefix but has "2" where the slash must be. For the root dir is empty, and the slash
      // tested is the leading one.
      if (name.size() <= dir.size() + 1 || name.compare(0, dir.size(), dir) != 0 || name[dir.size()] != '/') continue;
      // A further slash means a deeper level: "/Docs/Sub/b.txt" is not a direct child of "/Docs".
      if (name.find('/', dir.size() + 1) != std::string::npos) continue;
      list->AddEntry(name.c_str(), node.isDirectory, int64_t(node.data.size()), 0, 0);
    }
    return list;
  }

  void SetAttributes(const char* path, const CStr& attributes, int) override {
    std::lock_guard<std::mutex> guard(lock_);
    Record("SetAttributes " + std::string(path));
    Find(path).attributes = attributes;
  }

  void CopyMovePath(const char* source, const char* destination, bool, bool move, bool, int) override {
    std::lock_guard<std::mutex> guard(lock_);
    Record(std::string(move ? "Move " : "Copy ") + source + " -> " + destination);
    // Called for its exception: a missing source, like a missing parent of the destination, is
    // refused before the tree changes.
    Find(source);
    NeedParent(destination);
    const std::string from(source), to(destination);
    // Results are gathered apart and inserted after the walk. Copying "/a" to "/a/b" straight into
    // nodes_ would add names under "/a" that the loop could meet and copy again.
    std::map<std::string, Node> moved;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (it->first == from || (it->first.size() > from.size() && it->first.compare(0, from.size(), from) == 0 &&
                                it->first[from.size()] == '/')) {
        // Swaps the prefix: with "/Docs" going to "/New", "/Docs/a.txt" becomes "/New" + "/a.txt",
        // and "/Docs" itself, with nothing left over, becomes "/New".
        moved[to + it->first.substr(from.size())] = it->second;
        // erase returns the next position, so the walk goes on after a removal.
        it = move ? nodes_.erase(it) : std::next(it);
      } else {
        ++it;
      }
    }
    // Replaces nodes already at the new names, whatever flags were passed; other names under the
    // destination stay.
    for (auto& [name, node] : moved) nodes_[name] = node;
  }

  void DeletePath(const char* path, int, const BackupJobConfig*) override {
    std::lock_guard<std::mutex> guard(lock_);
    Record("DeletePath " + std::string(path));
    // Only for its exception when the path is missing; the loop alone would quietly remove
    // nothing.
    Find(path);
    const std::string dir(path);
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      // A directory goes with everything below it. The slash test spares neighbours such as
      // "/Docs2" when "/Docs" is deleted.
      const bool below = it->first.size() > dir.size() && it->first.compare(0, dir.size(), dir) == 0 &&
                         it->first[dir.size()] == '/';
      it = (it->first == dir || below) ? nodes_.erase(it) : std::next(it);
    }
  }

  void ArchiveCleanup(int days) override {
    std::lock_guard<std::mutex> guard(lock_);
    Record("ArchiveCleanup " + std::to_string(days));
  }
  void CheckConsistency(bool fix) override {
    std::lock_guard<std::mutex> guard(lock_);
    Record(std::string("CheckConsistency ") + (fix ? "fix" : "report"));
  }
  CStr GetOperationReportXML() override {
    std::lock_guard<std::mutex> guard(lock_);
    Record("GetOperationReportXML");
    return CStr("<operationReport/>");
  }
  OperationReport* GetOperationReport(OperationReport* report) override {
    std::lock_guard<std::mutex> guard(lock_);
    Record("GetOperationReport");
    // A report passed in is handed back as it is; a new one belongs to the caller.
    return report ? report : new OperationReport();
  }
  bool HasAccess(int bits) override {
    std::lock_guard<std::mutex> guard(lock_);
    Record("HasAccess " + std::to_string(bits));
    // The read bit is enough: read and write together give true, write alone false.
    return (bits & kDiskAccessRead) != 0;
  }

 private:
  void Record(std::string call) { calls_.push_back(std::move(call)); }
  // The reference points into nodes_, so it is used only while lock_ is held.
  Node& Find(const char* path) {
    auto it = nodes_.find(path);
    if (it == nodes_.end()) KD_THROW(xFileNotFound, "%s", path);
    return it->second;
  }
  void NeedParent(const char* path) {
    const std::string p(path);
    const size_t slash = p.rfind('/');
    // "/Docs/a.txt" gives "/Docs"; "/Docs" and a name without a slash give the empty root, which
    // needs no node.
    const std::string parent = slash == std::string::npos ? std::string() : p.substr(0, slash);
    if (parent.empty()) return;
    auto it = nodes_.find(parent);
    // A parent that is a file is refused like a missing one. The exception carries the path asked
    // for, not the parent's.
    if (it == nodes_.end() || !it->second.isDirectory) KD_THROW(xParentDirectoryNotFound, "%s", path);
  }

  std::mutex lock_;
  std::map<std::string, Node> nodes_;  // guarded by lock_
  std::vector<std::string> calls_;     // guarded by lock_
};
