// BaseDB: one SQLite connection to one database file, the base of the local databases.
// Threads: any thread, with the object's own recursive mutex (the BaseDB itself) held
// around every subclass operation; Interrupt alone may be called without it.
//
// A subclass supplies three hooks that Open calls in this order: ApplyPragmas,
// CreateOrUpgradeSchema, RegisterStatements. It addresses its prepared statements by
// small integer indices and uses them through a StatementHolder:
//
//   KScopedLock lock(*this);
//   BeginTransaction();
//   try {
//     StatementHolder s(*this, kInsertItem);
//     s.BindText(":name", name);
//     Step(s);
//     CommitTransaction();
//   } catch (KDException& e) {
//     RollbackTransaction();
//     KD_RETHROW(e);
//   }
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelArray.h"

class BaseDB : public KFastMutex {
 public:
  // Journal modes for SetJournalMode.
  static constexpr int kJournalTruncate = 0;
  static constexpr int kJournalDelete = 1;
  static constexpr int kJournalWAL = 2;

  // The parameter indexes asked of one compiled statement, by the name's address (the
  // names are literals at the call sites) and its text, so SQLite's search through the
  // statement's names runs once per name. Emptied when the statement is compiled again.
  struct ParameterIndexes {
    struct Entry {
      const char* address;
      std::string name;
      int index;
    };
    std::vector<Entry> entries;
  };

  // A compiled statement in use on the caller's stack: reset when taken and again when
  // the scope ends, on every path. Parameters are bound by name (":name").
  class StatementHolder {
   public:
    StatementHolder(BaseDB& db, int index);
    ~StatementHolder() { BaseDB::ResetStatement(*this); }
    StatementHolder(const StatementHolder&) = delete;
    StatementHolder& operator=(const StatementHolder&) = delete;

    sqlite3_stmt* Get() const noexcept { return statement_; }

    // Each answers the index of the parameter it bound.
    int BindInt(const char* name, int value);
    int BindInt64(const char* name, int64_t value);
    int BindText(const char* name, const char* value);
    int BindText(const char* name, const CStr& value);
    int BindNull(const char* name);

   private:
    friend class BaseDB;
    explicit StatementHolder(sqlite3_stmt* statement) noexcept : statement_(statement) {}
    int ParameterIndex(const char* name) const;
    void Check(int result, const char* name) const;

    sqlite3_stmt* statement_;
    ParameterIndexes* indexes_ = nullptr;  // null for a statement without an index
  };

  BaseDB();
  virtual ~BaseDB();
  BaseDB(const BaseDB&) = delete;
  BaseDB& operator=(const BaseDB&) = delete;

  // Opens (creating when missing) the file, runs the hooks and compiles the statements.
  // A failure leaves the object closed and ready to be opened again.
  virtual void Open(const char* fileName);
  // Leaves the file in DELETE journal mode, frees every statement and the connection.
  void Close();
  bool IsOpen() const noexcept { return isOpen; }
  const CStr& Path() const noexcept { return path; }
  // True when another connection, of this process or another, holds a lock on the existing
  // database file (its transaction is open), so that a write lock cannot be had at once.
  static bool IsLockedElsewhere(const char* fileName);

  void RegisterStatement(int index, const char* sql);
  void PrepareStatement(int index);
  void CompileStatements();
  // The statement of an index; null for a negative index.
  sqlite3_stmt* GetStatement(int index);

  static void ResetStatement(StatementHolder& holder) noexcept;
  // True for a row, false when done.
  static bool Step(StatementHolder& holder);
  static int ColumnInt(StatementHolder& holder, int column, int defaultValue);
  static int64_t ColumnInt64(StatementHolder& holder, int column, int64_t defaultValue);
  // Valid until the next step or reset.
  static const char* ColumnText(StatementHolder& holder, int column, const char* defaultValue);
  // The value's bytes as stored (text or blob, zero bytes included) and their count;
  // the default for NULL. The bytes are valid until the next step or reset.
  static const void* ColumnBlob(StatementHolder& holder, int column, const void* defaultValue);
  static int ColumnBytes(StatementHolder& holder, int column, int defaultValue);

  void Execute(const char* sql);
  // The result table of a query; release it with FreeTable.
  char** GetTable(const char* sql, int* rowCount, int* columnCount);
  static void FreeTable(char** table) noexcept;

  void BeginTransaction();
  void CommitTransaction();
  // A failing ROLLBACK goes to the log, not to the caller.
  void RollbackTransaction();

  // kJournalTruncate, kJournalDelete or kJournalWAL. True when the file is now in that mode.
  bool SetJournalMode(int mode);

  int64_t LastInsertRowId();
  int Changes();
  int ErrorCode();
  const char* ErrorMessage();
  // Stops the statement another thread is running. Any thread, at any time, also while
  // another closes the database.
  void Interrupt() noexcept;

  bool Vacuum();
  bool Analyze();
  bool Reindex();
  // True only when the check finds nothing wrong ("PRAGMA integrity_check" when full,
  // else "PRAGMA quick_check").
  bool CheckIntegrity(bool full);

 protected:
  virtual void RegisterStatements() = 0;
  virtual void ApplyPragmas() = 0;
  virtual void CreateOrUpgradeSchema() = 0;

  sqlite3* Connection() const noexcept { return connection.load(std::memory_order_acquire); }

 private:
  void FinalizeAll() noexcept;
  bool RunMaintenance(const char* sql);
  void PrepareTransactionStatement(const char* sql, sqlite3_stmt** statement);
  static void StepTransactionStatement(sqlite3_stmt* statement);

  std::atomic<sqlite3*> connection{nullptr};  // read without the mutex by Interrupt
  std::mutex interruptLock;  // held by Interrupt while it uses the connection, and by Close to take it away
  KestrelBasicArray<sqlite3_stmt*, KNullMutex> statements{50, 25};  // guarded by the mutex
  std::vector<std::unique_ptr<ParameterIndexes>> parameterIndexes;  // by statement index; guarded by the mutex
  std::atomic<bool> isOpen{false};
  CStr path;
  sqlite3_stmt* beginStatement = nullptr;
  sqlite3_stmt* commitStatement = nullptr;
  sqlite3_stmt* rollbackStatement = nullptr;
  KestrelStringArray sqlTexts{50, 25};  // guarded by the mutex
};
