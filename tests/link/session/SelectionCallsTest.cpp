// kd-test-labels: threads
// The "backupsel." and "bjo." methods of the objects the session makes, called through
// the dispatcher as given callers on a temporary tree: one call at a time per controller,
// share passwords only for callers who may read secrets, the batches of "backupsel.Think",
// the wire names, unknown names and malformed configuration texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "foundation/base/KDException.h"
#include "service/selection/BackupSelectionController.h"
#include "service/selection/SelectionCodes.h"
#include "service/selection/SelectionConfigText.h"
#include "tests/link/session/SessionTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"

namespace {

namespace fs = std::filesystem;

std::string Str(const CStr& s) { return std::string(s.View()); }

void WriteFile(const std::string& path, size_t bytes) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

Param BoolParam(const char* name, bool value) {
  return {name, value ? "<boolean>1</boolean>" : "<boolean>0</boolean>"};
}

// The node of a path in a local view; null when it is not listed.
const SelectionTreeNode* NodeOf(const SelectionTreeNode* node, const std::string& path) {
  if (node->kind == kNodeFolder && Str(node->path) == path) return node;
  for (const SelectionTreeNode* c = node->children.First(); c; c = SelectionTreeNode::ChildList::Next(c))
    if (const SelectionTreeNode* found = NodeOf(c, path)) return found;
  return nullptr;
}

// The records of a "backupsel.Think" answer as they stand on the wire.
std::string EventsOf(const CallResult& r) {
  const std::string open = "<param name=\"events\"><value>";
  const size_t from = r.text.find(open);
  if (from == std::string::npos) return "(no events)";
  const size_t to = r.text.find("</value></param>", from);
  return r.text.substr(from + open.size(), to - from - open.size());
}

std::vector<std::string> Records(const std::string& events) {
  std::vector<std::string> out;
  for (size_t at = 0; at < events.size();) {
    const size_t end = events.find("</event>", at);
    if (end == std::string::npos) {
      out.push_back(events.substr(at));
      break;
    }
    out.push_back(events.substr(at, end + 8 - at));
    at = end + 8;
  }
  return out;
}

// A temporary tree and a controller made by one caller over the session.
//   tree/photos/{a.jpg,b.png,notes.txt}, tree/photos/trips/2019/deep/, tree/other/loose.txt
class SelectionCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = service_.Root() + "/tree";
    fs::create_directories(tree_ + "/photos/trips/2019/deep");
    fs::create_directories(tree_ + "/other");
    WriteFile(tree_ + "/photos/a.jpg", 100);
    WriteFile(tree_ + "/photos/b.png", 200);
    WriteFile(tree_ + "/photos/notes.txt", 300);
    WriteFile(tree_ + "/other/loose.txt", 10);
    service_.Configure(0, "");
  }

  // A controller of caller's, initialised with an empty job.
  int Create(KXRCaller& caller) {
    EXPECT_TRUE(service_.Hello(&caller).ok);
    const CallResult created = service_.Call(&caller, "backupsel.Create");
    EXPECT_TRUE(created.ok) << created.message;
    const int handle = created.Int("objectHandle");
    const CallResult init =
        service_.CallHandle(&caller, handle, "backupsel.Init",
                            {StringParam("configuration", Str(WriteConfigurationText(BackupJobConfig()))),
                             StringParam("mountPaths", ""), StringParam("systemUsername", "")});
    EXPECT_TRUE(init.ok) << init.message;
    return handle;
  }
  BackupSelectionController* Controller(KXRCaller& caller, int handle) {
    KXRDispatcher::Target target = service_.Dispatcher().FindCallable(handle, caller.Identity());
    return dynamic_cast<BackupSelectionController*>(target.get());
  }
  // Expands the tree down to path; its node id.
  int Expand(KXRCaller& caller, int handle, const std::string& path) {
    const CallResult r = service_.CallHandle(&caller, handle, "backupsel.ExpandPath", {StringParam("path", path)});
    EXPECT_TRUE(r.ok) << r.message;
    BackupSelectionController* controller = Controller(caller, handle);
    std::lock_guard<std::mutex> turn(controller->CallMutex());
    const SelectionTreeNode* node = NodeOf(controller->LocalView().FindNode(0), path);
    return node ? int(node->id) : -1;
  }
  std::string ThinkAll(KXRCaller& caller, int handle) {
    std::string all;
    for (;;) {
      const CallResult r = service_.CallHandle(&caller, handle, "backupsel.Think");
      EXPECT_TRUE(r.ok) << r.message;
      const std::string events = EventsOf(r);
      if (!r.ok || events.empty()) return all;
      all += events;
    }
  }

  SessionService service_;
  std::string tree_;
};

