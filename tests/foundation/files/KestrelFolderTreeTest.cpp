/*
 * Runs the folder helpers against real trees in temporary folders: deleting a tree, telling empty
 * folders and ones with subfolders, and testing whether a folder can be written. The trees are
 * built with std::filesystem, then the return value and, where it matters, what is left on disk
 * are checked. The waiting test runs the call on a second thread and moves a manual clock forward,
 * so no real quarter second has to pass.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/files/KestrelFolderTree.h"
#include "tests/support/CatchKD.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

TEST(FolderTree, DeleteRemovesFoldersAndFilesButNoLinks) {
  TempDir dir, outside;
  std::ofstream(outside.File("keep")) << "x";
  fs::create_directories(dir.File("t/a/b"));
  std::ofstream(dir.File("t/a/b/f")) << "1";
  std::ofstream(dir.File("t/g")) << "2";
  EXPECT_EQ(DeleteDirectoryTree(dir.File("t").c_str()), 0);
  EXPECT_FALSE(fs::exists(dir.File("t")));

  // A link is neither followed nor removed, so its folder stays.
  fs::create_directories(dir.File("u/sub"));
  fs::create_symlink(outside.Path(), dir.File("u/sub/link"));
  EXPECT_EQ(DeleteDirectoryTree(dir.File("u").c_str()), -1);
  EXPECT_TRUE(fs::is_symlink(dir.File("u/sub/link")));
  EXPECT_TRUE(fs::exists(outside.File("keep")));

  // Null and empty paths count as nothing to do and give 0, while a named folder that is missing
  // gives -1.
  EXPECT_EQ(DeleteDirectoryTree(""), 0);
  EXPECT_EQ(DeleteDirectoryTree(nullptr), 0);
  EXPECT_EQ(DeleteDirectoryTree(dir.File("missing").c_str()), -1);
}

TEST(FolderTree, EmptinessAndSubfolders) {
  TempDir dir;
  fs::create_directories(dir.File("empty"));
  fs::create_directories(dir.File("files"));
  std::ofstream(dir.File("files/f")) << "";
  fs::create_directories(dir.File("linked"));
  // The link's target does not exist: the link still makes its folder non-empty but is no
  // subfolder.
  fs::create_symlink("nowhere", dir.File("linked/l"));
  fs::create_directories(dir.File("nested/child"));
  EXPECT_TRUE(IsDirectoryEmpty(dir.File("empty").c_str()));
  EXPECT_FALSE(IsDirectoryEmpty(dir.File("files").c_str()));
  EXPECT_FALSE(IsDirectoryEmpty(dir.File("linked").c_str()));
  EXPECT_FALSE(IsDirectoryEmpty(dir.File("nested").c_str()));
  EXPECT_FALSE(HasSubdirectories(dir.File("files").c_str()));
  EXPECT_FALSE(HasSubdirectories(dir.File("linked").c_str()));
  EXPECT_TRUE(HasSubdirectories(dir.File("nested").c_str()));
}

TEST(FolderTree, DirectoryAvailability) {
  TempDir dir;
  fs::create_directories(dir.File("withfile"));
  std::ofstream(dir.File("withfile/f")) << "";
  fs::create_directories(dir.File("empty"));
  EXPECT_TRUE(IsDirectoryAvailable(dir.File("withfile").c_str(), false));
  EXPECT_TRUE(IsDirectoryAvailable(dir.File("empty").c_str(), false));
  EXPECT_TRUE(fs::is_empty(dir.File("empty")));  // the write probe is gone again
  EXPECT_FALSE(IsDirectoryAvailable(dir.File("missing").c_str(), false));
  // Walking up from a missing folder finds its existing parent.
  EXPECT_TRUE(IsDirectoryAvailable(dir.File("missing/deeper").c_str(), true));
  // The walk stops below the top-level folders.
  EXPECT_FALSE(IsDirectoryAvailable("/no-such-top/a/b", true));
  // A null path is an assertion failure, not a false result; the details hold the text of the
  // failed condition.
  EXPECT_EQ(CatchKD([] { IsDirectoryAvailable(nullptr, false); }).errorDetails, CStr("0 != backupDir"));
}

TEST(FolderTree, WaitingTriesOnceMoreAfterAQuarterSecond) {
  TempDir dir;
  ManualClock clock;
  EXPECT_TRUE(WaitForDirectoryAvailable(dir.Path().c_str(), false));  // there: no wait at all
  EXPECT_EQ(clock.FinishedWaits(), 0);
  // Missing, then missing again after the pause; or made during the pause.
  for (const bool made : {false, true}) {
    SCOPED_TRACE(made);
    const std::string folder = dir.File(made ? "made" : "missing");
    // -1 stands for still waiting, so a call that returned early with either result is noticed.
    std::atomic<int> available{-1};
    GuardedThread waiter([&] { available = WaitForDirectoryAvailable(folder.c_str(), false) ? 1 : 0; });
    // The waiter has to be in its pause before the folder is made; otherwise the first try could
    // find it and no pause would happen.
    ASSERT_TRUE(clock.AwaitWaiters(1));
    if (made) fs::create_directory(folder);
    // The pause is 250 ms: after 249 the call must still be waiting, and the one more ends it.
    clock.Advance(249);
    ASSERT_TRUE(clock.AwaitSettled());
    EXPECT_EQ(clock.Waiters(), 1) << "a pause shorter than a quarter second";
    EXPECT_EQ(available.load(), -1);
    clock.Advance(1);
    waiter.join();
    EXPECT_EQ(available.load(), made ? 1 : 0);
  }
}

}  // namespace
