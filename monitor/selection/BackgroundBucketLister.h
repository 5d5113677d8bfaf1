// Fetches the storage account's online disks ("mgr.GetBucketList") on a thread of its
// own, sorts them by name and posts them to a window as one EVT_BUCKET_LIST_READY event
// whose client data is the list (null after a failure); the receiver owns the list. A
// lister stopped before the answer posts nothing and frees the list. The owner starts,
// stops and deletes it on the user-interface thread.
#pragma once

#include <wx/event.h>

#include "foundation/threads/AsyncThread.h"
#include "net/services/FoundBucketInfo.h"

class IKDManager;

wxDECLARE_EVENT(EVT_BUCKET_LIST_READY, wxCommandEvent);

// Takes the list out of an EVT_BUCKET_LIST_READY event; null when it carried none.
FoundBucketList* TakeBucketList(wxCommandEvent& event);

class BackgroundBucketLister : public AsyncThread {
 public:
  BackgroundBucketLister(IKDManager* manager, wxEvtHandler* handler);
  ~BackgroundBucketLister() override;

 protected:
  void Run() override;

 private:
  IKDManager* manager_;    // not owned
  wxEvtHandler* handler_;  // not owned
};
