// The rows of a query on an open database, for tests that look at stored rows directly.
// Runs under the database's lock; any thread.
#pragma once

#include <string>
#include <vector>

#include "foundation/db/BaseDB.h"

// One string per row, its columns joined by '|', NULL as "NULL".
std::vector<std::string> QueryRows(BaseDB& db, const char* sql);
