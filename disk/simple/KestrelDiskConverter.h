// KestrelDiskConverter: upgrades a 1.0 disk to format 2.0 by walking the source's tree
// and recreating it in the destination: each directory with its attributes, each file
// by a server-side import of its object. It waits out lost connectivity through the
// online check, retries each step a bounded number of times, gives up files whose
// object is gone, counts what it did for the upgrade task's report, and can be
// cancelled. Names that are not valid UTF-8 arrive with their invalid bytes replaced
// by "_" (and "-2", "-3" ... before the extension where that meets another name of the
// directory); the source is always read under the old name.
//
// Threads: Run on the upgrade task's thread; Cancel and the counters from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "foundation/base/CStr.h"

class IConverterDestination;
class IConverterSource;
class KestrelOnlineCheck;

class KestrelDiskConverter {
 public:
  // Retries after the first attempt of a listing, a directory or a file import.
  static constexpr int kMaxRetries = 10;
  static constexpr int kOnlinePollMs = 1000;

  KestrelDiskConverter();
  KestrelDiskConverter(const KestrelDiskConverter&) = delete;
  KestrelDiskConverter& operator=(const KestrelDiskConverter&) = delete;

  // Both before Run (not owned).
  void SetSource(IConverterSource* source) { source_ = source; }
  void SetDestination(IConverterDestination* destination) { destination_ = destination; }
  // The checker asked while the network is down (null: the process's own).
  void SetOnlineCheck(KestrelOnlineCheck* online) { online_ = online; }
  // The pauses between attempts and between online probes (milliseconds); by default a
  // wait on KClock that Cancel ends at once.
  void SetSleeper(std::function<void(int milliseconds)> sleeper);

  // Converts the whole tree; total is the number of files expected (the source's check
  // counts them). Errors are passed on; finished is set when the walk ended without a
  // cancel.
  void Run(int total);
  // Stops the walk at the next entry and cancels the source's running operations.
  void Cancel();
  // True at once when a fresh probe finds the network; otherwise asks every
  // kOnlinePollMs (a recent answer will do, WaitUntilOnline) until it is reachable, or
  // false once cancelled.
  bool WaitUntilOnline();

  int Total() const { return total_.load(std::memory_order_relaxed); }
  int Processed() const { return processed_.load(std::memory_order_relaxed); }
  int Failed() const { return failed_.load(std::memory_order_relaxed); }
  bool IsCancelled() const { return cancelled_.load(std::memory_order_acquire); }
  bool IsFinished() const { return finished_.load(std::memory_order_acquire); }

 private:
  // sourcePath is listed; its entries arrive below destinationPath.
  void ConvertDirectory(const CStr& sourcePath, const CStr& destinationPath);
  void ImportFile(const struct DirectoryEntry& entry, const CStr& destinationPath);
  void CreateDirectory(const struct DirectoryEntry& entry, const CStr& destinationPath);
  // Sleeps in steps of at most kOnlinePollMs; false when cancelled meanwhile.
  bool Pause(int milliseconds);

  IConverterSource* source_ = nullptr;
  IConverterDestination* destination_ = nullptr;
  KestrelOnlineCheck* online_ = nullptr;
  std::function<void(int)> sleeper_;
  std::atomic<int> total_{0};
  std::atomic<int> processed_{0};
  std::atomic<int> failed_{0};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> finished_{false};
};

// The names a directory's entries take in the destination, in listing order: a valid
// UTF-8 name stays, an invalid one has its invalid bytes replaced by "_" and, when that
// meets a name already taken, "-2", "-3" ... inserted before its extension. Valid names
// are taken first, so they never move.
std::vector<CStr> MapConvertedNames(const std::vector<CStr>& names);
