/*
 * Checks the path typed in a field in one of two modes: against a set of refused characters, or by
 * asking the manager whether the directory exists. Validate turns a failure into a message, shows
 * it and puts the focus back in the field; an empty message means that the text passes.
 */
#include "monitor/ui/KDMPathValidator.h"

#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include "foundation/base/KDException.h"
#include "service/surface/IKDManager.h"

namespace {

// The message names the colon too, but a colon is a plain character in a Linux path
// ("/srv/a:b") and is accepted.
constexpr char kNamed[] = ":?*\"<>";
constexpr char kRefused[] = "?*\"<>";

}  // namespace

bool PathCharactersAllowed(const std::string& text) { return text.find_first_of(kRefused) == std::string::npos; }

std::string PathCharactersMessage(const std::string& text) { return text + ": Path cannot contain any of: " + kNamed; }

KDMPathValidator::KDMPathValidator(int mode, IKDManager* manager)
    : wxTextValidator(wxFILTER_NONE, nullptr), mode_(mode), manager_(manager) {}

KDMPathValidator::KDMPathValidator(const KDMPathValidator& other)
    : wxTextValidator(other), mode_(other.mode_), manager_(other.manager_) {}

// wxWidgets keeps a clone of the validator given to a control, so mode and manager must travel
// through the copy constructor; the copies share one manager pointer.
wxObject* KDMPathValidator::Clone() const { return new KDMPathValidator(*this); }

bool KDMPathValidator::Validate(wxWindow* parent) {
  wxWindow* window = GetWindow();
  KD_ASSERT_TEXT(window != nullptr, "m_validatorWindow != NULL");
  // A window that is no text entry counts as empty text.
  auto* field = dynamic_cast<wxTextEntry*>(window);
  const std::string text = field ? std::string(field->GetValue().utf8_str()) : std::string();
  std::string message;
  if (mode_ == kPathValidatorCharacters && !PathCharactersAllowed(text)) message = PathCharactersMessage(text);
  if (mode_ == kPathValidatorExists && manager_ && !manager_->DirectoryExistsUTF8(text.c_str()))
    message = text + ": Path does not exist.";
  if (message.empty()) return true;
  wxMessageDialog box(parent, wxString::FromUTF8(message.c_str()), "Path Validation Error", wxOK | wxICON_WARNING);
  box.ShowModal();
  window->SetFocus();
  return false;
}
