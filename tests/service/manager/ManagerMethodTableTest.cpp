// The "mgr." methods as they cross the service link: every method of the table called
// through the dispatcher on a running disk of s3rver, each of its parameters left out in
// turn, other letter cases, wrong value types, and the documents the methods carry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backup/engine/RestoreFileList.h"
#include "config/BackupJobConfig.h"
#include "config/SettingsFile.h"
#include "disk/format20/KestrelDiskAdvS3.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xml/KXMLText.h"
#include "foundation/xmlrpc/KXRDispatcher.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "link/session/KDSessionGate.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "net/services/KDWebServices.h"
#include "net/services/PingwellClientSingleton.h"
#include "service/manager/KestrelDiskManager.h"
#include "service/manager/ManagerCallerRules.h"
#include "service/manager/ManagerMethodHandlers.h"
#include "service/surface/ManagerMethods.h"
#include "tests/service/bucket/BucketManagerSupport.h"
#include "tests/service/login/LoginTestSupport.h"
#include "tests/service/manager/DiskManagerFixture.h"
#include "tests/service/manager/ThrottleClock.h"
#include "tests/support/RecordingManagerEvents.h"
#include "tests/support/TempDir.h"

namespace {

// A fixed time keeps the documents and paths built here the same from run to run. It goes out as
// snapshotTime and into the restore list.
constexpr int64_t kNow = 1700000000;

// ---- calls

// One parameter: its name and its value content; "$disk", "$added", "$job" and
// "$local" in it stand for the situation's values.
struct Arg {
  std::string name;
  std::string value;
};
Arg I(const char* name, const std::string& v) { return {name, "<int>" + v + "</int>"}; }
Arg B(const char* name, bool v) { return {name, v ? "<boolean>1</boolean>" : "<boolean>0</boolean>"}; }
// The text is XML-encoded because documents are themselves sent as string values. Without it their
// tags would become part of the call's own markup. Placeholders come through unchanged, so
// Substitute still finds them afterwards.
Arg S(const char* name, const std::string& v) {
  return {name, "<string>" + std::string(XMLEncode(v.c_str()).c_str()) + "</string>"};
}
// A 64-bit number travels as a string with an "_i8:" prefix, so 0 becomes <string>_i8:0</string>.
// Handlers that want an int64 refuse a plain int, which the unreadable values test relies on.
Arg L(const char* name, int64_t v) { return {name, "<string>_i8:" + std::to_string(v) + "</string>"}; }
// Takes the value's XML as it is, unencoded, for arrays and for records that travel in their own
// element form. The caller must pass well-formed XML here.
Arg X(const char* name, const std::string& xml) { return {name, xml}; }

struct Situation {
  int disk = 0;   // the running disk's bucket id
  int added = 0;  // the disk mgr.AddBucket added
  int job = 0;    // the job mgr.AddBackupJob added
  std::string local;
};

// Replaces each occurrence of every placeholder, so with disk 3 "<int>$disk</int>" becomes
// "<int>3</int>". It runs when a call is sent, not when the row is built, which lets a later row
// use an id that an earlier row obtained.
std::string Substitute(std::string text, const Situation& s) {
  const std::pair<const char*, std::string> names[] = {{"$disk", std::to_string(s.disk)},
                                                       {"$added", std::to_string(s.added)},
                                                       {"$job", std::to_string(s.job)},
                                                       {"$local", s.local}};
  // The search starts from the beginning again after each replacement until the name is gone. A
  // replacement must therefore not contain the placeholder it replaces, or the inner loop would
  // not end.
  for (const auto& [from, to] : names)
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, strlen(from), to);
  return text;
}

// One received value in short: "int:5", "bool:1", "i8:7", "string:<first 40 chars>",
// "struct", "array", "<element name>" for a record's own form.
std::string ValueSummary(const KXMLElement* value) {
  // The value element must be present, since it is read without a check. Its first child names the
  // type; a value without a child is bare text and gets the "text:" form.
  const KXMLElement* child = value->children.First();
  if (!child) return "text:" + std::string(value->text.text, value->text.length);
  const std::string kind(child->name.text, child->name.length);
  const std::string text(child->text.text, child->text.length);
  if (kind == "int" || kind == "i4") return "int:" + text;
  if (kind == "boolean") return "bool:" + text;
  // The "_i8:" test comes before the plain string form because both arrive as string elements.
  // "_i8:1700000000" gives "i8:1700000000", with the four prefix characters cut. Other strings
  // stop at 40 characters, so long documents can be matched by their beginning and failure
  // messages stay short.
  if (kind == "string") return text.rfind("_i8:", 0) == 0 ? "i8:" + text.substr(4) : "string:" + text.substr(0, 40);
  if (kind == "struct" || kind == "array") return kind;
  // A record sent in its own form is shown by its element name alone, for example "<backupStats>".
  // Nothing of its content is compared through the summary.
  return "<" + kind + ">";
}

// text matches pattern: '*' stands for any text, '#' for a decimal with an optional sign.
bool Matches(const char* text, const char* pattern) {
  if (*pattern == 0) return *text == 0;
  if (*pattern == '*') {
    // Tries the rest of the pattern at each position, the end of the text included, so '*' can
    // also stand for nothing. The loop leaves only by returning, either at the first fit or after
    // the end has been tried.
    for (const char* t = text;; t++) {
      if (Matches(t, pattern + 1)) return true;
      if (*t == 0) return false;
    }
  }
  if (*pattern == '#') {
    // Steps over one leading minus sign, and at least one digit must follow. "int:#" thus fits
    // "int:-12" but neither "int:" nor "int:-".
    const char* t = text + (*text == '-');
    if (!isdigit(static_cast<unsigned char>(*t))) return false;
    while (isdigit(static_cast<unsigned char>(*t))) t++;
    // All digits in a row are consumed with no stepping back, so a pattern that has a digit
    // directly after '#' can never match.
    return Matches(t, pattern + 1);
  }
  // At the end of the text the characters differ, because the pattern still has one, and the
  // comparison fails before text + 1 is read.
  return *text == *pattern && Matches(text + 1, pattern + 1);
}

// The response's parameters in order ("name=summary", space-separated), or
// "fault <code> <details>".
struct Answer {
  std::string summary;
  std::string response;  // the whole text
};

// Declared ahead because the fixture's MethodRows names it in its return type. Row itself needs
// Answer and Situation, so its definition follows later.
struct Row;

class ManagerMethodTableTest : public DiskManagerFixture {
 protected:
  // The fixture base goes first, since NewDiskManager builds on what it prepares. The manager is
  // created but not started: each test may still change config_ and settings_ before it calls Run.
  void SetUp() override {
    DiskManagerFixture::SetUp();
    diskManager_ = NewDiskManager();
    handle_ = dispatcher_.AddCallable(diskManager_.get());
  }
  void TearDown() override {
    // The dispatcher is given a raw pointer, so the manager is taken out of it before it is shut
    // down and destroyed. The base fixture is torn down last, while nothing runs on its settings
    // any more.
    dispatcher_.RemoveCallable(diskManager_.get(), false);
    diskManager_->Shutdown();
    diskManager_.reset();
    DiskManagerFixture::TearDown();
  }

  // Brings the manager to the started state from whatever state it is in, and does nothing when it
  // is already there. Settings are handed over only when it has none, as a new GlobalConfig built
  // from settings_->Root(). Changes to config_ that a test wants in the running manager must
  // therefore be made before the first call.
  void Run() {
    if (!diskManager_->IsConfigured())
      diskManager_->SetConfig(std::make_unique<GlobalConfig>(settings_->Root(), false));
    if (diskManager_->GetManagerState() != msStarted) diskManager_->Startup();
  }

