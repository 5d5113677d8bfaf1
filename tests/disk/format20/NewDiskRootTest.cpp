// The root a new format 2.0 disk is born with: written when the disk's place is empty,
// refused (xFileExists, nothing written) where another disk's objects or root are; in
// memory and on s3rver, where a disk is a folder of a bucket its neighbours share; and
// behind the fault proxy: a root another writer put there after the listing, a write
// whose answer was lost, a write that never landed.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/format20/AdvObjectNames.h"
#include "disk/format20/NewDiskRoot.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/MemoryStorageRequest.h"

namespace {

// Every object of the place: name -> bytes.
std::map<std::string, std::string> Objects(BaseStorageRequest& storage) {
  std::vector<std::string> names;
  storage.GetObjectListCB(
      "",
      [](FoundObjectType type, const char* name, int64_t, int64_t, const char*, void* p) {
        if (type == fotObject) static_cast<std::vector<std::string>*>(p)->push_back(name);
        return true;
      },
      &names, nullptr, 0, nullptr);
  std::map<std::string, std::string> objects;
  for (const std::string& name : names) {
    ReadSink sink;
    storage.ReadFile(name.c_str(), ReadSink::OnData, ReadSink::OnHeader, &sink, 0);
    objects[name] = sink.data;
  }
  return objects;
}

void Put(BaseStorageRequest& storage, const std::string& name, const std::string& data) {
  MemoryBody body(data);
  storage.WriteFile(name.c_str(), int64_t(data.size()), MemoryBody::Read, &body, false, nullptr, nullptr);
}

class NewDiskRootTest : public NetTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (GetParam() == Backend::kS3) bucket_ = NewS3rverBucket();
  }
  // The place of a new disk: a folder of the test's bucket on s3rver, a bucket of its
  // own in memory.
  std::unique_ptr<BaseStorageRequest> Place(const std::string& folder) {
    if (GetParam() == Backend::kS3) return NewS3Request(bucket_ + "/" + folder);
    return std::make_unique<MemoryStorageRequest>();
  }

  std::string bucket_;
};

