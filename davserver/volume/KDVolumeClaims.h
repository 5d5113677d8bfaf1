// KDVolumeClaims: the names the volume's requests are changing right now, so that what a
// request checks (the entry there, its folder, its preconditions and locks) and what it
// then changes are one step for every other request of the volume. A request names what
// it changes: a name alone (a file written, a folder made) or a name with everything
// below it (a folder deleted or moved, a tree copied onto). It holds its names while it
// checks and changes; a request whose names overlap held ones waits until they are
// given back. A request takes all its names at once (never one after another), so two
// requests never wait for each other.
//
// Threads: any; one mutex and one condition.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/base/CStr.h"

class KestrelDiskAPI;

class KDVolumeClaims {
 public:
  struct Name {
    KestrelDiskAPI* disk = nullptr;
    CStr path;          // inside the disk ("" for its root)
    bool tree = false;  // everything below path too
  };

  // What a request holds; given back when destroyed.
  class Hold {
   public:
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    friend class KDVolumeClaims;
    Hold(KDVolumeClaims& claims, uint64_t id) : claims_(claims), id_(id) {}
    KDVolumeClaims& claims_;
    uint64_t id_;
  };

  // Whether two names overlap: one disk, and the same path, or one lies in the other's
  // tree.
  static bool Overlap(const Name& a, const Name& b);

  // Waits until no name held by another request overlaps one of names, then holds them
  // all. Null when waitMs passed first, or stop (asked about once a second) said so.
  std::unique_ptr<Hold> Claim(std::vector<Name> names, int64_t waitMs, const std::function<bool()>& stop = {});

  // How many requests hold names now.
  size_t HeldCount();

 private:
  void Release(uint64_t id);

  struct Held {
    uint64_t id;
    std::vector<Name> names;
  };
  std::mutex lock_;
  std::condition_variable released_;
  std::vector<Held> held_;  // guarded by lock_
  uint64_t nextId_ = 0;     // guarded by lock_
};
