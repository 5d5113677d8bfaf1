#include "monitor/selection/BackgroundBucketLister.h"

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "monitor/selection/SelectionRules.h"
#include "monitor/selection/SelectionTexts.h"
#include "service/manager/IKDManager.h"

wxDEFINE_EVENT(EVT_BUCKET_LIST_READY, wxCommandEvent);

FoundBucketList* TakeBucketList(wxCommandEvent& event) {
  auto* list = static_cast<FoundBucketList*>(event.GetClientData());
  event.SetClientData(nullptr);
  return list;
}

BackgroundBucketLister::BackgroundBucketLister(IKDManager* manager, wxEvtHandler* handler)
    : AsyncThread("BackgroundBucketLister"), manager_(manager), handler_(handler) {}

BackgroundBucketLister::~BackgroundBucketLister() { Stop(); }

void BackgroundBucketLister::Run() {
  FoundBucketList* list = nullptr;
  try {
    FoundBucketListPtr fetched = manager_->GetBucketList();
    list = fetched.release();
    if (list) selection::SortBucketsByName(*list);
  } catch (const KDException& e) {
    KD_LOG(2, selection_texts::kSomeBucketsMissing, e.errorDetails.c_str());
  }
  if (StopRequested()) {
    DeleteFoundBucketList(&list);
    return;
  }
  auto* event = new wxCommandEvent(EVT_BUCKET_LIST_READY, -1);
  event->SetClientData(list);  // the receiver takes it with TakeBucketList
  handler_->QueueEvent(event);
}
