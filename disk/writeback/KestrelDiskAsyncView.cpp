// The queued view: lookups, listings and reads as if every queued operation had been
// carried out. A resolution walks the queue from the newest operation back, follows the
// path through queued copies and moves, collects what later operations change on the
// way, takes the older state from the wrapped disk and replays the changes oldest first.
#include <cstring>

#include "disk/base/KestrelDiskBase.h"
#include "disk/cache/FileCache.h"
#include "disk/vocabulary/ActiveOperation.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationType.h"
#include "disk/writeback/KestrelDiskAsync.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelPathText.h"

namespace {

using Queue = KestrelList<QueuedOperation, KFastMutex, 0>;

// True when path lies strictly inside directory ("" is the root and holds everything).
bool PathIsBelow(const CStr& directory, const CStr& path) {
  const unsigned n = directory.Length();
  // The length test comes first so that path[n] exists, and it also rules out the directory
  // itself. The slash test keeps siblings apart: "/ab" starts with "/a" but has 'b' at index 2, so
  // it is not below "/a".
  return path.Length() > n && std::memcmp(path.c_str(), directory.c_str(), n) == 0 && path[n] == '/';
}

// The prefix is cut by length alone, so callers must first have checked that path lies below
// oldDirectory. "/b/x/y" with "/b" replaced by "/a" gives "/a" plus "/x/y".
CStr ReplacePathPrefix(const CStr& path, const CStr& oldDirectory, const CStr& newDirectory) {
  return newDirectory + path.Mid(oldDirectory.Length());
}

CStr ParentOf(const CStr& path) { return GetParentDiskPath(path.c_str(), false); }

std::unique_ptr<DirectoryEntry> NewEntry(const CStr& path, bool directory, int64_t size) {
  // The date is the moment of the lookup, as the queued operation's own time is not consulted.
  return std::make_unique<DirectoryEntry>(path.c_str(), directory, size, GetCurrentTime(), 0);
}

// A queued write's version until the disk gives it one: its copy's name, so that each
// write reads as a version of its own (the volume's entity tags are made of it).
CStr QueuedVersion(const QueuedOperation& write) { return "queued-" + write.srcpath; }

// The entry whose whole path is path.
DirectoryEntry* FindByPath(DirectoryList& list, const CStr& path) {
  for (DirectoryEntry* e = list.First(); e; e = DirectoryList::Next(e))
    if (path.Equals(e->path)) return e;
  return nullptr;
}

// Every entry not directly inside directory is renamed into it by its leaf name.
void MoveEntriesInto(DirectoryList& list, const CStr& directory) {
  for (DirectoryEntry* e = list.First(); e; e = DirectoryList::Next(e)) {
    if (ParentOf(CStr(e->path)) == directory) continue;
    // An entry "/a/x" listed for "/b" becomes "/b/x"; for the root, whose name is "", it becomes
    // "/x".
    e->SetPath((directory + "/" + e->LeafName()).c_str());
  }
}

// The entries of other that listing lacks by leaf name join listing (the listing's own
// win); other goes.
std::unique_ptr<DirectoryList> MergeListings(std::unique_ptr<DirectoryList> listing,
                                             std::unique_ptr<DirectoryList> other) {
  if (!listing) listing = std::make_unique<DirectoryList>();
  if (!other) return listing;
  for (DirectoryEntry* e = other->First(); e; e = DirectoryList::Next(e))
    if (!listing->FindEntry(e->LeafName())) listing->AddEntryCopy(*e);
  return listing;
}

}  // namespace

