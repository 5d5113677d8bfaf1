#include "tests/support/QueryRows.h"

std::vector<std::string> QueryRows(BaseDB& db, const char* sql) {
  KScopedLock lock(db);
  int rows = 0, columns = 0;
  char** table = db.GetTable(sql, &rows, &columns);
  std::vector<std::string> out;
  for (int r = 1; r <= rows; r++) {
    std::string row;
    for (int c = 0; c < columns; c++) {
      if (c) row += '|';
      const char* v = table[r * columns + c];
      row += v ? v : "NULL";
    }
    out.push_back(row);
  }
  BaseDB::FreeTable(table);
  return out;
}
