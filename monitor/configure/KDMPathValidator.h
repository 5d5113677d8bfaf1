// A text validator for path fields. Mode 2 refuses the characters a path may not hold on
// any platform the service runs on (":", "?", "*", '"', "<", ">"); mode 1 refuses a text
// the service reports as no existing folder; other modes accept everything. It keeps no
// value: the transfers do nothing, only Validate matters. User-interface thread.
#pragma once

#include <wx/valtext.h>

#include <string>

class IKDManager;

constexpr int kPathValidatorExists = 1;
constexpr int kPathValidatorCharacters = 2;

// True when the text (UTF-8) holds none of the refused characters.
bool PathCharactersAllowed(const std::string& text);
// The message for a refused text.
std::string PathCharactersMessage(const std::string& text);

class KDMPathValidator : public wxTextValidator {
 public:
  // manager: asked in mode 1 only; not owned.
  KDMPathValidator(int mode, IKDManager* manager);
  KDMPathValidator(const KDMPathValidator& other);

  wxObject* Clone() const override;
  // Shows why a text is refused ("Path Validation Error"), focuses the field and answers
  // false. Attached to no window: throws "xAssertFailed".
  bool Validate(wxWindow* parent) override;
  bool TransferToWindow() override { return true; }
  bool TransferFromWindow() override { return true; }

  int Mode() const { return mode_; }

 private:
  int mode_;
  IKDManager* manager_;
};
