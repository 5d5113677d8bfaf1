// The rules of the previous-versions panel and its two exclusion dialogs, without
// windows: the controls' values to and from the disk's settings, the file-type lines and
// the list of excluded folders. User-interface thread.
#pragma once

#include <string>
#include <vector>

#include "foundation/base/KestrelArray.h"

class BucketConfig;

// What the panel's controls show. A spin whose box is unchecked keeps what it showed.
struct PreviousVersionsView {
  bool keepChanged = true;
  bool keepDeleted = true;
  int keepFor = 0;  // 0 "All files", 1 "Simple Backup files only"
  bool sizeLimit = false;
  int sizeMB = 100;
  bool excludeTypes = false;
  bool excludeFolders = false;
  bool removeAfter = false;
  int days = 60;
  bool keepAtLeast = false;
  int atLeast = 1;
  bool keepAtMost = false;
  int atMost = 5;

  // The what-to-keep rows are enabled while versions of changed or deleted files are kept.
  bool WhatToKeepEnabled() const { return keepChanged || keepDeleted; }
  // Reads the disk's settings over the current view.
  void Load(const BucketConfig& bucket);
  // Writes the disk's settings, each set-if-changed.
  void Store(BucketConfig& bucket) const;
};

// The file-type patterns from the dialog's text: each line trimmed of "\n\r\t " at both
// ends, empty ones dropped.
void ParseExcludedTypes(const std::string& text, KestrelStringArray& types);
// One pattern per line, each followed by a line feed.
std::string FormatExcludedTypes(const KestrelStringArray& types);

// The excluded folders of the folder dialog. They come from the settings, not from what
// the disk's tree can show: a folder the tree cannot find stays in the list, marked, so
// a listing failure or a removed folder never drops an entry unseen. Paths compare
// without regard to letter case; a path stored twice is kept once.
class ExcludedFolderList {
 public:
  struct Entry {
    std::string path;
    bool missing = false;
  };

  void Load(const KestrelStringArray& folders);
  // The index of the path, or -1.
  int Find(const std::string& path) const;
  bool Contains(const std::string& path) const { return Find(path) >= 0; }
  // Removes the path when listed, else appends it; true when it is listed now.
  bool Toggle(const std::string& path);
  void RemoveAt(int index);
  void SetMissing(int index, bool missing);
  const std::vector<Entry>& Entries() const { return entries_; }
  // The list box's text of an entry: the path, and " (not found)" after a missing one.
  std::string DisplayText(int index) const;
  // Every entry's path in list order, missing ones included.
  void Store(KestrelStringArray& folders) const;

 private:
  std::vector<Entry> entries_;
};
