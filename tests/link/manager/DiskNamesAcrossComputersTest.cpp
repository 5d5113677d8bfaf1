// Two computers on one storage account (the shared s3rver): this computer's service,
// reached over its link through the calls the monitor's windows make, and another
// computer's service (a disk manager of its own, with its own settings file and caches).
// Each disk is one thing in one place: a new disk is listed on the other computer at
// once; a name the other computer uses is refused, its disk stays whole and opens there
// as before, and it can be added here only as that same disk with its own password; a
// creation given up (a cancelled wizard) leaves no settings entry, key file or root, and
// a restart brings nothing back; a password change or removal of a saved disk reaches
// the settings file at once, alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/BucketConfig.h"
#include "config/BucketNames.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "disk/vocabulary/OperationReport.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/host/KDService.h"
#include "link/manager/KDManagerProxy.h"
#include "link/session/KDServiceProxy.h"
#include "link/transport/KXRTransport.h"
#include "net/services/FoundBucketInfo.h"
#include "service/bucket/BucketManager.h"
#include "service/manager/KestrelDiskManager.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/Eventually.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/QuietManagerEvents.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }
std::string Unique(const std::string& stem) { return stem + "-" + std::to_string(getpid()); }

// Every object of a disk's folder: name -> bytes.
std::map<std::string, std::string> FolderObjects(const std::string& bucketName) {
  std::unique_ptr<S3Request> folder = NewS3Request(bucketName);
  std::vector<std::string> names;
  folder->GetObjectListCB(
      "",
      [](FoundObjectType type, const char* name, int64_t, int64_t, const char*, void* p) {
        if (type == fotObject) static_cast<std::vector<std::string>*>(p)->push_back(name);
        return true;
      },
      &names, nullptr, 0, nullptr);
  std::map<std::string, std::string> objects;
  for (const std::string& name : names) {
    ReadSink sink;
    folder->ReadFile(name.c_str(), ReadSink::OnData, ReadSink::OnHeader, &sink, 0);
    objects[name] = sink.data;
  }
  return objects;
}

const FoundBucketInfo* Listed(const FoundBucketList& list, const std::string& bucketName) {
  for (const FoundBucketInfo* found = list.First(); found; found = FoundBucketList::Next(found))
    if (Str(found->fileName) == bucketName) return found;
  return nullptr;
}

const BucketConfig* Holds(const GlobalConfig& config, const std::string& bucketName) {
  for (const BucketConfig* bucket : config.buckets)
    if (Str(bucket->bucketName.value) == bucketName) return bucket;
  return nullptr;
}

class DiskNamesAcrossComputersTest : public S3rverTest {
 protected:
  void SetUp() override {
    S3rverTest::SetUp();
    check_ = std::make_unique<OnlineCheckStandin>();
    settings_.Root().computerName.Set("this-pc");
    StartThisComputer();
    proxy_->SetConfig(ParseConfigFromLink(SerializeConfigForLink(settings_.Root()), false));
    proxy_->Startup();
    proxy_->SaveConfig(true);
  }
  void TearDown() override {
    if (other_) other_->Shutdown();
    other_.reset();
    StopThisComputer();
    check_.reset();
    S3rverTest::TearDown();
  }

  // ---- this computer: its service over the link, its settings in settingsFile_

