// The backup job file: one job's settings as a standalone XML document, root element
// "BackupJob" holding the job's "BackupJobConfig" element as the configuration model
// writes it (docs/backup-job-file.md). Written by the job panel's export, read by the
// import of the backup panels. Any thread; one job at a time.
#pragma once

#include <cstddef>
#include <memory>

#include "foundation/base/CStr.h"

class BackupJobConfig;

// The most a job file may hold in memory while it is read.
constexpr size_t kBackupJobFileMemoryLimit = size_t(16) << 20;

// Writes the job to path: the model's element with its modified attributes, without the
// passwords of the job's network shares. Throws xXMLCreationError "Unable to create XML
// representation." and xFileWriteFailed "Unable to save configuration to %s."; an
// existing file stays intact on failure.
void WriteBackupJobFile(const BackupJobConfig& job, const char* path);

// Reads a job file into a new job (the model's defaults for what the file leaves out),
// its folders renumbered. The file's scripts arrive switched off: scriptsEnabled is
// cleared (marked modified). Throws xBadXML "Unable to load %s." and "Unable to locate
// root XML element in %s.".
std::unique_ptr<BackupJobConfig> ReadBackupJobFile(const char* path);

// What the import tells about the scripts it brought along: "" when the job has none,
// else a note that they are switched off and the three texts.
CStr ImportedScriptsNotice(const BackupJobConfig& job);