  // Sends the call through the dispatcher as caller (null: the process itself).
  Answer Send(const std::string& method, const std::vector<Arg>& args, KXRCaller* caller = nullptr) {
    std::string text = "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>";
    // The object handle travels as an ordinary first parameter and tells the dispatcher which
    // object is meant. It comes from handle_, so a test that acts as another caller has to set
    // handle_ before it sends.
    text += "<param name=\"objectHandle\"><value><int>" + std::to_string(handle_) + "</int></value></param>";
    for (const Arg& a : args)
      text += "<param name=\"" + a.name + "\"><value>" + Substitute(a.value, situation_) + "</value></param>";
    text += "</params></methodCall>";
    Answer answer;
    // A refused or failed call arrives here as an exception and becomes text, for example "fault
    // 10 Element with name=path not found". The response stays empty then, so Result has nothing
    // to read from a failed answer. Other exception types are not caught and end the test.
    try {
      answer.response = dispatcher_.DispatchText(nullptr, CStr(text.c_str()), caller).c_str();
    } catch (const KDException& e) {
      answer.summary = "fault " + std::to_string(e.code) + " " + e.errorDetails.c_str();
      return answer;
    }
    KXMLDocument document;
    EXPECT_EQ(document.Parse(answer.response.c_str(), false), 1) << answer.response;
    // An answer without a params element leaves the summary empty, the same as a method with no
    // results. Both fit kNone.
    const KXMLElement* params = document.Root() ? document.Root()->FindChild("params") : nullptr;
    if (!params) return answer;
    // The results are joined in the order they were sent, so an expected summary also fixes that
    // order: "fileCount=int:0 totalSize=i8:0" would not fit with the two exchanged.
    for (const KXMLElement* p = params->children.First(); p; p = p->next) {
      if (!answer.summary.empty()) answer.summary += " ";
      answer.summary += std::string(p->GetAttribute("name", "?")) + "=" + ValueSummary(p->FindChild("value"));
    }
    return answer;
  }

  // The value text of a result ("" when absent).
  static std::string Result(const Answer& a, const char* name) {
    KXMLDocument document;
    document.Parse(a.response.c_str(), false);
    const KXMLElement* params = document.Root() ? document.Root()->FindChild("params") : nullptr;
    for (const KXMLElement* p = params ? params->children.First() : nullptr; p; p = p->next) {
      if (std::string(p->GetAttribute("name", "")) != name) continue;
      const KXMLElement* v = p->FindChild("value");
      // Typed values keep their text in the child element and untyped ones in the value element
      // itself. An int64 still has its "_i8:" prefix here.
      const KXMLElement* c = v->children.First();
      return c ? std::string(c->text.text, c->text.length) : std::string(v->text.text, v->text.length);
    }
    return "";
  }

  // Wraps the item's own element in one named root, the two-level form the handlers read:
  // <BackupJob> outside with <BackupJobConfig> inside. A document that lacks the inner element is
  // refused, as the unreadable documents test shows.
  static std::string Document(const char* root, const ConfigItem& item) {
    KXMLDocument document;
    document.SetTextForm(XMLTextForm::kSystem);
    item.ToXML(document.AddElement(nullptr, root), nullptr);
    return document.ToString().c_str();
  }

  // Must be called after situation_ and the settings are prepared, because the documents in the
  // rows are made from config_ and settings_ at that moment. Placeholders in the rows are filled
  // in later, by Send.
  std::vector<Row> MethodRows();

  std::unique_ptr<KestrelDiskManager> diskManager_;
  KXRDispatcher dispatcher_;
  int handle_ = -1;
  Situation situation_;
};

// ---- the table

struct Row {
  const char* method;
  std::vector<Arg> args;
  std::string expected;  // the answer's summary (Matches)
  std::function<void(const Answer&, Situation&)> after = {};
  // Set for rows that may stop the manager or replace its configuration. The table test then calls
  // Run again, since later rows count on a started manager with its disk.
  bool disturbs = false;  // the running disk is set up again afterwards
};

// The parameters as a sorted set of "name type", from a row's arguments or a list entry.
std::set<std::string> Signature(const std::vector<Arg>& args) {
  // The first fitting prefix wins, so "<string>_i8:" has to stand before "<string>". The other way
  // round, int64 parameters would be taken for strings and would no longer agree with the method
  // list.
  static const std::pair<const char*, const char*> kPrefixes[] = {
      {"<int>", "int"}, {"<boolean>", "bool"}, {"<string>_i8:", "int64"}, {"<string>", "string"}, {"<array>", "array"}};
  std::set<std::string> out;
  for (const Arg& a : args) {
    const char* type = "object";  // a record in its own form
    for (const auto& [prefix, word] : kPrefixes) {
      if (a.value.rfind(prefix, 0) != 0) continue;
      type = word;
      break;
    }
    out.insert(a.name + " " + type);
  }
  return out;
}
// The declared side of the comparison. The words from ManagerValueWord have to be the ones in
// kPrefixes, plus "object", for the two sets to be equal.
std::set<std::string> Signature(const ManagerMethodDecl& method) {
  std::set<std::string> out;
  for (const ManagerMethodParam& p : method.Params()) out.insert(std::string(p.name) + " " + ManagerValueWord(p.value));
  return out;
}
// A name the method does not declare counts as required, so an unknown argument cannot slip into
// the more lenient check for optional ones.
bool IsOptional(const ManagerMethodDecl& method, const std::string& name) {
  for (const ManagerMethodParam& p : method.Params())
    if (name == p.name) return p.optional;
  return false;
}

// The job is disabled so that no schedule starts a backup in the middle of a test. The name
// "nightly" is what later checks look for, and its script settings are left untouched.
std::unique_ptr<BackupJobConfig> DisabledJob() {
  auto job = std::make_unique<BackupJobConfig>();
  job->backupJobType.Set(bjSimple);
  job->enabled.Set(false);
  job->jobName.Set("nightly");
  return job;
}

// The summary of a call that succeeds and sends back no parameters.
const char* kNone = "";
// An array is summarised by its kind alone, so this pattern checks that a list came back and not
// how many entries it has.
const char* kEmptyList = "return=array";
// The space at the end belongs to the text: Send writes one between the code and the details even
// when the details are empty. The pattern has no '*', so it also demands that they are empty.
const char* kNotHere = "fault 87 ";

