/*
 * Decides on each tick which desktop notices to show, from the newest history entry, the running
 * state and the error list. Tick works in a fixed order: a new history entry settles an awaited
 * outcome first, then the start or end of a run is noted, and errors come last because the first
 * two steps decide whether they must wait or were already covered by a failure notice. What was
 * told is read from the settings at construction and written back by Remember when it changes.
 */
#include "monitor/main/DesktopNotices.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "monitor/main/ErrorListModel.h"
#include "monitor/main/StatusTexts.h"
#include "monitor/settings/GenericConfiguration.h"
#include "monitor/settings/KDMSettingsNames.h"
#include "service/logs/BackupLog.h"

namespace {

constexpr char kProduct[] = "Kestrel Disk Server Edition";

// "Backup "Nightly"", or "The backup" for a run without a job name.
std::string RunName(const BackupLog& entry) {
  const std::string job = entry.jobName.c_str();
  // A job name of "*" is treated like an empty one. "Nightly" gives: Backup "Nightly".
  return job.empty() || job == "*" ? std::string("The backup") : "Backup \"" + job + "\"";
}

// The text as a sentence: a full stop unless it ends in one.
std::string Sentence(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // A text of nothing but spaces is empty by now, and back() below needs at least one character.
  // "Disk full " becomes "Disk full."
  if (text.empty()) return "An error was reported.";
  const char last = text.back();
  if (last != '.' && last != '!' && last != '?') text += '.';
  return text;
}

std::pair<int64_t, int64_t> ParsePair(const std::string& text) {
  long long a = 0, b = 0;
  // Both numbers must be present: "123" alone gives {0, 0}, as does an empty setting.
  if (std::sscanf(text.c_str(), "%lld,%lld", &a, &b) != 2) return {0, 0};
  return {a, b};
}

}  // namespace

Notification BackupOutcomeNotice(const BackupLog& entry) {
  const std::string result = entry.result.c_str();
  const std::string run = RunName(entry);
  if (BackupRunSucceeded(entry)) return {"Backup complete", run + " finished.", "Backup Complete"};
  // Clean finishes have already returned, so a result that merely begins with COMPLETE is told
  // here with its error count.
  if (result.rfind("COMPLETE", 0) == 0) {
    const std::string errors =
        entry.errorCount == 1 ? std::string("1 error") : std::to_string(entry.errorCount) + " errors";
    return {"Backup finished with errors", run + " finished with " + errors + ". The monitor's error list names them.",
            "Backup Complete"};
  }
  if (result == "CANCELED") return {"Backup canceled", run + " was canceled before it finished.", "Backup Canceled"};
  if (result == "TIME LIMIT EXCEEDED")
    return {"Backup stopped", run + " reached its time limit before it finished.", "Backup Stopped"};
  return {"Backup failed", run + " did not finish. The monitor's error list tells why.", "Backup Failed"};
}

DesktopNotices::DesktopNotices(GenericConfiguration* settings, std::function<void()> remembered)
    : settings_(settings), remembered_(std::move(remembered)) {
  if (!settings_) return;
  toldEntry_ = ParsePair(settings_->GetValue(monitor_settings::kToldBackup, "").c_str());
  toldError_ = ParsePair(settings_->GetValue(monitor_settings::kToldError, "").c_str()).first;
  const CStr span = settings_->GetValue(monitor_settings::kToldFailure, "");
  // The default span 0 to -1 is empty and matches no error. Parsing an empty setting would replace
  // it with 0 to 0, which contains time 0, so the default is kept instead.
  if (!span.IsEmpty()) std::tie(failedFrom_, failedTo_) = ParsePair(span.c_str());
}

void DesktopNotices::Remember() {
  if (!settings_) return;
  char text[64];
  std::snprintf(text, sizeof text, "%lld,%lld", static_cast<long long>(toldEntry_.first),
                static_cast<long long>(toldEntry_.second));
  settings_->SetValue(monitor_settings::kToldBackup, text);
  // The second number is filler, because ParsePair accepts nothing less than a pair.
  std::snprintf(text, sizeof text, "%lld,0", static_cast<long long>(toldError_));
  settings_->SetValue(monitor_settings::kToldError, text);
  // The empty default span is not stored.
  if (failedTo_ >= failedFrom_) {
    std::snprintf(text, sizeof text, "%lld,%lld", static_cast<long long>(failedFrom_),
                  static_cast<long long>(failedTo_));
    settings_->SetValue(monitor_settings::kToldFailure, text);
  }
  if (remembered_) remembered_();
}

