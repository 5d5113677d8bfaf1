/*
 * Pins the error-code table and the behaviour of KDException: what a throw records, how rethrows
 * extend it and how exceptions nest. Two linked structures run through these tests: the list of
 * locations hanging off one exception, and the chain of inner exceptions, each with a location
 * list of its own. Copies must duplicate both, while classification and code lookup walk the inner
 * chain. The constructed hook is state shared beyond a single test, so the test that installs one
 * also puts the previous one back.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "foundation/base/KDException.h"

namespace {

// The wire vocabulary: every code with its identifier, as peers and stored logs know it.
const char* const kExpectedCodes =
    "1 xFailed,2 xDNSLookupFailed,3 xCreateSocketFailed,4 xConnectFailed,6 xSendDisconnected,7 "
    "xInsufficientData,9 xHTTPBadResult,10 xXMLParseFailed,11 xBadXML,12 xDuplicateDirectoryEntry,13 "
    "xInvalidFilename,14 xInvalidDirectory,15 xFileOpenFailed,16 xFileWriteFailed,18 xFileExists,19 "
    "xFileNotFound,20 xFileRenameFailed,23 xClientDisconnected,24 xInfinityDepthRequested,25 "
    "xMissingDestination,26 xInvalidDesintation,29 xInvalidSettingsData,30 xCorruptedSettingsData,31 "
    "xSettingsDataPermissions,32 xCreateDirectoryFailed,33 xAlreadyConfigured,37 xOperationAborted,38 "
    "xInvalidEncryptionHeader,39 xUnknownEncryptionKey,40 xSettingsDecryptionFailed,41 "
    "xSettingsEncryptionFailed,43 xRecvDisconnected,44 xSendCutoff,45 xBindSocketFailed,46 "
    "xListenSocketFailed,47 xInvalidHTTPRequest,48 xCopyWriteFailed,49 xFileTooLarge,50 "
    "xParseHeaderFailed,55 xSocketTimeout,56 xSSLConnectFailed,59 xHTTPRequestFailed,60 "
    "xRemoteFileCopyFailed,61 xAccountLoginFailed,66 xMissingContentVerification,67 "
    "xContentVerificationFailed,69 xMissingDirCreated,70 xResourceForkFixed,71 xConsistencyCheck,74 "
    "xNotConfigured,75 xSettingsPasswordInvalid,76 xFileReadFailed,77 xMissingResumeOffset,78 "
    "xInflateError,79 xDeflateError,80 xUserInteractionRequired,81 xMissingDirectory,83 "
    "xDatabaseFailure,84 xParentDirectoryNotFound,85 xMissingMarker,86 xInvalidPath,87 xNotSupported,88 "
    "xRandomKeyGenerationFailed,89 xAssertFailed,90 xBucketNotFound,91 xIncorrectBucketPassword,92 "
    "xResumeDataMismatch,93 xCreateCacheDirectoryFailed,95 xUpgradeErrorsOccurred,96 "
    "xInvalidOnlineCheckResult,97 xAccessDenied,101 xInvalidHTTPRange,102 xRequestSignDenied,103 "
    "xDatabaseCorrupt,104 xDuplicateBucketInConfig,105 xKeyNotFound,108 xServiceNotRunning,109 "
    "xServiceTransport,110 xBadObjectHandle,111 xXMLCreationError,112 xMethodCallBeforeHello,113 "
    "xMethodNotFound,114 xNotImplemented,115 xValueTypeMismatch,116 xProcessQueryError,117 "
    "xInvalidBucketID,119 xUnknownColumn,120 xHelloMismatch,121 xInvalidMarker,124 xUpdateFailed,125 "
    "xInvalidUTF8,127 xDatabaseCantOpen,128 xInvalidBucketName,129 xManagerNotAvailable,133 "
    "xMissingBackupVault,134 xGatewayTransport,135 xBackupVaultMismatch,136 xInvalidXmlRpcClient,137 "
    "xSignError,138 xBackupDatabaseUnavailable,141 xInvalidLinkTarget,142 xNoBackupVaultConfigured,143 "
    "xCreateHardlinkFailed,144 xOverwriteFailed,145 xFileDeleteFailed,146 xMissingRestoreFile,147 "
    "xUpdateCheckInfo,148 xSoftwareUpdateAvailable,150 xScriptReturnedError,151 "
    "xDatabaseSchemaInvalid,152 xBackupDatabaseIntegrityCheck,153 xLetterCaseConflict,155 "
    "xPerformanceCheck,157 xExtendedAttribute,158 xInvalidWebRequest,159 xMissingLoginInformation,160 "
    "xExcessRestoreData,161 xInvalidBlockData,162 xDriveNotFound,163 xFileDecompressFailed,165 "
    "xLowDiskSpace,167 xBackupVacuumFailed,168 xBackupAnalyzeFailed,171 xBackupVaultUploadFailed,172 "
    "xBackupVaultValidationFailed,173 xCreateSymbolicLinkFailed,174 xConfigBackupFailed,";

// Rebuilds the vocabulary text from the table, entry by entry, and compares it whole. Because the
// text follows table order, moving an entry fails the test just as renumbering or renaming one
// does. Each entry ends in a comma, the last one too, so the expected text ends in "174
// xConfigBackupFailed,".
TEST(KDErrorCodes, TableHoldsEveryCodeWithItsIdentifier) {
  std::string expected = kExpectedCodes;
  std::string actual;
  // Sets drop duplicates: if two entries shared a code or an identifier, the set would come out
  // smaller than the table.
  std::set<int> numbers;
  std::set<std::string> names;
  for (int i = 0; i < kKDErrorCodeCount; i++) {
    actual += std::to_string(kKDErrorCodes[i].code) + " " + kKDErrorCodes[i].identifier + ",";
    numbers.insert(kKDErrorCodes[i].code);
    names.insert(kKDErrorCodes[i].identifier);
    // The lookup by number must agree with the table entry it came from.
    EXPECT_STREQ(KDErrorCodeIdentifier(kKDErrorCodes[i].code), kKDErrorCodes[i].identifier);
  }
  EXPECT_EQ(kKDErrorCodeCount, 127);
  EXPECT_EQ(numbers.size(), 127u);
  EXPECT_EQ(names.size(), 127u);
  // std::set is ordered, so its first and last elements are the lowest and highest codes.
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), 174);
  EXPECT_EQ(actual, expected);
  // This spelling is the identifier in the vocabulary text as well, so it has to stay as it is.
  EXPECT_EQ(xInvalidDesintation, 26);
  // 5 is a gap inside the range (4 is followed by 6) and 175 lies one past the highest code; both
  // must give null, not a neighbouring entry.
  EXPECT_EQ(KDErrorCodeIdentifier(5), nullptr);
  EXPECT_EQ(KDErrorCodeIdentifier(175), nullptr);
}

// The default code equals xFailed, yet codeString stays empty: this constructor does not look the
// identifier up.
TEST(KDException, DefaultConstructedIsGeneralFailure) {
  KDException e;
  EXPECT_EQ(e.code, 1);
  EXPECT_TRUE(e.codeString.IsEmpty());
  EXPECT_TRUE(e.errorDetails.IsEmpty());
  EXPECT_EQ(e.Location().line, 0);
  EXPECT_EQ(e.Inner(), nullptr);
  EXPECT_EQ(e.resultCode, 0);
  EXPECT_EQ(e.exceptionActivityID, 0);
  // The time comes from the moment of construction, so a lower bound is checked here instead of an
  // exact value.
  EXPECT_GT(e.exceptionTime, 1600000000);
}

TEST(KDException, ThrowMacrosCarryPlaceIdentifierAndFormattedMessage) {
  try {
    KD_THROW(xFileNotFound, "no file %s (%d)", "a.txt", 2);
    // Reached only if the macro did not throw; without it, a macro that does nothing would let the
    // test pass.
    FAIL();
  } catch (KDException& e) {
    EXPECT_EQ(e.code, 19);
    EXPECT_STREQ(e.codeString.c_str(), "xFileNotFound");
    EXPECT_STREQ(e.errorDetails.c_str(), "no file a.txt (2)");
    // The recorded file may carry a directory prefix that depends on how the build names its
    // sources, so just the ending is compared.
    EXPECT_TRUE(e.Location().file.EndsWith("KDExceptionTest.cpp"));
    EXPECT_GT(e.Location().line, 0);
    EXPECT_TRUE(e.Location().function.IsEmpty());
  }
  try {
    int filename = 0;
    // The condition is false because filename is 0. The message is the source text of the
    // condition, not its value.
    KD_ASSERT(0 != filename);
    FAIL();
  } catch (KDException& e) {
    EXPECT_EQ(e.code, 89);
    EXPECT_STREQ(e.codeString.c_str(), "xAssertFailed");
    EXPECT_STREQ(e.errorDetails.c_str(), "0 != filename");
  }
}

// One exception passes through three places: the throw, a location added by hand, and KD_RETHROW.
// The handlers catch by reference and rethrow the same object, so what one handler adds is still
// there in the next. The list must read in that order, the throw first.
TEST(KDException, RethrowAppendsLocationsInHandlerOrder) {
  try {
    try {
      try {
        KD_THROW(xFailed, "inner");
      } catch (KDException& e) {
        e.AddLocation("first.cpp", 10, "");
        // A bare throw keeps the current object with its added location; throwing e by name would
        // start a new copy.
        throw;
      }
    } catch (KDException& e) {
      KD_RETHROW(e);
    }
  } catch (KDException& e) {
    // Stops the test here if the count is wrong, since the walk below follows next without
    // checking for null.
    ASSERT_EQ(e.LocationCount(), 3);
    const ExceptionLocation* l = &e.Location();
    EXPECT_TRUE(l->file.EndsWith("KDExceptionTest.cpp"));
    l = l->next;
    EXPECT_STREQ(l->file.c_str(), "first.cpp");
    EXPECT_EQ(l->line, 10);
    l = l->next;
    EXPECT_TRUE(l->file.EndsWith("KDExceptionTest.cpp"));
    EXPECT_EQ(l->next, nullptr);
  }
}

// Three levels, each with a rethrow location; the copy must own every piece itself.
TEST(KDException, CopyIsDeepAndIndependent) {
  // Built from the inside out: code 37 is wrapped by 4, which is wrapped by 9. The outermost and
  // innermost levels have two locations each.
  KDException level3(xOperationAborted, "c.cpp", 3, "", "xOperationAborted", nullptr, "aborted");
  level3.AddLocation("c2.cpp", 33, "");
  KDException level2(xConnectFailed, "b.cpp", 2, "", "xConnectFailed", &level3, "connect");
  // Allocated on the heap so that it can be destroyed before the copy is read.
  KDException* original = new KDException(xHTTPBadResult, "a.cpp", 1, "", "xHTTPBadResult", &level2, "top");
  original->AddLocation("a2.cpp", 11, "");
  // Values that construction would not produce by itself: a copy that stamped its own time or
  // activity would not show 77 and 1234.
  original->exceptionActivityID = 77;
  original->exceptionTime = 1234;

  KDException copy(*original);
  // Pointers into the original can be compared only while it exists, so this comes before the
  // delete.
  EXPECT_NE(copy.Inner(), original->Inner());
  EXPECT_NE(copy.Location().next, original->Location().next);
  // From here on, a piece the copy still shared with the original would be freed memory.
  delete original;

  EXPECT_EQ(copy.code, 9);
  EXPECT_EQ(copy.exceptionActivityID, 77);
  EXPECT_EQ(copy.exceptionTime, 1234);
  EXPECT_STREQ(copy.Location().next->file.c_str(), "a2.cpp");
  ASSERT_NE(copy.Inner(), nullptr);
  EXPECT_STREQ(copy.Inner()->errorDetails.c_str(), "connect");
  ASSERT_NE(copy.Inner()->Inner(), nullptr);
  EXPECT_STREQ(copy.Inner()->Inner()->errorDetails.c_str(), "aborted");
  // The innermost level had c.cpp and c2.cpp, so location lists must be copied at every depth, not
  // just at the top.
  EXPECT_EQ(copy.Inner()->Inner()->LocationCount(), 2);
  EXPECT_EQ(copy.Inner()->Inner()->Inner(), nullptr);

  KDException assigned;
  assigned = copy;
  const KDException& self = assigned;
  // Self-assignment: an operator that freed its own chain before copying from the right-hand side
  // would lose the levels checked below.
  assigned = self;
  KDException moved(std::move(assigned));
  EXPECT_EQ(moved.Inner()->Inner()->code, 37);
  EXPECT_EQ(moved.LocationCount(), 2);
}

// One row of the table below: the codes to nest and the answers expected from the outer exception.
struct ClassifyCase {
  int outer;
  int inner;  // 0: none
  bool network;
  bool unrecoverable;
};

TEST(KDException, NetworkAndUnrecoverableLookInward) {
  // The rows with an inner code show that the answer may come from inside: xFailed alone is
  // neither kind, but around xSocketTimeout it is a network error and around xFileTooLarge it is
  // unrecoverable. xCreateSocketFailed and xSendCutoff sound like network trouble but do not count
  // as such.
  const ClassifyCase cases[] = {
      {xHTTPBadResult, xOperationAborted, false, true},
      {xFailed, 0, false, false},
      {xDNSLookupFailed, 0, true, false},
      {xConnectFailed, 0, true, false},
      {xSendDisconnected, 0, true, false},
      {xRecvDisconnected, 0, true, false},
      {xSocketTimeout, 0, true, false},
      {xSSLConnectFailed, 0, true, false},
      {xHTTPRequestFailed, 0, true, false},
      {xFailed, xSocketTimeout, true, false},
      {xCreateSocketFailed, 0, false, false},
      {xSendCutoff, 0, false, false},
      {xUnknownEncryptionKey, 0, false, true},
      {xFileTooLarge, 0, false, true},
      {xFailed, xFileTooLarge, false, true},
  };
  for (const auto& c : cases) {
    KDException inner(c.inner);
    // With an inner code of 0 the inner object still exists but is not passed, so the outer one
    // stands alone.
    KDException e(c.outer, "x.cpp", 1, "", "", c.inner ? &inner : nullptr);
    // A failure names its row by numbers: "9/37" is xHTTPBadResult around xOperationAborted.
    EXPECT_EQ(e.IsNetworkError(), c.network) << c.outer << "/" << c.inner;
    EXPECT_EQ(e.IsUnrecoverable(), c.unrecoverable) << c.outer << "/" << c.inner;
  }
  KDException aborted(xOperationAborted);
  KDException outer(xHTTPBadResult, "x.cpp", 1, "", "xHTTPBadResult", &aborted);
  // FindCode returns the exception in the chain that holds the code: the inner one for 37, the
  // outer one itself for 9, and null for 4, which neither has.
  EXPECT_EQ(outer.FindCode(37), outer.Inner());
  EXPECT_EQ(outer.FindCode(9), &outer);
  EXPECT_EQ(outer.FindCode(4), nullptr);
}

TEST(KDException, HTTPErrorConstructorKeepsTheReply) {
  KDHTTPReply reply{404, "HTTP/1.1 404 Not Found\r\n", "<Error/>"};
  KDException e(xHTTPBadResult, "x.cpp", 5, "", "xHTTPBadResult", "request failed", reply);
  EXPECT_EQ(e.resultCode, 404);
  EXPECT_STREQ(e.headers.c_str(), "HTTP/1.1 404 Not Found\r\n");
  EXPECT_STREQ(e.body.c_str(), "<Error/>");
  // A formatted message whose arguments look like a reply is still a formatted message.
  KDException f(xFailed, "x.cpp", 5, "", "xFailed", "%d %s %s", 1, "a", "b");
  EXPECT_STREQ(f.errorDetails.c_str(), "1 a b");
  // The 1 went into the text; had the arguments been taken as a reply, it would have ended up
  // here.
  EXPECT_EQ(f.resultCode, 0);
}

// The hook is handed just the exception, so the count has to live outside it.
int g_hookCalls = 0;
void CountingHook(const KDException&) { g_hookCalls++; }

// Two calls are expected, for a and c. Copying a into b adds none, and neither does giving a to c
// as its inner exception.
TEST(KDException, ConstructedHookSeesNewExceptionsButNotCopies) {
  const KDExceptionConstructedHook previous = SetKDExceptionConstructedHook(CountingHook);
  g_hookCalls = 0;
  KDException a(xFailed, "x.cpp", 1, "", "xFailed", "m");
  KDException b(a);
  KDException c(xFailed, "x.cpp", 1, "", "xFailed", &a);
  // Setting a hook returns the one it replaces, so this single call both checks that CountingHook
  // was installed and restores the previous hook for later tests.
  EXPECT_EQ(SetKDExceptionConstructedHook(previous), &CountingHook);
  EXPECT_EQ(g_hookCalls, 2);
}

}  // namespace
