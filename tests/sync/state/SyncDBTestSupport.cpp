/*
 * Reads the schema of a database file through a short-lived RawDB and holds the lists expected at
 * version 6, so tests can compare the two with plain equality. Order and wording of the lists must
 * therefore match the readers' output exactly.
 */
#include "tests/sync/state/SyncDBTestSupport.h"

#include <algorithm>

#include "tests/backup/support/VaultTestSupport.h"

const std::vector<std::string> kSyncTableColumns6 = {
    "files: filename text NN PK",
    "files: lastmodified integer NN",
    "files: filesize integer NN",
    "files: jobid integer NN",
    "filesexcluded: filename text NN PK",
    "filesexcluded: jobid integer NN",
    "filesinprogress: filename text NN PK",
    "meta: name text NN PK",
    "meta: value text NN",
};

const std::vector<std::string> kSyncIndexes6 = {
    "files_filename UNIQUE files(filename)",
    "files_jobid files(jobid)",
    "filesexcluded_filename UNIQUE filesexcluded(filename)",
    "filesexcluded_jobid filesexcluded(jobid)",
    "filesinprogress_filename UNIQUE filesinprogress(filename)",
    "meta_name meta(name)",
};

std::vector<std::string> SyncTableColumns(const std::string& file) { return RawDB(file).TableColumns(true); }

std::vector<std::string> SyncIndexes(const std::string& file) {
  std::vector<std::string> indexes = RawDB(file).Indexes();
  // rfind with position 0 can match at the start alone, so an index with this text further along
  // its name is kept.
  indexes.erase(std::remove_if(indexes.begin(), indexes.end(),
                               [](const std::string& i) { return i.rfind("sqlite_autoindex_", 0) == 0; }),
                indexes.end());
  return indexes;
}