// Considers newest and the operations before it, so a recursive call sees the state just before a
// copy. Both references are changed: path ends as the name the walk followed back to, and source,
// which must come in empty, receives a queued copy's name or a disk path. Null means nothing
// stands at the path, even if source was filled. ReadFile holds the queue's mutex around the call.
std::unique_ptr<DirectoryEntry> KestrelDiskAsync::ResolveFile(CStr& path, QueuedOperation* newest, CStr& source) {
  std::unique_ptr<DirectoryEntry> answer;
  OperationStack stack;
  // Cleared when an operation proves that nothing older can count. The disk is then not asked, but
  // changes already stacked are still replayed, so a write queued after a delete yields its entry.
  bool searching = true;
  // The path is the copy's target: the entry is the source's, renamed.
  auto followCopy = [&](const QueuedOperation& op) {
    if (!(path == op.path)) return;
    StackOperation& change = stack.emplace_back();
    change.kind = StackOperation::kRename;
    change.path = op.srcpath;
    change.newPath = path;
    // Older operations know the file by its former name. With Write "/a" then CopyFile "/a" to
    // "/b", a lookup of "/b" stacks the rename, goes on as "/a" and meets the write; the replay
    // builds "/a" and renames it to "/b".
    path = op.srcpath;
  };
  for (QueuedOperation* op = newest; op && searching && !answer; op = Queue::Prev(op)) {
    switch (op->optype) {
      case Write:
        if (path == op->path) {
          std::unique_ptr<DirectoryEntry> entry = NewEntry(path, false, op->filesize);
          entry->attributes = op->attributes;
          entry->SetMarker(QueuedVersion(*op).c_str());
          // The walk meets the newest write first, so its contents win and older writes leave
          // source alone.
          if (source.IsEmpty()) source = op->srcpath;
          // A write with its own attributes settles the entry. Without them the walk must go on,
          // as the attributes come from whatever stood there before.
          if (op->attrset) {
            answer = std::move(entry);
          } else {
            StackOperation& change = stack.emplace_back();
            change.kind = StackOperation::kEntry;
            change.entry = std::move(entry);
          }
        }
        break;
      case DeleteFile:
        if (path == op->path) searching = false;
        break;
      case DeleteDir:
        if (path == op->path || PathIsBelow(op->path, path)) searching = false;
        break;
      case CreateDir:
        if (path == op->path)
          answer = NewEntry(path, true, 0);
        else if (PathIsBelow(op->path, path))
          searching = false;
        break;
      case SetAttr:
        if (path == op->path) {
          StackOperation& change = stack.emplace_back();
          change.kind = StackOperation::kSetAttributes;
          change.attributes = op->attributes;
        }
        break;
      case MoveFile:
        // The old name is vacant after a move, so this test must come before the target is
        // followed; otherwise the walk would find the file as it was before the move.
        if (path == op->srcpath) {
          searching = false;
          break;
        }
        [[fallthrough]];
      case CopyFile:
        followCopy(*op);
        break;
      case MoveDir:
        if (path == op->srcpath || PathIsBelow(op->srcpath, path)) {
          searching = false;
          break;
        }
        [[fallthrough]];
      case CopyDir:
        followCopy(*op);
        if (PathIsBelow(op->path, path)) {
          // For CopyDir "/a" to "/b", a lookup of "/b/x" asks for "/a/x" as it stood before the
          // copy. If that finds nothing, the loop continues with "/b/x", which the target folder
          // may have held already. Each recursion starts at an older operation, so it ends.
          CStr inner = ReplacePathPrefix(path, op->path, op->srcpath);
          CStr innerSource;
          std::unique_ptr<DirectoryEntry> found = ResolveFile(inner, Queue::Prev(op), innerSource);
          if (found) {
            found->SetPath(path.c_str());
            answer = std::move(found);
            if (source.IsEmpty()) source = innerSource;
          }
        }
        break;
      default:
        break;
    }
  }
  if (!answer && searching) {
    // With no queued contents, the disk is read under the followed name. Its leading slash is how
    // ReadFile tells it from a queued copy's name.
    if (source.IsEmpty()) source = path;
    answer = disk_->GetFileInfo(path.c_str());
  }
  // The walk stacked the newest change first, so going backwards applies the oldest first and lets
  // later changes override earlier ones.
  for (auto change = stack.rbegin(); change != stack.rend(); ++change) {
    switch (change->kind) {
      case StackOperation::kEntry:
        if (answer && !change->keepAttributes) {
          // A write's new contents are not the older entry's: its MD5 does not carry over.
          change->entry->attributes = answer->attributes;
          change->entry->attributes.RemovePair("md5");
        }
        answer = std::move(change->entry);
        break;
      case StackOperation::kSetAttributes:
        // The whole attribute text is replaced, not merged, and a path without an entry stays
        // without one.
        if (answer) answer->attributes = change->attributes;
        break;
      case StackOperation::kRename:
        if (answer) answer->SetPath(change->newPath.c_str());
        break;
      default:
        break;
    }
  }
  return answer;
}

