// The create-online-disk page's two choosers: AmazonAccountDialog ("Select Amazon
// Account": the managed account, a stored Amazon S3 account, or one added on the spot)
// and AccountTypeLocationSelectionDialog ("Select Location": the storage service and, for
// Amazon S3, the region, with a description of the choice). Both only collect a choice,
// which the caller reads from their controls after ShowModal answered wxID_OK; accounts
// added in the account dialog reach the configuration only through MoveAddedAccounts.
// User-interface thread.
#pragma once

#include <wx/dialog.h>

#include <memory>

#include "config/ConfigList.h"
#include "config/ConfigSections.h"
#include "foundation/base/KestrelList.h"

class GlobalConfig;
class IKDManager;
class wxChoice;
class wxHyperLink;
class wxStaticBitmap;

class AmazonAccountDialog : public wxDialog {
 public:
  static constexpr char kTitle[] = "Select Amazon Account";
  static constexpr char kManagedAccount[] = "Kestrel Disk Managed Account";
  static constexpr char kAddAccount[] = "Add an S3 Account...";
  static constexpr char kAddMarker[] = "add";  // the access key of the add entry's account
  static constexpr char kReadFailed[] = "Error obtaining configuration";

  // select: the text of the entry to preselect (compared ignoring case; "" for the managed
  // account). managedOffered: false without a login to the account service (then only the
  // user's own accounts are listed).
  AmazonAccountDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxString& select,
                      IKDManager* manager, bool managedOffered = true, const wxPoint& pos = wxDefaultPosition,
                      const wxSize& size = wxDefaultSize, long style = wxDEFAULT_DIALOG_STYLE,
                      const wxString& name = "dialogBox");
  ~AmazonAccountDialog() override;

  // Moves the accounts added in this dialog, in the order added, to the end of the
  // configuration's stored accounts and marks that list modified.
  void MoveAddedAccounts(GlobalConfig& config);
  // Refills the list (managed account when offered, stored accounts, added accounts, the add entry)
  // and selects the entry with that text.
  void FillAccountList(const wxString& select);

  // The account of the selected entry (a copy owned by the list); null for the managed
  // account.
  const ConfigAmazonAccount* SelectedAccount() const;

  wxChoice* accountList = nullptr;

 private:
  void OnAmazonAccountChanging(wxCommandEvent& event);
  void ReleaseAccountData();
  void Append(const ConfigAmazonAccount& account);

  IKDManager* manager_;
  bool managedOffered_;
  ConfigList<ConfigAmazonAccount> added_{"amazonAccounts"};
};

class AccountTypeLocationSelectionDialog : public wxDialog {
 public:
  static constexpr char kTitle[] = "Select Location";
  static constexpr char kAmazonS3[] = "Amazon S3";
  static constexpr char kCloudFiles[] = "Rackspace Cloud Files";
  static constexpr int kProviderCloudFiles = 2;

  // accountKind: the BucketAccountType of an Amazon S3 disk (0 a stored account, 1 the
  // managed one); location: 0 United States, else Europe.
  AccountTypeLocationSelectionDialog(wxWindow* parent, wxWindowID id, const wxString& title, int accountKind,
                                     int location, bool noCloudFiles);

  // The provider now chosen: the account kind for Amazon S3, else 2.
  int Provider() const;
  // Shows the description (and picture) of the chosen service and region.
  void UpdateDescription();

  const int amazonAccountKind;
  const int amazonS3Index = 0;
  wxChoice* serviceList = nullptr;
  wxChoice* regionList = nullptr;
  wxWindow* cloudFilesBox = nullptr;
  wxWindow* usBox = nullptr;
  wxWindow* europeBox = nullptr;
  wxWindow* shownBox = nullptr;
  wxHyperLink* pricingLink = nullptr;
  wxStaticBitmap* regionPicture = nullptr;

 private:
  void OnBucketLocationChanging(wxCommandEvent& event);
  wxWindow* CreateServiceDescription(const char* const lines[4]);

  wxSizer* topSizer_ = nullptr;
  wxBitmap usPicture_;
  wxBitmap europePicture_;
};
