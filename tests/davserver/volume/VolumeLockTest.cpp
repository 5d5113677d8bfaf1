// WebDAV locks held by the volume: a second writer without the lock's token is refused
// (423) and its bytes never replace the lock holder's; the holder writes with its token;
// a folder's depth-infinity lock guards new members; a refresh keeps the token; UNLOCK
// ends the lock; PROPFIND shows it. litmus's locks suite (VolumeLitmusWriteTest) covers
// the protocol's other cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "davserver/volume/KDVolumeLocks.h"
#include "tests/davserver/volume/VolumeFixture.h"
#include "tests/davserver/volume/VolumeTestSupport.h"

namespace {

// One user filling the table meets its own limit; another user still gets a lock.
TEST(VolumeLockTable, OneUserCannotTakeEveryLock) {
  KDVolumeLocks locks([] { return int64_t(1000); });
  const auto take = [&](uint32_t uid, size_t n) {
    KDVolumeLocks::Lock lock;
    lock.path = ("/u" + std::to_string(uid) + "/f" + std::to_string(n)).c_str();
    lock.token = KDVolumeLocks::NewToken();
    lock.holder = uid;
    bool full = false;
    const bool granted = locks.Acquire(lock, full);
    return granted ? std::string("granted") : full ? std::string("full") : std::string("conflict");
  };
  for (size_t n = 0; n < KDVolumeLocks::kMaxLocksPerUser; n++) ASSERT_EQ(take(1002, n), "granted") << n;
  EXPECT_EQ(take(1002, KDVolumeLocks::kMaxLocksPerUser), "full");
  EXPECT_EQ(take(1003, 0), "granted");
  EXPECT_EQ(locks.Count(), KDVolumeLocks::kMaxLocksPerUser + 1);
}

class VolumeLockTest : public VolumeDiskTest {
 protected:
  // LOCK of a target: the reply; token gets the Lock-Token's value without brackets.
  HttpReply Lock(const std::string& target, const std::string& scope, const std::string& depth, std::string& token) {
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:" + scope +
        "/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner>second editor</D:owner></D:lockinfo>";
    HttpReply reply = Exchange(port_, "LOCK", target, "Depth: " + depth + "\r\nTimeout: Second-600\r\n", body);
    token = reply.Header("Lock-Token");
    if (token.size() > 2) token = token.substr(1, token.size() - 2);
    return reply;
  }
  static std::string If(const std::string& token) { return "If: (<" + token + ">)\r\n"; }
};

TEST_F(VolumeLockTest, AnExclusiveLockKeepsOtherWritersOut) {
  Put("/l/doc.txt", "first editor's text");
  std::string token;
  const HttpReply locked = Lock("/disk/l/doc.txt", "exclusive", "0", token);
  ASSERT_EQ(locked.status, 200) << locked.head;
  ASSERT_EQ(token.rfind("opaquelocktoken:", 0), 0u) << locked.head;
  EXPECT_NE(locked.body.find("<a:locktoken><a:href>" + token + "</a:href>"), std::string::npos) << locked.body;
  EXPECT_NE(locked.body.find("<a:timeout>Second-600</a:timeout>"), std::string::npos) << locked.body;

  // Another writer: every change is refused and nothing changes.
  std::string other;
  EXPECT_EQ(Lock("/disk/l/doc.txt", "exclusive", "0", other).status, 423);
  EXPECT_EQ(Lock("/disk/l/doc.txt", "shared", "0", other).status, 423);
  const std::string dest = "Destination: http://" + Host() + "/disk/l/doc.txt\r\n";
  Put("/l/other.txt", "other");
  struct Refused {
    const char* method;
    std::string target;
    std::string headers;
    std::string body;
  };
  const std::vector<Refused> refused = {
      {"PUT", "/disk/l/doc.txt", "", "second editor's text"},
      {"PUT", "/disk/l/doc.txt", If("opaquelocktoken:00000000-0000-0000-0000-000000000000"), "second editor's text"},
      {"DELETE", "/disk/l/doc.txt", "", ""},
      {"MOVE", "/disk/l/doc.txt", "Destination: http://" + Host() + "/disk/l/moved.txt\r\n", ""},
      {"COPY", "/disk/l/other.txt", dest, ""},
      {"MOVE", "/disk/l/other.txt", dest, ""},
      {"PROPPATCH", "/disk/l/doc.txt", "",
       "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:schemas-microsoft-com:\"><D:set>"
       "<D:prop><Z:Win32FileAttributes>00000020</Z:Win32FileAttributes></D:prop></D:set></D:propertyupdate>"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target + " " + r.headers);
    const HttpReply reply = Exchange(port_, r.method, r.target, r.headers, r.body);
    // A token nobody holds fails the If header itself (412); none at all is 423.
    EXPECT_EQ(reply.status, r.headers.rfind("If:", 0) == 0 ? 412 : 423) << reply.head;
    EXPECT_EQ(Read("/l/doc.txt"), "first editor's text");
    EXPECT_TRUE(Exists("/l/other.txt"));
    EXPECT_FALSE(Exists("/l/moved.txt"));
  }

  // Discovery, a refresh with the same token, then the holder's own write.
  const HttpReply found = Exchange(port_, "PROPFIND", "/disk/l/doc.txt", "Depth: 0\r\n",
                                   "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:lockdiscovery/>"
                                   "<D:supportedlock/></D:prop></D:propfind>");
  EXPECT_EQ(found.status, 207);
  EXPECT_NE(found.body.find("<a:lockdiscovery><a:activelock>"), std::string::npos) << found.body;
  EXPECT_NE(found.body.find(token), std::string::npos) << found.body;
  EXPECT_NE(found.body.find("<a:supportedlock>"), std::string::npos) << found.body;
  const HttpReply refreshed = Exchange(port_, "LOCK", "/disk/l/doc.txt", If(token) + "Timeout: Second-60\r\n");
  EXPECT_EQ(refreshed.status, 200) << refreshed.head;
  EXPECT_NE(refreshed.body.find(token), std::string::npos) << refreshed.body;
  EXPECT_EQ(Exchange(port_, "PUT", "/disk/l/doc.txt", If(token), "first editor's edit").status, 204);
  EXPECT_EQ(Read("/l/doc.txt"), "first editor's edit");

  // UNLOCK with another token changes nothing; with the lock's, the file is free again.
  EXPECT_EQ(Exchange(port_, "UNLOCK", "/disk/l/doc.txt", "Lock-Token: <opaquelocktoken:nobody>\r\n").status, 409);
  EXPECT_EQ(Exchange(port_, "UNLOCK", "/disk/l/doc.txt", "Lock-Token: <" + token + ">\r\n").status, 204);
  EXPECT_EQ(Exchange(port_, "PUT", "/disk/l/doc.txt", "", "anyone's text").status, 204);
  EXPECT_EQ(Read("/l/doc.txt"), "anyone's text");
}

TEST_F(VolumeLockTest, AFolderLockGuardsItsMembersAndSharedLocksShare) {
  Put("/f/a.txt", "a");
  std::string token;
  ASSERT_EQ(Lock("/disk/f", "exclusive", "infinity", token).status, 200);
  EXPECT_EQ(Exchange(port_, "PUT", "/disk/f/new.txt", "", "n").status, 423);
  EXPECT_EQ(Exchange(port_, "MKCOL", "/disk/f/sub").status, 423);
  EXPECT_EQ(Exchange(port_, "DELETE", "/disk/f/a.txt").status, 423);
  std::string inner;
  EXPECT_EQ(Lock("/disk/f/a.txt", "shared", "0", inner).status, 423);
  EXPECT_FALSE(Exists("/f/new.txt"));
  EXPECT_TRUE(Exists("/f/a.txt"));
  EXPECT_EQ(Exchange(port_, "PUT", "/disk/f/new.txt", If(token), "n").status, 201);
  EXPECT_EQ(Exchange(port_, "DELETE", "/disk/f", If(token)).status, 204);
  EXPECT_FALSE(Exists("/f/a.txt"));
  // The deleted folder's lock went with it.
  Put("/f/b.txt", "b");
  EXPECT_EQ(Exchange(port_, "PUT", "/disk/f/b.txt", "", "free").status, 204);

  // Two shared locks on one file; a lock on a new name makes an empty file (201).
  std::string first, second;
  EXPECT_EQ(Lock("/disk/f/b.txt", "shared", "0", first).status, 200);
  EXPECT_EQ(Lock("/disk/f/b.txt", "shared", "0", second).status, 200);
  EXPECT_NE(first, second);
  EXPECT_EQ(Exchange(port_, "PUT", "/disk/f/b.txt", If(second), "shared write").status, 204);
  std::string fresh;
  EXPECT_EQ(Lock("/disk/f/locked-new.txt", "exclusive", "0", fresh).status, 201);
  EXPECT_TRUE(Exists("/f/locked-new.txt"));
  EXPECT_EQ(Read("/f/locked-new.txt"), "");
}

}  // namespace