  void StartThisComputer() {
    KXRTransport::ResetTransport();
    KDService::Options options;
    options.port = FreeLoopbackPort();
    options.settingsPath = CStr(settingsFile_.c_str());
    service_ = std::make_unique<KDService>(options, KDService::Clock(), [](KestrelDiskManager& manager) {
      manager.SetLoginHandler([](KestrelDiskManager&, bool) {});
      manager.SetUpdateCheck([](const char*, IUpdaterResponse*, bool, int) {});
    });
    service_->Tick();  // loads the settings file, binds the endpoint
    KXRTransport::SetServiceAddress("127.0.0.1", options.port);
    KXRMethodCall hello("Hello");
    hello.AddParam("name", KDServiceProxy::kProductName);
    hello.AddParam("major", 3);
    hello.AddParam("minor", 97);
    hello.EndParams();
    KXRMethodResponse response;
    KXRTransport::GetTransport()->Send(hello, response, 10);
    proxy_ = std::make_unique<KDManagerProxy>(nullptr);
    proxy_->ManagerRetain();
  }
  void StopThisComputer() {
    proxy_.reset();
    service_.reset();
    KXRTransport::ResetTransport();
  }
  // The service ends and starts again with what its settings file holds.
  void RestartThisComputer() {
    StopThisComputer();
    StartThisComputer();
    if (proxy_->IsConfigured()) proxy_->Startup();
  }
  // The settings file of this computer as the next start reads it.
  std::unique_ptr<GlobalConfig> SavedHere() {
    auto saved = std::make_unique<GlobalConfig>();
    EXPECT_TRUE(LoadConfigFile(settingsFile_.c_str(), *saved, "", false, kSettingsLocationMachine));
    return saved;
  }
  bool RunsHere(const std::string& bucketName) {
    const std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
    const BucketConfig* bucket = Holds(*active, bucketName);
    return bucket && service_->GetManager()->FindBucketManager(bucket->bucketID.value) != nullptr;
  }

  // ---- the other computer: a disk manager with its own settings file and caches

  KestrelDiskManager& Other() {
    if (!other_) {
      other_ = std::make_unique<KestrelDiskManager>(&otherEvents_, nullptr);
      other_->SetLoginHandler([](KestrelDiskManager&, bool) {});
      other_->SetUpdateCheck([](const char*, IUpdaterResponse*, bool, int) {});
      if (!other_->LoadConfig("", false, otherFile_.c_str())) {
        auto config = std::make_unique<GlobalConfig>(otherSettings_.Root(), false);
        config->computerName.Set("other-pc");
        other_->SetConfig(std::move(config));
      }
      other_->Startup();
    }
    return *other_;
  }
  void RestartOther() {
    other_->Shutdown();
    other_.reset();
    Other();
  }
  bool RunsThere(const std::string& bucketName) {
    const std::unique_ptr<GlobalConfig> active = Other().GetActiveConfiguration();
    const BucketConfig* bucket = Holds(*active, bucketName);
    return bucket && Other().FindBucketManager(bucket->bucketID.value) != nullptr;
  }

  // A new 2.0 disk of the stored account made as the create page makes it (created,
  // added, its password set when it has one) and saved; answers its bucket name.
  static std::string MakeDisk(IKDManager& computer, const std::string& display, const char* password,
                              int* bucketID = nullptr) {
    std::unique_ptr<BucketConfig> made =
        computer.CreateBucket(btAdv, atAmazonPersonal, display.c_str(), 0, S3rverPeer::kAccessKey);
    EXPECT_NE(made, nullptr);
    if (!made) return "";
    const std::string name = Str(made->bucketName.value);
    const int id = computer.AddBucket(std::move(made));
    EXPECT_GT(id, 0);
    if (*password) {
      EXPECT_TRUE(computer.ChangeBucketPassword(id, password, password, false, nullptr));
    }
    computer.SaveConfig(true);
    if (bucketID) *bucketID = id;
    return name;
  }

  TestRoot root_;
  TempDir dir_{"kdtwopcs"};
  const std::string settingsFile_ = dir_.File("this-settings.xml");
  const std::string otherFile_ = dir_.File("other-settings.xml");
  std::unique_ptr<OnlineCheckStandin> check_;
  TestSettings settings_;
  TestSettings otherSettings_;
  std::unique_ptr<KDService> service_;
  std::unique_ptr<KDManagerProxy> proxy_;
  QuietManagerEvents otherEvents_;
  std::unique_ptr<KestrelDiskManager> other_;
};