DesktopNotices::Result DesktopNotices::Tick(const Snapshot& s, const ErrorListModel* errors) {
  Result out;
  bool changed = false;
  // Set once, from the service's clock, because it is compared with the start times of history
  // entries.
  if (watchedSince_ < 0 && s.serverTime > 0) watchedSince_ = s.serverTime;

  // 1. The newest history entry, once.
  if (const BackupLog* entry = s.newest) {
    const std::pair<int64_t, int64_t> key{entry->startTime, entry->backupID};
    // Pairs compare by start time and then by run id, so {1000, 7} is newer than {1000, 6}. The
    // entry is marked as told even when no notice follows.
    if (key > toldEntry_) {
      toldEntry_ = key;
      changed = true;
      if (!BackupRunSucceeded(*entry)) {
        out.notices.push_back(BackupOutcomeNotice(*entry));
        out.newFailure = true;
        // A run that started at 1000 and lasted 50 seconds covers errors from 1000 to 1050, both
        // ends included.
        failedFrom_ = entry->startTime;
        failedTo_ = entry->startTime + entry->duration;
      } else if (awaiting_ || (watchedSince_ >= 0 && entry->startTime >= watchedSince_)) {
        out.notices.push_back(BackupOutcomeNotice(*entry));
      }
      // The run seen running has its outcome (its entry may come before its panel goes).
      awaiting_ = false;
      endedAt_ = 0;
    }
  }

  // 2. The running backup: its outcome is awaited; without a history it is told when
  // its panel goes.
  if (s.backupRunning && !wasRunning_) {
    awaiting_ = true;
    endedAt_ = 0;
  } else if (!s.backupRunning && wasRunning_ && awaiting_) {
    // With a history, the notice is left to the entry that is still to come. If the entry came
    // first, awaiting_ is already false and this branch is not reached, so the run is not told
    // twice.
    if (s.loggingEnabled) {
      endedAt_ = s.now;
    } else {
      out.notices.push_back({"Backup complete", "The backup finished.", "Backup Complete"});
      awaiting_ = false;
    }
  }
  // The wait counts from the moment the panel went: with endedAt_ at 100, errors are held back
  // until 160.
  if (awaiting_ && endedAt_ != 0 && s.now - endedAt_ >= kOutcomeWait) awaiting_ = false;
  wasRunning_ = s.backupRunning;

  // 3. Errors not handled before; they wait while a backup's outcome may still tell them.
  if (errors && !s.backupRunning && !awaiting_) {
    const std::vector<ErrorEntry> fresh = errors->ErrorsSince(toldError_);  // newest first
    if (!fresh.empty()) {
      std::vector<const ErrorEntry*> tell;
      int64_t newest = toldError_;
      for (const ErrorEntry& e : fresh) {
        const int64_t at = e.exception.exceptionTime;
        // The newest time is taken over all fresh errors, including those inside the failed run,
        // so one notice marks them all as handled.
        newest = std::max(newest, at);
        if (at < failedFrom_ || at > failedTo_) tell.push_back(&e);
      }
      if (tell.empty()) {
        // Part of the failure already told.
        toldError_ = newest;
        changed = true;
      } else if (!errorTold_ || s.now - lastErrorNotice_ >= kErrorInterval) {
        toldError_ = newest;
        changed = true;
        errorTold_ = true;
        lastErrorNotice_ = s.now;
        const std::string title = tell.size() == 1
                                      ? std::string(kProduct) + " reported an error"
                                      : std::string(kProduct) + " reported " + std::to_string(tell.size()) + " errors";
        out.notices.push_back(
            {title, Sentence(tell.front()->description) + " Details are in the monitor's error list.", "Error"});
      }
    }
  }
  if (changed) Remember();
  return out;
}