TEST_F(SelectionCallsTest, TwoCallersOnOneControllerTakeTurns) {
  KXRCaller first = SessionService::Admin(1000);
  KXRCaller second = SessionService::Admin(1000);  // another connection of the same user
  ASSERT_TRUE(service_.Hello(&second).ok);
  const int handle = Create(first);
  const int photos = Expand(first, handle, tree_ + "/photos");
  ASSERT_GT(photos, 0);
  const auto hammer = [&](KXRCaller* caller) {
    for (int i = 0; i < 60; i++) {
      service_.CallHandle(caller, handle, "backupsel.OnNodeChecked", {IntParam("nodeID", photos)});
      service_.CallHandle(caller, handle, "backupsel.OnSelectedNodeChanged",
                          {IntParam("nodeID", photos), BoolParam("resfreshFileList", true)});
      service_.CallHandle(caller, handle, "backupsel.ExpandPlaceholderParent", {IntParam("nodeID", photos)});
      service_.CallHandle(caller, handle, "backupsel.Think");
    }
  };
  GuardedThread a(hammer, &first);
  GuardedThread b(hammer, &second);
  a.join();
  b.join();
  // An even number of checks: photos is back where it started, no backup folder.
  const CallResult job = service_.CallHandle(&first, handle, "backupsel.CreateBackupJobConfig");
  ASSERT_TRUE(job.ok) << job.message;
  const std::unique_ptr<BackupJobConfig> edited =
      ReadBackupJobText(CStr(std::string_view(job.String("configuration"))));
  EXPECT_EQ(edited->backupDirectories.Count(), 0);
}

TEST_F(SelectionCallsTest, TwoCallersOnOneOracleTakeTurns) {
  KXRCaller first = SessionService::Admin(1000);
  KXRCaller second = SessionService::Admin(1000);
  ASSERT_TRUE(service_.Hello(&first).ok);
  ASSERT_TRUE(service_.Hello(&second).ok);
  const CallResult created = service_.Call(
      &first, "bjo.Create", {StringParam("configuration", Str(WriteConfigurationText(BackupJobConfig())))});
  ASSERT_TRUE(created.ok) << created.message;
  const int h = created.Int("objectHandle");
  BackupDirectoryConfig photos;
  photos.directoryName.Set((tree_ + "/photos").c_str());
  const std::string directory = Str(WriteConfigurationText(photos));
  const auto hammer = [&](KXRCaller* caller) {
    for (int i = 0; i < 60; i++) {
      service_.CallHandle(caller, h, "bjo.StartBackupEnumeration",
                          {StringParam("configuration", directory), BoolParam("count", true)});
      service_.CallHandle(caller, h, "bjo.GetEnumerationCounts");
      service_.CallHandle(caller, h, "bjo.BackupEnumerationActive");
      service_.CallHandle(caller, h, "bjo.CancelBackupEnumeration");
    }
  };
  GuardedThread a(hammer, &first);
  GuardedThread b(hammer, &second);
  a.join();
  b.join();
  EXPECT_EQ(service_.CallHandle(&first, h, "bjo.GetEnumerationCounts").Int("count"), 0);
}

TEST_F(SelectionCallsTest, ShareLoginCarriesThePasswordOnlyToCallersWhoMayReadSecrets) {
  struct Case {
    const char* what;
    KXRCaller caller;
    const char* password;
  };
  KXRCaller guest;
  guest.front = KXRCaller::kRelay;
  guest.party = "guest@relay";
  for (const Case& c : {Case{"root", SessionService::Uid(0), "hunter2"}, Case{"a relay guest", guest, ""}}) {
    SCOPED_TRACE(c.what);
    KXRCaller caller = c.caller;
    const int handle = Create(caller);
    const int other = Expand(caller, handle, tree_ + "/other");
    // There is no place in the tree for a share: the login is kept, the call fails.
    const CallResult added = service_.CallHandle(
        &caller, handle, "backupsel.AddNetworkShare",
        {StringParam("path", tree_ + "/other"), StringParam("username", "ann"), StringParam("password", "hunter2")});
    EXPECT_EQ(added.code, xAssertFailed);
    EXPECT_EQ(added.message, "NULL != parentNode");
    ThinkAll(caller, handle);
    ASSERT_TRUE(service_
                    .CallHandle(&caller, handle, "backupsel.OnSelectedNodeChanged",
                                {IntParam("nodeID", other), BoolParam("resfreshFileList", false)})
                    .ok);
    const std::string events = ThinkAll(caller, handle);
    EXPECT_NE(events.find("<event type=\"SetBackupOptionsNetworkShareLogin\"><struct><member><name>username</name>"
                          "<value><string>ann</string></value></member><member><name>password</name><value><string>" +
                          std::string(c.password) + "</string></value></member></struct></event>"),
              std::string::npos)
        << events;
    // The job keeps the login either way.
    const CallResult job = service_.CallHandle(&caller, handle, "backupsel.CreateBackupJobConfig");
    const std::unique_ptr<BackupJobConfig> edited =
        ReadBackupJobText(CStr(std::string_view(job.String("configuration"))));
    ASSERT_EQ(edited->networkShares.Count(), 1);
    EXPECT_EQ(Str(edited->networkShares.First()->username.value), "ann");
    EXPECT_EQ(Str(edited->networkShares.First()->password.value), "hunter2");
  }
}

