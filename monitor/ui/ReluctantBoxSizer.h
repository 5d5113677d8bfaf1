// A box sizer that does not shrink at once when a child sizer leaves: it keeps the
// largest extent seen, waits `delay` ms, then shrinks by 30 % every 30 ms to its natural
// size. The main window's operation area uses one. User-interface thread.
#pragma once

#include <wx/sizer.h>

#include <functional>

#include "monitor/ui/ClockTimer.h"
#include "monitor/ui/ReluctantExtent.h"

class ReluctantBoxSizer : public wxBoxSizer {
 public:
  ReluctantBoxSizer(int orient, int delay);

  using wxBoxSizer::Remove;
  bool Remove(wxSizer* sizer) override;

  // What lays the window out after each step of shrinking; by default the window that
  // holds the sizer.
  void SetRelayout(std::function<void()> relayout) { relayout_ = std::move(relayout); }

  int KeptWidth() const { return extent_.keptWidth; }
  int KeptHeight() const { return extent_.keptHeight; }

  class RBSTimer : public ClockTimer {
   public:
    explicit RBSTimer(ReluctantBoxSizer* sizer) : sizer_(sizer) {}

   protected:
    void Notify() override { sizer_->OnTimer(); }

   private:
    ReluctantBoxSizer* sizer_;
  };

 private:
  void OnTimer();

  ReluctantExtent extent_;
  RBSTimer timer_{this};
  int delay_;
  std::function<void()> relayout_;
};
