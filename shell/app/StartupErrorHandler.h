// Maps a failure of the monitor's start-up to the dialog that explains it and, where the
// user can mend it, lets the user do so; the answer tells the start-up what follows:
// kQuit, kRetry (once the service is online) or kStartOver (reset and run the setup).
// The online disk concerned is the one whose id the exception carries. User-interface
// thread; the dialogs come through IMonitorPrompts.
#pragma once

#include <memory>

#include "foundation/base/CStr.h"

class GlobalConfig;
class IMonitorPrompts;
class KDException;
class KDManagerProxy;

class StartupErrorHandler {
 public:
  enum Answer { kQuit = 0, kRetry = 1, kStartOver = 2 };

  // recoveredErrors: start-up errors retried so far.
  StartupErrorHandler(IMonitorPrompts& prompts, KDManagerProxy& manager, int recoveredErrors)
      : prompts_(prompts), manager_(manager), recoveredErrors_(recoveredErrors) {}

  // A KDException raised on the way is passed on, except where a case answers kStartOver.
  int Handle(const KDException& e);

  // Where the cache goes when the old one in the user's caches cannot be opened: the
  // machine's caches folder followed by "server-cache/".
  static CStr ServerCacheFolder();

 private:
  int BadBucketPassword(const KDException& e);
  int SecretKeyQuestion(const KDException& e, const char* format);
  int MissingOnlineDisk(const KDException& e);
  int MergeDuplicates(const KDException& e);
  int CacheFolderQuestion(const KDException& e);
  int MoveCache(const KDException& e);
  int GeneralDialog(const KDException& e);
  int StorageError(const KDException& e);
  // True when the service reports the folder empty; a missing folder is created first.
  bool ServiceFolderIsEmpty(const CStr& path);
  // The user's mend of the configuration: where the configuration asks the configure
  // password, it is asked first (until the service accepts it); false: cancelled, nothing
  // changed.
  bool MayChange(const GlobalConfig& config);
  // Sends the mended configuration and saves it. A mend the monitor made on its own
  // (userAsked false) stays active when the service refuses the save for want of the
  // configure password; it is saved with the next change that passes it.
  void SendAndSave(std::unique_ptr<GlobalConfig> config, bool userAsked);

  IMonitorPrompts& prompts_;
  KDManagerProxy& manager_;
  int recoveredErrors_;
};
