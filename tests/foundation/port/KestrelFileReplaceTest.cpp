// Replacing a file's contents: a failure at any step leaves the old file as it was and no
// temporary file behind; without one the new contents replace the old.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/port/KestrelFileReplace.h"
#include "tests/support/TempDir.h"

namespace {

class FileReplaceTest : public ::testing::Test {
 protected:
  void TearDown() override { SetFileReplaceFaultHook(nullptr); }
  TempDir dir_{"kdreplace"};
};

TEST_F(FileReplaceTest, AFailureAtAnyStepKeepsTheOldContents) {
  const std::string path = dir_.File("history.csv");
  for (FileReplaceStep failing : {FileReplaceStep::kCreate, FileReplaceStep::kWrite, FileReplaceStep::kSync,
                                  FileReplaceStep::kClose, FileReplaceStep::kRename}) {
    SCOPED_TRACE(int(failing));
    WriteWholeFile(path, "old\n");
    std::vector<FileReplaceStep> asked;
    SetFileReplaceFaultHook([&](FileReplaceStep step, const char* p) {
      EXPECT_EQ(std::string(p), path);
      asked.push_back(step);
      return step != failing;
    });
    EXPECT_FALSE(ReplaceFileContents(path.c_str(), "new\n"));
    EXPECT_EQ(asked.back(), failing) << "no step after the failing one";
    EXPECT_EQ(ReadWholeFile(path), "old\n");
    EXPECT_EQ(FolderEntryNames(dir_.Path()), std::vector<std::string>{"history.csv"});
  }
  SetFileReplaceFaultHook(nullptr);
  EXPECT_TRUE(ReplaceFileContents(path.c_str(), "new\n"));
  EXPECT_EQ(ReadWholeFile(path), "new\n");
  EXPECT_EQ(FolderEntryNames(dir_.Path()), std::vector<std::string>{"history.csv"});
}

}  // namespace
