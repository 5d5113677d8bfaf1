// The reader of the job document "bjo.Create" takes. Reentrant.
#pragma once

#include <memory>

#include "config/BackupJobConfig.h"
#include "foundation/base/CStr.h"

// Reads a job from its XML document: a configuration text (root "document", as the
// oracle proxy sends it; SelectionConfigText.h) or the job's own element as the root. A
// text that does not parse throws xXMLParseFailed with the parser's error, one of
// another root "Error parsing configuration".
std::unique_ptr<BackupJobConfig> ReadBackupJobDocument(const CStr& configuration);
