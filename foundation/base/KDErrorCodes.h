// The system-wide error codes: number and identifier text of every code.
#pragma once

// X(identifier, number)
#define KD_ERROR_CODES(X)               \
  X(xFailed, 1)                         \
  X(xDNSLookupFailed, 2)                \
  X(xCreateSocketFailed, 3)             \
  X(xConnectFailed, 4)                  \
  X(xSendDisconnected, 6)               \
  X(xInsufficientData, 7)               \
  X(xHTTPBadResult, 9)                  \
  X(xXMLParseFailed, 10)                \
  X(xBadXML, 11)                        \
  X(xDuplicateDirectoryEntry, 12)       \
  X(xInvalidFilename, 13)               \
  X(xInvalidDirectory, 14)              \
  X(xFileOpenFailed, 15)                \
  X(xFileWriteFailed, 16)               \
  X(xFileExists, 18)                    \
  X(xFileNotFound, 19)                  \
  X(xFileRenameFailed, 20)              \
  X(xClientDisconnected, 23)            \
  X(xInfinityDepthRequested, 24)        \
  X(xMissingDestination, 25)            \
  X(xInvalidDesintation, 26)            \
  X(xInvalidSettingsData, 29)           \
  X(xCorruptedSettingsData, 30)         \
  X(xSettingsDataPermissions, 31)       \
  X(xCreateDirectoryFailed, 32)         \
  X(xAlreadyConfigured, 33)             \
  X(xOperationAborted, 37)              \
  X(xInvalidEncryptionHeader, 38)       \
  X(xUnknownEncryptionKey, 39)          \
  X(xSettingsDecryptionFailed, 40)      \
  X(xSettingsEncryptionFailed, 41)      \
  X(xRecvDisconnected, 43)              \
  X(xSendCutoff, 44)                    \
  X(xBindSocketFailed, 45)              \
  X(xListenSocketFailed, 46)            \
  X(xInvalidHTTPRequest, 47)            \
  X(xCopyWriteFailed, 48)               \
  X(xFileTooLarge, 49)                  \
  X(xParseHeaderFailed, 50)             \
  X(xSocketTimeout, 55)                 \
  X(xSSLConnectFailed, 56)              \
  X(xHTTPRequestFailed, 59)             \
  X(xRemoteFileCopyFailed, 60)          \
  X(xAccountLoginFailed, 61)            \
  X(xMissingContentVerification, 66)    \
  X(xContentVerificationFailed, 67)     \
  X(xMissingDirCreated, 69)             \
  X(xResourceForkFixed, 70)             \
  X(xConsistencyCheck, 71)              \
  X(xNotConfigured, 74)                 \
  X(xSettingsPasswordInvalid, 75)       \
  X(xFileReadFailed, 76)                \
  X(xMissingResumeOffset, 77)           \
  X(xInflateError, 78)                  \
  X(xDeflateError, 79)                  \
  X(xUserInteractionRequired, 80)       \
  X(xMissingDirectory, 81)              \
  X(xDatabaseFailure, 83)               \
  X(xParentDirectoryNotFound, 84)       \
  X(xMissingMarker, 85)                 \
  X(xInvalidPath, 86)                   \
  X(xNotSupported, 87)                  \
  X(xRandomKeyGenerationFailed, 88)     \
  X(xAssertFailed, 89)                  \
  X(xBucketNotFound, 90)                \
  X(xIncorrectBucketPassword, 91)       \
  X(xResumeDataMismatch, 92)            \
  X(xCreateCacheDirectoryFailed, 93)    \
  X(xUpgradeErrorsOccurred, 95)         \
  X(xInvalidOnlineCheckResult, 96)      \
  X(xAccessDenied, 97)                  \
  X(xInvalidHTTPRange, 101)             \
  X(xRequestSignDenied, 102)            \
  X(xDatabaseCorrupt, 103)              \
  X(xDuplicateBucketInConfig, 104)      \
  X(xKeyNotFound, 105)                  \
  X(xServiceNotRunning, 108)            \
  X(xServiceTransport, 109)             \
  X(xBadObjectHandle, 110)              \
  X(xXMLCreationError, 111)             \
  X(xMethodCallBeforeHello, 112)        \
  X(xMethodNotFound, 113)               \
  X(xNotImplemented, 114)               \
  X(xValueTypeMismatch, 115)            \
  X(xProcessQueryError, 116)            \
  X(xInvalidBucketID, 117)              \
  X(xUnknownColumn, 119)                \
  X(xHelloMismatch, 120)                \
  X(xInvalidMarker, 121)                \
  X(xUpdateFailed, 124)                 \
  X(xInvalidUTF8, 125)                  \
  X(xDatabaseCantOpen, 127)             \
  X(xInvalidBucketName, 128)            \
  X(xManagerNotAvailable, 129)          \
  X(xMissingBackupVault, 133)           \
  X(xGatewayTransport, 134)             \
  X(xBackupVaultMismatch, 135)          \
  X(xInvalidXmlRpcClient, 136)          \
  X(xSignError, 137)                    \
  X(xBackupDatabaseUnavailable, 138)    \
  X(xInvalidLinkTarget, 141)            \
  X(xNoBackupVaultConfigured, 142)      \
  X(xCreateHardlinkFailed, 143)         \
  X(xOverwriteFailed, 144)              \
  X(xFileDeleteFailed, 145)             \
  X(xMissingRestoreFile, 146)           \
  X(xUpdateCheckInfo, 147)              \
  X(xSoftwareUpdateAvailable, 148)      \
  X(xScriptReturnedError, 150)          \
  X(xDatabaseSchemaInvalid, 151)        \
  X(xBackupDatabaseIntegrityCheck, 152) \
  X(xLetterCaseConflict, 153)           \
  X(xPerformanceCheck, 155)             \
  X(xExtendedAttribute, 157)            \
  X(xInvalidWebRequest, 158)            \
  X(xMissingLoginInformation, 159)      \
  X(xExcessRestoreData, 160)            \
  X(xInvalidBlockData, 161)             \
  X(xDriveNotFound, 162)                \
  X(xFileDecompressFailed, 163)         \
  X(xLowDiskSpace, 165)                 \
  X(xBackupVacuumFailed, 167)           \
  X(xBackupAnalyzeFailed, 168)          \
  X(xBackupVaultUploadFailed, 171)      \
  X(xBackupVaultValidationFailed, 172)  \
  X(xCreateSymbolicLinkFailed, 173)     \
  X(xConfigBackupFailed, 174)