// Every method of the table with arguments that make it act on the running disk (and
// on situation_.local), and what each answers.
std::vector<Row> ManagerMethodTableTest::MethodRows() {
  // A new disk in its own folder; its document carries the running disk's id, which the
  // reader replaces with a fresh one.
  BucketConfig added(*config_, false);
  // The process id in the folder name keeps test processes that share the storage server out of
  // each other's folders.
  added.bucketName.Set((std::string(kDiskBucket) + "/added-" + std::to_string(getpid())).c_str());
  // The copy would otherwise bring the running disk's jobs along into the new disk.
  added.backupJobs.Clear();
  const std::string addedDocument = Document("BucketConfig", added);
  const std::string jobDocument = Document("BackupJob", *DisabledJob());
  CStr restoreList;
  // An empty list is enough here: the restore methods accept the call and have no file to bring
  // back.
  RestoreFileList().Serialize(restoreList);
  const std::string link = SerializeConfigForLink(settings_->Root()).c_str();
  const std::string ok = "return=bool:1";
  const std::string no = "return=bool:0";
  // Makes an after function that stores the returned id in the chosen member. With an answer of
  // "return=int:7", setID(&Situation::added) sets added to 7, and "$added" in later rows becomes
  // 7. std::stoi throws on text that is no number, so it fits only rows that return an int.
  auto setID = [](int Situation::*field) {
    return [field](const Answer& a, Situation& s) { s.*field = std::stoi(Result(a, "return")); };
  };

  // A settings document that reads back with that many disks.
  auto disks = [](int count) {
    return [count](const Answer& a, Situation&) {
      EXPECT_EQ(ParseConfigFromLink(Result(a, "return").c_str(), false)->buckets.Count(), count);
    };
  };

  // The order of the rows matters. AddBucket and AddBackupJob come before the rows that use
  // "$added" and "$job". RemoveBucket takes the added disk away again before
  // GetActiveConfiguration expects exactly one. EnableAllBackups and EnableSync come before the
  // rows that read those switches back. Ids such as 999 and "no-such-vault" are meant to name
  // nothing, so these calls exercise the method without a real job or vault.
  return {
      {"mgr.LoadConfig",
       {S("password", ""), B("forceLoadOnProtectedKeyFailure", false), S("overrideConfigFilename", "")},
       no,
       {},
       true},
      {"mgr.SetConfig", {S("configuration", link)}, kNone, {}, true},
      {"mgr.Reconfigure", {S("configuration", link)}, kNone},
      {"mgr.SaveConfig", {I("allowUserInteraction", "0")}, kNone},
      {"mgr.DeleteConfig", {}, kNone},
      {"mgr.GetManagerState", {}, "return=int:2"},
      {"mgr.AddBucket", {S("configuration", addedDocument)}, "return=int:#", setID(&Situation::added)},
      {"mgr.AddBackupJob",
       {I("bucketID", "$disk"), S("configuration", jobDocument)},
       "return=int:#",
       setID(&Situation::job)},
      {"mgr.RemoveBackupJob", {I("bucketID", "$disk"), I("backupJobID", "999")}, kNone},
      {"mgr.RemoveBucket", {I("bucketID", "$added")}, kNone},
      {"mgr.Login", {B("firstLogin", false)}, kNone},
      {"mgr.Startup", {}, kNone},
      {"mgr.Shutdown", {}, kNone, {}, true},
      {"mgr.CopyLastOnlineException", {}, "exception=string:"},
      {"mgr.GetActiveConfiguration", {}, "return=string:<?xml *", disks(1)},
      {"mgr.GetEmptyConfiguration", {}, "return=string:<?xml *", disks(0)},
      {"mgr.FlushLogs", {}, kNone},
      {"mgr.GetLastBackupLogEntry", {L("lastModifiedTime", 0)}, "lastModifiedTime=i8:#"},
      {"mgr.GetActiveOperationReport", {I("bucketID", "$disk")}, "return=struct"},
      {"mgr.GetPendingOperationReport", {I("bucketID", "$disk")}, "return=struct"},
      {"mgr.CancelActiveOperation", {I("bucketID", "$disk"), I("operationID", "12345")}, kNone},
      {"mgr.CancelQueuedOperations", {I("bucketID", "$disk")}, kNone},
      {"mgr.ExpireClearCache", {I("bucketID", "$disk"), I("cacheType", "0"), B("clear", false)}, kNone},
      {"mgr.RunBackup", {I("bucketID", "$disk"), I("backupJobID", "999")}, kNone},
      {"mgr.CancelBackupRestore", {I("bucketID", "$disk"), I("backupJobID", "$job")}, kNone},
      {"mgr.RunConsistencyCheck", {I("bucketID", "$disk")}, kNone},
      {"mgr.GetDirectoryListing", {I("bucketID", "$disk"), S("path", "/")}, kEmptyList},
      {"mgr.GetBackupVaultList", {I("bucketID", "$disk")}, "return=string:<backupVaultList*"},
      {"mgr.GetBackupList", {I("bucketID", "$disk"), S("backupGUID", "no-such-vault")}, "return=string:<backupList*"},
      {"mgr.OpenBackupVaultForRestore",
       {I("bucketID", "$disk"), S("backupGUID", "no-such-vault"), B("openIfNotPresent", false)},
       "return=int:#"},
      {"mgr.GetBackupDirectoryListing",
       {I("bucketID", "$disk"), S("backupGUID", "no-such-vault"), I("backupID", "1"), S("path", "/"),
        B("includeDirectories", true), B("includeFiles", true)},
       kEmptyList},
      {"mgr.GetBackupDirectorySize",
       {I("bucketID", "$disk"), S("backupGUID", "no-such-vault"), I("backupID", "1"), S("path", "/"),
        B("includeSubdirs", true)},
       "fileCount=int:0 totalSize=i8:0"},
      {"mgr.GetSnapshotDirectoryListing",
       {I("bucketID", "$disk"), S("path", "/"), L("snapshotTime", kNow)},
       kEmptyList},
      {"mgr.StartBlockRestore",
       {I("bucketID", "$disk"), S("backupGUID", "no-such-vault"), X("rfList", restoreList.c_str())},
       kNone},
      {"mgr.StartLegacyRestore", {I("bucketID", "$disk"), X("rfList", restoreList.c_str())}, kNone},
      {"mgr.StartBackupSearch", {I("bucketID", "$disk"), I("backupJobID", "999"), I("notifyParam", "5")}, no},
      {"mgr.StartBackupCleanup",
       {S("list", "<deletedFileList bucketID='$disk' backupJobID='999'><f path='/gone' isDir='0'/></deletedFileList>")},
       no},
      {"mgr.StartBackupGarbageCollection", {I("bucketID", "$disk")}, ok},
      {"mgr.StartBackupOptimization", {I("bucketID", "$disk")}, ok},
      {"mgr.GetNextBackupJobInfo", {}, "time=i8:0 name=string: return=bool:1"},
      {"mgr.RestartKeyManagerForBucketByID", {I("bucketID", "$disk")}, kNone},
      {"mgr.StartDrives", {}, kNone},
      {"mgr.ShutdownDrives", {}, kNone},
      {"mgr.RemapDrive", {I("bucketID", "$disk")}, kNone},
      {"mgr.EnableAllBackups", {B("enable", false)}, kNone},
      {"mgr.IsAllBackupsEnabled", {}, no},
      {"mgr.EnableSync", {B("enable", true)}, kNone},
      {"mgr.IsSyncEnabled", {}, ok},
      {"mgr.IsActive", {}, "return=bool:#"},
      {"mgr.IsConfigured", {}, ok},
      {"mgr.UpgradeBucket",
       {I("bucketID", "$disk"), S("name", "upgraded"), B("highSecurity", false), S("password", "secret"),
        B("encryptFilenames", true), B("delete", false)},
       "fault 89 bt == btAdv"},
      {"mgr.GetPlatform", {}, "return=int:2"},
      {"mgr.GetWindowsVersion", {}, "return=int:0"},
      {"mgr.GetMacVersion", {}, "return=int:#"},
      {"mgr.GetAvailableDrives", {}, "return=int:0"},
      {"mgr.NetAddConnection", {S("path", "//server/share"), S("username", "user"), S("password", "pw")}, kNotHere},
      {"mgr.NetCancelConnection", {S("path", "//server/share")}, kNotHere},
      {"mgr.ImpersonateNetworkUser", {S("username", "user"), S("password", "pw")}, kNotHere},
      {"mgr.kMMgrRevertNetworkUserToSelf", {}, kNotHere},
      {"mgr.DirectoryExistsUTF8", {S("path", "$local/sub")}, ok},
      {"mgr.IsDirectoryWriteableUTF8", {S("path", "$local")}, ok},
      {"mgr.HasBackupPrivilege", {}, ok},
      {"mgr.TestServiceNetConnection", {}, no},
      {"mgr.GetLocalDirectoryListing", {S("path", "$local"), B("includeFiles", true)}, kEmptyList},
      {"mgr.CreateLocalDirectory", {S("path", "$local/made")}, ok},
      {"mgr.GetWebAccessURLByBucketID", {I("bucketID", "$disk")}, "return=string:"},  // no volume serves
      {"mgr.RunSingleOnlineCheck", {S("configuration", "")}, "return=bool:1 lastException=string:"},
      {"mgr.IsOnline", {B("useCache", false)}, "return=bool:1 lastException=string:"},
      {"mgr.UpdateNetworkDrives", {}, kNone},
      {"mgr.CheckAmazonS3Credentials", {S("accessKey", "S3RVER"), S("secretKey", "S3RVER")}, ok},
      {"mgr.CheckConfigurePassword", {S("password", "wrong")}, no},
      {"mgr.CheckBucketPassword", {S("configuration", Document("BucketConfig", *config_)), S("password", "wrong")}, ok},
      {"mgr.CreateBucket",
       {I("bucketType", "1"), I("accountType", "3"), S("name", "x"), I("location", "0"), S("accessKey", "")},
       "fault 1 Unsupported account type"},
      {"mgr.ChangeBucketPassword",
       {I("bucketID", "$disk"), S("oldPassword", "old"), S("password", "new"), B("encryptFilenames", true),
        X("legacyKeys", "<array><data><value><string>k1</string></value></data></array>")},
       "return=bool:#"},
      {"mgr.GetBucketList", {}, "return=string:<bucketList>*"},
      {"mgr.DeleteBucket",
       {I("accountType", "3"), S("name", "no-such-bucket"), S("accessKey", "")},
       "fault 1 Unsupported account type"},
      {"mgr.DeleteBackupVault", {I("bucketID", "$disk"), S("backupGUID", "no-such-vault")}, kNone},
      {"mgr.CreateBackupVault", {I("bucketID", "$disk")}, kNone},
      {"mgr.AsyncQueryBackupStats",
       {I("bucketID", "$disk"), S("backupGUID", "no-such-vault"), B("startNewQuery", true)},
       "return=bool:# stats=<backupStats>"},
      {"mgr.UpdateSubAccount", {S("password", "secret")}, ok},
      {"mgr.IsSubAccountPasswordUpdatable", {}, no},
      {"mgr.BackupConfig", {}, kNone},
  };
}

