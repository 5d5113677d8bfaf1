// The progress dialog that the wizards show around service calls that take a moment:
// application-modal, hidden once it reaches its maximum, and closed when the object goes
// (so on every way out, error paths included). User-interface thread.
#pragma once

#include <memory>

class wxProgressDialog;
class wxWindow;

class WizardProgress {
 public:
  // Texts UTF-8.
  WizardProgress(wxWindow* parent, const char* title, const char* message, int maximum);
  ~WizardProgress();
  WizardProgress(const WizardProgress&) = delete;
  WizardProgress& operator=(const WizardProgress&) = delete;

  // Moves the bar; an empty or null message keeps the text.
  void Update(int value, const char* message = nullptr);
  // Moves the bar back and forth, the text kept.
  void Pulse();
  // Closes the dialog now.
  void Close();

 private:
  wxProgressDialog* dialog_ = nullptr;  // owned; null once closed
};
