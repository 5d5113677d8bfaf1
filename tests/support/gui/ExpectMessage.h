// Modal dialogs expected by wxTEST_DIALOG: a message box with its caption and text checked,
// and any dialog answered with a fixed result.
#pragma once

#include <gtest/gtest.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

#include <string>

class ExpectMessage : public wxExpectModalBase<wxMessageDialog, ExpectMessage> {
 public:
  ExpectMessage(int answer, std::string caption, std::string text)
      : answer_(answer), caption_(std::move(caption)), text_(std::move(text)) {}

 protected:
  int OnInvoked(wxMessageDialog* dialog) const override {
    EXPECT_EQ(dialog->GetCaption().utf8_string(), caption_);
    EXPECT_EQ(dialog->GetMessage().utf8_string(), text_);
    return answer_;
  }

 private:
  int answer_;
  std::string caption_;
  std::string text_;
};

// Any modal dialog of class T, answered with a fixed result.
template <class T>
class ExpectAnswer : public wxExpectModalBase<T, ExpectAnswer<T>> {
 public:
  explicit ExpectAnswer(int answer) : answer_(answer) {}

 protected:
  int OnInvoked(T*) const override { return answer_; }

 private:
  int answer_;
};
