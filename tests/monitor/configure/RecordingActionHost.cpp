/*
 * Plays the dialog's part for the panels' actions: calls go to a real manager proxy, and what the
 * user would see is written to lists. Questions take their answers from the front of a queue, so a
 * test must fill the queues in the order the boxes will appear. AddTestBucket prepares a disk in a
 * configuration for such tests.
 */
#include "tests/monitor/configure/RecordingActionHost.h"

#include <gtest/gtest.h>
#include <wx/defs.h>

#include "link/manager/KDManagerProxy.h"

RecordingActionHost::RecordingActionHost(KDManagerProxy& manager, std::unique_ptr<GlobalConfig> config)
    : manager_(manager), config_(std::move(config)) {}

IKDManager& RecordingActionHost::Manager() { return manager_; }

void RecordingActionHost::ApplyChanges(int kind, int bucketID, int backupJobID) {
  applied.emplace_back(kind, bucketID);
  // The proxy gets a copy of its own, and the working copy stays here for further edits. An
  // unmodified one is not sent, but SaveConfigAllowing still runs.
  if (config_->IsModified()) manager_.Reconfigure(std::make_unique<GlobalConfig>(*config_, true));
  manager_.SaveConfigAllowing(2);
}

void RecordingActionHost::EndDialog(int result, bool closing) {
  EXPECT_EQ(endResult, 0) << "the dialog ended twice";
  endResult = result;
  endClosing = closing;
}

int RecordingActionHost::Message(const std::string& text, const std::string& caption, long) {
  boxes.push_back(caption + ": " + text);
  if (messageAnswers.empty()) {
    ADD_FAILURE() << "unexpected box " << boxes.back();
    // With no answer queued the test has already failed; cancelling gives the action a value to
    // return with.
    return wxCANCEL;
  }
  const int answer = messageAnswers.front();
  messageAnswers.pop_front();
  return answer;
}

void RecordingActionHost::ShowFailure(const KDException& e, const std::string& message) {
  failures.push_back(message + " [" + std::to_string(e.code) + "]");
}

bool RecordingActionHost::AskPassword(const std::string& message, const std::string& caption, std::string& entry) {
  boxes.push_back(caption + ": " + message);
  if (entries.empty()) {
    ADD_FAILURE() << "unexpected prompt " << boxes.back();
    return false;
  }
  std::optional<std::string> answer = entries.front();
  entries.pop_front();
  // A cancelled prompt leaves the caller's entry untouched.
  if (!answer) return false;
  entry = *answer;
  return true;
}

bool RecordingActionHost::AskText(const std::string& message, const std::string& caption, std::string& text) {
  return AskPassword(message, caption, text);
}

BucketConfig& AddTestBucket(GlobalConfig& config, const std::string& bucketName, int bucketID,
                            const std::string& accessKey) {
  auto* bucket = new BucketConfig();
  bucket->bucketName.Set(bucketName.c_str());
  bucket->accessKey.Set(accessKey.c_str());
  bucket->accountType.Set(atAmazonHosted);
  config.AddBucket(bucket);
  // Set after AddBucket, so the caller's number is the last one written.
  bucket->bucketID.Set(bucketID);
  return *bucket;
}
