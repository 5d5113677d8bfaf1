// BackupDB: connection settings, schema creation and migration, the search database and
// the key/value settings.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "backup/db/BackupDB.h"
#include "backup/db/BackupDBStatements.h"
#include "foundation/port/KestrelLog.h"

using namespace backupdb;

BackupDB::BackupDB() = default;

BackupDB::~BackupDB() = default;

void BackupDB::Open(const char* fileName) {
  KScopedLock lock(*this);
  // The file may have been replaced (a downloaded snapshot) since the last open.
  if (!IsOpen()) {
    nextBlockId = nextFileId = nextChunkId = -1;
    // A batch's open transaction ended with the connection that held it.
    batching_ = batchOpen_ = batchLost_ = false;
    batchCount_ = 0;
  }
  try {
    BaseDB::Open(fileName);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::ApplyPragmas() { Execute(PragmaScript("main").c_str()); }

void BackupDB::RegisterStatements() {
  for (int i = 0; i < kOpenStatementCount; i++) RegisterStatement(kOpenStatements[i].index, kOpenStatements[i].sql);
}

void BackupDB::CreateOrUpgradeSchema() {
  int rows = 0, columns = 0;
  char** table = nullptr;
  try {
    table = GetTable("PRAGMA user_version;", &rows, &columns);
    const long version = (rows == 1 && columns == 1 && table[1]) ? std::strtol(table[1], nullptr, 10) : 0;
    FreeTable(table);
    table = nullptr;
    if (version == 0) {
      // One transaction, so a failure leaves no half-made schema marked as version 12.
      Execute("BEGIN;");
      try {
        Execute(kCreateSchemaScript);
        Execute("PRAGMA user_version = 12;");
        Execute("COMMIT;");
      } catch (KDException&) {
        sqlite3_exec(Connection(), "ROLLBACK;", nullptr, nullptr, nullptr);
        throw;
      }
    } else if (version != kSchemaVersion) {
      UpgradeSchema(static_cast<int>(version));
    }
  } catch (KDException& e) {
    FreeTable(table);
    KD_RETHROW(e);
  }
}

void BackupDB::UpgradeSchema(int fromVersion) {
  KScopedLock lock(*this);
  try {
    // A newer or damaged version runs no step and is used as it is.
    if (fromVersion < 1 || fromVersion >= kSchemaVersion) return;
    for (int step = fromVersion; step < kSchemaVersion; step++) RunMigrationStep(step);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::RunMigrationStep(int step) {
  KD_LOG(3, "Upgrading backup database schema from version %d to %d", step, step + 1);
  Execute("BEGIN;");
  try {
    Execute(kMigrationScripts[step]);
    Execute(CStr::Format("PRAGMA user_version = %d;", step + 1).c_str());
    MigrationStepDone(step);
    Execute("COMMIT;");
  } catch (KDException& e) {
    sqlite3_exec(Connection(), "ROLLBACK;", nullptr, nullptr, nullptr);
    KD_RETHROW(e);
  }
}

void BackupDB::AttachSearchDB(const char* path) {
  KScopedLock lock(*this);
  try {
    KD_ASSERT(path);
    {
      Query q(*this, kAttachSearch);
      q.Text("@dbpath", path).Step();
    }
    Execute(PragmaScript("backupsearch").c_str());
    Execute(kCreateSearchScript);
    for (int i = 0; i < kSearchStatementCount; i++)
      RegisterStatement(kSearchStatements[i].index, kSearchStatements[i].sql);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::DetachSearchDB() {
  KScopedLock lock(*this);
  try {
    Query(*this, kDetachSearch).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupDB::SetKeyValue(const char* key, int64_t value) {
  KScopedLock lock(*this);
  try {
    Query(*this, kSetKeyValue).Text("@key", key).Int64("@intvalue", value).Step();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

int64_t BackupDB::GetKeyValue(const char* key, int64_t defaultValue) {
  KScopedLock lock(*this);
  try {
    Query q(*this, kGetKeyValue);
    q.Text("@key", key);
    return q.Step() ? q.ColumnInt64(0, defaultValue) : defaultValue;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

bool BackupDB::QuickCheckFile(const char* path, CStr& result) {
  // Immutable: no locks, no journal or shared-memory files beside it.
  std::string uri = "file:";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; p++) {
    if (*p == '%' || *p == '?' || *p == '#' || *p <= ' ' || *p >= 0x7f) {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", *p);
      uri += escaped;
    } else {
      uri += char(*p);
    }
  }
  uri += "?immutable=1";
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> connection(db, sqlite3_close);
  if (opened != SQLITE_OK) {
    result = db ? sqlite3_errmsg(db) : "out of memory";
    return false;
  }
  // The first row of a statement: 1 with its text, 0 for none, -1 on an error (its text).
  const auto firstRow = [&](const char* sql, CStr& text) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
      text = sqlite3_errmsg(db);
      return -1;
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
    const int step = sqlite3_step(raw);
    if (step == SQLITE_DONE) return 0;
    if (step != SQLITE_ROW) {
      text = sqlite3_errmsg(db);
      return -1;
    }
    const unsigned char* column = sqlite3_column_text(raw, 0);
    text = column ? reinterpret_cast<const char*>(column) : "";
    return 1;
  };
  sqlite3_exec(db, "PRAGMA cache_size = 4000;", nullptr, nullptr, nullptr);
  // The check reads every page once: mapped, each read is no system call. Nothing writes
  // or truncates the closed file while it is checked.
  sqlite3_exec(db, "PRAGMA mmap_size = 1073741824;", nullptr, nullptr, nullptr);
  CStr text;
  const int check = firstRow("pragma quick_check;", text);
  if (check < 0 || (check == 1 && text != "ok")) {
    result = text;
    return false;
  }
  if (firstRow("select exists(select 1 from backups);", text) != 1 || text != "1") {
    result = text.IsEmpty() || text == "0" ? CStr("The database holds no backup.") : text;
    return false;
  }
  return true;
}

bool BackupDB::QuickCheck(CStr& result) {
  KScopedLock lock(*this);
  try {
    Query q(*this, kQuickCheck);
    if (!q.Step()) return true;
    result = q.ColumnText(0, "");
    return result == "ok";
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