TEST_P(NewDiskRootTest, AnEmptyPlaceGetsARootAnyObjectThereRefusesTheDisk) {
  const struct {
    const char* name;
    std::vector<std::string> held;  // objects the place holds before
  } cases[] = {
      {"empty", {}},
      {"root", {kRootPointerName}},
      {"keyfile", {"0.key"}},
      {"entry", {"ROOT/00105e5f0123456789abcdef01234567/dir/Docs"}},
      {"vault", {"BACKUPS/0D2B7D7C-0000-4000-8000-000000000001/CHUNKS/0000000001"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<BaseStorageRequest> place = Place(c.name);
    for (const std::string& name : c.held) Put(*place, name, "another disk's");
    const std::map<std::string, std::string> before = Objects(*place);
    if (c.held.empty()) {
      ClaimNewDiskRoot(*place);
      const std::map<std::string, std::string> after = Objects(*place);
      ASSERT_EQ(after.size(), 1u);
      EXPECT_EQ(after.begin()->first, kRootPointerName);
      EXPECT_EQ(after.begin()->second.size(), 16u);
      // The place is taken now: a second disk of the name is refused.
      EXPECT_EQ(CatchKD([&] { ClaimNewDiskRoot(*place); }).code, xFileExists);
      EXPECT_EQ(Objects(*place), after);
      continue;
    }
    const KDException e = CatchKD([&] { ClaimNewDiskRoot(*place); });
    EXPECT_EQ(e.code, xFileExists);
    EXPECT_EQ(Objects(*place), before) << "nothing written over another disk";
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, NewDiskRootTest, ::testing::Values(Backend::kMemory, Backend::kS3), BackendName);

// The 2.0 disks of an account are folders of one bucket: only the disk's own folder
// counts, also where another disk's name begins with it.
class NewDiskRootFoldersTest : public NetTest {};

TEST_F(NewDiskRootFoldersTest, NeighbouringFoldersDoNotTakeTheName) {
  const std::string bucket = NewS3rverBucket();
  for (const char* folder : {"photos-old", "photosx", "photo"}) ClaimNewDiskRoot(*NewS3Request(bucket + "/" + folder));
  ClaimNewDiskRoot(*NewS3Request(bucket + "/photos"));
  EXPECT_EQ(CatchKD([&] { ClaimNewDiskRoot(*NewS3Request(bucket + "/photos")); }).code, xFileExists);
  EXPECT_EQ(Objects(*NewS3Request(bucket + "/photos")).size(), 1u);
}

// On s3rver behind the fault proxy.
class NewDiskRootFaultTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    bucket_ = NewS3rverBucket();
    proxy_ = std::make_unique<FaultProxy>(SharedS3rver().Port());
  }
  void TearDown() override {
    proxy_.reset();
    NetTest::TearDown();
  }
  // The folder seen directly, or through the proxy.
  std::unique_ptr<S3Request> Direct(const std::string& folder) {
    PointS3At(SharedS3rver().Port(), S3rverPeer::kXmlNamespace);
    return NewS3Request(bucket_ + "/" + folder);
  }
  std::unique_ptr<S3Request> Proxied(const std::string& folder) {
    PointS3At(proxy_->Port(), S3rverPeer::kXmlNamespace);
    return NewS3Request(bucket_ + "/" + folder);
  }
  // A listing of the folder that shows nothing, as it was before another writer came.
  std::string EmptyListingRule(const std::string& folder) {
    const std::string body = std::string("<ListBucketResult xmlns=\\\"") + S3rverPeer::kXmlNamespace + "\\\"><Name>" +
                             bucket_ + "</Name><Prefix>" + folder +
                             "/</Prefix><IsTruncated>false</IsTruncated></ListBucketResult>";
    return R"({"match": "GET /)" + bucket_ + "?prefix=" + folder +
           R"(%2f", "fault": "status", "code": 200, "body": ")" + body + R"("})";
  }
  std::string RootWriteRule(const std::string& folder, const std::string& fault) {
    return R"({"match": "PUT /)" + bucket_ + "/" + folder + "/" + kRootPointerName + R"( ", )" + fault + "}";
  }

  std::string bucket_;
  std::unique_ptr<FaultProxy> proxy_;
};

// A store that honours "If-None-Match: *" refuses the root when another writer put one
// there after the listing: the disk is refused and the other root stays.
TEST_F(NewDiskRootFaultTest, ARootWrittenAfterTheListingIsKeptAndTheDiskRefused) {
  Put(*Direct("raced"), kRootPointerName, "the other root!");
  proxy_->Add("[" + EmptyListingRule("raced") + "," + RootWriteRule("raced", R"("fault": "status", "code": 412)") +
              "]");
  const KDException e = CatchKD([&] { ClaimNewDiskRoot(*Proxied("raced")); });
  EXPECT_EQ(e.code, xFileExists);
  EXPECT_EQ(Objects(*Direct("raced")), (std::map<std::string, std::string>{{kRootPointerName, "the other root!"}}));
}

// The root landed but its answer was lost: it is this disk's own, and the disk is made.
TEST_F(NewDiskRootFaultTest, ARootWhoseAnswerWasLostIsTheDisksOwn) {
  proxy_->Add("[" + RootWriteRule("landed", R"("fault": "land")") + "]");
  EXPECT_NO_THROW(ClaimNewDiskRoot(*Proxied("landed")));
  const std::map<std::string, std::string> objects = Objects(*Direct("landed"));
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects.begin()->second.size(), 16u);
}

// A write that never reached the store passes its failure on and takes nothing: the
// name is free for the next try.
TEST_F(NewDiskRootFaultTest, AWriteThatNeverLandedLeavesTheNameFree) {
  proxy_->Add("[" + RootWriteRule("cut", R"("fault": "drop", "after": 0, "times": -1)") + "]");
  const KDException e = CatchKD([&] { ClaimNewDiskRoot(*Proxied("cut")); });
  EXPECT_NE(e.code, 0);
  EXPECT_NE(e.code, xFileExists);
  EXPECT_TRUE(Objects(*Direct("cut")).empty());
  proxy_->Clear();
  EXPECT_NO_THROW(ClaimNewDiskRoot(*Proxied("cut")));
}

}  // namespace
