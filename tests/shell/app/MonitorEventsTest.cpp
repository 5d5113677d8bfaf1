// What the monitor does with the service's events, delivered through a real poll of the
// recording fake ("GetEvents" read by the manager proxy, then its replay): one
// configuration read per batch, debug lines with their line ends folded, drive mappings
// and their failures, and trash or delete requests, which only the local service may
// make and only inside this computer's sync folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/base/KDException.h"
#include "shell/app/MonitorEventSink.h"
#include "shell/volumes/KDVolumeMounter.h"
#include "tests/shell/app/AppTestSupport.h"
#include "tests/shell/app/RecordingMainWindow.h"
#include "tests/support/TempDir.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

// Fixture that joins the real event sink to a recording service and a recording window. The sink's
// mounter and trasher are replaced by lambdas that note what they were asked and answer from the
// fields below, so no test mounts, unmounts or trashes anything for real. A test sets those
// fields, calls Deliver, then reads the recorded lists.
class MonitorEventsTest : public ::testing::Test {
 protected:
  MonitorEventsTest() {
    sink_.SetMounter(
        [this](const char*, int, const char* volume, bool, CStr& mountPath, std::string& why, std::string& details) {
          // Noted before the result is chosen, so a refused attempt is in mounts_ too.
          mounts_.push_back(volume);
          if (mountResult_ != 0) {
            // A test that sets only mountResult_ still gets a reason, one that names the volume.
            why = mountWhy_.empty()
                      ? "The mount point \"" + std::string(volume) + "\" exists and is not an empty folder"
                      : mountWhy_;
            details = mountDetails_;
            return mountResult_;
          }
          // The mount path differs from the requested name ("Disk" gives "/mnt/Disk"), so a test
          // can tell which of the two the sink kept.
          mountPath = CStr((std::string("/mnt/") + volume).c_str());
          return 0;
        },
        [this](const char* path) {
          unmounts_.push_back(path);
          return unmountResult_;
        });
    sink_.SetTrasher([this](const char* path) {
      trashed_.push_back(path);
      return trashResult_;
    });
  }

  // One poll of the fake that answers these records, then the replay.
  void Deliver(const std::string& records) {
    // The scripted answer serves a single GetEvents, so each Deliver has to script its own batch.
    service_.Transport().ScriptOnce("GetEvents", EventsAnswer(records));
    int64_t loggerTime = 0;
    // Polling only reads the batch; the sink hears of the events in the replay, which is skipped
    // when the poll fails.
    if (service_.Proxy().PollEvents(loggerTime, nullptr)) service_.Proxy().ReplayEvents();
  }

  RecordingMainWindow window_;
  bool local_ = true;
  // The sink comes before service_ because the service takes its address. The lambdas reach back
  // to service_ and local_ only when called, so a test may change local_ between deliveries. The
  // shared_ptr has an empty deleter since service_ owns the proxy, and handed-over work runs at
  // once on the caller's thread, so the tests need no waiting.
  MonitorEventSink sink_{MonitorEventSink::Context{
      [this] { return static_cast<IMonitorMainWindow*>(&window_); },
      [this] { return std::shared_ptr<KDManagerProxy>(&service_.Proxy(), [](KDManagerProxy*) {}); },
      [this] { return local_; },
      [](std::function<void()> work) { work(); },
      {}}};
  RecordingService service_{&sink_};
  // Zero means mounted; another value is the failure status the fake returns.
  int mountResult_ = 0;
  std::string mountWhy_, mountDetails_;  // what a failed mount answers
  bool unmountResult_ = true;
  // Zero means the Trash took the file; with another value the sink is expected to delete the file
  // itself.
  int trashResult_ = 0;
  std::vector<std::string> mounts_, unmounts_, trashed_;
};

TEST_F(MonitorEventsTest, ThreeConfigurationChangesInOnePollReadTheConfigurationOnce) {
  Deliver(
      "<event type=\"configurationChanged\"></event><event type=\"configurationChanged\"></event>"
      "<event type=\"configurationChanged\"></event>");
  EXPECT_EQ(service_.Transport().Count("mgr.GetActiveConfiguration"), 1);
  EXPECT_EQ(window_.configs, 1);
}