// Answers null when no folder stands at the path and an empty list when the folder is empty.
// Unlike ResolveFile it keeps the name it was asked for: a copied folder is listed by recursion
// and merged in.
std::unique_ptr<DirectoryList> KestrelDiskAsync::ResolveListing(const char* directoryPath, QueuedOperation* newest) {
  const CStr directory(directoryPath);
  std::unique_ptr<DirectoryList> base;
  OperationStack stack;
  bool searching = true;
  auto pushEntry = [&stack](const CStr& path, bool isDirectory, int64_t size, const CStr& attributes, bool keep) {
    StackOperation& change = stack.emplace_back();
    change.kind = StackOperation::kEntry;
    change.entry = NewEntry(path, isDirectory, size);
    change.entry->attributes = attributes;
    change.keepAttributes = keep;
  };
  auto pushRemove = [&stack](const CStr& path) {
    StackOperation& change = stack.emplace_back();
    change.kind = StackOperation::kRemoveEntry;
    change.path = path;
  };
  auto pushListing = [&stack, &directory](std::unique_ptr<DirectoryList> listing) {
    // A source that was no folder at that time contributes nothing.
    if (!listing) return;
    // The replay matches by whole path, so the entries need this directory's name before newer
    // removals or attribute changes are applied to them.
    MoveEntriesInto(*listing, directory);
    StackOperation& change = stack.emplace_back();
    change.kind = StackOperation::kMergeListing;
    change.listing = std::move(listing);
  };

  for (QueuedOperation* op = newest; op && searching && !base; op = Queue::Prev(op)) {
    // A queued file at the name, or the name's file deleted or moved away: no folder
    // stands there, whatever the storage still holds.
    const bool fileOp =
        op->optype == Write || op->optype == DeleteFile || op->optype == CopyFile || op->optype == MoveFile;
    if (fileOp && (op->path == directory || (op->optype == MoveFile && op->srcpath == directory))) {
      searching = false;
      break;
    }
    switch (op->optype) {
      case Write:
        if (ParentOf(op->path) == directory) {
          // The last argument is false for a write without attributes of its own, which makes the
          // replay take them from the entry it replaces.
          pushEntry(op->path, false, op->filesize, op->attributes, op->attrset);
          stack.back().entry->SetMarker(QueuedVersion(*op).c_str());
        }
        break;
      case DeleteFile:
        if (ParentOf(op->path) == directory) pushRemove(op->path);
        break;
      case DeleteDir:
        if (op->path == directory || PathIsBelow(op->path, directory))
          searching = false;
        else if (ParentOf(op->path) == directory)
          pushRemove(op->path);
        break;
      case CreateDir:
        // The empty list ends the walk. With CreateDir "/d" then Write "/d/x", the write is
        // already stacked and the replay adds it to this list.
        if (op->path == directory)
          base = std::make_unique<DirectoryList>();
        else if (PathIsBelow(op->path, directory))
          searching = false;
        else if (ParentOf(op->path) == directory)
          pushEntry(op->path, true, 0, CStr(), true);
        break;
      case SetAttr:
        if (ParentOf(op->path) == directory) {
          StackOperation& change = stack.emplace_back();
          change.kind = StackOperation::kSetAttributes;
          change.path = op->path;
          change.attributes = op->attributes;
        }
        break;
      case MoveFile:
        if (ParentOf(op->srcpath) == directory) pushRemove(op->srcpath);
        [[fallthrough]];
      case CopyFile:
        if (ParentOf(op->path) == directory) {
          CStr from = op->srcpath;
          CStr ignored;
          // The source is resolved as it was before this operation, since later changes to it must
          // not show in the copy. The result is complete, so it keeps its attributes in the
          // replay.
          if (std::unique_ptr<DirectoryEntry> entry = ResolveFile(from, Queue::Prev(op), ignored)) {
            entry->SetPath(op->path.c_str());
            StackOperation& change = stack.emplace_back();
            change.kind = StackOperation::kEntry;
            change.entry = std::move(entry);
            change.keepAttributes = true;
          }
        }
        break;
      case MoveDir:
        // The folder left with the move, so its older contents no longer belong to this name.
        if (op->srcpath == directory || PathIsBelow(op->srcpath, directory)) {
          searching = false;
          break;
        }
        if (ParentOf(op->srcpath) == directory) pushRemove(op->srcpath);
        [[fallthrough]];
      case CopyDir:
        // The walk is not ended here, because entries the target held before the copy are still
        // listed beside the copied ones.
        if (op->path == directory)
          pushListing(ResolveListing(op->srcpath.c_str(), Queue::Prev(op)));
        else if (PathIsBelow(op->path, directory))
          pushListing(ResolveListing(ReplacePathPrefix(directory, op->path, op->srcpath).c_str(), Queue::Prev(op)));
        else if (ParentOf(op->path) == directory)
          pushEntry(op->path, true, 0, CStr(), true);
        break;
      default:
        break;
    }
  }
  if (!base && searching) {
    // The flag separates a folder missing on the disk from an empty one, which must still give a
    // list.
    bool found = false;
    std::unique_ptr<DirectoryList> stored = disk_->GetDirectoryListing(directory.c_str(), &found);
    if (found) base = std::move(stored);
  }
  for (auto change = stack.rbegin(); change != stack.rend(); ++change) {
    switch (change->kind) {
      case StackOperation::kEntry:
        // An entry alone does not bring a folder into being: without a base it is dropped.
        if (base) {
          if (DirectoryEntry* old = FindByPath(*base, CStr(change->entry->path))) {
            if (!change->keepAttributes) {
              change->entry->attributes = old->attributes;
              change->entry->attributes.RemovePair("md5");
            }
            // The old entry goes so that the name is not listed twice, and only after its
            // attributes were taken over.
            base->RemoveEntry(old);
          }
          base->AddEntryCopy(*change->entry);
        }
        break;
      case StackOperation::kRemoveEntry:
        if (base)
          if (DirectoryEntry* old = FindByPath(*base, change->path)) base->RemoveEntry(old);
        break;
      case StackOperation::kSetAttributes:
        if (base)
          if (DirectoryEntry* old = FindByPath(*base, change->path)) old->attributes = change->attributes;
        break;
      case StackOperation::kMergeListing:
        // The copied listing goes first so that it wins: "x" and "y" in the target with "y" and
        // "z" copied over give the copied "y" and "z" plus the old "x". This step also works on a
        // null base, so copying a folder creates its target.
        base = MergeListings(std::move(change->listing), std::move(base));
        break;
      default:
        break;
    }
  }
  return base;
}

