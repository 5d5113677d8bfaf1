// Helpers of the tests of the disk, password and backup pages: answering modal dialogs
// while a wizard runs (message boxes with AnswerMessage), typing into fields, reaching
// the pages. Main thread only.
#pragma once

#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/monitor/wizard/WizardTestSupport.h"
#include "tests/support/gui/ExpectMessage.h"

// Runs code with the modal dialogs it shows answered by the expectations, in order (as
// wxTEST_DIALOG does, for a list of expectations that varies).
template <class... E>
void WithDialogs(const std::function<void()>& code, const E&... expectations) {
  wxTestingModalHook hook(__FILE__, __LINE__, "WithDialogs");
  (hook.AddExpectation(expectations), ...);
  code();
  hook.CheckUnmetExpectations();
}

// Replaces the field's text by typing it with simulated keys.
inline void TypeInto(wxTextCtrl* field, const std::string& text) {
  field->SetFocus();
  field->SelectAll();
  ProcessPendingEvents();
  wxUIActionSimulator sim;
  if (!field->GetValue().empty()) {
    sim.Char(WXK_DELETE);
    ProcessPendingEvents();
  }
  sim.Text(text.c_str());
  PumpUntil([&] { return field->GetValue().utf8_string() == text; });
}

// Clicks a window in its middle.
inline void ClickMiddle(wxWindow* window) {
  ClickAt(window, wxPoint(window->GetSize().GetWidth() / 2, window->GetSize().GetHeight() / 2));
}