TEST_F(MonitorEventsTest, DebugLinesFoldCarriageReturnLineFeed) {
  // The line end is written as character references because an XML parser turns a literal CR LF
  // into LF by itself, which would leave the sink nothing to fold.
  Deliver("<event type=\"debugPrint\">one&#13;&#10;two&#10;</event>");
  const std::string text(sink_.TakePendingDebugText().View());
  // Ten is the two characters of ": " plus the eight of "one\ntwo\n"; what stands before them is
  // the line's time.
  ASSERT_GE(text.size(), 10u);
  EXPECT_EQ(text.substr(text.find(": ") + 2), "one\ntwo\n");
  // Taking the text also empties it, so a second take finds nothing.
  EXPECT_TRUE(sink_.TakePendingDebugText().IsEmpty());
}

TEST_F(MonitorEventsTest, DebugTextNobodyTakesKeepsOnlyTheNewestWholeLines) {
  const std::string line(999, 'x');
  // Each line is 4 digits, 999 x's and a line end, 1004 characters before its time is added, so
  // 1500 of them come to more than 1.5 million.
  for (int i = 0; i < 1500; i++) sink_.OnDebugPrint(CStr::Format("%04d%s\n", i, line.c_str()));
  const std::string text(sink_.TakePendingDebugText().View());
  EXPECT_LE(text.size(), MonitorEventSink::kMaxPendingDebugText);
  // Trimming may not throw away far more than it must: over half the limit has to survive.
  EXPECT_GT(text.size(), MonitorEventSink::kMaxPendingDebugText / 2);
  ASSERT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("1499xxx"), std::string::npos);
  EXPECT_EQ(text.find("0000xxx"), std::string::npos);
  // It starts with a whole line: its time, then its number.
  const long kept = long(std::count(text.begin(), text.end(), '\n'));
  // Ties the first number to the count of lines: if 1000 were kept, the text would have to start
  // at 0500. A gap, or a first line cut short, breaks the equality.
  EXPECT_EQ(std::stol(text.substr(text.find(": ") + 2, 4)), 1500 - kept);
}

TEST_F(MonitorEventsTest, AFailedMountLeavesBothListsUnchangedAndTellsTheUserWhy) {
  mountResult_ = 17;
  Deliver(
      "<event type=\"mapDrive\"><mapping skipPrefix=\"/d1\" port=\"2667\" localPath=\"Disk\" "
      "localhostDriveMapping=\"1\" /></event>");
  // The mount was tried, so the empty lists below come from its failure and not from an ignored
  // event.
  EXPECT_EQ(mounts_, std::vector<std::string>{"Disk"});
  EXPECT_TRUE(sink_.MappedDrives().empty());
  EXPECT_TRUE(sink_.MountedVolumePaths().empty());
  EXPECT_EQ(window_.exceptions, std::vector<std::string>{"2 Unable to mount the network drive Disk"});
  ASSERT_EQ(window_.exceptionDetails.size(), 1u);
  EXPECT_EQ(window_.exceptionDetails[0], "The mount point \"Disk\" exists and is not an empty folder");
  Deliver("<event type=\"unmapDrive\">Disk</event>");  // "couldn't find": nothing to unmount
  EXPECT_TRUE(unmounts_.empty());
}

