// The bases of the configure dialog's right-hand panels. KDMConfigurePanel holds what a
// panel edits (the dialog's working copy, the item's disk, job or vault); SettingsPanel
// adds the header (image, title, description) above the panel's own controls.
//
// A panel builds its controls in its constructor: each derived constructor calls its own
// CreateControls as its last step, which calls its base's CreateControls first and then
// adds to CurrentSizer(). The dialog calls TransferDataToWindow when the panel is shown
// and Validate, then TransferDataFromWindow when the user leaves it or presses OK.
// User-interface thread.
#pragma once

#include <wx/bitmap.h>
#include <wx/panel.h>

#include <string>

#include "disk/vocabulary/VaultObjectNames.h"

class BackupJobConfig;
class BucketConfig;
class GlobalConfig;
class KDManagerProxy;
class KDMConfigureDialog;
class wxSizer;
class wxStaticText;

// What the factory hands a new panel. Nothing is owned; the vault is a copy.
struct ConfigurePanelContext {
  wxWindow* parent = nullptr;  // the dialog's right-hand area
  KDMConfigureDialog* dialog = nullptr;
  GlobalConfig* config = nullptr;  // the working copy
  int kind = 0;                    // ConfigurePanelKind of the item
  BucketConfig* bucket = nullptr;  // the item's disk, or null
  BackupJobConfig* job = nullptr;  // the item's backup job, or null
  BackupVaultInfo vault;           // the item's vault (kinds 19, 20), else empty
};

class KDMConfigurePanel : public wxPanel {
 public:
  explicit KDMConfigurePanel(const ConfigurePanelContext& context);

  KDMConfigureDialog& Dialog() const { return *dialog_; }
  KDManagerProxy& Manager() const;
  GlobalConfig& Config() const { return *config_; }
  int Kind() const { return kind_; }
  BucketConfig* Bucket() const { return bucket_; }
  BackupJobConfig* Job() const { return job_; }
  const BackupVaultInfo& Vault() const { return vault_; }

  // Also refits the scrolled area the panel sits in, so a section shown later can be
  // scrolled to instead of being cut.
  bool Layout() override;

 protected:
  // A vertical box sizer becomes the panel's sizer and the current sizer.
  virtual void CreateControls();
  wxSizer* CurrentSizer() const { return currentSizer_; }
  void SetCurrentSizer(wxSizer* sizer) { currentSizer_ = sizer; }

 private:
  KDMConfigureDialog* dialog_;
  GlobalConfig* config_;
  int kind_;
  BucketConfig* bucket_;
  BackupJobConfig* job_;
  BackupVaultInfo vault_;
  wxSizer* currentSizer_ = nullptr;  // owned by the panel's sizer tree
  bool refitting_ = false;
};

class SettingsPanel : public KDMConfigurePanel {
 public:
  explicit SettingsPanel(const ConfigurePanelContext& context);

  // The header texts (UTF-8) and picture; by default those of the panel's kind
  // (ConfigurePanelKind.h).
  virtual std::string GetTitle() const;
  virtual wxBitmap GetBitmap() const;
  virtual std::string GetDescription() const;

  // Panels that set their own texts change these labels.
  wxStaticText* TitleLabel() const { return titleLabel_; }
  // Sets the header's texts (the description wrapped) and lays the panel out again.
  void ShowHeader(const wxString& title, const wxString& description);
  // Makes a label's minimum its text measured in its font.
  static void FitLabel(wxStaticText* label);
  wxStaticText* DescriptionLabel() const { return descriptionLabel_; }

 protected:
  // The base's CreateControls, then the header; the current sizer is then the body.
  void CreateControls() override;

  // Body helpers: a label wrapped at `width` pixels in the given point size (0: the
  // default font).
  wxStaticText* AddWrappedText(wxWindow* parent, wxSizer* sizer, const std::string& text, int width, int pointSize = 0);

 private:
  wxStaticText* titleLabel_ = nullptr;
  wxStaticText* descriptionLabel_ = nullptr;
};

// A SettingsPanel with the header of its kind and no controls: what a kind without a
// panel of its own shows.
class PlainSettingsPanel : public SettingsPanel {
 public:
  explicit PlainSettingsPanel(const ConfigurePanelContext& context);
};
