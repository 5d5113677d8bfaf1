// Port layer: a folder named by a path opened from "/" (a relative path from the working
// folder) one component at a time, never through a link that a user other than root, the
// calling thread's filesystem user or one more trusted user could have put on the way.
// Each component is opened without following a link; a link met is followed only when it
// and the folder holding it belong to trusted users and nobody else may add or rename
// entries of that folder (not writable by group or others, or sticky). ".." is the real
// parent of the folder reached. Restores walk to their destination this way, and backups
// to the top of each of their folders, so what a user plants in a folder they may write
// never leads the service into one they may not read.
//
// Stateless; any thread. Runs with the calling thread's filesystem ids.
#pragma once

#include <sys/types.h>

#include <functional>

#include "foundation/base/CStr.h"

// Why a walk stopped.
struct TrustedWalkFailure {
  enum class Kind {
    kNone,
    kForeignLink,       // a link that an untrusted user could have placed
    kUnfollowableLink,  // a trusted link with an empty target, or too many links
    kNotAFolder,        // a file or other entry where a folder is needed
    kOpenFailed,        // a folder that could not be opened (error)
  };
  Kind kind = Kind::kNone;
  int error = 0;
  CStr walked;  // the path as walked up to and including the component that stopped it

  bool IsLink() const { return kind == Kind::kForeignLink || kind == Kind::kUnfollowableLink; }
};

// Opens (or makes) the component name of the folder open at at, never through a link: -1
// with errno set on failure (ELOOP for a link, ENOTDIR for anything not a folder).
using TrustedWalkStep = std::function<int(int at, const char* name)>;

// The folder at path opened read-only (O_DIRECTORY, close-on-exec); links as trusted above,
// where links of trustedUid count as trusted too (uid_t(-1): nobody more). step opens each
// component (empty: openat read-only, never through a link). -1 with failure set when the
// walk stops.
int OpenFolderByTrustedWalk(const CStr& path, uid_t trustedUid, TrustedWalkFailure& failure,
                            const TrustedWalkStep& step = {});