// A refused mount once showed gio's prompts and GVfs's warnings as its reason, and its row
// stayed after a later mount worked: one row per drive with a sentence, the tool's words
// only under its details, gone once the drive mounts.
TEST_F(MonitorEventsTest, ARefusedMountIsOneRowWithASentenceThatGoesWhenTheDriveMounts) {
  const std::string map =
      "<event type=\"mapDrive\"><mapping skipPrefix=\"/d1\" port=\"2667\" localPath=\"/srv/kdisk\" "
      "localhostDriveMapping=\"1\" /></event>";
  const std::string said = "User: Password: gio: dav://127.0.0.1:2667/d1: Unauthorized\n(gvfsd-dav:42): WARNING";
  mountResult_ = 1;
  // The reason is made by the real MountFailureSentence, so the expected text below also pins its
  // wording for a refused password.
  mountWhy_ = MountFailureSentence(1, said);
  mountDetails_ = said;
  Deliver(map);
  Deliver(map);
  // The recorder keeps every report, so two failures give two entries here even though both carry
  // one row id.
  ASSERT_EQ(window_.exceptions.size(), 2u);
  EXPECT_EQ(window_.exceptions[0], "2 Unable to mount the network drive /srv/kdisk");
  EXPECT_EQ(window_.exceptionDetails[0],
            "The service refused the volume's password: only its administrators (members of its admin group or "
            "holders of its install token) may mount its drives.");
  ASSERT_EQ(window_.exceptionObjects.size(), 2u);
  // Both reports stand for one row: the same id, which the list keeps once.
  const int row = window_.exceptionObjects[0].exceptionActivityID;
  EXPECT_GT(row, 0);
  EXPECT_EQ(window_.exceptionObjects[1].exceptionActivityID, row);
  ASSERT_NE(window_.exceptionObjects[0].Inner(), nullptr);
  // The tool's raw output travels in the inner exception, apart from the sentence the user reads
  // first.
  EXPECT_EQ(std::string(window_.exceptionObjects[0].Inner()->errorDetails.View()), said);
  EXPECT_TRUE(window_.cleared.empty());

  mountResult_ = 0;
  Deliver(map);
  // The id cleared must be the one the failures reported, or the old row would stay in the list.
  EXPECT_EQ(window_.cleared, std::vector<int>{row});
  EXPECT_EQ(sink_.MappedDrives().size(), 1u);
}

// What a refusal says, by what the tool printed.
TEST(MountFailureSentenceTest, ReasonAndWhatToDoNeverTheToolsWords) {
  struct Case {
    int status;
    std::string output;
    std::string starts;
  };
  // The status alone does not pick the sentence: 1 and ENOENT each appear twice with different
  // results, while 1 and 32 share the password sentence. Output that matches nothing known falls
  // to the general refusal in the last row.
  const Case cases[] = {
      {1, "User: Password: gio: Authentication required", "The service refused the volume's password"},
      {32, "mount.davfs: 401 Unauthorized", "The service refused the volume's password"},
      {2, "gio: dav://127.0.0.1:2667/: Connection refused", "Nothing answered at the service's local volume"},
      {ENOENT, kDavfsMissingMessage, "Neither GVfs (gio, in a desktop session) nor davfs2 is installed"},
      {ENOENT, "GVfs mounted the share but shows it in no folder (gvfs-fuse)", "GVfs mounted the drive but"},
      {1, "(gvfsd:7): GLib-WARNING **: something odd", "The system's WebDAV mounter refused the drive"},
  };
  for (const Case& c : cases) {
    const std::string sentence = MountFailureSentence(c.status, c.output);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(sentence.rfind(c.starts, 0), 0u) << c.output << " -> " << sentence;
    EXPECT_EQ(sentence.find(c.output), std::string::npos) << sentence;
    EXPECT_EQ(sentence.back(), '.') << sentence;
  }
}

TEST_F(MonitorEventsTest, ARefusedUnmountStillForgetsTheVolume) {
  Deliver(
      "<event type=\"mapDrive\"><mapping skipPrefix=\"/d1\" port=\"2667\" localPath=\"Disk\" "
      "localhostDriveMapping=\"1\" /></event>");
  ASSERT_EQ(sink_.MappedDrives().size(), 1u);
  EXPECT_EQ(std::string(sink_.MountedVolumePaths().at(0).View()), "/mnt/Disk");
  unmountResult_ = false;
  Deliver("<event type=\"unmapDrive\">Disk</event>");
  // The event names "Disk", but the unmounter must get the path the mounter returned.
  EXPECT_EQ(unmounts_, std::vector<std::string>{"/mnt/Disk"});
  EXPECT_TRUE(sink_.MappedDrives().empty());
  EXPECT_TRUE(sink_.MountedVolumePaths().empty());
}

