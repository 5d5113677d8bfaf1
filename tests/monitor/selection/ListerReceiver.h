// A window-less receiver of the background disk lister's events for the tests of this
// folder: counts them and takes their lists, which it frees. Main thread.
#pragma once

#include <wx/event.h>

#include <vector>

#include "monitor/selection/BackgroundBucketLister.h"

class ListerReceiver : public wxEvtHandler {
 public:
  ListerReceiver() {
    Bind(EVT_BUCKET_LIST_READY, [this](wxCommandEvent& e) {
      events++;
      lists.push_back(TakeBucketList(e));
    });
  }
  ~ListerReceiver() override {
    for (FoundBucketList* list : lists) DeleteFoundBucketList(&list);
  }
  int events = 0;
  std::vector<FoundBucketList*> lists;
};
