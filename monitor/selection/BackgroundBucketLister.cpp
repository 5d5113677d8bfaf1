#include "monitor/selection/BackgroundBucketLister.h"

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "monitor/selection/SelectionRules.h"
#include "monitor/selection/SelectionTexts.h"
#include "service/surface/IKDManager.h"

wxDEFINE_EVENT(EVT_BUCKET_LIST_READY, wxCommandEvent);

namespace {

// Owns its list until a receiver takes it, so a list whose receiver went before handling
// it (its queued events deleted with it) is freed with the event.
class BucketListReadyEvent : public wxCommandEvent {
 public:
  explicit BucketListReadyEvent(FoundBucketList* list) : wxCommandEvent(EVT_BUCKET_LIST_READY, -1) {
    SetClientData(list);
  }
  ~BucketListReadyEvent() override {
    auto* list = static_cast<FoundBucketList*>(GetClientData());
    DeleteFoundBucketList(&list);
  }
  // A copy carries no list: only the queued event owns it.
  wxEvent* Clone() const override {
    auto* copy = new wxCommandEvent(*this);
    copy->SetClientData(nullptr);
    return copy;
  }
};

}  // namespace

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
  handler_->QueueEvent(new BucketListReadyEvent(list));  // the receiver takes it with TakeBucketList
}
