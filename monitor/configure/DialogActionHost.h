// The configure dialog as the host of the panels' immediate actions: its manager proxy,
// working copy, ApplyChanges and Reload, and the toolkit's boxes. User-interface thread.
#pragma once

#include "monitor/configure/ConfigureActionHost.h"

class KDMConfigureDialog;
class wxSizer;
class wxWindow;

class DialogActionHost : public IConfigureActionHost {
 public:
  explicit DialogActionHost(KDMConfigureDialog& dialog) : dialog_(dialog) {}

  IKDManager& Manager() override;
  GlobalConfig& WorkingCopy() override;
  void ApplyChanges(int kind, int bucketID, int backupJobID) override;
  void ReloadFromService() override;
  void SetPendingBucket(int bucketID) override;
  void RequestFastPolling() override;
  void EndDialog(int result, bool closing) override;
  int Message(const std::string& text, const std::string& caption, long style) override;
  void ShowFailure(const KDException& e, const std::string& message) override;
  bool AskPassword(const std::string& message, const std::string& caption, std::string& entry) override;
  bool AskText(const std::string& message, const std::string& caption, std::string& text) override;

 private:
  KDMConfigureDialog& dialog_;
};

// A static box of the disk panels: a picture and the text (11 points, wrapped at 440
// pixels) in a row. Controls below it go into the answered box sizer, made with its
// static box as their parent.
wxSizer* AddActionBox(wxWindow* parent, wxSizer* into, const char* title, const char* artId, const char* text,
                      wxWindow** boxWindow);