TEST_F(ManagerMethodTableTest, EveryMethodAnswersAndNamesEachMissingParameter) {
  TempDir local;
  std::filesystem::create_directory(local.Path() + "/sub");
  situation_.local = local.Path();
  // release() gives up ownership of the job to the disk's configuration. It has to happen before
  // Run, which gives the manager its settings.
  config_->AddBackupJob(DisabledJob().release());
  situation_.disk = config_->bucketID.value;
  Run();

  const std::vector<Row> table = MethodRows();
  // The fixed number makes adding or removing a method a deliberate change here too. The
  // comparison with kManagerMethods then shows that the rows keep pace with the list, and both are
  // ASSERTs because the loops below mean little on a partial table.
  ASSERT_EQ(table.size(), 82u);
  ASSERT_EQ(table.size(), kManagerMethods.size());
  EXPECT_EQ(diskManager_->MethodTable().Count(), 82);
  // One handler for each entry of the list.
  for (const ManagerMethodDecl& method : kManagerMethods) {
    const ManagerMethodCallHandler* entry = diskManager_->MethodTable().Find(method.name);
    ASSERT_NE(entry, nullptr) << method.name;
    // Compares addresses and not names: the handler must refer to this very entry of the list, so
    // its parameters cannot differ from a second declaration somewhere else.
    EXPECT_EQ(&entry->decl, &method) << method.name;
  }

  for (const Row& row : table) {
    SCOPED_TRACE(row.method);
    // The row sends the entry's parameters (in an order of its own: the service reads
    // them by name), of the entry's types.
    const ManagerMethodDecl* method = FindManagerMethod(row.method);
    ASSERT_NE(method, nullptr);
    // Catches a row that no longer fits its declaration. Without it, a renamed parameter or a
    // changed type would show up only as a confusing fault in the calls below.
    EXPECT_EQ(Signature(row.args), Signature(*method));
    // Each required parameter left out in turn: nothing runs, the parameter is named.
    for (size_t skip = 0; skip < row.args.size(); skip++) {
      const std::string& name = row.args[skip].name;
      std::vector<Arg> args = row.args;
      // Works on a copy, so the next round starts again from the full argument list and exactly
      // one parameter is missing each time.
      args.erase(args.begin() + long(skip));
      const std::string got = Send(row.method, args).summary;
      if (IsOptional(*method, name)) {
        // Without an optional parameter the call really runs, so it may answer anything, even
        // another fault. Only code 10, the one for a missing element, is ruled out.
        EXPECT_EQ(got.rfind("fault 10 ", 0), std::string::npos) << name << ": " << got;
      } else {
        // The exact text matters because it names the parameter that was left out. For
        // mgr.AddBackupJob without its first argument it is "fault 10 Element with name=bucketID
        // not found".
        EXPECT_EQ(got, "fault 10 Element with name=" + name + " not found") << name;
      }
    }
    // The name in other letter cases is no method.
    std::string lower = row.method;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Only the three letters of the prefix change here, while the other variant is in small
    // letters throughout: mgr.Login is tried as "mgr.login" and as "MGR.Login". The full arguments
    // are sent, so the name is the one thing that can be wrong.
    std::string upper = "MGR" + std::string(row.method).substr(3);
    for (const std::string& other : {lower, upper})
      EXPECT_EQ(Send(other, row.args).summary, "fault 113 Method " + other + " not recognized.");

    // The complete call comes last, after the incomplete and misspelt ones, so its effects and the
    // ids it returns are those the following rows see.
    const Answer answer = Send(row.method, row.args);
    EXPECT_TRUE(Matches(answer.summary.c_str(), row.expected.c_str())) << answer.summary;
    if (row.after && answer.summary.rfind("fault", 0) != 0) row.after(answer, situation_);
    // row.method is a plain character pointer, so one side is made a std::string to compare the
    // text and not the addresses.
    if (row.method == std::string("mgr.AddBucket")) {
      EXPECT_NE(situation_.added, situation_.disk) << "renumbered";
    }
    if (row.disturbs) Run();
  }
}

