// The registry of files that restores are writing: counted registrations, path texts
// compared after '/' clean-up, and a restored file's own temporary registered exactly
// while it exists, whether the restore succeeds or fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/port/KFileAccess.h"
#include "foundation/port/KestrelRestoreTemporaries.h"
#include "tests/support/BackupStreamDoubles.h"
#include "tests/support/CatchKD.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// The count covers the whole process, so this test needs every earlier registration to have been
// released. Two registrations of one path need two releases: after the first, the path is still
// registered.
TEST(RestoreTemporaries, RegisteredUntilUnregisteredAsOften) {
  ASSERT_EQ(RestoreTemporaryCount(), 0);
  RegisterRestoreTemporary("/home/u/docs/report.pdf.4711");
  RegisterRestoreTemporary("/home/u/docs/report.pdf.4711");
  EXPECT_TRUE(IsRestoreTemporary("/home/u/docs/report.pdf.4711"));
  UnregisterRestoreTemporary("/home/u/docs/report.pdf.4711");
  EXPECT_TRUE(IsRestoreTemporary("/home/u/docs/report.pdf.4711"));
  UnregisterRestoreTemporary("/home/u/docs/report.pdf.4711");
  EXPECT_FALSE(IsRestoreTemporary("/home/u/docs/report.pdf.4711"));
  UnregisterRestoreTemporary("/home/u/docs/report.pdf.4711");  // once too often: nothing
  // The surplus release must not push the count below zero, or a later registration of the path
  // would be cancelled out.
  EXPECT_EQ(RestoreTemporaryCount(), 0);
}

TEST(RestoreTemporaries, PathsMeetWhateverTheirSeparators) {
  // The registered text has a doubled slash itself, so clean-up must apply when registering as
  // well as when asking. This path and the folder "/home/u//docs//" joined with the name both
  // become "/home/u/docs/report.pdf.4711".
  ScopedRestoreTemporary guard("/home//u/docs/report.pdf.4711");
  struct Case {
    const char* folder;
    const char* name;
    bool registered;
  };
  const Case cases[] = {
      {"/home/u/docs/report.pdf.4711", nullptr, true}, {"/home/u/docs", "report.pdf.4711", true},
      {"/home/u/docs/", "report.pdf.4711", true},      {"/home/u//docs//", "report.pdf.4711", true},
      {"/home/u/docs", "report.pdf", false},           {"/home/u/docs", "report.pdf.4712", false},
      {"home/u/docs", "report.pdf.4711", false},  // another text for the file: not the same
      {"/home/u/docs", "archive.001", false},
  };
  // A null name in the table selects the overload that takes the whole path as one text.
  for (const Case& c : cases)
    EXPECT_EQ(c.name ? IsRestoreTemporary(c.folder, c.name) : IsRestoreTemporary(c.folder), c.registered)
        << c.folder << " " << (c.name ? c.name : "");
  // A guard holds one path at a time: setting a new one releases the old. An empty folder adds no
  // leading slash, so the joined text stays "relative.1".
  guard.Set("relative.1");
  EXPECT_TRUE(IsRestoreTemporary("", "relative.1"));
  EXPECT_FALSE(IsRestoreTemporary("/home/u/docs", "report.pdf.4711"));
  // The guard is still in scope when the count is checked, so the release comes from this call and
  // not from its destructor.
  guard.Clear();
  EXPECT_EQ(RestoreTemporaryCount(), 0);
}

// Notes, at every read of the file's data, which files of the target folder are
// registered.
class ObservingReplayer : public BackupStreamReplayer {
 public:
  ObservingReplayer(const std::string& folder, std::string data)
      : BackupStreamReplayer(std::move(data), 0, {}), folder_(folder) {}

  int64_t ReadData(void* buffer, size_t capacity) override {
    // The temporary's name is chosen inside RestoreFile, so the folder is listed to find it.
    // Looking before the base class reads means that a read which throws has still been observed.
    for (const auto& entry : fs::directory_iterator(folder_))
      if (IsRestoreTemporary(folder_.c_str(), entry.path().filename().c_str()))
        registered.push_back(entry.path().filename().string());
    return BackupStreamReplayer::ReadData(buffer, capacity);
  }

  // One name can appear repeatedly, once for each read that saw it.
  std::vector<std::string> registered;

 private:
  std::string folder_;
};

TEST(RestoreTemporaries, ARestoredFileIsRegisteredWhileItIsWritten) {
  TempDir dir;
  KFileAccess access;
  ObservingReplayer replay(dir.Path(), "restored bytes");
  access.RestoreFile(kEntryFile, dir.File("target").c_str(), replay, 0);
  // Stops the test here if nothing was seen, since front() on an empty vector is undefined.
  ASSERT_FALSE(replay.registered.empty());
  EXPECT_EQ(replay.registered.front().rfind(".kdrestore-", 0), 0u) << replay.registered.front();
  EXPECT_EQ(RestoreTemporaryCount(), 0);
  EXPECT_EQ(ReadWholeFile(dir.File("target")), "restored bytes");

  ObservingReplayer failing(dir.Path(), "other bytes");
  // Fails the restore at its first data read. A name is still expected in the list, so
  // registration must come before any data is asked for.
  failing.failAfterDataBytes = 0;
  const KDException e = CatchKD([&] { access.RestoreFile(kEntryFile, dir.File("second").c_str(), failing, 0); });
  EXPECT_EQ(e.code, xOperationAborted);
  EXPECT_FALSE(failing.registered.empty());
  // The exception left RestoreFile early, and the registration must be gone all the same.
  EXPECT_EQ(RestoreTemporaryCount(), 0);
}

}  // namespace
