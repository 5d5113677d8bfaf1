// Lock policies of the containers and the recursive mutex used all over the system.
// Any thread may use these; a KFastMutex must be unlocked by the thread that locked it.
#pragma once

#include <pthread.h>

// Recursive POSIX mutex. Constant-initialised, so a static KFastMutex is usable
// before any dynamic initialiser runs.
class KFastMutex {
 public:
  constexpr KFastMutex() noexcept : mutex_(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP) {}
  ~KFastMutex() { pthread_mutex_destroy(&mutex_); }
  KFastMutex(const KFastMutex&) = delete;
  KFastMutex& operator=(const KFastMutex&) = delete;

  void Lock() noexcept {
    pthread_mutex_lock(&mutex_);
    if (hook_) hook_(*this, true);
  }
  void Unlock() noexcept {
    if (hook_)
      hook_(*this, false);  // the hook unlocks
    else
      pthread_mutex_unlock(&mutex_);
  }
  bool TryLock() noexcept {
    if (pthread_mutex_trylock(&mutex_) != 0) return false;
    if (hook_) hook_(*this, true);
    return true;
  }

  // For condition variables waiting on this mutex.
  pthread_mutex_t* Native() noexcept { return &mutex_; }

 protected:
  // A mutex that learns of every lock (after taking it) and unlock (which it performs
  // with UnlockNative). The debug log's mutex uses it.
  using Hook = void (*)(KFastMutex& mutex, bool locked);
  constexpr explicit KFastMutex(Hook hook) noexcept : mutex_(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP), hook_(hook) {}
  void UnlockNative() noexcept { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
  Hook hook_ = nullptr;
};

// Lock policy of containers that one thread owns or that an outer lock protects.
class KNullMutex {
 public:
  constexpr KNullMutex() noexcept = default;
  void Lock() noexcept {}
  void Unlock() noexcept {}
  bool TryLock() noexcept { return true; }
};

// Holds a mutex for the length of a scope.
template <class M>
class KScopedLockT {
 public:
  explicit KScopedLockT(M* mutex) noexcept : mutex_(mutex) { mutex_->Lock(); }
  explicit KScopedLockT(M& mutex) noexcept : mutex_(&mutex) { mutex_->Lock(); }
  ~KScopedLockT() { mutex_->Unlock(); }
  KScopedLockT(const KScopedLockT&) = delete;
  KScopedLockT& operator=(const KScopedLockT&) = delete;

 private:
  M* mutex_;
};

using KScopedLock = KScopedLockT<KFastMutex>;