// Where each handler applies the caller rules: a user without privileges ("nobody"), a
// relay guest and the process itself, calling the same methods.
TEST_F(ManagerMethodTableTest, NonAdminCallersMeetTheRulesAtEachCallSite) {
  // An ordinary user id without rights of its own. Any id works as long as it is neither root's
  // nor the owner's of the test folders.
  constexpr int kUser = 65534;
  KXRCaller nobody;
  nobody.uid = kUser;
  nobody.gid = kUser;
  KXRCaller guest;
  guest.front = KXRCaller::kRelay;
  guest.party = "guest@example.com";
  const int own = handle_;
  // The same manager is registered once more for each identity, which gives every caller a handle
  // of its own. The loop below has to pair each caller with the matching handle.
  const int theirs = dispatcher_.AddCallable(diskManager_.get(), nobody.Identity());
  const int guests = dispatcher_.AddCallable(diskManager_.get(), guest.Identity());
  KXRCaller* const user = &nobody;
  KXRCaller* const relay = &guest;
  KXRCaller* const self = nullptr;
  config_->AddBackupJob(DisabledJob().release());
  situation_.disk = config_->bucketID.value;
  Run();
  // Acting with another user's file rights needs root. Without it the cases marked needsRoot are
  // left out and the others still run.
  const bool root = geteuid() == 0;

  // Root's folders: "closed" (0700) holds a file, "shut" (0755) is not the user's to write.
  TempDir local;
  std::filesystem::create_directory(local.Path() + "/closed");
  std::filesystem::create_directory(local.Path() + "/shut");
  WriteWholeFile(local.Path() + "/closed/file", "x");
  // Modes are set with chmod because the ones given at creation depend on the process's umask.
  // 0700 takes away the right to pass through the folder, which is why looking up "closed/." fails
  // for the user.
  chmod((local.Path() + "/closed").c_str(), 0700);
  chmod((local.Path() + "/shut").c_str(), 0755);
  // The top folder must let other users through. Otherwise each refusal could come from there and
  // would say nothing about the modes of the folders inside.
  chmod(local.Path().c_str(), 0755);
  situation_.local = local.Path();

  // Reads the secret from the running configuration each time it is called, so it also shows
  // whether a call has replaced it.
  const auto storedSecret = [&] {
    return std::string(diskManager_->Config()->amazonAccounts.First()->secretKey.value.c_str());
  };
  const std::string secret = storedSecret();
  // With an empty secret the checks for hidden and kept values could not tell a right answer from
  // a wrong one.
  ASSERT_FALSE(secret.empty());
  auto jobCount = [&] { return diskManager_->Config()->FindBucket(situation_.disk)->backupJobs.Count(); };
  const int jobs = jobCount();

  // This is a separate copy owned by the test, so setting the script in it leaves the running
  // configuration alone. noScript depends on that when it looks for an empty script afterwards.
  std::unique_ptr<GlobalConfig> scripted = diskManager_->GetActiveConfiguration();
  scripted->FindBucket(situation_.disk)->backupJobs.First()->preBackupScript.Set("/sbin/reboot");
  const std::string scriptedText = SerializeConfigForLink(*scripted).c_str();
  std::unique_ptr<BackupJobConfig> scriptJob = DisabledJob();
  // Turning scripts on is enough for this case. The document names no script, and the job is still
  // expected to be refused.
  scriptJob->scriptsEnabled.Set(true);
  const std::string scriptJobText = Document("BackupJob", *scriptJob);
  CStr restoreList;
  {
    RestoreFileList list;
    // The restore target lies in "shut", where the process may write and the user may not. A
    // refusal must therefore come from the check on the caller.
    list.AddFile("/remote/file", (local.Path() + "/shut/file").c_str(), false, false, kNow, true, 1);
    list.Serialize(restoreList);
  }
  // Looks at the running job after a refused call, since the fault alone would not show that
  // nothing was applied before it.
  auto noScript = [&](const Answer&) {
    EXPECT_EQ(
        std::string(
            diskManager_->Config()->FindBucket(situation_.disk)->backupJobs.First()->preBackupScript.value.c_str()),
        "");
  };
  auto returned = [](const Answer& a) { return ParseConfigFromLink(Result(a, "return").c_str(), false); };
  // Filled by the check of the case that reads the configuration as the user, and used by the
  // later case that sends it back.
  std::string hiddenText;  // the configuration as the user saw it

  struct Case {
    const char* name;
    KXRCaller* who;
    bool needsRoot;
    const char* method;
    std::vector<Arg> args;
    std::string expected;
    std::function<void(const Answer&)> check = {};
  };
  diskManager_->SaveConfig(false);  // a settings file for the user to try to delete
  // A disk's folder is found by an object right below it (deeper ones do not list it).
  {
    const std::string name = config_->bucketName.value.c_str();
    // The bucket name has the form "bucket/folder". The part before the slash selects the bucket
    // for the request, and the rest becomes the start of the object's name, so "b/disk" gives the
    // object "disk/found" in bucket "b".
    const size_t slash = name.find('/');
    ASSERT_NE(slash, std::string::npos);
    std::unique_ptr<S3Request> s3 = NewS3Request(name.substr(0, slash));
    s3->WriteEmptyFile((name.substr(slash + 1) + "/found").c_str(), false);
  }
  // The settings file must exist first, or the case about deleting it could not show that it was
  // kept.
  ASSERT_TRUE(std::filesystem::exists(GetMachineSettingsFilePath(diskManager_->SettingsFileName().c_str()).c_str()));
  // The order matters twice. The user's view of the configuration is read before the case that
  // sends the placeholders back. The user's refused attempt at "shut/new" comes before the process
  // makes that same folder, since it checks that the folder does not exist. The relay guest uses
  // another name, "shut/guest", and succeeds there: its folder is made with the service's rights,
  // not with those of a local user.
  const std::vector<Case> cases = {
      {"a script in a new configuration",
       user,
       false,
       "mgr.SetConfig",
       {S("configuration", scriptedText)},
       "fault 97 *",
       noScript},
      {"a script in a changed configuration",
       user,
       false,
       "mgr.Reconfigure",
       {S("configuration", scriptedText)},
       "fault 97 *",
       noScript},
      {"a new job with scripts",
       user,
       false,
       "mgr.AddBackupJob",
       {I("bucketID", "$disk"), S("configuration", scriptJobText)},
       "fault 97 *",
       [&](const Answer&) { EXPECT_EQ(jobCount(), jobs); }},
      {"deleting the settings file",
       user,
       false,
       "mgr.DeleteConfig",
       {},
       "fault 97 *",
       [&](const Answer&) {
         // The refusal must come before the file is touched, so its presence is checked and not
         // just the fault.
         EXPECT_TRUE(
             std::filesystem::exists(GetMachineSettingsFilePath(diskManager_->SettingsFileName().c_str()).c_str()));
       }},
      {"the settings from another file",
       user,
       false,
       "mgr.LoadConfig",
       {S("password", ""), B("forceLoadOnProtectedKeyFailure", false), S("overrideConfigFilename", "/tmp/other.xml")},
       "fault 97 *"},
      {"a hidden proxy password for another proxy",
       user,
       false,
       "mgr.RunSingleOnlineCheck",
       {S("configuration", std::string("http://u:") + kSecretPlaceholder + "@127.0.0.1:9")},
       "fault 97 *"},
      {"the configuration's secrets, to the process",
       self,
       false,
       "mgr.GetActiveConfiguration",
       {},
       "return=*",
       [&](const Answer& a) {
         // A null caller is the process itself, which gets the real value. This is the counterpart
         // to the hidden ones below and shows that the secret was there to hide.
         EXPECT_EQ(std::string(returned(a)->amazonAccounts.First()->secretKey.value.c_str()), secret);
       }},
      {"the configuration's secrets, to the user",
       user,
       false,
       "mgr.GetActiveConfiguration",
       {},
       "return=*",
       [&](const Answer& a) {
         hiddenText = Result(a, "return");
         EXPECT_EQ(std::string(returned(a)->amazonAccounts.First()->secretKey.value.c_str()), kSecretPlaceholder);
       }},
      {"an empty configuration's key",
       user,
       false,
       "mgr.GetEmptyConfiguration",
       {},
       "return=*",
       [&](const Answer& a) {
         // A new, empty configuration carries an encryption key too, and the user sees the
         // placeholder in its place.
         EXPECT_EQ(std::string(returned(a)->configEncryptionKey.value.c_str()), kSecretPlaceholder);
       }},
      {"the configuration's secrets, to a relay guest",
       relay,
       false,
       "mgr.GetActiveConfiguration",
       {},
       "return=*",
       [&](const Answer& a) {
         EXPECT_EQ(std::string(returned(a)->amazonAccounts.First()->secretKey.value.c_str()), kSecretPlaceholder);
       }},
      {"a relay guest's script",
       relay,
       false,
       "mgr.SetConfig",
       {S("configuration", scriptedText)},
       "fault 97 *",
       noScript},
      {"a relay guest's folder, made as the service",
       relay,
       false,
       "mgr.CreateLocalDirectory",
       {S("path", "$local/shut/guest")},
       "return=bool:1"},
      {"the found disks' secrets",
       user,
       false,
       "mgr.GetBucketList",
       {},
       "return=*",
       [&](const Answer& a) {
         // Both directions are checked: the placeholder stands in the attribute, and the real key
         // is in no secretKey attribute of the list.
         EXPECT_NE(Result(a, "return").find(std::string("secretKey='") + kSecretPlaceholder + "'"), std::string::npos);
         EXPECT_EQ(Result(a, "return").find("secretKey='" + secret + "'"), std::string::npos);
       }},
      {"placeholders sent back",
       user,
       false,
       "mgr.Reconfigure",
       {S("configuration", "$hidden")},
       "",
       [&](const Answer&) { EXPECT_EQ(storedSecret(), secret); }},
      {"a restore where the user may not write",
       user,
       true,
       "mgr.StartLegacyRestore",
       {I("bucketID", "$disk"), X("rfList", restoreList.c_str())},
       "fault 97 *"},
      {"a block restore where the user may not write",
       user,
       true,
       "mgr.StartBlockRestore",
       {I("bucketID", "$disk"), S("backupGUID", "no-such-vault"), X("rfList", restoreList.c_str())},
       "fault 97 *"},
      {"a folder the user may not read",
       user,
       true,
       "mgr.DirectoryExistsUTF8",
       {S("path", "$local/closed/.")},
       "return=bool:0"},
      {"a folder the user may not write",
       user,
       true,
       "mgr.IsDirectoryWriteableUTF8",
       {S("path", "$local/shut")},
       "return=bool:0"},
      {"a listing the user may not read",
       user,
       true,
       "mgr.GetLocalDirectoryListing",
       {S("path", "$local/closed"), B("includeFiles", true)},
       "return=array",
       [&](const Answer& a) { EXPECT_EQ(a.response.find("file"), std::string::npos); }},
      {"a folder where the user may not write",
       user,
       true,
       "mgr.CreateLocalDirectory",
       {S("path", "$local/shut/new")},
       "return=bool:0",
       [&](const Answer&) { EXPECT_FALSE(std::filesystem::exists(local.Path() + "/shut/new")); }},
      {"a folder where the process may write",
       self,
       false,
       "mgr.CreateLocalDirectory",
       {S("path", "$local/shut/new")},
       "return=bool:1"},
  };
  for (const Case& c : cases) {
    // The skipped cases set nothing that the remaining ones need, so leaving them out does not
    // change the others.
    if (c.needsRoot && !root) continue;
    handle_ = c.who == user ? theirs : c.who == relay ? guests : own;
    std::vector<Arg> args = c.args;
    // The case list was built before any call was made, when hiddenText was still empty. The
    // marker "$hidden" is therefore replaced only now. The text holds placeholders where the
    // secrets were, and after sending it back storedSecret must still give the original value.
    for (Arg& a : args)
      if (a.value == "<string>$hidden</string>") a = S(a.name.c_str(), hiddenText);
    const Answer answer = Send(c.method, args, c.who);
    EXPECT_TRUE(Matches(answer.summary.c_str(), c.expected.c_str())) << c.name << ": " << answer.summary;
    if (c.check) {
      SCOPED_TRACE(c.name);
      c.check(answer);
    }
  }
  handle_ = own;
  // Stands at the very end because GTEST_SKIP leaves the function at once. By then the cases that
  // need no root have run and any failures of theirs are recorded.
  if (!root) GTEST_SKIP() << "the local-folder and restore rules need root to act as another user";
}

