// A stand-in for the configure dialog under the panels' actions: applying sends the
// working copy through the real manager proxy (Reconfigure when modified, then
// SaveConfig), and every box, failure, reload and end of the dialog is recorded. The
// user's answers come from queues; an unexpected question fails the test.
// Test thread only.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/GlobalConfig.h"
#include "monitor/configure/ConfigureActionHost.h"

class KDManagerProxy;

class RecordingActionHost : public IConfigureActionHost {
 public:
  RecordingActionHost(KDManagerProxy& manager, std::unique_ptr<GlobalConfig> config);

  IKDManager& Manager() override;
  GlobalConfig& WorkingCopy() override { return *config_; }
  void ApplyChanges(int kind, int bucketID, int backupJobID) override;
  void ReloadFromService() override { reloads++; }
  void SetPendingBucket(int bucketID) override { pendingBucket = bucketID; }
  void RequestFastPolling() override { fastPolls++; }
  void EndDialog(int result, bool closing) override;
  int Message(const std::string& text, const std::string& caption, long style) override;
  void ShowFailure(const KDException& e, const std::string& message) override;
  bool AskPassword(const std::string& message, const std::string& caption, std::string& entry) override;
  bool AskText(const std::string& message, const std::string& caption, std::string& text) override;

  // Answers, in order: of message boxes (wxOK, wxCANCEL, wxYES, wxNO), of the password
  // and text entries (nullopt: cancelled).
  std::deque<int> messageAnswers;
  std::deque<std::optional<std::string>> entries;

  // What happened: "caption: text" of each box and prompt, "message [code]" of each
  // failure shown, the (kind, disk) of each apply, the dialog's end.
  std::vector<std::string> boxes;
  std::vector<std::string> failures;
  std::vector<std::pair<int, int>> applied;
  int reloads = 0;
  int fastPolls = 0;
  int pendingBucket = 0;
  int endResult = 0;  // 0 while open
  bool endClosing = false;

 private:
  KDManagerProxy& manager_;
  std::unique_ptr<GlobalConfig> config_;
};

// A disk of an Amazon S3 account (type 1) with that bucket name, id and access key,
// added to the configuration.
BucketConfig& AddTestBucket(GlobalConfig& config, const std::string& bucketName, int bucketID,
                            const std::string& accessKey = "AKIDTEST");
