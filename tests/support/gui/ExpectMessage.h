// Modal dialogs expected by wxTEST_DIALOG: a message box with its caption and text checked,
// a message box answered and what it said kept for the test, and any dialog answered with
// a fixed result.
#pragma once

#include <gtest/gtest.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// What a message box says: "caption: text".
inline std::string Said(const wxMessageDialog& box) {
  return box.GetCaption().utf8_string() + ": " + box.GetMessage().utf8_string();
}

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

// A message box answered with a fixed result. What it said ("caption: text", see Said)
// is kept in a string, appended to a list (each box of a series), or handed with the box
// to a check of the test's own; or dropped. The string or list must outlive the
// expectation.
class AnswerMessage : public wxExpectModalBase<wxMessageDialog, AnswerMessage> {
 public:
  explicit AnswerMessage(int answer) : answer_(answer) {}
  AnswerMessage(int answer, std::string& said)
      : answer_(answer), seen_([&said](const wxMessageDialog& box) { said = Said(box); }) {}
  AnswerMessage(int answer, std::vector<std::string>& said)
      : answer_(answer), seen_([&said](const wxMessageDialog& box) { said.push_back(Said(box)); }) {}
  AnswerMessage(int answer, std::function<void(const wxMessageDialog&)> check)
      : answer_(answer), seen_(std::move(check)) {}

 protected:
  int OnInvoked(wxMessageDialog* dialog) const override {
    if (seen_) seen_(*dialog);
    return answer_;
  }

 private:
  int answer_;
  std::function<void(const wxMessageDialog&)> seen_;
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