// While the configuration asks the configure password, "mgr.Reconfigure" and
// "mgr.SaveConfig" apply only for the process itself and for callers whose identity
// passed "mgr.CheckConfigurePassword"; a caller that skips the prompt is refused and
// nothing changes.
TEST_F(ManagerMethodTableTest, ConfigurePasswordGuardsReconfigureAndSave) {
  KXRCaller nobody;
  nobody.uid = 65534;
  nobody.gid = 65534;
  KXRCaller guest;
  guest.front = KXRCaller::kRelay;
  guest.party = "guest@example.com";
  const int own = handle_;
  const int theirs = dispatcher_.AddCallable(diskManager_.get(), nobody.Identity());
  const int guests = dispatcher_.AddCallable(diskManager_.get(), guest.Identity());
  config_->AddBackupJob(DisabledJob().release());
  // The flag and the password go into the settings before Run, so the manager is already guarded
  // when the first step calls it.
  settings_->Root().securityFlags.Set(kSecurityConfigurePassword);
  settings_->Root().loginAccount.password.Set("open sesame");
  situation_.disk = config_->bucketID.value;
  Run();
  const std::string settingsFile = GetMachineSettingsFilePath(diskManager_->SettingsFileName().c_str()).c_str();
  // A settings file that already existed would make the steps that expect no saved file fail, so
  // the test starts without one.
  std::filesystem::remove(settingsFile);

  auto jobName = [&] {
    return std::string(diskManager_->Config()->FindBucket(situation_.disk)->backupJobs.First()->jobName.value.c_str());
  };
  // The active configuration with the job renamed.
  auto renamed = [&](const char* name) {
    std::unique_ptr<GlobalConfig> config = diskManager_->GetActiveConfiguration();
    config->FindBucket(situation_.disk)->backupJobs.First()->jobName.Set(name);
    return S("configuration", SerializeConfigForLink(*config).c_str());
  };
  // Ends in the middle of the method name on purpose: the steps add "Reconfigure" or "SaveConfig"
  // to get the full text.
  const std::string refused = "fault 97 The configure password is required: mgr.";
  struct Step {
    const char* name;
    KXRCaller* who;
    const char* method;
    std::vector<Arg> args;
    std::string expected;
    std::string job;  // the job's name afterwards
    bool saved;       // the settings file exists afterwards
  };
  // The steps build on each other. The wrong password must leave the user refused, and the right
  // one unlocks both Reconfigure and SaveConfig for that identity. The guest is tried after that,
  // to show that one caller's success does not carry over to another. All documents are made while
  // this list is built, from the configuration that still has "nightly".
  const std::vector<Step> steps = {
      {"skipping the prompt",
       &nobody,
       "mgr.Reconfigure",
       {renamed("by user")},
       refused + "Reconfigure",
       "nightly",
       false},
      {"saving without it",
       &nobody,
       "mgr.SaveConfig",
       {I("allowUserInteraction", "2")},
       refused + "SaveConfig",
       "nightly",
       false},
      {"a wrong password (case differs)",
       &nobody,
       "mgr.CheckConfigurePassword",
       {S("password", "Open sesame")},
       "return=bool:0",
       "nightly",
       false},
      {"still refused", &nobody, "mgr.Reconfigure", {renamed("by user")}, refused + "Reconfigure", "nightly", false},
      {"the right password",
       &nobody,
       "mgr.CheckConfigurePassword",
       {S("password", "open sesame")},
       "return=bool:1",
       "nightly",
       false},
      {"then applied", &nobody, "mgr.Reconfigure", {renamed("by user")}, "", "by user", false},
      {"and saved", &nobody, "mgr.SaveConfig", {I("allowUserInteraction", "2")}, "", "by user", true},
      {"another identity has not passed",
       &guest,
       "mgr.Reconfigure",
       {renamed("by guest")},
       refused + "Reconfigure",
       "by user",
       true},
      {"the process itself", nullptr, "mgr.Reconfigure", {renamed("by service")}, "", "by service", true},
  };
  ThrottleClock clock;  // a minute passes between steps: no wrong password holds the next back
  for (const Step& step : steps) {
    // The caller and the handle registered for its identity have to change together. A null caller
    // falls through to the process's own handle.
    handle_ = step.who == &nobody ? theirs : step.who == &guest ? guests : own;
    const Answer answer = Send(step.method, step.args, step.who);
    EXPECT_EQ(answer.summary, step.expected) << step.name;
    // Job name and settings file are checked after every step, also after refused ones and
    // password checks, so a call that reports a refusal but still changes something is noticed.
    EXPECT_EQ(jobName(), step.job) << step.name;
    EXPECT_EQ(std::filesystem::exists(settingsFile), step.saved) << step.name;
    clock.Advance(60000);
  }
  // Without the flag nobody is asked.
  std::unique_ptr<GlobalConfig> open = diskManager_->GetActiveConfiguration();
  open->securityFlags.Set(0);
  // A direct call on the object does not pass through the link's password check, so the flag can
  // be cleared here without a prompt. After it the guest, which never gave the password, can
  // reconfigure.
  diskManager_->Reconfigure(std::move(open));
  handle_ = guests;
  EXPECT_EQ(Send("mgr.Reconfigure", {renamed("by guest")}, &guest).summary, "");
  EXPECT_EQ(jobName(), "by guest");
  handle_ = own;
}

// What an ordinary user's call could change: the settings file's bytes, the running
// disk's objects in storage and the local folder the calls name (each file's size and
// mode, and its contents for files).
struct Traces {
  std::string settings;
  std::map<std::string, std::string> storage;
  std::map<std::string, std::string> local;
  // Compares the members one by one, and the maps by key and value. A file that was added or
  // removed counts as a difference just like one with other content.
  bool operator==(const Traces&) const = default;
};