TEST_F(SelectionCallsTest, ThinkHandsOutWholeRecordsUpToItsLimitAndTheRestNextTime) {
  // Many folders make many small records; many files one record beyond the limit.
  const std::string many = tree_ + "/many";
  const std::string padding(120, 'n');
  for (int i = 0; i < 600; i++) fs::create_directories(many + "/" + std::to_string(10000 + i) + padding);
  for (int i = 0; i < 600; i++) WriteFile(many + "/" + std::to_string(10000 + i) + padding + padding + ".txt", 1);
  KXRCaller caller = SessionService::Admin(1000);
  const int handle = Create(caller);
  const int node = Expand(caller, handle, many);
  ASSERT_GT(node, 0);
  ThinkAll(caller, handle);
  ASSERT_TRUE(service_.CallHandle(&caller, handle, "backupsel.ExpandPlaceholderParent", {IntParam("nodeID", node)}).ok);
  ASSERT_TRUE(service_
                  .CallHandle(&caller, handle, "backupsel.OnSelectedNodeChanged",
                              {IntParam("nodeID", node), BoolParam("resfreshFileList", true)})
                  .ok);

  std::vector<std::string> records;
  std::vector<size_t> sizes;
  for (;;) {
    const CallResult r = service_.CallHandle(&caller, handle, "backupsel.Think");
    ASSERT_TRUE(r.ok) << r.message;
    const std::string events = EventsOf(r);
    if (events.empty()) break;
    const std::vector<std::string> taken = Records(events);
    ASSERT_FALSE(taken.empty());
    // Whole records only; beyond the limit only a single record.
    for (const std::string& record : taken) EXPECT_EQ(record.substr(record.size() - 8), "</event>");
    if (taken.size() > 1) {
      EXPECT_LE(events.size(), 131072u);
    }
    sizes.push_back(taken.size());
    records.insert(records.end(), taken.begin(), taken.end());
  }
  ASSERT_GE(sizes.size(), 3u);  // the folders take more than one answer
  // The folders in the order they were listed (ids rising), each once, then the file
  // list in one record alone.
  std::set<std::string> names;
  int folders = 0, lastID = 0;
  size_t lastFolder = 0, filesAt = 0;
  const std::string idOpen = "<name>nodeID</name><value><int>";
  for (size_t i = 0; i < records.size(); i++) {
    if (records[i].rfind("<event type=\"AddFolderTreeNode\">", 0) == 0) {
      const int id = std::stoi(records[i].substr(records[i].find(idOpen) + idOpen.size()));
      EXPECT_GT(id, lastID) << i;
      lastID = id;
      const size_t name = records[i].find("<name>name</name><value><string>") + 32;
      names.insert(records[i].substr(name, records[i].find('<', name) - name));
      folders++;
      lastFolder = i;
    }
    if (records[i].rfind("<event type=\"AddFiles\">", 0) == 0) filesAt = i;
  }
  EXPECT_EQ(folders, 600);
  EXPECT_EQ(names.size(), 600u);
  EXPECT_EQ(names.count("10599" + padding), 1u);
  EXPECT_GT(filesAt, lastFolder);
  EXPECT_GT(records[filesAt].size(), 131072u);
}

