// KFileFinder: lists one local folder with a shell wildcard pattern, choosing which kinds
// of entries to report, and walks folder trees reporting to a KFileFinderCallbacks.
// An enumerator belongs to one thread; callbacks run on the walking thread.
//
// A symbolic link is reported with its own status and never followed: every folder below
// a walk's top is opened from its parent, one name at a time, without following a link,
// and must be the folder that was listed (device and inode); one replaced meanwhile is
// skipped with a logged warning. A walk holds at most MaxOpenFolders folders open at once,
// however deep the tree: deeper ones are reached again name by name, each checked. While
// a walk reports a folder's first entries, threads of its own (up to three, one fewer
// than the cores) read the status of the entries after them.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/files/KFoundFile.h"

class KFileFinderCallbacks;

// The most folders one walk holds open at once: a decimal number, "32" by default (a text
// that is no positive number counts as the default). Folders below that depth are read
// whole and closed before their subfolders are walked. Read when a walk starts.
extern KestrelSetting walkMaxOpenFoldersSetting;

class KFileFinder {
 public:
  KFileFinder();
  ~KFileFinder();
  KFileFinder(const KFileFinder&) = delete;
  KFileFinder& operator=(const KFileFinder&) = delete;

  // Clears the switches and the found record and closes the folder.
  void Reset();

  // Lists the folder as given ("/" for an empty or null one): the first entry whose
  // name matches the pattern (case-sensitive; '*' also matches names beginning with a
  // dot) and whose kind is wanted, or null when the folder cannot be opened or nothing
  // matches. Plain files are always wanted; "." and ".." never come back. The record
  // returned is the enumerator's own, valid until the next step.
  KFoundFile* FindFirst(const char* folder, const char* pattern, bool wantFolders, bool wantLinks, bool wantOthers);
  // The next matching entry, or null at the end (the folder is then closed). An entry
  // whose status cannot be read is logged at level 3 and above and skipped.
  KFoundFile* FindNext();
  void Close();
  // The errno of the last folder that could not be opened or read to its end by
  // FindFirst, FindNext or Walk; 0 when there was none since FindFirst or Walk began.
  int LastError() const { return lastError_; }

  // Walks the tree under folder. Each folder is listed once, or twice with twoPasses:
  // the first listing reports every entry (DirectoryFound or FileFound), the last asks
  // ShouldDescend for each subfolder that is not a link and walks it at once, with
  // folders wanted. So with one pass a subfolder's entries follow its own report; with
  // two, all entries of a folder come before any of its subfolders'. The callbacks get
  // the folder path as given at the top and built with '/' below. True when the walk
  // ran to the end, false when a callback set stop. A folder that cannot be opened for
  // a reason of its own (no access, gone, replaced while walking) is logged at level 3
  // and above and reports nothing; the top is opened as its path stands (links in it
  // followed, or only trusted ones: SetTrustedTop), and reopened only while it is still
  // the folder first opened. A walk that
  // cannot go on, for want of descriptors or memory or because a folder cannot be read
  // to its end, throws "xFileOpenFailed" or "xFileReadFailed": it never answers as
  // complete with folders left out.
  bool Walk(KFileFinderCallbacks& callbacks, const char* folder, bool wantFolders, bool wantLinks, bool wantOthers,
            bool twoPasses, int depth = 0);

  // With on, the walk reaches its top from "/" by the trusted walk (KestrelTrustedWalk.h),
  // as root reads a folder that other users may change: a link on the way that a user
  // other than root or this thread's filesystem user could have placed, at the top or
  // above it, when the top is first opened or opened again, throws "xInvalidDirectory"
  // (WhyWalkRefusesTop's text) and nothing through it is reported. Off by default.
  void SetTrustedTop(bool on) { trustedTop_ = on; }

  // walkMaxOpenFoldersSetting as a number.
  static int MaxOpenFolders();

 private:
  struct Listed;
  class Names;
  class StatAhead;
  // One folder on the way from an open folder of the walk to one it reaches by name: its
  // name and the identity it was listed with. The top's name is its path as given, whose
  // links are followed; its identity is the one it had when first opened.
  struct Step {
    CStr name;
    int64_t device = 0;
    int64_t inode = 0;
    bool top = false;
    bool known = false;  // device and inode are set
  };
  using Route = std::vector<Step>;

  void Begin(const char* folder, const char* pattern, bool wantFolders, bool wantLinks, bool wantOthers);
  bool Open(int atFd, const char* path, bool noFollow);
  bool SkippedByType(unsigned char type) const;
  // The open folder's next entry that its name and type do not rule out; null at the end
  // or when the folder cannot be read on (readError_). *length: the name's.
  const struct dirent* NextListable(size_t* length);
  // The entry in found_, given its status (null: it could not be read, which is logged);
  // null when its kind is not wanted.
  KFoundFile* Found(const char* name, size_t length, const struct stat* st);
  // Reads the names of the open folder's next entries into names (a block at most); false
  // when none was left.
  bool ReadNames(Names& names);
  // Entry i of names with its status, in found_; null when its status cannot be read or
  // its kind is not wanted.
  KFoundFile* NamedEntry(Names& names, size_t i);
  bool OpenForWalk(int atFd, Route& route, const CStr& folder);
  bool WalkFolder(KFileFinderCallbacks& callbacks, const CStr& folder, int atFd, Route& route, bool wantFolders,
                  bool wantLinks, bool wantOthers, bool twoPasses, int depth, int held);
  bool Visit(KFileFinderCallbacks& callbacks, const CStr& folder, KFoundFile& entry, bool first, bool last,
             int childAtFd, const Route& parentRoute, bool wantLinks, bool wantOthers, bool twoPasses, int depth,
             int held, bool& stop);

  bool wantFolders_ = false;
  bool wantLinks_ = false;
  bool wantOthers_ = false;
  bool foldersOnly_ = false;  // a walk's last listing: other entries need no status
  bool matchAll_ = false;     // the pattern is "*"
  KFoundFile found_;
  DIR* dir_ = nullptr;
  int lastError_ = 0;
  int readError_ = 0;  // the listing under way could not be read to its end
  CStr folder_;        // as given, with a trailing '/'
  CStr pattern_;
  std::unique_ptr<KFileFinder> descent_;  // walks the subfolders, one enumerator per level
  int maxOpenFolders_ = 1;                // of the walk under way
  bool trustedTop_ = false;
  StatAhead* statAhead_ = nullptr;  // the walk's, for every level
};

// Tests: called on the walking thread with the path of each folder below a walk's top
// just before the walk opens it (after its parent listed it), so a test can put something
// else in its place. Empty: none. Set only while no walk runs.
using WalkOpenHook = std::function<void(const CStr& folder)>;
void SetWalkOpenHook(WalkOpenHook hook);

// Why a walk with SetTrustedTop refuses folder as its top (null or empty: "/"): the text
// of the "xInvalidDirectory" it throws, or an empty text when no link on the way is
// refused (the folder may still be missing, or no folder).
CStr WhyWalkRefusesTop(const char* folder);

// Reads the path's status without following a symbolic link: fileAttributes (mode word),
// nLinks, deviceID, deviceFileID, fileSize, modifiedTime and createTime (both the
// modification time) and lastAccessTime. The name, uid and gid are left alone. False
// when the status cannot be read.
bool GetFileInfo(const char* path, KFoundFile& found);
// The same for the entry name of the folder open at folderFd (never through a link);
// false, with errno set, when its status cannot be read.
bool GetFileInfoAt(int folderFd, const char* name, KFoundFile& found);
