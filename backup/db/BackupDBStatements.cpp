/*
 * Holds the SQL of a SQLite backup catalogue and the Query wrapper that runs it. The scripts set
 * up a connection, create the current schema and bring older databases forward; the tables pair
 * statement ids with their text. There are three tables because SQLite compiles a statement only
 * when the tables it names exist: the main schema, the attached search database, or the temporary
 * table _tempblocks. A Query picks one compiled statement by id, notes each bound parameter in a
 * bit mask, and lets Step run only once the mask is complete. Rows are linked by ids and by
 * cleanupindex, which decides when files, blocks and backups expire.
 */
#include "backup/db/BackupDBStatements.h"

#include "foundation/base/KDException.h"

namespace backupdb {

// ---- Scripts

std::string PragmaScript(const char* schema) {
  // Without a schema name most of these reach only "main", so each names its file.
  const std::string s = schema;
  // The order matters. SQLite cannot change the page size once a database is in WAL mode, and
  // page_size shapes only a database that is still empty, so it comes first and WAL last. Setting
  // EXCLUSIVE before WAL is first used lets SQLite keep the WAL index in heap memory instead of a
  // shared memory file, and also shuts other connections out. A positive cache_size counts pages:
  // 4000 * 4096 is 16,384,000 bytes per schema. With WAL, NORMAL syncs at checkpoints, so a power
  // cut may lose the latest commits but leaves the file consistent. The name is pasted in
  // unquoted, so it must be a non-null plain schema name.
  return "PRAGMA legacy_file_format = OFF;"
         "PRAGMA " +
         s +
         ".page_size = 4096;"
         "PRAGMA " +
         s +
         ".cache_size = 4000;"
         "PRAGMA " +
         s +
         ".synchronous = NORMAL;"
         "PRAGMA " +
         s +
         ".locking_mode = EXCLUSIVE;"
         "PRAGMA " +
         s + ".journal_mode = WAL;";
}

// Shared by the creation script and migration step 11, so new and migrated databases get the same
// validation tables. An edit here does not reach a database that already has them, because IF NOT
// EXISTS skips an existing table; that needs a further migration step. A null processed_time marks
// a validation as open, and a null newblockid marks a saved block with no replacement yet.
// blockid, chunkid and fileid are primary keys on their own, without validationid, so a given
// block, chunk or file can be held by only one validation at a time.
#define KD_VALIDATIONS_SCRIPT                                                                                      \
  "CREATE TABLE IF NOT EXISTS validations (validationid integer PRIMARY KEY AUTOINCREMENT, "                       \
  "backupjobid integer not null, processed_time integer, processed_jobid integer);"                                \
  "CREATE INDEX IF NOT EXISTS validations_processed on validations (processed_time);"                              \
  "CREATE TABLE IF NOT EXISTS validation_blocks (blockid integer PRIMARY KEY, newblockid integer, "                \
  "validationid integer not null, hash1 integer not null, hash2 integer not null, cleanupindex integer not null, " \
  "size integer not null, chunkid integer not null, chunkoffset integer not null);"                                \
  "CREATE INDEX IF NOT EXISTS validation_blocks_hash on validation_blocks (hash1, hash2, chunkoffset);"            \
  "CREATE INDEX IF NOT EXISTS validation_blocks_chunkid on validation_blocks (chunkid);"                           \
  "CREATE TABLE IF NOT EXISTS validation_chunks (chunkid integer PRIMARY KEY, validationid integer not null, "     \
  "md5 text, totalsize integer not null, garbagesize integer not null, deleteflag integer);"                       \
  "CREATE INDEX IF NOT EXISTS validation_chunks_chunkid on validation_chunks (chunkid);"                           \
  "CREATE TABLE IF NOT EXISTS validation_files (fileid integer PRIMARY KEY, validationid integer not null, "       \
  "can_restore integer, directoryid integer not null, filename text not null COLLATE BINARY, "                     \
  "metadata text COLLATE BINARY, size integer not null, dataoffset integer not null, type integer not null, "      \
  "lastmodified integer not null, addedinbackupid integer not null, lastbackupid integer not null, "               \
  "cleanupindex integer not null, backupjobid integer not null, deviceid integer not null, "                       \
  "devicefileid integer not null, blockdata text);"                                                                \
  "CREATE INDEX IF NOT EXISTS validation_files_directory on validation_files (directoryid);"                       \
  "CREATE INDEX IF NOT EXISTS validation_files_device on validation_files (deviceid, devicefileid);"               \
  "CREATE INDEX IF NOT EXISTS validation_files_filename on validation_files (filename);"

// One column list for three tables: blocks in the creation script, and both the temporary and the
// rebuilt table of migration step 5. Step 5 fills them with "insert into ... select" and no column
// names, so values land by position: seven columns in exactly this order. Adding or moving a
// column here would break that step for old databases or silently put values in the wrong columns,
// so later changes to blocks belong in a new migration step.
#define KD_BLOCKS_COLUMNS                                                                                         \
  "(blockid integer PRIMARY KEY, hash1 integer not null, hash2 integer not null, cleanupindex integer not null, " \
  "size integer not null, chunkid integer not null, chunkoffset integer not null)"

// The schema at its newest version; a change here needs a matching migration step, or old and new
// databases drift apart. A cleanupindex is a week number: (startdate + days * 86400 + offset) /
// 604800 in whole numbers. A start of 1700000000 with 31 days and offset 0 gives 1702678400 /
// 604800 = 2815, and the row expires once the current index is 2816 or more, since the delete
// statements test with "<". File content is reached through fileblocks in idx order, then blocks,
// which give the chunk and the offset within it.
const char* const kCreateSchemaScript =
    "CREATE TABLE IF NOT EXISTS backups (backupid integer PRIMARY KEY AUTOINCREMENT, startdate integer not null, "
    "state integer not null, cleanupindex integer null, backupjobid integer not null);"
    "CREATE TABLE IF NOT EXISTS blocks " KD_BLOCKS_COLUMNS
    ";"
    "CREATE INDEX IF NOT EXISTS blocks_hash on blocks (hash1, hash2, chunkoffset);"
    "CREATE INDEX IF NOT EXISTS blocks_chunkid on blocks (chunkid);"
    "CREATE TABLE IF NOT EXISTS directories (directoryid integer PRIMARY KEY, parentdirectoryid integer, "
    "path text not null COLLATE BINARY);"
    "CREATE UNIQUE INDEX IF NOT EXISTS directories_path on directories (path);"
    "CREATE INDEX IF NOT EXISTS directories_parentdirectoryid on directories (parentdirectoryid);"
    "CREATE TABLE IF NOT EXISTS files (fileid integer PRIMARY KEY, directoryid integer not null, "
    "filename text not null COLLATE BINARY, metadata text COLLATE BINARY, size integer not null, "
    "dataoffset integer not null, type integer not null, lastmodified integer not null, "
    "addedinbackupid integer not null, lastbackupid integer not null, cleanupindex integer not null, "
    "backupjobid integer not null, deviceid integer not null, devicefileid integer not null, blockdata text);"
    "CREATE INDEX IF NOT EXISTS files_directory on files (directoryid);"
    "CREATE INDEX IF NOT EXISTS files_device on files (deviceid, devicefileid);"
    "CREATE INDEX IF NOT EXISTS files_filename on files (filename);"
    "CREATE TABLE IF NOT EXISTS chunks (chunkid integer PRIMARY KEY, md5 text null, totalsize integer not null, "
    "garbagesize integer not null, deleteflag integer);"
    "CREATE TABLE IF NOT EXISTS fileblocks (fileid integer not null, blockid integer not null, idx integer not null);"
    "CREATE INDEX IF NOT EXISTS fileblocks_fileid on fileblocks (fileid, idx);"
    "CREATE INDEX IF NOT EXISTS fileblocks_blockid on fileblocks (blockid);"
    "CREATE TABLE IF NOT EXISTS backupjobs (backupjobid integer PRIMARY KEY AUTOINCREMENT, "
    "backupjobguid text not null, cleanupdays integer not null);"
    "CREATE INDEX IF NOT EXISTS backupjobs_guid on backupjobs (backupjobguid);"
    "CREATE TABLE IF NOT EXISTS keyvalues (keyvalueid integer PRIMARY KEY, key text not null, intvalue integer, "
    "strvalue text);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keyvalues_key on keyvalues (key);"
    "CREATE INDEX IF NOT EXISTS blockid on blocks (blockid);"
    "CREATE INDEX IF NOT EXISTS fileid on files (fileid);"
    "CREATE INDEX IF NOT EXISTS state_cleanupindex_backupjobid on backups "
    "(state,cleanupindex,backupjobid);" KD_VALIDATIONS_SCRIPT;

// Work tables in a second database, which must already be attached as backupsearch or the script
// fails. IF NOT EXISTS keeps the rows of a database that was used before, so a run that needs
// empty tables must start from a fresh one. backupdirectories and backupfiles track a file scan,
// removechunks, remapping and instructions track the repacking of chunks, and restorelog tracks
// restored paths. In instructions, a successful action 1 names an old chunk that may go and a
// successful action 2 a new chunk to add. SQLite wants the schema on the index name, not on the
// table after "on".
const char* const kCreateSearchScript =
    "CREATE TABLE IF NOT EXISTS backupsearch.backupfiles (backupfileid integer PRIMARY KEY AUTOINCREMENT, "
    "oldfileid integer, directoryid integer not null, filename text not null COLLATE BINARY, size integer not null, "
    "type integer not null, status integer not null, deviceid integer not null default 0, "
    "devicefileid integer not null default 0);"
    "CREATE TABLE IF NOT EXISTS backupsearch.backupdirectories (directoryid integer PRIMARY KEY, "
    "path text not null COLLATE BINARY, visited integer not null);"
    "CREATE TABLE IF NOT EXISTS backupsearch.removechunks (chunkid integer PRIMARY KEY, garbagesize integer not null, "
    "totalsize integer not null);"
    "CREATE TABLE IF NOT EXISTS backupsearch.remapping (remappingid integer PRIMARY KEY, blockid integer not null, "
    "blocklen integer not null, oldchunkid integer not null, oldchunkoffset integer not null, "
    "newchunkid integer not null, newchunkoffset integer not null);"
    "CREATE TABLE IF NOT EXISTS backupsearch.instructions (instructionid integer PRIMARY KEY, action integer not null, "
    "chunkid integer not null, totalsize integer not null, success integer not null);"
    "CREATE TABLE IF NOT EXISTS backupsearch.restorelog (restorefrombackupid integer not null, "
    "deviceid integer not null, devicefileid integer not null, backupid integer not null, "
    "directoryid integer not null, filename text not null, restorepath text not null);"
    "CREATE INDEX IF NOT EXISTS backupsearch.restorelog_id on restorelog "
    "(restorefrombackupid, deviceid, devicefileid, backupid, directoryid);"
    "CREATE INDEX IF NOT EXISTS backupsearch.directoryid_path on backupdirectories (directoryid, path);"
    "CREATE INDEX IF NOT EXISTS backupsearch.directoryid_filename_type on backupfiles "
    "(directoryid, filename, type, backupfileid);"
    "CREATE INDEX IF NOT EXISTS backupsearch.chunkid_garbagesize on removechunks (chunkid, garbagesize);"
    "CREATE INDEX IF NOT EXISTS backupsearch.instructionid_action on instructions (instructionid, action);"
    "CREATE INDEX IF NOT EXISTS backupsearch.blockid_chunk_newchunk_oldchunk on remapping "
    "(blockid, newchunkid, oldchunkid);";

// Step n takes a database from version n to n + 1. The caller wraps each in a transaction
// and sets the version inside it.
const char* const kMigrationScripts[12] = {
    nullptr,
    // 1: jobs and their ids on backups.
    "ALTER TABLE backups ADD COLUMN cleanupindex integer null;"
    "ALTER TABLE backups ADD COLUMN backupjobid integer not null DEFAULT(1);"
    "CREATE TABLE IF NOT EXISTS backupjobs (backupjobid integer PRIMARY KEY AUTOINCREMENT, "
    "backupjobguid text not null);"
    "CREATE INDEX IF NOT EXISTS backupjobs_guid on backupjobs (backupjobguid);"
    "CREATE INDEX IF NOT EXISTS blocks_chunkid on blocks (chunkid);",
    // 2: key/value settings.
    "CREATE TABLE IF NOT EXISTS keyvalues (keyvalueid integer PRIMARY KEY, key text not null, intvalue integer, "
    "strvalue text);"
    "CREATE INDEX IF NOT EXISTS keyvalues_key on keyvalues (key);",
    // 3: data offset of file versions.
    "ALTER TABLE files ADD COLUMN dataoffset integer null;",
    // 4: unique keys.
    "drop index keyvalues_key;"
    "delete from keyvalues;"
    "CREATE UNIQUE INDEX IF NOT EXISTS keyvalues_key on keyvalues (key);",
    // 5: retention moves from backups to blocks and files.
    "CREATE TEMPORARY TABLE _blocks " KD_BLOCKS_COLUMNS
    ";"
    "insert into _blocks select blockid, hash1, hash2, coalesce(backups.cleanupindex,2000000000), size, chunkid, "
    "chunkoffset from blocks left join backups on (blocks.lastbackupid=backups.backupid);"
    "drop table blocks;"
    "CREATE TABLE blocks " KD_BLOCKS_COLUMNS
    ";"
    "CREATE INDEX IF NOT EXISTS blocks_hash on blocks (hash1);"
    "CREATE INDEX IF NOT EXISTS blocks_chunkid on blocks (chunkid);"
    "insert into blocks select blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset from _blocks;"
    "drop table _blocks;"
    "ALTER TABLE files ADD COLUMN cleanupindex integer null;"
    "ALTER TABLE backupjobs ADD COLUMN cleanupdays integer null;"
    "update backupjobs set cleanupdays=31;"
    "update files set cleanupindex=2000000000 where lastbackupid = 2000000000;"
    "update files set cleanupindex=(select coalesce(cleanupindex,((startdate + 31 * 86400)) / 604800) from backups "
    "where backupid = lastbackupid + 1) where lastbackupid <> 2000000000;",
    // 6
    "CREATE INDEX IF NOT EXISTS directories_parentdirectoryid on directories (parentdirectoryid);",
    // 7
    "CREATE INDEX IF NOT EXISTS blocks_cleanupindex on blocks (cleanupindex);"
    "CREATE INDEX IF NOT EXISTS chunks_deleteflag on chunks (deleteflag);"
    "CREATE INDEX IF NOT EXISTS files_filename on files (filename);"
    "CREATE INDEX IF NOT EXISTS files_cleanupindex on files (cleanupindex);"
    "CREATE INDEX IF NOT EXISTS files_backupjob on files (backupjobid);"
    "CREATE INDEX IF NOT EXISTS files_lastbackup on files (lastbackupid);",
    // 8
    "DROP INDEX IF EXISTS blocks_cleanupindex;"
    "DROP INDEX IF EXISTS chunks_deleteflag;"
    "DROP INDEX IF EXISTS files_cleanupindex;"
    "DROP INDEX IF EXISTS files_backupjob;"
    "DROP INDEX IF EXISTS files_lastbackup;",
    // 9
    "ALTER TABLE chunks ADD COLUMN md5 text null;",
    // 10
    "DROP INDEX IF EXISTS blocks_hash;"
    "CREATE INDEX IF NOT EXISTS blocks_hash on blocks (hash1, hash2, chunkoffset);"
    "CREATE INDEX IF NOT EXISTS blockid on blocks (blockid);"
    "CREATE INDEX IF NOT EXISTS fileid on files (fileid);"
    "CREATE INDEX IF NOT EXISTS state_cleanupindex_backupjobid on backups (state,cleanupindex,backupjobid);",
    // 11: chunk validation.
    KD_VALIDATIONS_SCRIPT,
};

#undef KD_VALIDATIONS_SCRIPT
#undef KD_BLOCKS_COLUMNS

// ---- Statements

#define KD_VERSION_COLUMNS                                                                                 \
  "fileid, files.directoryid, filename, metadata, size, dataoffset, type, lastmodified, addedinbackupid, " \
  "backupjobid, deviceid, devicefileid, blockdata"
// Collects blocks whose expiry changed because of the files that match the condition. The inner
// select finds the blocks those files use; the outer joins then look at every file using such a
// block, so a shared block keeps the latest index. With one file at 2815 and another at 2820, lb2
// is 2820, and a row is written only if the block holds something else. Run it after the files got
// their new cleanupindex and before their files or fileblocks rows are deleted. Blocks without any
// file get no row here. The condition must be a string literal, since it is joined by the
// compiler.
#define KD_COLLECT_BLOCKS(condition)                                                                       \
  "insert into _tempblocks (blockid, cleanupindex) select blocks.blockid, max(files.cleanupindex) as lb2 " \
  "from blocks join fileblocks on (blocks.blockid=fileblocks.blockid) join files on "                      \
  "(fileblocks.fileid=files.fileid) where blocks.blockid in (select blockid from fileblocks where "        \
  "fileblocks.fileid in (select fileid from files where " condition                                        \
  ")) group by blocks.blockid having "                                                                     \
  "min(blocks.cleanupindex)<>lb2;"

// These compile against the main database alone, but only after its schema exists. A file version
// covers the backups from addedinbackupid to lastbackupid, both included: one with 3 and 5 shows
// up in backups 3, 4 and 5. A lastbackupid of 2000000000 marks a version that is still current,
// which is why the retention updates skip it. kMaxBackupId also reads sqlite_sequence, so after
// backups 1 to 7 are all deleted it still yields 7 and not 0; chunkidfloor does the same for chunk
// ids. kMaxBlockId and kMaxFileId yield NULL on an empty table. File blocks must be deleted before
// their files, because those statements find them through files.
const StatementText kOpenStatements[] = {
    {kMaxBlockId, "select max(blockid) from blocks;"},
    {kMaxFileId, "select max(fileid) from files;"},
    {kMaxChunkId,
     "select max(coalesce((select max(chunkid) from chunks), 0), coalesce((select intvalue from keyvalues where "
     "key='chunkidfloor'), 0));"},
    {kSelectDirectoryId, "select directoryid from directories where path=@path;"},
    {kMaxBackupId,
     "select max(coalesce((select max(backupid) from backups), 0), coalesce((select seq from sqlite_sequence "
     "where name='backups'), 0));"},
    {kInsertDirectory, "insert into directories (path, parentdirectoryid) values (@path, @parentdirectoryid);"},
    {kInsertRootDirectory, "insert into directories (directoryid, path, parentdirectoryid) values (0, '', null);"},
    {kInsertChunk,
     "insert into chunks (chunkid, md5, totalsize, garbagesize, deleteflag) values (@chunkid, @md5, @totalsize, 0, "
     "0);"},
    {kInsertBlock,
     "insert into blocks (blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset) values (@blockid, @hash1, "
     "@hash2, @cleanupindex, @size, @chunkid, @chunkoffset);"},
    {kInsertFile,
     "insert into files (fileid, directoryid, filename, metadata, size, dataoffset, type, lastmodified, "
     "addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid, devicefileid, blockdata) values (@fileid, "
     "@directoryid, @filename, @metadata, @size, @dataoffset, @type, @lastmodified, @addedinbackupid, @lastbackupid, "
     "@cleanupindex, @backupjobid, @deviceid, @devicefileid, @blockdata);"},
    {kDeleteFile, "delete from files where fileid=@fileid;"},
    {kDeleteFileBlocks, "delete from fileblocks where fileid=@fileid;"},
    {kInsertFileBlock, "insert into fileblocks (fileid, blockid, idx) values (@fileid, @blockid, @idx);"},
    {kSetBlockCleanupIndex, "update blocks set cleanupindex=@cleanupindex where blockid=@blockid;"},
    {kInsertBackup,
     "insert into backups (startdate, state, cleanupindex, backupjobid) values (@startdate, @state, @cleanupindex, "
     "@backupjobid);"},
    {kSetBackupState, "update backups set state=@state where backupid=@backupid;"},
    // A block of a chunk flagged for deletion is never taken again: the chunk's object may
    // be gone already (a cleanup stopped while deleting), and the next cleanup deletes it.
    {kFindBlock,
     "select blockid, cleanupindex from blocks where hash1=@hash1 and hash2=@hash2 and not exists (select 1 from "
     "chunks where chunks.chunkid=blocks.chunkid and chunks.deleteflag=1);"},
    {kSelectCurrentFiles,
     "select fileid, filename, lastmodified, size, type, backupjobid, coalesce(size-dataoffset,-1), devicefileid "
     "from files where directoryid=@directoryid and lastbackupid=@lastbackupid;"},
    {kAttachSearch, "attach database @dbpath as backupsearch;"},
    {kDetachSearch, "detach database backupsearch;"},
    {kSetFileLastBackup,
     "update files set lastbackupid=@lastbackupid, cleanupindex=@cleanupindex where fileid=@fileid;"},
    {kCreateTempBlocks,
     "CREATE TEMPORARY TABLE _tempblocks (blockid integer PRIMARY KEY NOT NULL, cleanupindex integer);"},
    {kDropTempBlocks, "drop table if exists _tempblocks;"},
    {kNextFileAddedInBackup,
     "select fileid from files where addedinbackupid=@backupid and fileid > @lastbackupfileid order by fileid asc "
     "limit 1;"},
    {kIncompleteBackup, "select backupid from backups where state=0;"},
    {kSetBackupRetention,
     "update backups set cleanupindex = ((startdate + @cleanupdays * 86400) + @offset) / 604800 where backupjobid = "
     "@backupjobid;"},
    {kSetFileRetention,
     "update files set cleanupindex=coalesce((select ((startdate + @cleanupdays * 86400) + @offset) / 604800 from "
     "backups where backupid = lastbackupid + 1), nullif(cleanupindex, 1999999999), @fallbackcleanupindex) where "
     "backupjobid = @backupjobid and lastbackupid <> 2000000000;"},
    {kSetBackupCleanupIndex, "update backups set cleanupindex=@cleanupindex where backupjobid = @backupjobid;"},
    {kSetFileCleanupIndex,
     "update files set cleanupindex=@cleanupindex where backupjobid = @backupjobid and lastbackupid <> 2000000000;"},
    {kSelectBackupJob, "select backupjobid from backupjobs where backupjobguid = @backupjobguid;"},
    {kInsertBackupJob, "insert into backupjobs (backupjobguid, cleanupdays) values (@backupjobguid, @cleanupdays);"},
    {kUpdateGarbageSizes,
     "update chunks set garbagesize=coalesce((select sum(size) from blocks where chunkid=chunks.chunkid and "
     "cleanupindex < @currentcleanupindex),0);"},
    {kDeleteBlocksOfFlaggedChunks,
     "delete from blocks where chunkid in (select chunkid from chunks where deleteflag=1);"},
    {kDeleteFlaggedChunks, "delete from chunks where deleteflag=1;"},
    {kCountFlaggedChunks, "select count(*) from chunks where deleteflag=1;"},
    {kLiveBlocksOfChunk,
     "select blockid, chunkoffset, size, cleanupindex from blocks where chunkid=@chunkid and cleanupindex >= "
     "@currentcleanupindex order by chunkoffset;"},
    {kNextFlaggedChunk,
     "select chunkid from chunks where chunkid > @lastchunkid and deleteflag=1 order by chunkid asc limit 1;"},
    {kSetKeyValue, "insert or replace into keyvalues (key, intvalue) values (@key, @intvalue);"},
    {kGetKeyValue, "select intvalue from keyvalues where key=@key;"},
    {kFindFileInBackup,
     "select " KD_VERSION_COLUMNS
     " from files join directories on (files.directoryid = directories.directoryid) where filename=@filename and "
     "path=@path and addedinbackupid<=@backupid and lastbackupid>=@backupid;"},
    {kFileBlocks,
     "select chunkid,chunkoffset,size,hash1,hash2 from blocks join fileblocks on (blocks.blockid = fileblocks.blockid) "
     "where fileid=@fileid order by fileblocks.idx;"},
    {kDeleteEmptyDirectories,
     "delete from directories where directoryid not in (select distinct directoryid from files) and directoryid not "
     "in (select distinct parentdirectoryid from directories where parentdirectoryid is not null);"},
    {kDeleteExpiredFiles, "delete from files where cleanupindex < @currentcleanupindex;"},
    {kDeleteExpiredBackups, "delete from backups where cleanupindex < @currentcleanupindex;"},
    {kListSubdirectories, "select path from directories where parentdirectoryid=@parentdirectoryid;"},
    {kSubdirectoryIds, "select directoryid from directories where parentdirectoryid=@parentdirectoryid;"},
    {kListDirectoryFiles,
     "select filename, size-dataoffset, lastmodified from files where directoryid=@directoryid and "
     "addedinbackupid<=@backupid and lastbackupid>=@backupid and (type & 1) = 0;"},
    {kListDirectoryLinks,
     "select filename, size-dataoffset, lastmodified from files where directoryid=@directoryid and "
     "addedinbackupid<=@backupid and lastbackupid>=@backupid and type = 3;"},
    {kBackupList, "select backupid, startdate from backups where state=1 order by startdate desc;"},
    {kDirectoryTotals,
     "select count(*), sum(size-dataoffset) from files where directoryid=@directoryid and addedinbackupid<=@backupid "
     "and lastbackupid>=@backupid and (type & 1) = 0;"},
    {kFilesInDirectory,
     "select " KD_VERSION_COLUMNS
     " from files where directoryid=@directoryid and addedinbackupid<=@backupid and lastbackupid>=@backupid;"},
    {kSubdirectories, "select directoryid,path from directories where parentdirectoryid=@parentdirectoryid;"},
    {kResetFilesAddedInBackup, "update files set lastbackupid=0, cleanupindex=0 where addedinbackupid=@backupid;"},
    {kCloseCurrentFilesOfJob,
     "update files set lastbackupid=@lastbackupid, cleanupindex=@cleanupindex where backupjobid=@backupjobid and "
     "lastbackupid=2000000000;"},
    {kCloseOrphanFiles,
     "update files set lastbackupid=@lastbackupid, cleanupindex=@cleanupindex where not exists (select 1 from "
     "backupjobs where backupjobs.backupjobid = files.backupjobid) and cleanupindex=2000000000;"},
    {kResetUnreferencedBlocks,
     "update blocks set cleanupindex=0 where not exists(select 1 from fileblocks where fileblocks.blockid = "
     "blocks.blockid);"},
    {kDeleteFilesAddedInBackup, "delete from files where addedinbackupid=@backupid;"},
    {kDeleteExpiredFileBlocks,
     "delete from fileblocks where exists (select * from files where fileblocks.fileid = files.fileid and "
     "files.cleanupindex < @currentcleanupindex);"},
    {kDeleteFileBlocksAddedInBackup,
     "delete from fileblocks where fileid in (select fileid from files where addedinbackupid=@backupid);"},
    {kBackupJobs, "select backupjobid, backupjobguid, cleanupdays from backupjobs;"},
    {kDeleteBackupJob, "delete from backupjobs where backupjobid=@backupjobid;"},
    {kQuickCheck, "pragma quick_check;"},
    {kSetBackupJobCleanupDays, "update backupjobs set cleanupdays=@cleanupdays where backupjobid=@backupjobid;"},
    {kFileStats, "select count(*),sum(size), cleanupindex from files where (type & 1) = 0 group by cleanupindex;"},
    {kBlockStats, "select count(*),sum(size), cleanupindex from blocks group by cleanupindex;"},
    {kChunkStats, "select sum(totalsize), sum(garbagesize) from chunks;"},
    {kCountBackups, "select count(*) from backups;"},
    {kCountFiles, "select count(*) from files;"},
    // Chunk validation. The copies name every column, so they hold whatever order a
    // migrated table has.
    {kCountValidations, "select count(*) from validations;"},
    {kCountUnprocessedValidations, "select count(*) from validations where processed_time is null;"},
    {kInsertValidation, "insert into validations (backupjobid) values (@backupjobid);"},
    {kSetValidationProcessed,
     "update validations set processed_time=@processed_time, processed_jobid=@backupjobid where "
     "validationid=@validationid;"},
    {kUnprocessedValidations, "select validationid from validations where processed_time is null;"},
    {kProcessedValidations, "select validationid from validations where processed_time is not null;"},
    {kSaveValidationBlocks,
     "insert into validation_blocks (blockid, validationid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset) "
     "select blockid, @validationid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset from blocks where "
     "chunkid=@chunkid;"},
    {kChunksWithoutMD5, "select chunkid from chunks where md5 is null;"},
    {kSaveValidationChunks,
     "insert into validation_chunks (chunkid, validationid, md5, totalsize, garbagesize, deleteflag) select chunkid, "
     "@validationid, md5, totalsize, garbagesize, deleteflag from chunks where chunkid=@chunkid;"},
    {kDeleteValidatedChunks,
     "delete from chunks where chunkid in (select chunkid from validation_chunks where validationid=@validationid);"},
    {kValidationBlockIds, "select blockid from validation_blocks where validationid=@validationid;"},
    {kFilesUsingBlock, "select distinct fileid from fileblocks where blockid=@blockid;"},
    // A version an earlier validation still holds keeps that copy (its id is the key), and
    // the NULL data offsets and cleanup indexes of migrated rows are copied as 0 and "kept
    // for ever" (what a NULL index does): failing here would stop every later validation
    // of the vault for good.
    {kSaveValidationFile,
     "insert into validation_files (fileid, validationid, can_restore, directoryid, filename, metadata, size, "
     "dataoffset, type, lastmodified, addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid, "
     "devicefileid, blockdata) select fileid, @validationid, 1, directoryid, filename, metadata, size, "
     "coalesce(dataoffset, 0), type, lastmodified, addedinbackupid, lastbackupid, coalesce(cleanupindex, "
     "1999999999), backupjobid, deviceid, devicefileid, blockdata from files where fileid=@fileid and not exists "
     "(select 1 from validation_files where fileid=@fileid);"},
    {kInvalidateValidationBlocks,
     "update blocks set hash1=0, hash2=0 where blockid in (select blockid from validation_blocks where "
     "validationid=@validationid);"},
    {kAgeNewestVersion,
     "update files set lastmodified=(lastmodified - 10) where fileid = (select max(fileid) from files where "
     "filename=@filename and directoryid=@directoryid);"},
    {kReplacementBlocks,
     "select b.blockid as newblockid, v.blockid as oldblockid from blocks as b join validation_blocks as v on "
     "v.hash1 = b.hash1 and v.hash2 = b.hash2 and v.size = b.size and v.validationid = @validationid;"},
    {kRemapFileBlocks, "update fileblocks set blockid=@newBlockID where blockid=@oldBlockID;"},
    // Only the first replacement of a block moves its lists; later ones must not claim it.
    {kSetValidationNewBlock,
     "update validation_blocks set newblockid=@newBlockID where blockid=@oldBlockID and newblockid is null;"},
    {kUnrestorableFiles,
     "select f.fileid, d.path || @separator || f.filename as path, f.lastmodified, f.fileid from directories as d "
     "join files as f on f.directoryid = d.directoryid where f.fileid in (select fileid from validation_files where "
     "fileid in (select fileid from fileblocks where blockid in (select blockid from validation_blocks where "
     "newblockid is null and validationid=@validationid)));"},
    {kValidationFileNames,
     "select distinct filename, directoryid from files where filename in (select distinct filename from "
     "validation_files where validationid=@validationid);"},
    {kDeleteValidationBlocks, "delete from validation_blocks where validationid=@validationid;"},
    {kDeleteValidationChunks, "delete from validation_chunks where validationid=@validationid;"},
    {kDeleteValidationFiles, "delete from validation_files where validationid=@validationid;"},
    {kDeleteValidationRecord, "delete from validations where validationid=@validationid;"},
    {kMarkFileUnrestorable, "update validation_files set can_restore=0 where fileid=@fileid;"},
    {kCountRestorableValidationFiles,
     "select count(*) from validation_files where validationid=@validationid and can_restore=1;"},
    {kChunkMD5, "select md5 from chunks where chunkid=@chunkid;"},
    {kSetChunkMD5, "update chunks set md5=@md5 where chunkid=@chunkid;"},
    {kCountRunsSinceValidation,
     "select count(*) from backups where state=1 and backupid > (select backupjobid from validations where "
     "validationid=@validationid);"},
    // One version inside a batch of versions (BackupDB::BeginFileBatch).
    {kSavepointFile, "SAVEPOINT addfile;"},
    {kReleaseFile, "RELEASE addfile;"},
    {kRollbackToFile, "ROLLBACK TO addfile;"},
};
// Computed from the array itself, so adding an entry above needs no second edit. The sizeof
// division works only here, where the array's full type is visible; the bare pointer elsewhere
// would give a wrong count.
const int kOpenStatementCount = sizeof(kOpenStatements) / sizeof(kOpenStatements[0]);

// These compile only while backupsearch is attached and has its tables. For repacking, success
// flags come first; kDropFailedRemappings must then precede kApplyRemappings, or blocks would move
// to new chunks although their old chunk failed. kFlagRemovedChunks relies on both the pruned
// remappings and the rows from kAddRepackedChunks. The threshold is a whole percentage: 30 garbage
// of 120 bytes gives 3000 / 120 = 25. A totalsize of 0 makes the division NULL, so that chunk is
// not selected. The "next" statements fetch one row after the last id, so the table may change
// between calls. Status is a bit set: 2 matches flags 6, not 1.
const StatementText kSearchStatements[] = {
    {kSeedSearchDirectories,
     "insert into backupsearch.backupdirectories (directoryid, path, visited) select directoryid,path,0 from "
     "directories where directoryid in (select distinct directoryid from files where backupjobid=@backupjobid and "
     "lastbackupid=@lastbackupid);"},
    {kMarkDirectoryVisited, "update backupsearch.backupdirectories set visited=1 where directoryid=@directoryid;"},
    {kInsertVisitedDirectory,
     "insert into backupsearch.backupdirectories (directoryid, path, visited) values (@directoryid, @path, 1);"},
    {kAddFilesOfUnvisitedDirectories,
     "insert into backupsearch.backupfiles (oldfileid, directoryid, filename, size, type, status) select fileid, "
     "directoryid, filename, size, type, 2 from files where directoryid in (select directoryid from "
     "backupsearch.backupdirectories where visited=0) and backupjobid=@backupjobid and lastbackupid=@lastbackupid;"},
    {kInsertSearchFile,
     "insert into backupsearch.backupfiles (oldfileid, directoryid, filename, size, type, status, deviceid, "
     "devicefileid) values (@oldfileid, @directoryid, @filename, @size, @type, @status, @deviceid, @devicefileid);"},
    {kRemoveSearchFile,
     "delete from backupsearch.backupfiles where directoryid = @directoryid and filename = @filename and type = "
     "@type;"},
    {kDeleteSearchFile, "delete from backupsearch.backupfiles where backupfileid = @backupfileid;"},
    {kNextSearchFile,
     "select backupfileid, oldfileid, path, filename, type, size, status, deviceid, devicefileid from "
     "backupsearch.backupfiles join "
     "backupsearch.backupdirectories on (backupfiles.directoryid=backupdirectories.directoryid) where backupfileid > "
     "@lastbackupfileid and (status & @flags) != 0 order by backupfileid asc limit 1;"},
    {kSelectChunksToRemove,
     "insert into backupsearch.removechunks (chunkid, garbagesize, totalsize) select chunkid, garbagesize, totalsize "
     "from chunks where (garbagesize * 100) / totalsize >= @threshhold;"},
    // Repacked old chunks, candidates without a live block (nothing to copy), and stored
    // new chunks that kept no block (their old chunks did not count as repacked).
    {kFlagRemovedChunks,
     "update chunks set deleteflag=1 where chunkid in (select chunkid from backupsearch.instructions where action=1 "
     "and success=1) or chunkid in (select chunkid from backupsearch.removechunks where garbagesize >= totalsize) or "
     "(chunkid in (select chunkid from backupsearch.instructions where action=2 and success=1) and chunkid not in "
     "(select newchunkid from backupsearch.remapping));"},
    {kInsertRemapping,
     "insert into backupsearch.remapping (blockid, blocklen, oldchunkid, oldchunkoffset, newchunkid, newchunkoffset) "
     "values (@blockid, @blocklen, @oldchunkid, @oldchunkoffset, @newchunkid, @newchunkoffset);"},
    {kInsertInstruction,
     "insert into backupsearch.instructions (action, chunkid, totalsize, success) values (@action, @chunkid, "
     "@totalsize, 0);"},
    {kSetInstructionSuccess,
     "update backupsearch.instructions set success=@success where instructionid=@instructionid;"},
    {kNextInstruction,
     "select instructionid, action, chunkid from backupsearch.instructions where instructionid > @lastinstructionid "
     "order by instructionid limit 1;"},
    {kAddRepackedChunks,
     "insert into chunks (chunkid, totalsize, garbagesize, deleteflag) select chunkid, totalsize, 0, 0 from "
     "backupsearch.instructions where action = 2 and success=1;"},
    {kDropFailedRemappings,
     "delete from backupsearch.remapping where oldchunkid not in (select chunkid from backupsearch.instructions "
     "where action=1 and success=1);"},
    {kApplyRemappings,
     "update blocks set chunkid=(select newchunkid from backupsearch.remapping where blockid=blocks.blockid), "
     "chunkoffset=(select newchunkoffset from backupsearch.remapping where blockid=blocks.blockid) where blockid in "
     "(select blockid from backupsearch.remapping);"},
    {kNextChunkToRepack,
     "select chunkid from backupsearch.removechunks where chunkid > @lastchunkid and garbagesize < totalsize order by "
     "chunkid asc limit 1;"},
    {kRemappingOfChunk,
     "select oldchunkoffset, blocklen, newchunkid from backupsearch.remapping where oldchunkid=@chunkid order by "
     "oldchunkoffset;"},
    {kPlannedChunkBytes, "select coalesce(sum(blocklen), 0) from backupsearch.remapping where newchunkid=@chunkid;"},
    {kMarkPathVisited, "update backupsearch.backupdirectories set visited=1 where path=@path;"},
    {kSeededPathBelow,
     "select 1 from backupsearch.backupdirectories where path=@path or (path >= @path || '/' and path < @path || "
     "'0') limit 1;"},
    // The directories below a path: an exact byte range, never a LIKE pattern made of the
    // path ('0' follows '/'; the column compares bytewise).
    {kMarkPathsBelowVisited,
     "update backupsearch.backupdirectories set visited=1 where path >= @path || '/' and path < @path || '0';"},
    // The restore log: files written by the restore under way.
    {kAddRestoreLog,
     "insert into backupsearch.restorelog (restorefrombackupid, deviceid, devicefileid, backupid, directoryid, "
     "filename, restorepath) values (@restorefrombackupid, @deviceid, @devicefileid, @backupid, @directoryid, "
     "@filename, @restorepath);"},
    {kFindRestoredPath,
     "select restorepath from backupsearch.restorelog where deviceid=@deviceid and devicefileid=@devicefileid and "
     "restorefrombackupid=@restorefrombackupid and backupid=@backupid and (directoryid<>@directoryid or "
     "filename<>@filename);"},
};
const int kSearchStatementCount = sizeof(kSearchStatements) / sizeof(kSearchStatements[0]);

// All of these name _tempblocks, so they can be compiled only after kCreateTempBlocks has run, and
// not once the table is dropped. A collect statement fills the table and kApplyTempBlocks then
// copies the new indexes to blocks; blocks not listed stay as they are. blockid is the table's
// primary key, so a second collect that meets a block already listed fails instead of overwriting
// it. Empty or recreate the table between two rounds.
const StatementText kTempBlockStatements[] = {
    {kApplyTempBlocks,
     "update blocks set cleanupindex=(select cleanupindex from _tempblocks where blockid=blocks.blockid) where blockid "
     "in (select blockid from _tempblocks);"},
    {kCollectBlocksOfFilesAddedIn, KD_COLLECT_BLOCKS("addedinbackupid=@backupid")},
    {kCollectBlocksOfFilesLastIn, KD_COLLECT_BLOCKS("lastbackupid=@backupid")},
    {kCollectBlocksOfJobFiles, KD_COLLECT_BLOCKS("backupjobid=@backupjobid")},
    {kCollectBlocksOfOrphanFiles,
     KD_COLLECT_BLOCKS("not exists (select 1 from backupjobs where backupjobs.backupjobid = files.backupjobid)")},
};
const int kTempBlockStatementCount = sizeof(kTempBlockStatements) / sizeof(kTempBlockStatements[0]);

#undef KD_VERSION_COLUMNS
#undef KD_COLLECT_BLOCKS

// ---- Query

Query::Query(BaseDB& db, int index) : holder_(db, index) {
  // The holder yields null when no statement was compiled under this index, which happens when its
  // table (main, search or temporary) has not been prepared. Checking here keeps the null pointer
  // away from the SQLite calls below and from every later bind.
  sqlite3_stmt* statement = holder_.Get();
  // Throwing in the constructor means no half-built Query reaches the caller, while the already
  // built holder_ is still destroyed normally. The message carries the numeric id, because without
  // a statement there is no SQL text to show.
  if (!statement) KD_THROW(xAssertFailed, "Statement %d is not compiled (search database not attached?)", index);
  // The holder has reset the statement and cleared its bindings.
  const int count = sqlite3_bind_parameter_count(statement);
  // The count must fit the 64-bit mask: with 64 parameters the shift below would be as wide as the
  // type, which C++ leaves undefined. SQLite reports the highest parameter index, and a name used
  // several times has one index, so kSeededPathBelow, with @path three times, counts as 1. The
  // longest statement here, kInsertFile, has 15.
  KD_ASSERT(count < 64);
  // One bit for each parameter, the lowest for parameter 1. kInsertFileBlock has three, so the
  // mask is (1 << 3) - 1 = 7; a statement without parameters needs 0 and can be stepped at once.
  needed_ = count ? (uint64_t(1) << count) - 1 : 0;
}

// Records that a parameter has a value by setting its bit in bound_, which Step later compares
// with needed_. The index is the number returned by the holder's bind call, counted from 1 as in
// SQLite. Binding the same name again sets the same bit, so a Query may replace a value without
// upsetting the check.
void Query::Mark(int index) {
  // An index of 0 or less names no parameter and would make the shift count negative, so it leaves
  // the mask alone. Index 3 sets bit 2, value 4. The cast matters: a plain int 1 could not be
  // shifted as far as parameter 63.
  if (index > 0) bound_ |= uint64_t(1) << (index - 1);
}

// Binds a 32-bit number and hands back the same Query, so binds can be chained and finished with
// Step. Suited to small values such as state, type or a cleanupindex; the largest marker used in
// the SQL, 2000000000, still fits below the int limit of 2147483647.
Query& Query::Int(const char* name, int value) {
  // The bind comes first and its result feeds the mask, so a parameter counts as bound only
  // through the index the holder reports. The other setters follow the same pattern.
  Mark(holder_.BindInt(name, value));
  return *this;
}

// For values that may pass 2147483647, such as file sizes and total chunk bytes: a file of 3 GiB
// is 3221225472 bytes and would be cut short on its way through Int. SQLite stores integers in up
// to 64 bits, so the column needs nothing special.
Query& Query::Int64(const char* name, int64_t value) {
  Mark(holder_.BindInt64(name, value));
  return *this;
}

// Hands the string to the holder as text with no test for emptiness. Use it where the column is
// declared not null, such as filename or path; where an empty string should mean "no value",
// TextOrNull is the one to call.
Query& Query::Text(const char* name, const CStr& value) {
  Mark(holder_.BindText(name, value));
  return *this;
}

// The same for a C string, so a literal or a plain buffer can be bound directly. The pointer goes
// on unchecked; to store NULL on purpose, call Null, which says so plainly.
Query& Query::Text(const char* name, const char* value) {
  Mark(holder_.BindText(name, value));
  return *this;
}

// Stores an empty string as SQL NULL. The two differ in queries: kChunksWithoutMD5 looks for "md5
// is null", and a chunk saved with an empty text would not be found by it. Do not use it for not
// null columns, where an empty value would make the insert fail.
Query& Query::TextOrNull(const char* name, const CStr& value) {
  // Both branches return the parameter's index, so a value turned into NULL still counts as bound
  // and Step accepts it.
  Mark(value.IsEmpty() ? holder_.BindNull(name) : holder_.BindText(name, value));
  return *this;
}

// Binds NULL on purpose, for instance for a column that may be empty such as parentdirectoryid.
// Leaving the parameter out would look the same to SQLite, but Step would refuse it, since its bit
// stays unset.
Query& Query::Null(const char* name) {
  // Marking the index is what tells a deliberate NULL from a forgotten parameter.
  Mark(holder_.BindNull(name));
  return *this;
}

// Checks the mask, then advances the statement and returns what BaseDB::Step reports. The mask is
// not cleared, so a loop over several rows passes the check on every call after binding once.
// Column values must be read after a step and before the next one, because SQLite reuses their
// memory.
bool Query::Step() {
  // SQLite treats an unbound parameter as NULL and runs anyway, so a slip would go unnoticed. With
  // @cleanupdays missing, kSetBackupRetention would compute NULL and write it to every backup of
  // the job. Binding only parameters 1 and 2 of kInsertFileBlock gives 3 against the needed 7, so
  // this throws, and the SQL text in the message shows which statement it was.
  if (bound_ != needed_) KD_THROW(xAssertFailed, "Unbound parameter in statement: %s", sqlite3_sql(holder_.Get()));
  return BaseDB::Step(holder_);
}

// Reads a column of the current row as raw bytes, with columns counted from 0. When the value is
// NULL or empty, out keeps what it held before, so a caller that reuses one string over several
// rows must clear it each time, or a row without a value would seem to have the previous row's.
void Query::ColumnBytes(int column, CStr& out) {
  sqlite3_stmt* statement = holder_.Get();
  // The type is asked before any value is fetched, because after a conversion SQLite no longer
  // defines what sqlite3_column_type returns.
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return;
  // Fetching as a blob takes the stored bytes as they are: text comes back without conversion and
  // without a promised closing zero, so the length has to be asked for separately. The memory
  // belongs to SQLite and becomes invalid with the next step or reset.
  const void* bytes = sqlite3_column_blob(statement, column);
  // Asked after the blob call, the order SQLite recommends, so the length describes the very form
  // of the value that the pointer refers to. The count is in bytes, not characters.
  const int length = sqlite3_column_bytes(statement, column);
  // SQLite returns a null pointer for a blob of length zero, and the same may follow from a failed
  // allocation, so both the pointer and the length are tested before a view is built on them.
  if (!bytes || length <= 0) return;
  // The explicit length keeps zero bytes inside the value: five stored bytes with a zero in the
  // middle arrive as five, where a plain C string would end at the third. The cast to size_t is
  // sound because the line above has ruled out lengths of zero or less.
  out = CStr(std::string_view(static_cast<const char*>(bytes), size_t(length)));
}

}  // namespace backupdb
