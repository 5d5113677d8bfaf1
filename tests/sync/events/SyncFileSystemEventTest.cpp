// The event record: the other side's path derived by swapping roots, destinations, and
// equality over side, kind, type and the four paths only.
#include <gtest/gtest.h>

#include <string>

#include "sync/events/SyncFileSystemEvent.h"

namespace {

// Each case gives a path on one side together with both roots. The expected path on the other side
// is what remains after the path's own root, put behind the other root: "/home/u/Sync/sub" less
// "/home/u/Sync" leaves "/sub", which gives "/Docs/sub".
TEST(SyncFileSystemEvent, ThePathOfTheOtherSideSwapsTheRoots) {
  struct Case {
    const char* path;
    int side;
    const char* localRoot;
    const char* remoteRoot;
    const char* local;
    const char* remote;
  };
  // The roots carry no trailing slash, so the remainder brings its own. A path equal to its root
  // leaves an empty remainder and must give the bare other root.
  const Case cases[] = {
      {"/home/u/Sync/sub", kSyncSideLocal, "/home/u/Sync", "/Docs", "/home/u/Sync/sub", "/Docs/sub"},
      {"/home/u/Sync", kSyncSideLocal, "/home/u/Sync", "/Docs", "/home/u/Sync", "/Docs"},
      // A sync folder at the top of the online disk ("/" less its trailing "/").
      {"/home/u/Sync/a/b", kSyncSideLocal, "/home/u/Sync", "", "/home/u/Sync/a/b", "/a/b"},
      {"/Docs/x/y.txt", kSyncSideRemote, "/home/u/Sync", "/Docs", "/home/u/Sync/x/y.txt", "/Docs/x/y.txt"},
      {"/a/b", kSyncSideRemote, "/home/u/Sync", "", "/home/u/Sync/a/b", "/a/b"},
  };
  for (const Case& c : cases) {
    const SyncFileSystemEvent e(9, true, fseFile, kChangeCreated, c.path, c.side, c.localRoot, c.remoteRoot);
    EXPECT_EQ(std::string(e.localPath.View()), c.local) << c.path;
    EXPECT_EQ(std::string(e.remotePath.View()), c.remote) << c.path;
    // The constructor leaves both destinations empty; they are filled through SetDestination.
    EXPECT_TRUE(e.destLocalPath.IsEmpty());
    EXPECT_TRUE(e.destRemotePath.IsEmpty());
    EXPECT_EQ(e.bucketID, 9);
    EXPECT_TRUE(e.rescan);
    EXPECT_EQ(e.fse, fseFile);
    EXPECT_EQ(e.type, kChangeCreated);
    EXPECT_EQ(e.side, c.side);
  }
}

// The event starts on the remote side and its destination is then given as a local path, so side
// must follow the latest SetDestination call and not the constructor.
TEST(SyncFileSystemEvent, ADestinationFillsBothPathsAndTheSide) {
  SyncFileSystemEvent e(1, false, fseFile, kChangeMoved, "/Docs/a.txt", kSyncSideRemote, "/l/Sync", "/Docs");
  e.SetDestination("/l/Sync/b/a.txt", kSyncSideLocal, "/l/Sync", "/Docs");
  EXPECT_EQ(std::string(e.destLocalPath.View()), "/l/Sync/b/a.txt");
  EXPECT_EQ(std::string(e.destRemotePath.View()), "/Docs/b/a.txt");
  EXPECT_EQ(e.side, kSyncSideLocal);
  // A second call on the same event must replace the first destination: "/c/a.txt" behind the
  // local root, with nothing left of "/b".
  e.SetDestination("/Docs/c/a.txt", kSyncSideRemote, "/l/Sync", "/Docs");
  EXPECT_EQ(std::string(e.destLocalPath.View()), "/l/Sync/c/a.txt");
  EXPECT_EQ(e.side, kSyncSideRemote);
}

TEST(SyncFileSystemEvent, EqualityIgnoresBucketAndRescanOnly) {
  const SyncFileSystemEvent base(1, false, fseFolder, kChangeMoved, "/l/S/a", kSyncSideLocal, "/l/S", "/R");
  struct Case {
    const char* change;
    // The lambdas capture nothing, so they convert to plain function pointers. Each alters at most
    // one field, so a failure names the field responsible.
    void (*apply)(SyncFileSystemEvent&);
    bool equal;
  };
  const Case cases[] = {
      {"nothing", [](SyncFileSystemEvent&) {}, true},
      {"bucket id", [](SyncFileSystemEvent& e) { e.bucketID = 2; }, true},
      {"rescan", [](SyncFileSystemEvent& e) { e.rescan = true; }, true},
      {"side", [](SyncFileSystemEvent& e) { e.side = kSyncSideRemote; }, false},
      {"kind", [](SyncFileSystemEvent& e) { e.fse = fseFile; }, false},
      {"type", [](SyncFileSystemEvent& e) { e.type = kChangeChanged; }, false},
      {"local path", [](SyncFileSystemEvent& e) { e.localPath = "/l/S/b"; }, false},
      {"remote path", [](SyncFileSystemEvent& e) { e.remotePath = "/R/b"; }, false},
      {"destination", [](SyncFileSystemEvent& e) { e.destLocalPath = "/l/S/c"; }, false},
      {"remote destination", [](SyncFileSystemEvent& e) { e.destRemotePath = "/R/c"; }, false},
      // Byte for byte: no folding of case.
      {"letter case", [](SyncFileSystemEvent& e) { e.localPath = "/l/S/A"; }, false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one case's change from reaching the next.
    SyncFileSystemEvent other = base;
    c.apply(other);
    EXPECT_EQ(other == base, c.equal) << c.change;
    // Inequality is checked as well, so the two operators cannot drift apart.
    EXPECT_EQ(other != base, !c.equal) << c.change;
  }
}

}  // namespace
