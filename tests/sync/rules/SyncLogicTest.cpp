// The decision tables of folder sync: every file case and every folder row in the three
// directions, the cases a user meets (a file changed on one side, deleted on one side,
// new on both), directions outside the setting's values, and every combination of absent
// and two different times deciding without a failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "foundation/port/KestrelFileOps.h"
#include "sync/rules/SyncLogic.h"
#include "sync/state/SyncDB.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int kTwoWay = 0, kUploadOnly = 1, kDownloadOnly = 2;

struct FileCase {
  const char* name;
  int64_t local, database, remote;
  SyncFileLogicAction twoWay, uploadOnly, downloadOnly;
};

// One line per case of the decision table, with times that show it.
const FileCase kFileCases[] = {
    {"all three equal", 100, 100, 100, sfilaNothing, sfilaNothing, sfilaNothing},
    {"all three absent", 0, 0, 0, sfilaNothing, sfilaNothing, sfilaNothing},
    {"only local", 100, 0, 0, sfilaUpload, sfilaUpload, sfilaDeleteLocal},
    {"only remote", 0, 0, 100, sfilaDownload, sfilaDeleteRemote, sfilaDownload},
    {"only the record", 0, 100, 0, sfilaForget, sfilaForget, sfilaForget},
    {"no record, same times", 100, 0, 100, sfilaRecord, sfilaRecord, sfilaRecord},
    {"no record, different times", 100, 0, 200, sfilaConflict, sfilaUpload, sfilaDownload},
    {"deleted locally, remote unchanged", 0, 100, 100, sfilaDeleteRemote, sfilaDeleteRemote, sfilaDownload},
    {"deleted locally, remote changed", 0, 100, 200, sfilaDownload, sfilaDeleteRemote, sfilaDownload},
    {"deleted remotely, local unchanged", 100, 100, 0, sfilaDeleteLocal, sfilaUpload, sfilaDeleteLocal},
    {"deleted remotely, local changed", 200, 100, 0, sfilaUpload, sfilaUpload, sfilaDeleteLocal},
    {"remote changed", 100, 100, 200, sfilaDownload, sfilaUpload, sfilaDownload},
    {"both changed to the same time", 200, 100, 200, sfilaRecord, sfilaRecord, sfilaRecord},
    {"local changed", 200, 100, 100, sfilaUpload, sfilaUpload, sfilaDownload},
    {"both changed", 100, 200, 300, sfilaConflict, sfilaUpload, sfilaDownload},
    // The cases users meet.
    {"new on both sides at one time", 1000, 0, 1000, sfilaRecord, sfilaRecord, sfilaRecord},
    {"new on both sides", 1000, 0, 2000, sfilaConflict, sfilaUpload, sfilaDownload},
    {"deleted here, unchanged there", 0, 500, 500, sfilaDeleteRemote, sfilaDeleteRemote, sfilaDownload},
    {"deleted here, changed there", 0, 500, 600, sfilaDownload, sfilaDeleteRemote, sfilaDownload},
    {"deleted there, unchanged here", 500, 500, 0, sfilaDeleteLocal, sfilaUpload, sfilaDeleteLocal},
    {"deleted there, changed here", 700, 500, 0, sfilaUpload, sfilaUpload, sfilaDeleteLocal},
    // A local time that went back (an older copy put in place) is a change as much as a
    // later one.
    {"deleted there, an older copy here", 300, 500, 0, sfilaUpload, sfilaUpload, sfilaDeleteLocal},
    {"unchanged there, an older copy here", 300, 500, 500, sfilaUpload, sfilaUpload, sfilaDownload},
    {"changed there, an older copy here", 300, 500, 600, sfilaConflict, sfilaUpload, sfilaDownload},
    {"both went back", 300, 500, 400, sfilaConflict, sfilaUpload, sfilaDownload},
};

TEST(SyncLogic, FileCasesInEveryDirection) {
  for (const FileCase& c : kFileCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SyncLogic::GetFileAction(kTwoWay, c.local, c.database, c.remote), c.twoWay);
    EXPECT_EQ(SyncLogic::GetFileAction(kUploadOnly, c.local, c.database, c.remote), c.uploadOnly);
    EXPECT_EQ(SyncLogic::GetFileAction(kDownloadOnly, c.local, c.database, c.remote), c.downloadOnly);
    EXPECT_EQ(SyncLogic::GetFileAction(7, c.local, c.database, c.remote), c.twoWay);
    EXPECT_EQ(SyncLogic::GetTwoWayFileAction(c.local, c.database, c.remote), c.twoWay);
    EXPECT_EQ(SyncLogic::GetUploadOnlyFileAction(c.local, c.database, c.remote), c.uploadOnly);
    EXPECT_EQ(SyncLogic::GetDownloadOnlyFileAction(c.local, c.database, c.remote), c.downloadOnly);
  }
}

