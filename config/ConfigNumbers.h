// The process-wide numbers of online disks (bucketID), backup jobs (backupJobID) and
// backup folders (backupDirectoryID), shared by every configuration tree of the process.
// Each counter starts at 0; taking a number increments it atomically and answers the new
// value, so the first number is 1 and none is handed out twice. Numbers mean something
// only within one process. Any thread may call these.
#pragma once

int NextBucketNumber();
int NextBackupJobNumber();
int NextBackupDirectoryNumber();

// All three counters back to 0, for tests that check the numbers handed out.
void ResetConfigNumbersForTesting();