TEST_F(SelectionCallsTest, WireNamesUnknownMethodsAndMalformedConfigurations) {
  KXRCaller caller = SessionService::Admin(1000);
  const int handle = Create(caller);
  const int photos = Expand(caller, handle, tree_ + "/photos");
  ThinkAll(caller, handle);

  // The refresh flag travels as "resfreshFileList"; without it the call fails.
  ASSERT_TRUE(service_
                  .CallHandle(&caller, handle, "backupsel.OnSelectedNodeChanged",
                              {IntParam("nodeID", photos), BoolParam("resfreshFileList", true)})
                  .ok);
  EXPECT_NE(ThinkAll(caller, handle).find("<event type=\"AddFiles\">"), std::string::npos);
  ASSERT_TRUE(service_
                  .CallHandle(&caller, handle, "backupsel.OnSelectedNodeChanged",
                              {IntParam("nodeID", photos), BoolParam("resfreshFileList", false)})
                  .ok);
  EXPECT_EQ(ThinkAll(caller, handle).find("<event type=\"AddFiles\">"), std::string::npos);
  EXPECT_FALSE(service_
                   .CallHandle(&caller, handle, "backupsel.OnSelectedNodeChanged",
                               {IntParam("nodeID", photos), BoolParam("refreshFileList", true)})
                   .ok);

  const CallResult unknown = service_.CallHandle(&caller, handle, "backupsel.Nothing");
  EXPECT_EQ(unknown.code, xMethodNotFound);
  EXPECT_EQ(unknown.message, "Method backupsel.Nothing not found");

  const CallResult oracle = service_.Call(
      &caller, "bjo.Create", {StringParam("configuration", Str(WriteConfigurationText(BackupJobConfig())))});
  ASSERT_TRUE(oracle.ok) << oracle.message;
  const int oracleHandle = oracle.Int("objectHandle");
  const CallResult quiet = service_.CallHandle(&caller, oracleHandle, "bjo.Nothing");
  EXPECT_TRUE(quiet.ok);
  EXPECT_FALSE(quiet.Has("return"));

  const CallResult badJob = service_.CallHandle(&caller, handle, "backupsel.Init",
                                                {StringParam("configuration", "<document><BackupJobConfig>"),
                                                 StringParam("mountPaths", ""), StringParam("systemUsername", "")});
  EXPECT_EQ(badJob.code, xXMLParseFailed);
  EXPECT_EQ(badJob.message.rfind("Unable to parse backup config: ", 0), 0u) << badJob.message;
  EXPECT_GT(badJob.message.size(), std::string("Unable to parse backup config: ").size());
  const CallResult badDirectory =
      service_.CallHandle(&caller, oracleHandle, "bjo.StartBackupEnumeration",
                          {StringParam("configuration", "<document"), BoolParam("count", false)});
  EXPECT_EQ(badDirectory.code, xXMLParseFailed);
  EXPECT_EQ(badDirectory.message.rfind("Unable to parse backup dir config: ", 0), 0u) << badDirectory.message;
}

TEST_F(SelectionCallsTest, OracleCountsWhatAFolderBacksUp) {
  KXRCaller caller = SessionService::Admin(1000);
  ASSERT_TRUE(service_.Hello(&caller).ok);
  BackupJobConfig job;
  const CallResult created =
      service_.Call(&caller, "bjo.Create", {StringParam("configuration", Str(WriteConfigurationText(job)))});
  ASSERT_TRUE(created.ok) << created.message;
  const int h = created.Int("objectHandle");
  BackupDirectoryConfig photos;
  photos.directoryName.Set((tree_ + "/photos").c_str());
  photos.includeSubdirs.Set(true);
  ASSERT_TRUE(
      service_
          .CallHandle(&caller, h, "bjo.StartBackupEnumeration",
                      {StringParam("configuration", Str(WriteConfigurationText(photos))), BoolParam("count", true)})
          .ok);
  EXPECT_TRUE(Eventually([&] {
    const CallResult active = service_.CallHandle(&caller, h, "bjo.BackupEnumerationActive");
    return active.ok && !active.response->GetBoolParam("return");
  }));
  const CallResult counts = service_.CallHandle(&caller, h, "bjo.GetEnumerationCounts");
  ASSERT_TRUE(counts.ok) << counts.message;
  EXPECT_EQ(counts.Int("count"), 3);
  EXPECT_EQ(counts.response->GetInt64Param("size"), 600);
  EXPECT_TRUE(service_.CallHandle(&caller, h, "bjo.CancelBackupEnumeration").ok);
  EXPECT_EQ(service_.CallHandle(&caller, h, "bjo.GetEnumerationCounts").Int("count"), 0);
}

}  // namespace
