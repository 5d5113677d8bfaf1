/*
 * Checks how folder paths are put together: a fixed system path or an XDG variable, with the home
 * folder as the fallback, and the test root in front of absolute paths. Each test holds its own
 * TestRoot and changes the environment through it between calls, so the answers have to follow the
 * environment as it is at the time of the call. Some of the folder functions also create what they
 * name, and the tests pin down which ones do. CreateFolderTree is checked for making missing
 * levels and for failing when a file is in the way.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/port/KestrelPaths.h"
#include "tests/support/TestRoot.h"

namespace fs = std::filesystem;

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

TEST(Paths, EveryFolderLiesUnderTheTestRoot) {
  TestRoot root;
  const std::string r = root.Path();
  // The link leads to the running test program, so the expected folder is worked out from where
  // the program really lies. The root goes in front of it as with the system folders.
  const std::string exeFolder = fs::read_symlink("/proc/self/exe").parent_path().string() + "/";
  EXPECT_EQ(Str(GetApplicationFolder()), r + exeFolder);
  EXPECT_EQ(Str(GetPreferencesFolder()), r + "/var/lib/kestreldisk/");
  EXPECT_EQ(Str(GetUserPreferencesFolder()), r + "/home/tester/.config/kestreldisk/");
  EXPECT_EQ(Str(GetUserCachesFolder()), r + "/home/tester/.cache/kestreldisk/");
  EXPECT_EQ(Str(GetLocalCachesFolder()), r + "/var/cache/kestreldisk/");
  EXPECT_EQ(Str(GetUserTrashFolder()), r + "/home/tester/.local/share/Trash/");
  EXPECT_EQ(Str(GetUserServicesFolder()), r + "/home/tester/.local/share/nautilus/scripts/");
  EXPECT_EQ(Str(GetSystemUnitFolder()), r + "/etc/systemd/system/");
  EXPECT_EQ(Str(PathUnderRoot("/run/kestreldisk-helper.sock")), r + "/run/kestreldisk-helper.sock");
  // Only absolute paths are moved under the root; a relative one comes back as it was.
  EXPECT_EQ(Str(PathUnderRoot("relative/stays")), "relative/stays");
  // The caches folders are created; the preferences folders are not.
  EXPECT_TRUE(fs::is_directory(r + "/home/tester/.cache/kestreldisk"));
  EXPECT_TRUE(fs::is_directory(r + "/var/cache/kestreldisk"));
  // The calls above have asked for these folders too, so this shows that asking alone does not
  // create them.
  EXPECT_FALSE(fs::exists(r + "/var/lib/kestreldisk"));
  EXPECT_FALSE(fs::exists(r + "/home/tester/.config"));
}

TEST(Paths, XDGVariablesWinOverTheHomeFolder) {
  TestRoot root;
  root.SetEnv("XDG_CACHE_HOME", "/xdg/cache");
  // This value ends in a slash and the others do not: the answers must have exactly one slash at
  // the join in both cases.
  root.SetEnv("XDG_CONFIG_HOME", "/xdg/config/");
  root.SetEnv("XDG_DATA_HOME", "/xdg/data");
  EXPECT_EQ(Str(GetUserTrashFolder()), root.Path() + "/xdg/data/Trash/");
  EXPECT_EQ(Str(GetUserCachesFolder()), root.Path() + "/xdg/cache/kestreldisk/");
  EXPECT_EQ(Str(GetUserPreferencesFolder()), root.Path() + "/xdg/config/kestreldisk/");
  // A relative value counts as not set, so the answer falls back to the home folder.
  root.SetEnv("XDG_CACHE_HOME", "relative/ignored");
  EXPECT_EQ(Str(GetUserCachesFolder()), root.Path() + "/home/tester/.cache/kestreldisk/");
}

TEST(Paths, WithoutARootTheSystemFoldersAreAnswered) {
  TestRoot root;
  root.SetEnv("KESTRELDISK_ROOT", nullptr);
  EXPECT_EQ(Str(GetPreferencesFolder()), "/var/lib/kestreldisk/");
  EXPECT_EQ(Str(GetSystemUnitFolder()), "/etc/systemd/system/");
  EXPECT_EQ(Str(PathUnderRoot("/run/kestreldisk-helper.sock")), "/run/kestreldisk-helper.sock");
  // An empty root has the same effect as none.
  root.SetEnv("KESTRELDISK_ROOT", "");
  EXPECT_EQ(Str(GetPreferencesFolder()), "/var/lib/kestreldisk/");
}

TEST(Paths, AppFolderFileExists) {
  TestRoot root;
  const CStr folder = GetApplicationFolder();
  // The application folder does not exist under the root yet, and this must answer false rather
  // than fail.
  EXPECT_FALSE(AppFolderFileExists("portable.marker"));
  fs::create_directories(folder.c_str());
  // The temporary stream is closed at the end of the statement, so the file is there for the next
  // check.
  std::ofstream(std::string(folder.c_str()) + "portable.marker") << "";
  EXPECT_TRUE(AppFolderFileExists("portable.marker"));
  // An empty name would lead to the folder itself, which does exist, yet the answer must be false.
  EXPECT_FALSE(AppFolderFileExists(""));
  EXPECT_FALSE(AppFolderFileExists(nullptr));
}

TEST(CreateFolderTree, CreatesMissingLevelsAndRemovesNothingInTheWay) {
  TestRoot root;
  const std::string deep = root.Path() + "/a/b/c/";
  EXPECT_TRUE(CreateFolderTree(deep.c_str()));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(CreateFolderTree(deep.c_str()));  // already there

  const std::string file = root.Path() + "/a/plain";
  std::ofstream(file) << "keep me";
  // The file stands first in the middle of the path, then at its end. Both must fail, and the
  // content read back below proves that the file was not replaced by a folder.
  EXPECT_FALSE(CreateFolderTree((file + "/sub").c_str()));
  EXPECT_FALSE(CreateFolderTree(file.c_str()));
  std::ifstream in(file);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
  EXPECT_FALSE(CreateFolderTree(""));
}

}  // namespace