// A disk exists in the storage from its creation, standard security or high: the other
// computer lists it before anything is written to it, whichever computer made it.
TEST_F(DiskNamesAcrossComputersTest, ANewDiskIsListedOnTheOtherComputerAtOnce) {
  const struct {
    const char* stem;
    const char* password;
    bool madeHere;
  } cases[] = {
      {"standard-there", "", false},
      {"high-there", "the password", false},
      {"standard-here", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    const std::string display = Unique(c.stem);
    const std::string name =
        c.madeHere ? MakeDisk(*proxy_, display, c.password) : MakeDisk(Other(), display, c.password);
    const std::map<std::string, std::string> objects = FolderObjects(name);
    ASSERT_EQ(objects.count("0.dir"), 1u);
    EXPECT_EQ(objects.at("0.dir").size(), 16u);
    EXPECT_EQ(objects.size(), *c.password ? 2u : 1u) << "the root, and the key file of a disk with a password";

    const FoundBucketListPtr list = c.madeHere ? Other().GetBucketList() : proxy_->GetBucketList();
    const FoundBucketInfo* found = Listed(*list, name);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(Str(found->displayName), display);
    EXPECT_EQ(found->type, btAdv);
  }
}

// The name of the other computer's disk, whatever the security of either disk, is
// refused here; nothing of that disk changes, it opens there as before (a standard disk
// asks no password), and it is added here only as that same disk, through its own
// password check.
TEST_F(DiskNamesAcrossComputersTest, TheOtherComputersDiskNameIsRefusedAndItsDiskStaysWhole) {
  const struct {
    const char* stem;
    const char* theirs;  // the other computer's password
    const char* mine;    // the password this computer would give its new disk
  } cases[] = {
      {"std-std", "", ""},
      {"std-high", "", "mine"},
      {"high-std", "theirs", ""},
      {"high-high", "theirs", "mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    const std::string display = Unique(c.stem);
    const std::string name = MakeDisk(Other(), display, c.theirs);
    const std::map<std::string, std::string> before = FolderObjects(name);

    const KDException refused =
        CatchKD([&] { proxy_->CreateBucket(btAdv, atAmazonPersonal, display.c_str(), 0, S3rverPeer::kAccessKey); });
    EXPECT_EQ(refused.code, xFileExists) << Str(refused.errorDetails);
    EXPECT_EQ(Holds(*proxy_->GetActiveConfiguration(), name), nullptr);
    EXPECT_EQ(FolderObjects(name), before) << "no key file, root or file of this computer in the other's disk";

    RestartOther();
    EXPECT_TRUE(RunsThere(name));
    const std::unique_ptr<GlobalConfig> there = Other().GetActiveConfiguration();
    const BucketConfig* theirs = Holds(*there, name);
    ASSERT_NE(theirs, nullptr);
    EXPECT_TRUE(Other().CheckBucketPassword(*theirs, c.theirs));

    // Added here the way an existing disk is: as listed, checked with its own password.
    const FoundBucketListPtr list = proxy_->GetBucketList();
    const FoundBucketInfo* found = Listed(*list, name);
    ASSERT_NE(found, nullptr);
    std::unique_ptr<BucketConfig> existing = BucketConfigFromFound(*found);
    EXPECT_EQ(proxy_->CheckBucketPassword(*existing, ""), *c.theirs == '\0');
    // A disk without a password opens with any.
    EXPECT_EQ(proxy_->CheckBucketPassword(*existing, c.mine), *c.theirs == '\0' || std::string(c.mine) == c.theirs);
    ASSERT_TRUE(proxy_->CheckBucketPassword(*existing, c.theirs));
    existing->encryptionKey.Set(c.theirs);
    const int id = proxy_->AddBucket(std::move(existing));
    EXPECT_GT(id, 0);
    EXPECT_TRUE(RunsHere(name));
    EXPECT_EQ(FolderObjects(name), before);
    proxy_->RemoveBucket(id);
  }
}

// The wizard's creation given up over the link (CreateBucket, AddBucket, the password,
// then the cancel: RemoveBucket and DeleteBucket): the settings file never held the disk,
// its key file and root are gone, the other computer does not list it, and a restart
// brings nothing back.
TEST_F(DiskNamesAcrossComputersTest, ACancelledCreationLeavesNothingAndARestartBringsNothingBack) {
  const std::string fileBefore = ReadWholeFile(settingsFile_);
  const std::string display = Unique("cancelled");
  std::unique_ptr<BucketConfig> made =
      proxy_->CreateBucket(btAdv, atAmazonPersonal, display.c_str(), 0, S3rverPeer::kAccessKey);
  ASSERT_NE(made, nullptr);
  const std::string name = Str(made->bucketName.value);
  const int id = proxy_->AddBucket(std::move(made));
  ASSERT_GT(id, 0);
  ASSERT_TRUE(proxy_->ChangeBucketPassword(id, "pw", "pw", false, nullptr));
  EXPECT_EQ(ReadWholeFile(settingsFile_), fileBefore) << "a disk not saved stays out of the settings file";
  EXPECT_EQ(FolderObjects(name).size(), 2u);  // its root and key file

  proxy_->RemoveBucket(id);
  proxy_->DeleteBucket(atAmazonPersonal, name.c_str(), S3rverPeer::kAccessKey);
  ASSERT_TRUE(Eventually([&] {
    const std::unique_ptr<OperationReport> report = proxy_->GetActiveOperationReport(0);
    return (!report || !report->First()) && FolderObjects(name).empty();
  }));
  EXPECT_EQ(ReadWholeFile(settingsFile_), fileBefore);
  EXPECT_EQ(Holds(*SavedHere(), name), nullptr);
  EXPECT_EQ(Listed(*Other().GetBucketList(), name), nullptr);

  RestartThisComputer();
  EXPECT_EQ(Holds(*proxy_->GetActiveConfiguration(), name), nullptr);
  // The name is free again, on either computer.
  EXPECT_NE(Other().CreateBucket(btAdv, atAmazonPersonal, display.c_str(), 0, S3rverPeer::kAccessKey), nullptr);
}

// A saved disk: its new password is in the settings file when the call returns, and its
// removal too, each without the changes not saved yet (a disk being made beside it);
// the restarted service opens it with the new password, and after the removal has it no
// more.
TEST_F(DiskNamesAcrossComputersTest, ASavedDisksPasswordChangeAndRemovalReachTheSettingsFileAlone) {
  int savedID = 0;
  const std::string saved = MakeDisk(*proxy_, Unique("saved"), "", &savedID);
  std::unique_ptr<BucketConfig> made =
      proxy_->CreateBucket(btAdv, atAmazonPersonal, Unique("unsaved").c_str(), 0, S3rverPeer::kAccessKey);
  ASSERT_NE(made, nullptr);
  const std::string unsaved = Str(made->bucketName.value);
  ASSERT_GT(proxy_->AddBucket(std::move(made)), 0);

  ASSERT_TRUE(proxy_->ChangeBucketPassword(savedID, "", "new password", false, nullptr));
  {
    const std::unique_ptr<GlobalConfig> file = SavedHere();
    const BucketConfig* entry = Holds(*file, saved);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(Str(entry->encryptionKey.value), "new password");
    EXPECT_EQ(Holds(*file, unsaved), nullptr);
  }
  RestartThisComputer();
  EXPECT_TRUE(RunsHere(saved));
  EXPECT_EQ(Holds(*proxy_->GetActiveConfiguration(), unsaved), nullptr);
  const std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
  const BucketConfig* running = Holds(*active, saved);
  ASSERT_NE(running, nullptr);
  EXPECT_TRUE(proxy_->CheckBucketPassword(*running, "new password"));

  proxy_->RemoveBucket(running->bucketID.value);
  EXPECT_EQ(Holds(*SavedHere(), saved), nullptr);
  RestartThisComputer();
  EXPECT_EQ(Holds(*proxy_->GetActiveConfiguration(), saved), nullptr);
}

}  // namespace
