// Shared by the sync database tests: a folder with a ".sync.db" whose volume answers
// the case probe as the test says, and a look at the stored rows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/port/KestrelFileOps.h"
#include "sync/state/SyncDB.h"
#include "tests/support/QueryRows.h"
#include "tests/support/TempDir.h"

class SyncDBFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetCaseSensitivityCache(); }
  void TearDown() override { ResetCaseSensitivityCache(); }

  // Opens the database as on a volume that tells letter case apart or not, and takes
  // the run ids.
  void Open(bool caseSensitive = true) {
    SetCaseSensitivityAnswer(dir.Path().c_str(), caseSensitive);
    db.Open(file.c_str());
    db.BeginRun();
  }
  std::vector<std::string> Rows(const char* sql) { return QueryRows(db, sql); }
  std::vector<std::string> Files() {
    return Rows("select filename, lastmodified, filesize, jobid from files order by 1");
  }

  TempDir dir{"syncdb"};
  std::string file = dir.File(SyncDB::kFileName);
  SyncDB db;
};

// The schema of a sync database at version 6, as "table: column type [NN] [PK]" in column
// order and "index [UNIQUE] table(column)" sorted; the indexes SQLite makes for primary
// keys left out.
std::vector<std::string> SyncTableColumns(const std::string& file);
std::vector<std::string> SyncIndexes(const std::string& file);
extern const std::vector<std::string> kSyncTableColumns6;
extern const std::vector<std::string> kSyncIndexes6;
