#include "foundation/db/BaseDB.h"

#include <strings.h>

#include <cstring>
#include <string_view>

#include "foundation/port/KestrelLog.h"

namespace {

const char* const kJournalModeNames[] = {"TRUNCATE", "DELETE", "WAL"};

// sqlite3_exec callback that keeps the first column of the first row.
int KeepFirstValue(void* out, int columns, char** values, char**) {
  CStr* value = static_cast<CStr*>(out);
  if (columns > 0 && values[0] && value->IsEmpty()) *value = values[0];
  return 0;
}

// sqlite3_exec callback of the integrity checks: counts rows, remembers whether the
// first one said "ok".
struct CheckResult {
  int rows = 0;
  bool firstOk = false;
};

int CountCheckRows(void* out, int columns, char** values, char**) {
  CheckResult* result = static_cast<CheckResult*>(out);
  // The post-increment makes the test run for the first row alone; later rows are only counted.
  if (result->rows++ == 0) result->firstOk = columns == 1 && values[0] && std::strcmp(values[0], "ok") == 0;
  return 0;
}

// Savepoint and statement journals stay in memory up to this size (SQLite's default is
// 64 KiB). Past it a journal moves to a temporary file, and a connection in exclusive
// locking mode keeps that file for good: every later savepoint then writes each page it
// touches there (about a dozen writes per stored file version). Set before SQLite starts;
// where it has started already the default stays.
constexpr int kStatementJournalInMemory = 4 * 1048576;
// The initialiser makes the call during static initialisation, ahead of main; 4 * 1048576 bytes
// are 4 MiB, 64 times the default.
const int g_statementJournalConfigured = sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalInMemory);

}  // namespace

// ---- StatementHolder

// Each use starts from a reset statement without bindings: a parameter the caller leaves
// unbound is NULL, never the value of the previous call.
BaseDB::StatementHolder::StatementHolder(BaseDB& db, int index) : statement_(db.GetStatement(index)) {
  if (statement_ && size_t(index) < db.parameterIndexes.size()) indexes_ = db.parameterIndexes[size_t(index)].get();
  // The result repeats the error of the previous run, if it had one, and says nothing about this
  // use. sqlite3_reset accepts null.
  sqlite3_reset(statement_);
  if (statement_) sqlite3_clear_bindings(statement_);  // null for an index without a statement
}

namespace {
// More names than any statement binds: a caller passing names from changing buffers
// cannot make the list grow without end.
constexpr size_t kMaxRememberedNames = 64;
}  // namespace

int BaseDB::StatementHolder::ParameterIndex(const char* name) const {
  sqlite3_stmt* statement = statement_;
  KD_ASSERT(statement);
  if (!indexes_ || !name) return sqlite3_bind_parameter_index(statement, name);
  // Indexes already found are remembered by address and text, which spares a search in SQLite.
  // Both must match: if a buffer first held :a (index 1) and now holds :b (index 2), this loop
  // misses and the next one overwrites the entry.
  for (const ParameterIndexes::Entry& e : indexes_->entries)
    if (e.address == name && e.name == name) return e.index;
  const int index = sqlite3_bind_parameter_index(statement, name);
  for (ParameterIndexes::Entry& e : indexes_->entries) {
    if (e.address == name) {  // the same buffer holds another name now
      e.name = name;
      e.index = index;
      return index;
    }
  }
  if (indexes_->entries.size() < kMaxRememberedNames) indexes_->entries.push_back({name, name, index});
  return index;
}

// An unknown name has index 0, which SQLite answers with SQLITE_RANGE.
void BaseDB::StatementHolder::Check(int result, const char* name) const {
  if (result != SQLITE_OK)
    KD_THROW(xDatabaseFailure, "Failed to bind parameter %s: %s (%d)", name,
             sqlite3_errmsg(sqlite3_db_handle(statement_)), result);
}

// Binding has to come before the first Step or after ResetStatement: SQLite refuses it on a
// running statement with SQLITE_MISUSE, which Check throws. A reset alone keeps the values bound
// earlier.
int BaseDB::StatementHolder::BindInt(const char* name, int value) {
  const int index = ParameterIndex(name);
  Check(sqlite3_bind_int(statement_, index, value), name);
  return index;
}

int BaseDB::StatementHolder::BindInt64(const char* name, int64_t value) {
  const int index = ParameterIndex(name);
  Check(sqlite3_bind_int64(statement_, index, value), name);
  return index;
}

int BaseDB::StatementHolder::BindText(const char* name, const char* value) {
  const int index = ParameterIndex(name);
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller may free it at once. A null value
  // binds NULL.
  Check(sqlite3_bind_text(statement_, index, value, -1, SQLITE_TRANSIENT), name);
  return index;
}