void KestrelDiskAsync::ReadFile(const char* path, DiskDataCallback callback, void* userData, bool noTracking,
                                bool noCache, int64_t logID) {
  KD_ASSERT(disk_);
  // Checked before the lookup, so it also covers reads served from a queued copy.
  disk_->CheckAccess(kDiskAccessRead);
  CStr source;
  FILE* copy = nullptr;
  int64_t copyID = 0;
  {
    KScopedLock lock(queue_.Mutex());
    // ResolveFile rewrites its argument, so it gets a copy; the caller's path is still needed to
    // register the operation.
    CStr resolved(path ? path : "");
    std::unique_ptr<DirectoryEntry> entry = ResolveFile(resolved, queue_.Last(), source);
    if (!entry || entry->isDirectory || source.IsEmpty()) KD_THROW(xFileNotFound, "Wrong file name or directory.");
    // Opened under the queue's mutex: the thread cannot finish the upload and hand the
    // copy over to the cache meanwhile, and an open copy is never removed.
    if (!source.StartsWith('/')) {
      copy = files_->OpenFile(source.c_str(), false, copyID);
      if (!copy) KD_THROW(xFileNotFound, "Missing queued upload file");
    }
  }
  if (!copy) {
    // The mutex is released by now, so a long transfer does not hold up the queue. After a queued
    // copy of "/a" to "/b", reading "/b" reads "/a" here, as the disk has no such copy yet.
    disk_->ReadFile(source.c_str(), callback, userData, noTracking, noCache, logID);
    return;
  }
  try {
    ActiveOperation operation(noTracking ? nullptr : &disk_->ActiveOperations(), Read, path);
    disk_->StreamCachedFile(copy, callback, userData, operation);
  } catch (KDException& e) {
    // The open copy must be handed back with its ID on this path too, before the exception goes on
    // to the caller.
    files_->CloseFile(copy, copyID);
    KD_RETHROW(e);
  }
  files_->CloseFile(copy, copyID);
}
