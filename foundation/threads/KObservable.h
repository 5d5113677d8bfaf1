// The observer pattern: IObserver receives events of type T with the integer cookie it
// chose at registration; IObservable registers observers; KObservable implements it and
// notifies. Any thread may add, remove and notify; all three are serialised by the
// observer list's recursive lock, and Notify runs on the notifying thread under it (it
// may add observers or remove others, never itself or the one being notified).
#pragma once

#include <memory>

#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelList.h"

template <class T, class C = int>
class IObserver {
 public:
  virtual ~IObserver() = default;
  // One event: a copy of its own that the observer may keep.
  virtual void Notify(C cookie, std::unique_ptr<T> event) = 0;
};

template <class T, class C = int>
class IObservable {
 public:
  virtual ~IObservable() = default;
  // Registers the observer at the end of the list; an observer registered already moves
  // to the end with the new cookie.
  virtual void AddObserver(IObserver<T, C>* observer, C cookie) = 0;
  // Removes the observer's registration; nothing happens when it has none.
  virtual void RemoveObserver(IObserver<T, C>* observer) = 0;
};

// N is the link index of the registration items (0 in every use).
template <class T, class C = int, int N = 0>
class KObservable : public IObservable<T, C> {
 public:
  KObservable() = default;
  // Deletes the registrations, not the observers.
  ~KObservable() override { observers_.RemoveAll(true); }
  KObservable(const KObservable&) = delete;
  KObservable& operator=(const KObservable&) = delete;

  void AddObserver(IObserver<T, C>* observer, C cookie) override {
    KScopedLock lock(observers_.Lock());
    delete RemoveLocked(observer);
    observers_.AddTail(new KObserverListItem{{}, observer, cookie});
  }

  void RemoveObserver(IObserver<T, C>* observer) override {
    KObserverListItem* item;
    {
      KScopedLock lock(observers_.Lock());
      item = RemoveLocked(observer);
    }
    delete item;
  }

  // Hands every observer, in registration order, its own copy of the event.
  void NotifyObservers(const T& event) {
    KScopedLock lock(observers_.Lock());
    for (KObserverListItem* item = observers_.First(); item; item = ObserverList::Next(item))
      item->observer->Notify(item->cookie, std::make_unique<T>(event));
  }

 private:
  struct KObserverListItem : KestrelListNode<N + 1> {
    IObserver<T, C>* observer;
    C cookie;
  };

  class ObserverList : public KestrelList<KObserverListItem, KFastMutex, N> {
   public:
    KFastMutex& Lock() { return this->lock_; }
  };

  // With the list lock held: unlinks the observer's registration and answers it (null
  // when there is none).
  KObserverListItem* RemoveLocked(IObserver<T, C>* observer) {
    for (KObserverListItem* item = observers_.First(); item; item = ObserverList::Next(item)) {
      if (item->observer == observer) {
        observers_.Remove(item);
        return item;
      }
    }
    return nullptr;
  }

  ObserverList observers_;
};