std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> files;
  std::error_code error;
  // The error_code forms keep the walk from throwing. A root that cannot be opened gives an empty
  // map, and an error on the way ends the walk with what was found so far. Callers that need proof
  // should check that the result is not empty.
  for (auto i = std::filesystem::recursive_directory_iterator(root, error);
       !error && i != std::filesystem::recursive_directory_iterator(); i.increment(error)) {
    // lstat describes a symbolic link itself and does not follow it, so a link changed to point
    // elsewhere is not read as the file behind it.
    struct stat st = {};
    if (lstat(i->path().c_str(), &st) != 0) continue;
    std::string& entry = files[i->path().string()];
    // An entry is mode, size and, for regular files, the bytes. A file with mode 0644 that holds
    // "kept" gives "33188:4:kept", and a folder with mode 0755 gives "16877:0". Folder sizes are
    // written as 0 because they depend on the file system and not on what the test looks at.
    entry = std::to_string(st.st_mode) + ":" + std::to_string(S_ISDIR(st.st_mode) ? 0 : st.st_size);
    if (S_ISREG(st.st_mode)) entry += ":" + ReadWholeFile(i->path().string());
  }
  return files;
}

// Every "mgr." method called by a user who is no administrator, through the dispatcher's
// gate as the service has it: each is refused with 97 before it runs except the status
// methods of an observer, and nothing the calls name has changed afterwards.
TEST_F(ManagerMethodTableTest, AnOrdinaryUserCallsOnlyTheStatusMethodsAndChangesNothing) {
  TempDir local;
  std::filesystem::create_directory(local.Path() + "/sub");
  WriteWholeFile(local.Path() + "/sub/file", "kept");
  situation_.local = local.Path();
  config_->AddBackupJob(DisabledJob().release());
  situation_.disk = config_->bucketID.value;
  Run();
  diskManager_->SaveConfig(false);
  const std::string settingsFile = GetMachineSettingsFilePath(diskManager_->SettingsFileName().c_str()).c_str();
  {
    // A disk's folder is found by an object right below it.
    const std::string name = config_->bucketName.value.c_str();
    // Splits "bucket/folder" at the slash as above: the first part selects the bucket and the rest
    // names the object.
    std::unique_ptr<S3Request> s3 = NewS3Request(name.substr(0, name.find('/')));
    s3->WriteEmptyFile((name.substr(name.find('/') + 1) + "/found").c_str(), false);
  }
  // The objects are read straight from the storage server's data folder, so the comparison does
  // not depend on the manager whose calls are being tested.
  const std::string storage = SharedS3rver().DataDir() + "/" + kDiskBucket;
  auto traces = [&] { return Traces{ReadWholeFile(settingsFile), Tree(storage), Tree(local.Path())}; };
  // Taken after all preparation, the save and the extra object included, so that every later
  // difference comes from the calls under test.
  const Traces before = traces();
  // Two empty snapshots would be equal as well and prove nothing.
  ASSERT_FALSE(before.settings.empty());
  ASSERT_FALSE(before.storage.empty());

  KDSessionGate gate;
  dispatcher_.SetCallGate(&gate);
  KXRCaller nobody;
  nobody.uid = 65534;
  nobody.gid = 65534;
  // The caller is made known to the gate before its first call and before a handle is registered
  // for it.
  gate.Greet(&nobody, 0);
  handle_ = dispatcher_.AddCallable(diskManager_.get(), nobody.Identity());
  // The complete list of what an observer may call. A new status method has to be added here, or
  // the loop below expects it to be refused.
  const std::set<std::string> observed = {"mgr.GetManagerState",      "mgr.IsActive",
                                          "mgr.IsConfigured",         "mgr.IsOnline",
                                          "mgr.GetNextBackupJobInfo", "mgr.GetLastBackupLogEntry"};
  // The after functions are not run in this test, so "$added" and "$job" are sent as 0. That does
  // no harm, because the calls that use them are refused before they run.
  const std::vector<Row> table = MethodRows();
  // Makes sure that the loop covers the whole method table and not just the rows that happen to be
  // there.
  ASSERT_EQ(table.size(), size_t(diskManager_->MethodTable().Count()));
  int allowed = 0;
  for (const Row& row : table) {
    SCOPED_TRACE(row.method);
    const std::string got = Send(row.method, row.args, &nobody).summary;
    if (observed.count(row.method)) {
      allowed++;
      EXPECT_EQ(got.rfind("fault", 0), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, std::string("fault 97 Only an administrator may call ") + row.method);
    }
  }
  // A name in the list that fits no row would otherwise go unnoticed, since the loop visits rows
  // and not names.
  EXPECT_EQ(allowed, int(observed.size()));
  // No failure of the online check reaches an observer: it may name hosts.
  EXPECT_EQ(Send("mgr.IsOnline", {B("useCache", true)}, &nobody).summary, "return=bool:1 lastException=string:");
  // The gate is a local object and the dispatcher has a pointer to it, so it is taken out again
  // before the function ends.
  dispatcher_.SetCallGate(nullptr);
  EXPECT_TRUE(traces() == before);
}

// Every method that changes the configuration or what storage keeps asks the configure
// password while the configuration asks it, whoever calls; the others do not.
TEST_F(ManagerMethodTableTest, EveryChangeAsksTheConfigurePassword) {
  TempDir local;
  std::filesystem::create_directory(local.Path() + "/sub");
  situation_.local = local.Path();
  config_->AddBackupJob(DisabledJob().release());
  // Set before Run, as in the test above, so the manager starts with the password in force.
  settings_->Root().securityFlags.Set(kSecurityConfigurePassword);
  settings_->Root().loginAccount.password.Set("open sesame");
  situation_.disk = config_->bucketID.value;
  Run();
  diskManager_->SaveConfig(false);
  // The file has just been saved, so its bytes can be compared after the refused calls.
  const std::string settingsFile = GetMachineSettingsFilePath(diskManager_->SettingsFileName().c_str()).c_str();
  const std::string storage = SharedS3rver().DataDir() + "/" + kDiskBucket;
  const std::string settingsBefore = ReadWholeFile(settingsFile);
  const auto storageBefore = Tree(storage);

  KXRCaller root;
  // User id 0 has full rights on the machine, which leaves the missing configure password as the
  // one reason for a refusal.
  root.uid = 0;
  root.gid = 0;
  handle_ = dispatcher_.AddCallable(diskManager_.get(), root.Identity());
  // Written out by hand as the expected set, independent of MethodChangesConfiguration, so the two
  // can be checked against each other below.
  const std::set<std::string> changes = {
      "mgr.SetConfig",       "mgr.Reconfigure",       "mgr.SaveConfig",           "mgr.DeleteConfig",
      "mgr.AddBucket",       "mgr.AddBackupJob",      "mgr.RemoveBackupJob",      "mgr.RemoveBucket",
      "mgr.EnableSync",      "mgr.UpgradeBucket",     "mgr.ChangeBucketPassword", "mgr.CreateBucket",
      "mgr.DeleteBucket",    "mgr.CreateBackupVault", "mgr.DeleteBackupVault",    "mgr.StartBackupCleanup",
      "mgr.UpdateSubAccount"};
  for (const Row& row : MethodRows()) {
    if (!changes.count(row.method)) continue;
    SCOPED_TRACE(row.method);
    // The refusal must come before the method's own checks. With the same arguments
    // mgr.CreateBucket answers "fault 1 Unsupported account type" in the table test, and here it
    // has to name the password instead.
    EXPECT_EQ(Send(row.method, row.args, &root).summary,
              std::string("fault 97 The configure password is required: ") + row.method);
  }
  for (const char* method : {"mgr.IsActive", "mgr.GetActiveConfiguration", "mgr.RunBackup"})
    EXPECT_FALSE(changes.count(method) || MethodChangesConfiguration(method)) << method;
  // The loop above shows what the handlers do. This compares the list with the function that
  // classifies the methods, and the three names before it check that the function does not claim
  // too much.
  for (const std::string& method : changes) EXPECT_TRUE(MethodChangesConfiguration(method.c_str())) << method;
  EXPECT_EQ(ReadWholeFile(settingsFile), settingsBefore);
  EXPECT_TRUE(Tree(storage) == storageBefore);
  // The disk started with one job. AddBackupJob is among the refused calls and would have made it
  // two.
  EXPECT_EQ(diskManager_->Config()->FindBucket(situation_.disk)->backupJobs.Count(), 1);
  handle_ = -1;
}

