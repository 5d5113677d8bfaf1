// A double of the application's windows that records what the rules ask of them, runs
// posted work when the test pumps it, and answers the user's questions from a script
// (RecordingPrompts).
#pragma once

#include <wx/defs.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/KDException.h"
#include "net/services/FoundBucketInfo.h"
#include "shell/app/MonitorAppCore.h"

// Records every question (as "kind: title or text") and answers from per-kind queues
// (wxID_OK when a queue is empty; an unexpected question can be made to fail).
class RecordingPrompts : public IMonitorPrompts {
 public:
  // The next question of that kind answers so ("message", "exception", "password",
  // "configure password", "setup", "startup", "bucket password", "secret key", "user account",
  // "password changed", "not found", "folder", "not running").
  void Answer(const std::string& kind, int answer) { answers_[kind].push_back(answer); }
  // What a "password" question fills in.
  std::deque<std::string> passwords;
  // What "folder" questions fill in, in order.
  std::deque<std::string> folders;
  // What "not found" reports as the dialog's disk and the selected disk.
  int notFoundID = 0;
  std::string selectedName;
  // Runs inside a question of that kind (a test's check of what was sent so far).
  std::map<std::string, std::function<void()>> during;

  std::vector<std::string> asked;
  std::vector<StartupDialogText> startupTexts;

  int Count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& s : asked) n += s.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  int MessageBox(const char* message, const char* title, long) override {
    return Next("message", std::string(title) + ": " + message);
  }
  int ServiceNotRunning(bool relayOffered, const std::function<bool()>& answers) override {
    notRunningProbe = answers;
    return Next("not running", relayOffered ? "Service Not Running, relay offered" : "Service Not Running");
  }
  // What the last "not running" question asks to learn whether the service answers.
  std::function<bool()> notRunningProbe;
  void ShowException(int, const KDException& e, const char* message) override {
    Next("exception", std::string(message) + " (" + std::to_string(e.code) + ")");
  }
  int PromptPassword(CStr& password) override {
    const int answer = Next("password", "Password required to start");
    if (answer == wxID_OK && !passwords.empty()) {
      password = passwords.front().c_str();
      passwords.pop_front();
    }
    return answer;
  }
  int PromptConfigurePassword(CStr& password) override {
    const int answer = Next("configure password", "Password required to configure");
    if (answer == wxID_OK && !passwords.empty()) {
      password = passwords.front().c_str();
      passwords.pop_front();
    }
    return answer;
  }
  int RunFirstTimeSetup(KDManagerProxy&, int& restoreBucketID) override {
    restoreBucketID = 0;
    return Next("setup", "First Time Setup");
  }
  int StartupException(const StartupDialogText& text, const KDException*) override {
    startupTexts.push_back(text);
    return Next("startup", text.title);
  }
  int BadBucketPassword(KDManagerProxy&, int bucketID) override {
    return Next("bucket password", std::to_string(bucketID));
  }
  int BadSecretKey(const char* message, KDManagerProxy&, int) override { return Next("secret key", message); }
  int BadUserAccount(const char* message, KDManagerProxy&) override { return Next("user account", message); }
  int PasswordChanged(KDManagerProxy&) override { return Next("password changed", ""); }
  int BucketNotFound(const char* name, KDManagerProxy&, int& missingBucketID, FoundBucketInfo& selected) override {
    if (notFoundID) missingBucketID = notFoundID;
    selected.fileName = selectedName.c_str();
    return Next("not found", name);
  }
  int ChooseServiceFolder(KDManagerProxy&, const char* title, const char* prompt, CStr& path) override {
    const int answer = Next("folder", std::string(title) + ": " + prompt);
    if (answer == wxID_OK && !folders.empty()) {
      path = folders.front().c_str();
      folders.pop_front();
    }
    return answer;
  }

 private:
  int Next(const std::string& kind, const std::string& what) {
    asked.push_back(kind + ": " + what);
    if (auto it = during.find(kind); it != during.end()) it->second();
    std::deque<int>& queue = answers_[kind];
    if (queue.empty()) return wxID_OK;
    const int answer = queue.front();
    queue.pop_front();
    return answer;
  }

  std::map<std::string, std::deque<int>> answers_;
};

class RecordingAppWindows : public IMonitorAppWindows {
 public:
  void PostShowConnector() override { Record("show connector"); }
  void DestroyConnector() override { Record("destroy connector"); }
  void PostTick() override { Record("post tick"); }
  void Post(int, std::function<void()> work) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      posted_.push_back(std::move(work));
    }
    changed_.notify_all();
  }
  bool HasMainWindow() const override { return mainWindow; }
  void CreateMainWindow() override {
    mainWindow = true;
    Record("create main window");
  }
  void DestroyMainWindow() override {
    mainWindow = false;
    Record("destroy main window");
  }
  IMonitorMainWindow* MainWindow() override { return mainWindow ? window : nullptr; }
  void StopTimer() override { Record("stop timer"); }
  void ExitMainLoop() override { Record("exit main loop"); }
  bool HasStatusItem() const override { return true; }
  void SetStatusItemState(int state) override { Record("status " + std::to_string(state)); }
  IMonitorPrompts& Prompts() override { return prompts; }
  void StartUpdater() override { Record("start updater"); }
  void StopUpdater() override { Record("stop updater"); }
  CStr ProxyURL() const override { return CStr(proxyURL.c_str()); }
  void CheckForUpdatesNow() override { Record("check for updates"); }
  // Modal loops a test says run now; each EndModals is counted.
  bool ModalsOpen() const override { return modalsOpen > 0; }
  void EndModals(bool) override { endModals++; }

  // Runs posted work until done() holds (checked before each item), waiting up to
  // limitMs of real time for work from other threads; false when it never held.
  bool PumpUntil(const std::function<bool()>& done, int limitMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
      if (done()) return true;
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> lock(lock_);
        if (!changed_.wait_until(lock, deadline, [this] { return !posted_.empty(); })) return done();
        work = std::move(posted_.front());
        posted_.pop_front();
      }
      work();
    }
  }
  // Runs what is posted now (and what that posts), without waiting.
  void PumpPending() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard<std::mutex> guard(lock_);
        if (posted_.empty()) return;
        work = std::move(posted_.front());
        posted_.pop_front();
      }
      work();
    }
  }

  int Count(const std::string& what) const {
    int n = 0;
    for (const std::string& s : requests) n += s == what ? 1 : 0;
    return n;
  }

  bool mainWindow = false;
  IMonitorMainWindow* window = nullptr;  // what MainWindow() answers while one exists
  std::vector<std::string> requests;
  RecordingPrompts prompts;
  std::string proxyURL;  // what ProxyURL() answers
  int modalsOpen = 0;
  int endModals = 0;

 private:
  void Record(const std::string& what) { requests.push_back(what); }

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> posted_;  // guarded by lock_
};