TEST_F(MonitorEventsTest, OnlyTheLocalServiceMaysMountHere) {
  local_ = false;
  Deliver(
      "<event type=\"mapDrive\"><mapping skipPrefix=\"/d1\" port=\"2667\" localPath=\"Disk\" "
      "localhostDriveMapping=\"1\" /></event>");
  // The mounter is not even asked, so the refusal comes before any attempt.
  EXPECT_TRUE(mounts_.empty());
}

TEST_F(MonitorEventsTest, TrashOrDeleteOnlyInsideThisComputersSyncFoldersOverTheLocalRoad) {
  TempDir dir;
  const std::string sync = dir.Path() + "/sync";
  const std::string outside = dir.Path() + "/outside";
  std::filesystem::create_directories(sync + "/sub");
  std::filesystem::create_directories(outside);
  // A path through this link begins with the sync folder's name yet leads outside it, so comparing
  // path text alone would let it pass.
  std::filesystem::create_symlink(outside, sync + "/link");
  for (const std::string& f : {sync + "/sub/a.txt", outside + "/b.txt", sync + "/c.txt"}) std::ofstream(f) << "x";
  // The served configuration names one sync folder, and everything under outside lies beyond it.
  ServeConfiguration(service_.Transport(), SettingsWith({TestDisk{"alpha", {}, {sync}}}));

  struct Case {
    const char* name;
    bool local;
    std::string path;
    int trashResult;
    bool trashed;  // the Trash was asked
    bool remains;  // the file is still there afterwards
  };
  // The rows share files, so their order matters: a.txt outlives the first row because the fake
  // Trash moves nothing, and c.txt is deleted only in the last row, where the Trash fails.
  const Case cases[] = {
      {"inside, local", true, sync + "/sub/a.txt", 0, true, true},  // the fake Trash leaves it in place
      {"over the relay", false, sync + "/sub/a.txt", 0, false, true},
      {"outside the sync folders", true, outside + "/b.txt", 0, false, true},
      {"through a link out of the sync folder", true, sync + "/link/b.txt", 0, false, true},
      {"up and out", true, sync + "/../outside/b.txt", 0, false, true},
      {"the sync folder itself", true, sync, 0, false, true},
      {"no Trash: deleted", true, sync + "/c.txt", 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    local_ = c.local;
    trashResult_ = c.trashResult;
    trashed_.clear();
    Deliver("<event type=\"moveToTrashOrDelete\"><data path=\"" + c.path + "\" /></event>");
    // Whether the Trash was asked is checked apart from the file's fate, since in the first row
    // the file remains although the request was accepted.
    EXPECT_EQ(!trashed_.empty(), c.trashed);
    EXPECT_EQ(std::filesystem::exists(c.path), c.remains);
  }
}

TEST_F(MonitorEventsTest, ShowConfigurationOtherThanZeroChangesNothing) {
  Deliver(
      "<event type=\"showConfiguration\"><configuration sc=\"1\" /></event>"
      "<event type=\"showConfiguration\"><configuration sc=\"0\" /></event>");
  // Two events arrive but the window is shown its configuration once.
  EXPECT_EQ(window_.configurationShown, 1);
}

TEST_F(MonitorEventsTest, ExceptionsGoToTheErrorListAndTheDebugText) {
  Deliver("<event type=\"clearException\">42</event>");
  EXPECT_EQ(window_.cleared, std::vector<int>{42});
  // Called directly, without a poll; the 2 comes back at the front of the recorded text.
  sink_.OnException(2, KD_EXCEPTION(xFailed, "broken"), "Something failed");
  {
    std::lock_guard<std::mutex> guard(window_.lock);
    EXPECT_EQ(window_.exceptions, std::vector<std::string>{"2 Something failed"});
  }
  EXPECT_NE(std::string(sink_.TakePendingDebugText().View()).find("Something failed"), std::string::npos);
}

}  // namespace