// Each number is written out in the list, so adding or removing an entry never shifts the others,
// and gaps such as 5 and 8 stay unassigned. Zero has no enumerator, so a zero-initialized
// KDErrorCode matches none of the names. The fixed int base lets the type hold any int, including
// numbers outside the list, and the enum is unscoped, so its names land in the surrounding scope
// and convert to int without a cast. A repeated identifier fails to compile here, but a repeated
// number does not.
enum KDErrorCode : int {
// Turns one list entry into one enumerator: X(xFailed, 1) becomes "xFailed = 1,". The comma after
// the last entry is legal in an enumerator list. The helper is undefined after use so its name
// does not leak into including files, while KD_ERROR_CODES stays defined and can be expanded again
// with another macro.
#define KD_ERROR_ENUM(name, number) name = number,
  // The helper's name is passed in as X and applied to every pair, so it must be defined at this
  // point. An entry added at the end of the list needs a backslash on the line before it, or the
  // macro ends early and the new line is parsed as ordinary code.
  KD_ERROR_CODES(KD_ERROR_ENUM)
#undef KD_ERROR_ENUM
};

// Pairs a number with its name for lookup at run time, which the enum alone cannot offer.
struct KDErrorCodeInfo {
  // A plain int, so it compares directly with numbers that come from outside and may match no
  // enumerator.
  int code;
  // The struct has no destructor and does not free this text, so the characters must outlive the
  // entry.
  const char* identifier;
};

// Every code in ascending order (127 entries).
extern const KDErrorCodeInfo kKDErrorCodes[];
// Needed because the array above is declared without a bound, so sizeof cannot give its size to
// including files. Valid indexes run from 0 to this count minus 1. An index is not a code: with
// the gaps in the numbering, code 6 is the fifth entry, at index 4, so a reader has to search by
// the code field instead of indexing with it.
extern const int kKDErrorCodeCount;

// The identifier of a code, or null for an unassigned number. Throw sites pass the
// identifier themselves (KD_THROW does); this serves readers of foreign data.
const char* KDErrorCodeIdentifier(int code);