int BaseDB::StatementHolder::BindText(const char* name, const CStr& value) {
  const int index = ParameterIndex(name);
  Check(sqlite3_bind_text(statement_, index, value.c_str(), static_cast<int>(value.Length()), SQLITE_TRANSIENT), name);
  return index;
}

int BaseDB::StatementHolder::BindNull(const char* name) {
  const int index = ParameterIndex(name);
  Check(sqlite3_bind_null(statement_, index), name);
  return index;
}

// ---- BaseDB

BaseDB::BaseDB() = default;

BaseDB::~BaseDB() { Close(); }

bool BaseDB::IsLockedElsewhere(const char* fileName) {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is not created and answers false. A failed open may
  // still leave a handle, which has to be closed; closing null does nothing.
  if (!fileName || sqlite3_open_v2(fileName, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return false;
  }
  // No busy handler: a lock held elsewhere answers SQLITE_BUSY at once.
  const int result = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  if (result == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
  // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 517 & 0xff = 5,
  // SQLITE_BUSY.
  return (result & 0xff) == SQLITE_BUSY || (result & 0xff) == SQLITE_LOCKED;
}

void BaseDB::Open(const char* fileName) {
  KD_ASSERT(fileName);
  KD_LOG(LEVEL_VERBOSE, "Opening Local Database: %s", fileName);
  KScopedLock lock(*this);
  KD_ASSERT(!isOpen);
  path = fileName;
  sqlite3* db = nullptr;
  const int result = sqlite3_open_v2(fileName, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (result != SQLITE_OK) {
    CStr message(db ? sqlite3_errmsg(db) : sqlite3_errstr(result));
    sqlite3_close_v2(db);
    KD_THROW(xDatabaseFailure, "Failed to open database file %s: %s (%d)", fileName, message, result);
  }
  connection.store(db, std::memory_order_release);
  // Set before the steps below because Execute asserts it, and because Close would otherwise do
  // nothing when one of them throws.
  isOpen = true;
  try {
    ApplyPragmas();
    CreateOrUpgradeSchema();
    RegisterStatements();
    CompileStatements();
  } catch (KDException& e) {
    Close();
    KD_RETHROW(e);
  } catch (...) {
    Close();
    throw;
  }
}

void BaseDB::Close() {
  KScopedLock lock(*this);
  if (!isOpen) {
    KD_LOG(LEVEL_VERBOSE, "Attempted to close a non-open database -- nothing done.");
    return;
  }
  KD_LOG(LEVEL_VERBOSE, "Closing Local Database");
  // Needs the live connection, so it comes first. WAL mode is recorded in the file; leaving it
  // writes the log back and removes it, unless another connection still uses the file.
  SetJournalMode(kJournalDelete);
  isOpen = false;
  // Statements go before their connection: sqlite3_close_v2 would otherwise keep the connection
  // alive until the last one is finalized.
  FinalizeAll();
  sqlite3* db;
  {
    std::lock_guard<std::mutex> guard(interruptLock);  // no Interrupt is using it now, nor will
    db = connection.exchange(nullptr, std::memory_order_acq_rel);
  }
  sqlite3_close_v2(db);
}

void BaseDB::FinalizeAll() noexcept {
  const int n = statements.Count();
  for (int i = 0; i < n; i++) sqlite3_finalize(statements[i]);
  statements.RemoveAll();
  parameterIndexes.clear();
  sqlTexts.RemoveAll(true);
  for (sqlite3_stmt** s : {&beginStatement, &commitStatement, &rollbackStatement}) {
    sqlite3_finalize(*s);
    *s = nullptr;
  }
}

void BaseDB::RegisterStatement(int index, const char* sql) {
  KD_ASSERT(index >= 0);
  KD_ASSERT(sql);
  CStr* text = new CStr(sql);
  delete sqlTexts.GetAt(index);
  sqlTexts.SetAt(index, text);
  // With a live connection the statement is compiled at once, so faulty SQL throws from its own
  // registration; without one the text waits for CompileStatements.
  if (Connection()) PrepareStatement(index);
}

void BaseDB::PrepareStatement(int index) {
  CStr* text = sqlTexts.GetAt(index);
  if (!text) return;
  sqlite3* db = Connection();
  KD_ASSERT(db);
  sqlite3_stmt* statement = nullptr;
  const int result = sqlite3_prepare_v2(db, text->c_str(), static_cast<int>(text->Length()) + 1, &statement, nullptr);
  if (result != SQLITE_OK) {
    sqlite3_finalize(statement);
    KD_THROW(xDatabaseFailure, "Error preparing statement: %s (%s)", sqlite3_errmsg(db), *text);
  }
  // The old statement is replaced only after the new one compiled, so an error leaves it in place.
  // No StatementHolder for this index may be alive here: it would keep the finalized statement and
  // the deleted name list.
  sqlite3_stmt* previous = statements.GetAt(index);
  statements.SetAt(index, statement);
  sqlite3_finalize(previous);
  if (size_t(index) >= parameterIndexes.size()) parameterIndexes.resize(size_t(index) + 1);
  parameterIndexes[size_t(index)] = std::make_unique<ParameterIndexes>();
}

void BaseDB::PrepareTransactionStatement(const char* sql, sqlite3_stmt** statement) {
  sqlite3_finalize(*statement);
  *statement = nullptr;
  sqlite3_prepare_v2(Connection(), sql, -1, statement, nullptr);
}

void BaseDB::CompileStatements() {
  const int n = sqlTexts.Count();
  for (int i = 0; i < n; i++) PrepareStatement(i);
  PrepareTransactionStatement("BEGIN;", &beginStatement);
  PrepareTransactionStatement("COMMIT;", &commitStatement);
  PrepareTransactionStatement("ROLLBACK;", &rollbackStatement);
  KD_LOG(LEVEL_VERBOSE, "%d SQL Statements compiled into local database", n + 3);
}

sqlite3_stmt* BaseDB::GetStatement(int index) {
  // With five statements, index -1 gives null, 4 the last one and 5 throws.
  if (index < 0) return nullptr;
  if (index >= statements.Count())
    throw KDException(xAssertFailed, __FILE__, __LINE__, "", "xAssertFailed", static_cast<const KDException*>(nullptr),
                      "\"Invalid statement index\"");
  return statements[index];
}

void BaseDB::ResetStatement(StatementHolder& holder) noexcept { sqlite3_reset(holder.statement_); }

// Answers true for each row and false at the end. Columns may be read only after a true, and text
// or blob pointers end with the next Step, reset or finalize.
bool BaseDB::Step(StatementHolder& holder) {
  sqlite3_stmt* statement = holder.statement_;
  KD_ASSERT(statement);
  const int result = sqlite3_step(statement);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  KD_THROW(xDatabaseFailure, "Database request failed [%d]: %s", result, sqlite3_errmsg(sqlite3_db_handle(statement)));
}

int BaseDB::ColumnInt(StatementHolder& holder, int column, int defaultValue) {
  // The type is asked first: SQLite reads NULL as 0, which could not be told from a stored 0, and
  // the type is undefined once a value has been converted.
  if (sqlite3_column_type(holder.statement_, column) == SQLITE_NULL) return defaultValue;
  return sqlite3_column_int(holder.statement_, column);
}

int64_t BaseDB::ColumnInt64(StatementHolder& holder, int column, int64_t defaultValue) {
  if (sqlite3_column_type(holder.statement_, column) == SQLITE_NULL) return defaultValue;
  return sqlite3_column_int64(holder.statement_, column);
}

const char* BaseDB::ColumnText(StatementHolder& holder, int column, const char* defaultValue) {
  if (sqlite3_column_type(holder.statement_, column) == SQLITE_NULL) return defaultValue;
  return reinterpret_cast<const char*>(sqlite3_column_text(holder.statement_, column));
}

const void* BaseDB::ColumnBlob(StatementHolder& holder, int column, const void* defaultValue) {
  if (sqlite3_column_type(holder.statement_, column) == SQLITE_NULL) return defaultValue;
  // A blob of zero length is not NULL, yet SQLite answers a null pointer for it, so defaultValue
  // is not used.
  return sqlite3_column_blob(holder.statement_, column);
}

// Call ColumnText or ColumnBlob first: converting the value can change its size.
int BaseDB::ColumnBytes(StatementHolder& holder, int column, int defaultValue) {
  if (sqlite3_column_type(holder.statement_, column) == SQLITE_NULL) return defaultValue;
  return sqlite3_column_bytes(holder.statement_, column);
}

namespace {

// The head of a script for a message: a schema script would fill a status text.
CStr ScriptHead(const char* sql) {
  constexpr size_t kHead = 80;
  const std::string_view text(sql ? sql : "");
  if (text.size() <= kHead) return CStr(text);
  return CStr(text.substr(0, kHead)) + "...";
}

}  // namespace

void BaseDB::Execute(const char* sql) {
  KD_ASSERT(isOpen);
  char* error = nullptr;
  // Statements of a script that ran before the failing one stay in effect unless a transaction
  // around them is rolled back.
  const int result = sqlite3_exec(Connection(), sql, nullptr, nullptr, &error);
  if (result != SQLITE_OK) {
    CStr message(error ? error : sqlite3_errstr(result));
    sqlite3_free(error);
    KD_THROW(xDatabaseFailure, "SQL Execute failed (%d): %s [%s]", result, message, ScriptHead(sql));
  }
}

// The caller hands the result to FreeTable. The column names come first and are not in rowCount,
// so row r, column c is at (r + 1) * columnCount + c: with two columns and three rows, the last
// value is table[(2 + 1) * 2 + 1] = table[7].
char** BaseDB::GetTable(const char* sql, int* rowCount, int* columnCount) {
  KD_ASSERT(isOpen);
  char** table = nullptr;
  char* error = nullptr;
  const int result = sqlite3_get_table(Connection(), sql, &table, rowCount, columnCount, &error);
  if (result != SQLITE_OK) {
    CStr message(error ? error : sqlite3_errstr(result));
    sqlite3_free(error);
    sqlite3_free_table(table);
    KD_THROW(xDatabaseFailure, "SQL Get Table failed (%d): %s [%s]", result, message, ScriptHead(sql));
  }
  return table;
}

void BaseDB::FreeTable(char** table) noexcept { sqlite3_free_table(table); }

void BaseDB::StepTransactionStatement(sqlite3_stmt* statement) {
  try {
    StatementHolder holder(statement);
    Step(holder);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BaseDB::BeginTransaction() {
  KScopedLock lock(*this);
  KD_ASSERT(isOpen);
  StepTransactionStatement(beginStatement);
}

void BaseDB::CommitTransaction() {
  KScopedLock lock(*this);
  KD_ASSERT(isOpen);
  StepTransactionStatement(commitStatement);
}

void BaseDB::RollbackTransaction() {
  KD_ASSERT(isOpen);
  try {
    StatementHolder holder(rollbackStatement);
    Step(holder);
  } catch (KDException& e) {
    // Reported, not thrown, so a caller undoing work after an error keeps that first error. SQLite
    // may already have rolled back by itself, after a full disk for instance, and then ROLLBACK
    // fails.
    KD_REPORT(2, kReportError, e, "Error");
  }
}

// A mode the file refuses (another connection still in WAL, an in-memory database)
// comes back as the old mode from the pragma, without an SQLite error.
bool BaseDB::SetJournalMode(int mode) {
  sqlite3* db = Connection();
  if (!db) return false;
  if (mode < 0 || mode > 2) KD_THROW(xNotImplemented);
  const CStr sql = CStr::Format("PRAGMA journal_mode = %s", kJournalModeNames[mode]);
  CStr answer;
  if (sqlite3_exec(db, sql.c_str(), KeepFirstValue, &answer, nullptr) != SQLITE_OK) return false;
  // SQLite answers in lower case: wal matches WAL, while an in-memory database answers memory and
  // gives false.
  return strcasecmp(answer.c_str(), kJournalModeNames[mode]) == 0;
}

int64_t BaseDB::LastInsertRowId() {
  sqlite3* db = Connection();
  return db ? sqlite3_last_insert_rowid(db) : 0;
}

int BaseDB::Changes() {
  sqlite3* db = Connection();
  return db ? sqlite3_changes(db) : 0;
}

int BaseDB::ErrorCode() { return sqlite3_errcode(Connection()); }

const char* BaseDB::ErrorMessage() { return sqlite3_errmsg(Connection()); }

// Takes interruptLock and not the database lock, since the thread running the statement to be
// stopped may hold that one. The stopped statement fails with SQLITE_INTERRUPT, which Step throws.
void BaseDB::Interrupt() noexcept {
  std::lock_guard<std::mutex> guard(interruptLock);
  if (sqlite3* db = Connection()) sqlite3_interrupt(db);
}

bool BaseDB::RunMaintenance(const char* sql) {
  sqlite3* db = Connection();
  return db && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// SQLite refuses VACUUM inside an open transaction, and that shows up as false.
bool BaseDB::Vacuum() { return RunMaintenance("VACUUM"); }
bool BaseDB::Analyze() { return RunMaintenance("ANALYZE"); }
bool BaseDB::Reindex() { return RunMaintenance("REINDEX"); }

// The checks answer their findings as rows; a sound database gives the single row "ok".
bool BaseDB::CheckIntegrity(bool full) {
  sqlite3* db = Connection();
  if (!db) return false;
  CheckResult result;
  const int rc =
      sqlite3_exec(db, full ? "PRAGMA integrity_check;" : "PRAGMA quick_check;", CountCheckRows, &result, nullptr);
  // A single finding also gives one row, so the count alone is not enough; the text must be ok as
  // well.
  return rc == SQLITE_OK && result.rows == 1 && result.firstOk;
}
