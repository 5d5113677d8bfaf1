#include "disk/base/SetAsideReplace.h"

#include <cstring>

#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelPathText.h"

namespace {

// Characters a note's paths keep as they are; everything else is %xx, so no path can
// hold the blank that separates them.
constexpr const char* kNoteSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz-_.!~*'()";

// How a change the disk may have queued ended.
enum class Settled { kDone, kPending, kFailed };

Settled AwaitChange(KestrelDiskAPI& disk, int waitMs, const char* what, const CStr& path) {
  try {
    return disk.AwaitLastChange(waitMs) ? Settled::kDone : Settled::kPending;
  } catch (const KDException& e) {
    KD_REPORT(3, kReportError, e, "Replace: %s %s failed", what, path);
    return Settled::kFailed;
  }
}

}  // namespace

CStr SetAsideKey(const char* aside) { return CStr(kSetAsideKeyPrefix) + (aside ? aside : ""); }

CStr SetAsideValue(const char* destination, const char* origin) {
  CStr value(origin ? "move " : "copy ");
  value += URLEncode(destination ? destination : "", false, true, kNoteSafe);
  if (origin) {
    value += " ";
    value += URLEncode(origin, false, true, kNoteSafe);
  }
  return value;
}

bool ParseSetAsideNote(const CStr& key, const CStr& value, SetAsideNote& note) {
  if (!key.StartsWith(kSetAsideKeyPrefix)) return false;
  note = SetAsideNote();
  note.aside = key.Mid(unsigned(std::strlen(kSetAsideKeyPrefix)));
  const bool move = value.StartsWith("move ");
  if (note.aside.IsEmpty() || (!move && !value.StartsWith("copy "))) return false;
  const CStr rest = value.Mid(5);
  const unsigned blank = rest.Find(' ');
  if (move != (blank != CStr::npos)) return false;
  note.destination = URLDecode((move ? rest.Left(blank) : rest).c_str(), false);
  if (move) {
    note.origin = URLDecode(rest.Mid(blank + 1).c_str(), false);
    note.hasOrigin = true;
  }
  return !note.destination.IsEmpty();
}

const char* ResolveSetAside(KestrelDiskAPI& disk, const SetAsideNote& note) {
  const char* origin = note.hasOrigin ? note.origin.c_str() : nullptr;
  if (!PathExists(disk, note.aside.c_str())) return "nothing was left aside";
  if (!PathExists(disk, note.destination.c_str())) {
    // The old entry went: the replace is finished (given up, the entry goes back).
    disk.MoveOrReturn(note.aside.c_str(), note.destination.c_str(), origin, 0);
    return "moved in";
  }
  // The old entry stands: the new one goes back where it came from, or away.
  ReturnMovedSource(disk, note.aside.c_str(), origin, 0);
  return origin ? "moved back" : "deleted";
}

SetAsideEnd ReplaceSetAside(KestrelDiskAPI& disk, const CStr& destination,
                            const std::function<void(const char* at)>& make, const char* origin, int waitMs,
                            const SetAsideHook& hook) {
  char random[17] = {};
  RandomHexString(random, 16);
  const CStr parent = GetParentDiskPath(destination.c_str(), false);
  const CStr aside = parent + "/" + kSetAsidePrefix + random;
  const auto step = [&](SetAsideStep at) {
    if (hook) hook(at, aside.c_str());
  };
  // Before anything is made: a process that ends from here on leaves the note.
  disk.NoteSetAside(aside.c_str(), destination.c_str(), origin);
  step(SetAsideStep::kNoted);
  // Every way out below leaves the entry aside carried out, undone or queued with its
  // own undo: the note goes.
  struct EndNote {
    KestrelDiskAPI& disk;
    const CStr& aside;
    const SetAsideHook& hook;
    ~EndNote() {
      try {
        disk.EndSetAside(aside.c_str());
      } catch (const KDException& e) {
        // Resolved at the next start.
        KD_REPORT(3, kReportWarning, e, "The note of the replace set aside at %s stays", aside);
        return;
      }
      if (hook) hook(SetAsideStep::kEnded, aside.c_str());
    }
  } endNote{disk, aside, hook};

  const auto undoAside = [&] { ReturnMovedSource(disk, aside.c_str(), origin, 0); };
  try {
    make(aside.c_str());
  } catch (KDException& e) {
    // A copy that failed part-way may have left some of itself aside: it goes (a moved
    // source that failed has not moved).
    if (!origin) {
      try {
        if (PathExists(disk, aside.c_str())) ReturnMovedSource(disk, aside.c_str(), nullptr, 0);
      } catch (const KDException& undo) {
        KD_REPORT(1, kReportError, undo, "The failed replacement of %s leaves %s", destination, aside);
      }
    }
    KD_RETHROW(e);
  }
  step(SetAsideStep::kMade);
  switch (AwaitChange(disk, waitMs, "making the replacement", aside)) {
    case Settled::kFailed:
      // Given up part-way, a copy may have left some of itself.
      try {
        if (PathExists(disk, aside.c_str())) undoAside();
      } catch (const KDException& undo) {
        KD_REPORT(1, kReportError, undo, "The failed replacement of %s leaves %s", destination, aside);
      }
      return SetAsideEnd::kFailed;
    case Settled::kPending:
      undoAside();  // queued behind it
      return SetAsideEnd::kBusy;
    case Settled::kDone:
      break;
  }
  step(SetAsideStep::kSettled);
  try {
    disk.DeletePath(destination.c_str(), 0, nullptr);
  } catch (KDException& e) {
    undoAside();
    KD_RETHROW(e);
  }
  step(SetAsideStep::kDeleteAsked);
  // Still queued, the delete runs before the move queued behind it.
  const Settled deleted = AwaitChange(disk, waitMs, "deleting the replaced entry", destination);
  if (deleted == Settled::kFailed) {
    undoAside();
    return SetAsideEnd::kFailed;
  }
  step(SetAsideStep::kDeleted);
  // Given up, also once the caller has its answer, the new entry goes back.
  disk.MoveOrReturn(aside.c_str(), destination.c_str(), origin, 0);
  step(SetAsideStep::kMoveInAsked);
  const Settled moved = AwaitChange(disk, waitMs, "moving in the replacement", destination);
  if (moved == Settled::kFailed) return SetAsideEnd::kFailed;
  return deleted == Settled::kDone && moved == Settled::kDone ? SetAsideEnd::kDone : SetAsideEnd::kPending;
}
