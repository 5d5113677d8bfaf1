#include "monitor/ui/ReluctantBoxSizer.h"

#include <wx/window.h>

ReluctantBoxSizer::ReluctantBoxSizer(int orient, int delay) : wxBoxSizer(orient), delay_(delay) {}

bool ReluctantBoxSizer::Remove(wxSizer* sizer) {
  const wxSize size = GetSize();
  extent_.Keep(size.GetWidth(), size.GetHeight());
  SetMinSize(extent_.keptWidth, extent_.keptHeight);
  timer_.Start(delay_, true);
  return wxBoxSizer::Remove(sizer);
}

void ReluctantBoxSizer::OnTimer() {
  const bool shrinking = extent_.Shrink();
  if (timer_.GetInterval() == delay_) {
    timer_.Start(ReluctantExtent::kShrinkIntervalMs, false);
  } else if (!shrinking) {
    timer_.Stop();
  }
  SetMinSize(extent_.keptWidth, extent_.keptHeight);
  Layout();
  if (relayout_)
    relayout_();
  else if (wxWindow* window = GetContainingWindow())
    window->Layout();
}