// Documents and values a handler cannot read: the failure names what was wrong, and the
// running configuration stays as it was.
TEST_F(ManagerMethodTableTest, UnreadableDocumentsAndValuesApplyNothing) {
  situation_.disk = config_->bucketID.value;
  Run();
  // Keeps the address, not a copy. The later comparison therefore also fails when a configuration
  // with equal content has been put in place of the running one.
  const GlobalConfig* before = diskManager_->Config();
  auto jobs = [&] { return diskManager_->Config()->FindBucket(situation_.disk)->backupJobs.Count(); };
  const int jobCount = jobs();
  // Left open on purpose: a case adds a second element of the wrong type and closes the array. The
  // first element is valid, so the handler has to check each element and not just the first.
  const std::string keys = "<array><data><value><string>k1</string></value>";
  struct Case {
    const char* method;
    std::vector<Arg> args;
    std::string expected;
  };
  // The documents fail in two ways: some are not well-formed, and others are but lack the element
  // the method looks for. The last rows send values of the wrong type, such as a plain int for a
  // time that has to travel as "_i8:" text.
  const std::vector<Case> cases = {
      {"mgr.SetConfig",
       {S("configuration", "<configuration><GlobalConfig>")},
       "fault 30 Error parsing settings file: *"},
      {"mgr.Reconfigure",
       {S("configuration", "<configuration><configEncryptionKey/></configuration>")},
       "fault 10 Error parsing configuration"},
      {"mgr.SetConfig",
       {S("configuration", "<configuration><globalconfiguration/></configuration>")},
       "fault 10 Error parsing configuration"},
      {"mgr.AddBucket", {S("configuration", "<BucketConfig><BucketConfig>")}, "fault 10 *"},
      {"mgr.AddBackupJob", {I("bucketID", "$disk"), S("configuration", "<BackupJob><BackupJobConfig")}, "fault 10 *"},
      {"mgr.AddBackupJob",
       {I("bucketID", "$disk"), S("configuration", "<BackupJob><jobName>x</jobName></BackupJob>")},
       "fault 10 Error parsing configuration"},
      {"mgr.AddBucket",
       {S("configuration", "<BackupJob><BackupJobConfig/></BackupJob>")},
       "fault 10 Error parsing configuration"},
      {"mgr.CheckBucketPassword", {S("configuration", ""), S("password", "")}, "fault 10 *"},
      {"mgr.StartBackupCleanup", {S("list", "<deletedFileList><f path='/a'>")}, "fault 10 *"},
      {"mgr.ChangeBucketPassword",
       {I("bucketID", "$disk"), B("encryptFilenames", false),
        X("legacyKeys", keys + "<value><int>7</int></value></data></array>")},
       "fault 115 Incorrect type - expected=6 actual=2"},
      {"mgr.ChangeBucketPassword",
       {I("bucketID", "$disk"), B("encryptFilenames", false), S("legacyKeys", "k1")},
       "fault 115 Incorrect type - expected=8 actual=6"},
      {"mgr.GetLastBackupLogEntry", {I("lastModifiedTime", "0")}, "fault 10 Expected int64 value not found"},
      {"mgr.GetSnapshotDirectoryListing",
       {I("bucketID", "$disk"), S("path", "/"), I("snapshotTime", "0")},
       "fault 10 Expected int64 value not found"},
  };
  for (const Case& c : cases) {
    const std::string got = Send(c.method, c.args).summary;
    EXPECT_TRUE(Matches(got.c_str(), c.expected.c_str())) << c.method << ": " << got;
    // The manager must still be running, so a method that replaces the configuration has to read
    // the document completely before it stops anything.
    EXPECT_EQ(diskManager_->GetManagerState(), msStarted) << c.method;
    EXPECT_EQ(diskManager_->Config(), before) << c.method;
    EXPECT_EQ(diskManager_->Config()->buckets.Count(), 1) << c.method;
    EXPECT_EQ(jobs(), jobCount) << c.method;
  }
}

// Times cross the link whole, as "_i8:" text, also past 2038: the next scheduled run and
// the backup history's time, which comes back alone when nothing is newer.
TEST_F(ManagerMethodTableTest, TimesCrossTheLinkAs64BitText) {
  constexpr int64_t kFar = 4102444800;  // 2100-01-01
  // Sets the fixture's time past the range of 32-bit seconds, which ends at 2147483647.
  now_ = kFar;
  std::unique_ptr<BackupJobConfig> job = DisabledJob();
  job->enabled.Set(true);
  job->schedule.interval.Set(biDaily);
  job->schedule.hourOfDay.Set(2);
  // The raw pointer is kept because the id is read after the job has been added to the disk.
  BackupJobConfig* scheduled = job.release();
  config_->AddBackupJob(scheduled);
  const int jobID = scheduled->backupJobID.value;
  Run();
  // Looks the job up by id in the running manager, because its clock and schedule belong to that
  // object and not to the configuration entry made above.
  BackupJobBase* running = diskManager_->FindBucketManager(config_->bucketID.value)->FindBackupJob(jobID);
  ASSERT_NE(running, nullptr);
  running->SetClock([] { return kFar; });
  // The next run was worked out at startup, so it has to be computed again after the job's clock
  // has been replaced.
  running->ScheduleNextRun();

  int64_t next = 0;
  CStr name;
  // The result is false when a scheduled run was found. In the table test, where the sole job is
  // disabled, the same method answers true with time 0 and an empty name.
  ASSERT_FALSE(diskManager_->GetNextBackupJobInfo(next, name));
  // Shows that the time really needs more than 32 bits. Otherwise the comparison below could pass
  // even if the link cut it short.
  ASSERT_GT(next, int64_t(INT32_MAX));
  EXPECT_EQ(Send("mgr.GetNextBackupJobInfo", {}).summary,
            "time=i8:" + std::to_string(next) + " name=string:nightly return=bool:0");

  KestrelLogger& log = diskManager_->Logger();
  // The number returned here ties the closing call to the run it belongs to.
  const int run = log.OpenBackupLog();
  log.CloseBackupLog(run, kFar - 1000, 500, "disk", 1, 2, 3, 4, 0, "COMPLETE", "nightly");
  // The history file must be on disk before its time is set, and writing to it later would change
  // that time again.
  log.FlushLogs();
  // The cache directory is joined without a separator, so its configured value has to end with a
  // slash.
  const std::string history = std::string(settings_->Root().cacheDirectory.value.c_str()) + "logs/backuplog.csv";
  ASSERT_TRUE(SetFileTimes(history.c_str(), kFar + 5));
  const std::string modified = std::to_string(kFar + 5);
  const Answer first = Send("mgr.GetLastBackupLogEntry", {L("lastModifiedTime", 0)});
  // The caller's time of 0 is older than the file, so the answer holds the file's time,
  // 4102444805, and the entry itself.
  EXPECT_EQ(first.summary, "lastModifiedTime=i8:" + modified + " backup=struct");
  // The summary shows the entry only as "struct", so the time inside it, 4102443800, is looked for
  // in the full response.
  EXPECT_NE(first.response.find("<string>_i8:" + std::to_string(kFar - 1000) + "</string>"), std::string::npos)
      << "the run's start time: " << first.response;
  // Sending back the time just received means nothing is newer. An equal time counts as up to
  // date, and the entry is left out.
  EXPECT_EQ(Send("mgr.GetLastBackupLogEntry", {L("lastModifiedTime", kFar + 5)}).summary,
            "lastModifiedTime=i8:" + modified);
}

}  // namespace