struct FolderCase {
  bool local, database, remote;
  SyncFolderLogicAction twoWay, uploadOnly, downloadOnly;
};

const FolderCase kFolderCases[] = {
    {false, false, false, sfolaNothing, sfolaNothing, sfolaNothing},
    {false, false, true, sfolaCreateLocal, sfolaDeleteRemote, sfolaCreateLocal},
    {false, true, false, sfolaForget, sfolaForget, sfolaForget},
    {false, true, true, sfolaDeleteRemote, sfolaDeleteRemote, sfolaCreateLocal},
    {true, false, false, sfolaCreateRemote, sfolaCreateRemote, sfolaDeleteLocal},
    {true, false, true, sfolaRecord, sfolaRecord, sfolaRecord},
    {true, true, false, sfolaDeleteLocal, sfolaCreateRemote, sfolaDeleteLocal},
    {true, true, true, sfolaNothing, sfolaNothing, sfolaNothing},
};

TEST(SyncLogic, FolderRowsInEveryDirection) {
  for (const FolderCase& c : kFolderCases) {
    SCOPED_TRACE(std::string("local ") + (c.local ? "1" : "0") + ", database " + (c.database ? "1" : "0") +
                 ", remote " + (c.remote ? "1" : "0"));
    EXPECT_EQ(SyncLogic::GetFolderAction(kTwoWay, c.local, c.database, c.remote), c.twoWay);
    EXPECT_EQ(SyncLogic::GetFolderAction(kUploadOnly, c.local, c.database, c.remote), c.uploadOnly);
    EXPECT_EQ(SyncLogic::GetFolderAction(kDownloadOnly, c.local, c.database, c.remote), c.downloadOnly);
    EXPECT_EQ(SyncLogic::GetFolderAction(7, c.local, c.database, c.remote), c.twoWay);
    EXPECT_EQ(SyncLogic::GetFolderAction(-1, c.local, c.database, c.remote), c.twoWay);
  }
}

// Every combination of absent (0) and two times decides without a failure; one-way sync
// never changes its master side and never calls a conflict.
TEST(SyncLogic, EveryCombinationOfTimesGetsAnAction) {
  const int64_t times[] = {0, 100, 200};
  for (int direction : {kTwoWay, kUploadOnly, kDownloadOnly, 7, -1}) {
    for (int64_t l : times) {
      for (int64_t d : times) {
        for (int64_t r : times) {
          SCOPED_TRACE("direction " + std::to_string(direction) + ": " + std::to_string(l) + ", " + std::to_string(d) +
                       ", " + std::to_string(r));
          SyncFileLogicAction action = sfilaNothing;
          ASSERT_NO_THROW(action = SyncLogic::GetFileAction(direction, l, d, r));
          EXPECT_GE(action, sfilaNothing);
          EXPECT_LE(action, sfilaConflict);
          if (direction == kUploadOnly) {
            EXPECT_NE(action, sfilaDownload);
            EXPECT_NE(action, sfilaDeleteLocal);
            EXPECT_NE(action, sfilaConflict);
          } else if (direction == kDownloadOnly) {
            EXPECT_NE(action, sfilaUpload);
            EXPECT_NE(action, sfilaDeleteRemote);
            EXPECT_NE(action, sfilaConflict);
          } else {
            EXPECT_EQ(action, SyncLogic::GetTwoWayFileAction(l, d, r));
          }
        }
      }
    }
  }
}

// A file last synced after 2038: the time its record gives back is whole, so an unchanged
// local copy with a changed remote one is a download, not a conflict.
TEST(SyncLogicWithState, ATimeAfter2038ReadBackDecidesADownload) {
  TempDir dir{"syncdecide"};
  ResetCaseSensitivityCache();
  SetCaseSensitivityAnswer(dir.Path().c_str(), true);
  SyncDB db;
  db.Open(dir.File(SyncDB::kFileName).c_str());
  db.BeginRun();
  const int64_t synced = 4102444800;  // 2100-01-01 00:00:00 UTC
  db.InsertFile("/x/Report.doc", synced, 52000);
  const auto record = db.GetFileRecord("/x/Report.doc");
  ASSERT_TRUE(record);
  EXPECT_EQ(SyncLogic::GetFileAction(kTwoWay, synced, record->lastModified, synced + 60), sfilaDownload);
  EXPECT_EQ(SyncLogic::GetFileAction(kTwoWay, synced + 60, record->lastModified, synced), sfilaUpload);
  db.Close();
  ResetCaseSensitivityCache();
}

}  // namespace
