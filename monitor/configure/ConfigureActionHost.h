// What the immediate actions of the disk, encryption and vault panels need of the
// configure dialog and of the user: the manager proxy and working copy, applying and
// reloading, ending the dialog, and the boxes they show. The panels hand the dialog's
// own host to their action classes; tests hand a recording one, so the rules run
// without a display. User-interface thread.
#pragma once

#include <string>

#include "foundation/base/KDException.h"

class GlobalConfig;
class IKDManager;

class IConfigureActionHost {
 public:
  virtual ~IConfigureActionHost() = default;

  virtual IKDManager& Manager() = 0;
  virtual GlobalConfig& WorkingCopy() = 0;
  // Sends the working copy when it was modified (the three values become the selection
  // after the next reload) and always saves; throws the failure of either call.
  virtual void ApplyChanges(int kind, int bucketID, int backupJobID) = 0;
  // Replaces the working copy by the service's active configuration and rebuilds the tree.
  virtual void ReloadFromService() = 0;
  // The disk the next reload selects (kind and job of the pending selection stay).
  virtual void SetPendingBucket(int bucketID) = 0;
  virtual void RequestFastPolling() = 0;
  // Ends the configure dialog with the result; closing marks it closing first (a reload
  // that arrives meanwhile is ignored).
  virtual void EndDialog(int result, bool closing) = 0;

  // A message box (style: wx flags such as wxOK | wxCANCEL | wxICON_QUESTION); answers
  // wxOK, wxCANCEL, wxYES or wxNO.
  virtual int Message(const std::string& text, const std::string& caption, long style) = 0;
  // The standard failure report: logged with the message when the debug level is above
  // 2, then shown with ShowExceptionDialog (severity 2) under the message.
  virtual void ShowFailure(const KDException& e, const std::string& message) = 0;
  // A masked password entry under the message; false when cancelled.
  virtual bool AskPassword(const std::string& message, const std::string& caption, std::string& entry) = 0;
  // A multi-line text entry; false when cancelled.
  virtual bool AskText(const std::string& message, const std::string& caption, std::string& text) = 0;
};

// True for the failures of the link itself ("xServiceTransport", "xGatewayTransport"),
// found anywhere in the chain of inner failures.
bool IsServiceLinkLost(const KDException& e);
// Logs the failure with the context (debug level 2 and above); nothing is shown.
void LogActionFailure(KDException& e, const char* context);
