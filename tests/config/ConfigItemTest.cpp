/*
 * Checks how configuration items keep values, track changes and travel through XML. Most tests
 * write an item with WriteConfig, look at the text through ParseConfig, and read it back with
 * ReadConfig, with or without a key. Single leaves come first, then encrypted and keychain-backed
 * values, and finally lists and whole trees of settings. Two themes run through them: the modified
 * flag must mean exactly a change, and a secret must neither get lost nor appear in plain where it
 * was to be protected.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/KDConfiguration.h"
#include "foundation/crypto/KestrelStringEncryption.h"
#include "foundation/port/KestrelKeychain.h"
#include "foundation/text/KestrelEncoding.h"
#include "tests/config/ConfigTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/RecordingLogTest.h"

namespace {

// Items look for their own element below the parent they are given, so a bare element would itself
// become the root and not be found.
std::string Wrap(const std::string& inner) { return "<configuration>" + inner + "</configuration>"; }

// An aggregate with one leaf of every class, in the style of the schema's aggregates.
class Sample : public ConfigAggregate {
 public:
  // The order of registration is the order of the written elements, which
  // WritingAndReadingEveryLeafClass compares name by name. A new member has to be added here and
  // in that list.
  Sample() : ConfigAggregate("Sample") { RegisterChildren({&text, &secret, &number, &flag, &kind, &list, &secrets}); }
  // Delegating to the default constructor registers this object's own members before CopyFrom
  // fills them, so the copy does not refer to the members of the original.
  Sample(const Sample& other, bool keepModified) : Sample() { CopyFrom(other, keepModified); }

  ConfigString text{"text", "default"};
  ConfigEncryptedString secret{"secret", ""};
  ConfigInt number{"number", 42};
  ConfigBool flag{"flag", true};
  ConfigEnum<ProxyType> kind{"kind", kProxySOCKS5};
  ConfigStringArray list{"list"};
  ConfigEncryptedStringArray secrets{"secrets"};
};

// One text is read both as a number and as a boolean. Numbers skip leading white space, take a
// sign, stop at the first other character and are held at the 32-bit limits. The boolean is true
// exactly where the number comes out as 1, so "true" reads as 0 and therefore false.
TEST(ConfigItems, OddReadingsOfNumbersAndBooleans) {
  const struct {
    const char* text;
    int number;
    bool flag;
  } cases[] = {
      {"1", 1, true},
      {" 1", 1, true},
      {"01", 1, true},
      {"+1", 1, true},
      {"true", 0, false},
      {"", 0, false},
      {"2", 2, false},
      {"0", 0, false},
      {"12abc", 12, false},
      {"-7", -7, false},
      {"\t\n 3x", 3, false},
      {"99999999999", 2147483647, false},
      {"-99999999999", -2147483647 - 1, false},
  };
  for (const auto& c : cases) {
    // No case expects 5, so a number that was not read at all shows up as a failure.
    ConfigInt number("listenPort", 5);
    ConfigBool flag("useSSL", true);
    const std::string text =
        Wrap(std::string("<listenPort>") + c.text + "</listenPort><useSSL>" + c.text + "</useSSL>");
    ReadConfig(number, text);
    ReadConfig(flag, text);
    EXPECT_EQ(number.value, c.number) << c.text;
    EXPECT_EQ(flag.value, c.flag) << c.text;
  }
  // An empty element reads as 0; a self-closing one too.
  ConfigInt number("listenPort", 5);
  // The default 5 gives way to 0 here because the element exists. Only a missing element keeps the
  // old value, as the next test shows.
  ReadConfig(number, Wrap("<listenPort/>"));
  EXPECT_EQ(number.value, 0);
}

TEST(ConfigItems, ElementsFoundWithoutRegardToCaseAndModifiedOnlyForExactlyOne) {
  const struct {
    const char* attribute;
    bool modified;
  } cases[] = {{"", false},
               {" modified=\"1\"", true},
               {" MODIFIED=\"1\"", true},
               {" modified=\"yes\"", false},
               {" modified=\"true\"", false},
               {" modified=\"2\"", false},
               {" modified=\" 1\"", false}};
  for (const auto& c : cases) {
    ConfigString s("bucketName", "");
    // Starting from the opposite flag proves that reading both sets and clears it.
    s.modified = !c.modified;
    ReadConfig(s, Wrap(std::string("<BUCKETNAME") + c.attribute + ">photos</BUCKETNAME>"));
    EXPECT_EQ(Str(s.value), "photos");
    EXPECT_EQ(s.modified, c.modified) << c.attribute;
  }
  // A missing element keeps the value and the flag.
  ConfigString s("bucketName", "kept");
  s.modified = true;
  ReadConfig(s, Wrap("<other>x</other>"));
  EXPECT_EQ(Str(s.value), "kept");
  EXPECT_TRUE(s.modified);
}

TEST(ConfigItems, SettersMarkOnlyChanges) {
  ConfigString s("name", "a");
  s.Set("a");
  EXPECT_FALSE(s.modified);
  // A null pointer is stored as the empty text, which differs from "a" and so counts as a change.
  s.Set(static_cast<const char*>(nullptr));
  EXPECT_TRUE(s.modified);
  EXPECT_EQ(Str(s.value), "");

  ConfigInt i("n", 3);
  i.Set(3);
  EXPECT_FALSE(i.modified);
  i.Set(4);
  EXPECT_TRUE(i.modified);

  ConfigStringArray a("list");
  KestrelStringArray texts;
  // Setting an empty array on an empty item changes nothing, so the flag stays clear.
  a.Set(texts);
  EXPECT_FALSE(a.modified);
  texts.Add("x");
  texts.Add("y");
  a.Set(texts);
  EXPECT_TRUE(a.modified);
  // Setting an equal value leaves the flag alone rather than clearing it, so it has to be reset by
  // hand before the next check can tell anything.
  a.modified = false;
  a.Set(texts);
  EXPECT_FALSE(a.modified);
  // The same texts in another order are a change, since the comparison goes place by place.
  KestrelStringArray swapped;
  swapped.Add("y");
  swapped.Add("x");
  a.Set(swapped);
  EXPECT_TRUE(a.modified);
  EXPECT_EQ(Str(a.value.Get(0)), "y");
}

TEST(ConfigItems, StringArraysReadEveryChildAndWriteValueElements) {
  ConfigStringArray a("fileList");
  // The names of the children do not matter when reading, and the empty <value/> counts as an
  // entry of its own, which gives four entries instead of three. Writing turns all names into
  // "value".
  ReadConfig(a, Wrap("<fileList><value>a</value><x>b</x><value/><item>d</item></fileList>"));
  ASSERT_EQ(a.value.Count(), 4);
  EXPECT_EQ(Str(a.value.Get(1)), "b");
  EXPECT_EQ(Str(a.value.Get(2)), "");
  auto doc = ParseConfig(WriteConfig(a));
  EXPECT_EQ(ChildNames(*doc, "fileList"), (std::vector<std::string>{"value", "value", "value", "value"}));
}

TEST(ConfigItems, WritingAndReadingEveryLeafClass) {
  Sample a;
  // Two UTF-8 bytes and the characters special to XML make the round trip depend on correct
  // escaping.
  a.text.Set("caf\xc3\xa9 <&>");
  a.secret.Set("s3cret");
  a.number.Set(-12);
  a.flag.Set(false);
  // An enum is written as its plain number, so 77 must appear in the text and come back as 77.
  a.kind.Set(static_cast<ProxyType>(77));
  KestrelStringArray texts;
  texts.Add("one");
  texts.Add("");
  a.list.Set(texts);
  // The plain and the encrypted list get the same two texts. The second is empty, to show that an
  // empty entry stays in place and is not encrypted.
  a.secrets.Set(texts);
  const std::string text = WriteConfig(a, "key");
  auto doc = ParseConfig(text);
  EXPECT_EQ(ChildNames(*doc, "Sample"),
            (std::vector<std::string>{"text", "secret", "number", "flag", "kind", "list", "secrets"}));
  EXPECT_EQ(TextAt(*doc, "Sample\\number"), "-12");
  EXPECT_EQ(TextAt(*doc, "Sample\\flag"), "0");
  EXPECT_EQ(TextAt(*doc, "Sample\\kind"), "77");
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(TextAt(*doc, "Sample\\secret").rfind("ENCRYPTED:", 0), 0u);
  // Empty values are written empty, not "ENCRYPTED:".
  EXPECT_EQ(TextAt(*doc, "Sample\\secrets\\value").rfind("ENCRYPTED:", 0), 0u);
  const KXMLElement* secrets = doc->FindFrom(doc->Root(), "Sample\\secrets");
  // The path lookup above reaches only the first "value" element, so the second is fetched by
  // stepping to its sibling.
  EXPECT_EQ(std::string(KXMLElement::Children::Next(secrets->children.First())->text.text), "");

  Sample b;
  ReadConfig(b, text, "key");
  // Both are compared without a key, because the same secret encrypts to a different text on each
  // write.
  EXPECT_EQ(WriteConfig(b, nullptr), WriteConfig(a, nullptr));
  EXPECT_EQ(Str(b.secret.value), "s3cret");
  EXPECT_EQ(b.kind.value, 77);
  EXPECT_EQ(Str(b.secrets.value.Get(0)), "one");
  // The flag came with the text: a was modified when written, and its attributes were read into b.
  EXPECT_TRUE(b.IsModified());
}

class EncryptedValues : public RecordingLogTest {};

TEST_F(EncryptedValues, AWrongOrMissingKeyGivesAnEmptyValueAndOneWarning) {
  // The warning for a failed decryption is recorded at level 3. At level 2, at the end of the
  // test, the same failed read adds no report.
  SetDebugLevel(3);
  ConfigEncryptedString s("password", "");
  s.Set("hunter2");
  const std::string text = WriteConfig(s, "right key");
  // The read does not throw. One bad secret gives an empty value and a warning, and the rest of a
  // configuration could still load.
  ReadConfig(s, text, "wrong key");
  EXPECT_EQ(Str(s.value), "");
  ASSERT_EQ(events_.Reports().size(), 1u);
  EXPECT_EQ(events_.Reports()[0].code, xSettingsDecryptionFailed);
  EXPECT_EQ(events_.Reports()[0].type, kReportWarning);
  EXPECT_EQ(events_.Reports()[0].message.rfind("Failed to decrypt configuration setting: ENCRYPTED:", 0), 0u);
  // Gives the item a value again, so that the empty text below must come from the read without a
  // key and not from the one before.
  s.Set("x");
  ReadConfig(s, text, nullptr);
  EXPECT_EQ(Str(s.value), "");
  EXPECT_EQ(events_.Reports().size(), 2u);

  // Plain text where an encrypted value belongs is taken as it is, and no key writes
  // plain text.
  ReadConfig(s, Wrap("<password>plain</password>"), "key");
  EXPECT_EQ(Str(s.value), "plain");
  EXPECT_EQ(Str(EncryptConfigSetting(CStr("v"), nullptr)), "v");
  EXPECT_EQ(Str(EncryptConfigSetting(CStr(""), "key")), "");
  // An empty key is a key.
  const CStr withEmptyKey = EncryptConfigSetting(CStr("v"), "");
  EXPECT_TRUE(withEmptyKey.StartsWith("ENCRYPTED:"));
  EXPECT_EQ(Str(DecryptConfigSetting(withEmptyKey.c_str(), "")), "v");
  // Still two reports, so neither the plain text nor the empty key raised a warning.
  EXPECT_EQ(events_.Reports().size(), 2u);

  SetDebugLevel(2);
  ReadConfig(s, text, "wrong key");
  EXPECT_EQ(events_.Reports().size(), 2u);
}

// Values are written sealed: each under a key stream of its own, so two secrets of one
// length under one key do not XOR to their plain texts' XOR, and the same secret twice
// is two different texts. The RC4 form of older files still reads.
TEST_F(EncryptedValues, EachValueIsSealedUnderItsOwnKeyStreamAndOldValuesStillRead) {
  // The texts have 15 characters and differ only in the last, so their XOR is 14 zero bytes and
  // then '1' ^ '2' = 3. With a shared key stream the stream would cancel out and the cipher texts
  // would show the same pattern.
  const std::string a = "secret number 1", b = "secret number 2";
  auto body = [](const std::string& text) {
    EXPECT_EQ(text.rfind(std::string("ENCRYPTED:") + kSealedStringPrefix, 0), 0u) << text;
    CStr bytes;
    // Skips the 10 characters of "ENCRYPTED:". The next line cuts 25 bytes before the cipher text
    // and 16 behind it, 41 in all, so a secret of 15 characters decodes to 56 bytes.
    bytes = Base64Decode(text.c_str() + 10);
    return std::string(bytes.View()).substr(25, bytes.Length() - 41);  // the cipher text
  };
  const std::string ca = body(Str(EncryptConfigSetting(CStr(std::string_view(a)), "key")));
  const std::string cb = body(Str(EncryptConfigSetting(CStr(std::string_view(b)), "key")));
  const std::string ca2 = body(Str(EncryptConfigSetting(CStr(std::string_view(a)), "key")));
  // Confirms that the cut above fits the format. It must stop the test on failure, since the loop
  // below indexes ca by the length of a.
  ASSERT_EQ(ca.size(), a.size());
  std::string plainXor(a.size(), '\0'), cipherXor(a.size(), '\0');
  for (size_t i = 0; i < a.size(); i++) {
    plainXor[i] = char(a[i] ^ b[i]);
    cipherXor[i] = char(ca[i] ^ cb[i]);
  }
  EXPECT_NE(cipherXor, plainXor);
  EXPECT_NE(ca, ca2);

  ConfigEncryptedString s("password", "");
  // Builds a value of the older form by hand, since writing an item now produces the sealed form.
  ReadConfig(s, Wrap("<password>ENCRYPTED:" + Str(EncryptString(CStr("hunter2"), "key")) + "</password>"), "key");
  EXPECT_EQ(Str(s.value), "hunter2");
  // The kept original text is only for values that failed to decrypt. If it were set here, the
  // next write would repeat the old form instead of sealing the value.
  EXPECT_EQ(Str(s.undecryptedText), "");
  const std::string rewritten = WriteConfig(s, "key");
  ConfigEncryptedString back("password", "");
  ReadConfig(back, rewritten, "key");
  EXPECT_EQ(Str(back.value), "hunter2");
  EXPECT_EQ(TextAt(*ParseConfig(rewritten), "password").rfind(std::string("ENCRYPTED:") + kSealedStringPrefix, 0), 0u);
  EXPECT_TRUE(events_.Reports().empty());
}

// A secret that does not decrypt now (its key is missing for the moment) must not be
// lost by the next write: its stored text is written back unchanged until it is set.
TEST_F(EncryptedValues, AnUndecryptableValueIsWrittenBackAsItWasStored) {
  Sample stored;
  stored.secret.Set("hunter2");
  KestrelStringArray keys;
  keys.Add("first");
  keys.Add("second");
  stored.secrets.Set(keys);
  const std::string text = WriteConfig(stored, "old key");
  auto original = ParseConfig(text);

  Sample read;
  ReadConfig(read, text, "new key");
  EXPECT_EQ(Str(read.secret.value), "");
  // An entry that cannot be decrypted still holds its place as an empty text, so the index of the
  // others does not shift.
  EXPECT_EQ(Str(read.secrets.value.Get(1)), "");
  // Copies keep the stored texts too.
  Sample copy(read, false);
  for (const Sample* s : {&read, &copy}) {
    auto written = ParseConfig(WriteConfig(*s, "new key"));
    EXPECT_EQ(TextAt(*written, "Sample\\secret"), TextAt(*original, "Sample\\secret"));
    // This path reaches only the first list entry. The second is covered below by decrypting it.
    EXPECT_EQ(TextAt(*written, "Sample\\secrets\\value"), TextAt(*original, "Sample\\secrets\\value"));
    Sample back;
    // The text was written under the new key but still opens with the old one, so the stored text
    // was passed through and not encrypted once more.
    ReadConfig(back, WriteConfig(*s, "new key"), "old key");
    EXPECT_EQ(Str(back.secret.value), "hunter2");
    EXPECT_EQ(Str(back.secrets.value.Get(1)), "second");
  }
  // Setting the value replaces the stored text, even with the empty text it already reads as.
  read.secret.modified = false;
  // Setting an equal text is normally no change. Here it is one, because it discards the stored
  // secret, and the flag was cleared above to make that visible.
  read.secret.Set("");
  EXPECT_TRUE(read.secret.modified);
  keys.RemoveAll();
  keys.Add("only");
  read.secrets.Set(keys);
  Sample back;
  ReadConfig(back, WriteConfig(read, "new key"), "new key");
  EXPECT_EQ(Str(back.secret.value), "");
  EXPECT_EQ(back.secrets.value.Count(), 1);
  EXPECT_EQ(Str(back.secrets.value.Get(0)), "only");
  // Once replaced, the old secret must not come back through the file.
  EXPECT_TRUE(back.secret.undecryptedText.IsEmpty());
}

class ProtectedValues : public ConfigTest {};

TEST_F(ProtectedValues, TheKeychainHoldsTheValueAndTheElementOnlyThePrefix) {
  ConfigProtectedString key("configEncryptionKey", "");
  key.Set("0123456789abcdef");
  KXMLDocument doc;
  KXMLElement* root = doc.AddElement(nullptr, "configuration");
  // With false the value goes to the keychain and the element gets only the prefix. With true the
  // value itself is written, as the two elements checked below show.
  key.WriteProtected(root, false, saDisallow);
  key.WriteProtected(root, true, saDisallow);
  key.ToXML(root, "ignored");
  const std::string text = Str(doc.ToString());
  auto parsed = ParseConfig(text);
  const KXMLElement* first = parsed->Root()->children.First();
  EXPECT_EQ(std::string(first->text.text), "PROTECTED:");
  EXPECT_EQ(std::string(KXMLElement::Children::Next(first)->text.text), "0123456789abcdef");
  EXPECT_EQ(Str(KeychainGetPassword("configEncryptionKey")), "0123456789abcdef");

  ConfigProtectedString back("configEncryptionKey", "");
  // The text behind the prefix is not used: the value comes from the keychain item that has the
  // name of the element.
  ReadConfig(back, Wrap("<configEncryptionKey>PROTECTED:ignored</configEncryptionKey>"));
  EXPECT_EQ(Str(back.value), "0123456789abcdef");
  ReadConfig(back, Wrap("<configEncryptionKey>protected:x</configEncryptionKey>"));
  EXPECT_EQ(Str(back.value), "protected:x");  // the prefix is case-sensitive
}

TEST_F(ProtectedValues, AMissingKeychainItemFailsTheRead) {
  ConfigProtectedString back("loginTicketSecret", "before");
  KDException e = CatchKD([&] { ReadConfig(back, Wrap("<loginTicketSecret>PROTECTED:</loginTicketSecret>")); });
  EXPECT_EQ(e.code, xSettingsDecryptionFailed);
  EXPECT_EQ(Str(e.errorDetails), "KeyChain Find Failed: -25300");
  // The failed lookup must leave the previous value in place rather than an empty one.
  EXPECT_EQ(Str(back.value), "before");
}

// A value the keychain cannot take must never be written in plain instead.
TEST_F(ProtectedValues, ASecretThatCannotBeStoredIsNeverWrittenInPlain) {
  ConfigProtectedString key("configEncryptionKey", "");
  key.Set("the secret");
  // A locked keychain refuses to store the value. The error then depends on the last argument:
  // saAllow reports the failed encryption, saDisallow that the user would have to be asked.
  KeychainSetLocked(true);
  KXMLDocument doc;
  KXMLElement* root = doc.AddElement(nullptr, "configuration");
  KDException e = CatchKD([&] { key.WriteProtected(root, false, saAllow); });
  EXPECT_EQ(e.code, xSettingsEncryptionFailed);
  EXPECT_EQ(Str(e.errorDetails), "KeyChain Add Failed: -25315");
  e = CatchKD([&] { key.WriteProtected(root, false, saDisallow); });
  EXPECT_EQ(e.code, xUserInteractionRequired);
  EXPECT_GE(e.LocationCount(), 2);
  // Both failed attempts must leave no element behind, not even an empty one, or a later read
  // would take it for the setting.
  EXPECT_EQ(root->children.Count(), 0);
  EXPECT_EQ(Str(doc.ToString()).find("the secret"), std::string::npos);
}

TEST(ConfigLists, ItemsInDocumentOrderAndEmptyValuesWithDefaults) {
  ConfigList<NetworkShareConfig> list("networkShares");
  list.Append(new NetworkShareConfig());  // replaced by reading
  // The wrapper around an item may have any name, here "other", and the item's own element is
  // matched without regard to case. An empty wrapper gives an item with default values, so three
  // items result and the one appended before is gone.
  ReadConfig(list, Wrap("<networkShares modified=\"1\">"
                        "<value><NetworkShareConfig><uncPath>a</uncPath></NetworkShareConfig></value>"
                        "<value/>"
                        "<other><networksHARECONFIG><uncPath>c</uncPath></networksHARECONFIG></other>"
                        "</networkShares>"));
  ASSERT_EQ(list.Count(), 3);
  std::vector<std::string> paths;
  for (const NetworkShareConfig* share : list) paths.push_back(Str(share->uncPath.value));
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_TRUE(list.modified);
  EXPECT_TRUE(list.IsModified());

  auto doc = ParseConfig(WriteConfig(list));
  EXPECT_EQ(ChildNames(*doc, "networkShares"), (std::vector<std::string>{"value", "value", "value"}));
  // Three elements share this path, and the names come from the first of them.
  EXPECT_EQ(ChildNames(*doc, "networkShares\\value"), (std::vector<std::string>{"NetworkShareConfig"}));

  // Unlinking leaves the item to the caller and the list's flag alone.
  list.modified = false;
  NetworkShareConfig* first = list.First();
  list.Unlink(first);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_FALSE(list.modified);
  // Unlink has given up the item, so it is deleted here, while Clear below takes care of the two
  // that stayed linked.
  delete first;
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

class ConfigTrees : public ConfigTest {};

TEST_F(ConfigTrees, AChangeDeepInAListMarksEveryEnclosingElement) {
  GlobalConfig config;
  // The lists take over these objects, so nothing in the test deletes them.
  auto* bucket = new BucketConfig();
  bucket->accountType.Set(atCloudFiles);
  config.buckets.Append(bucket);
  auto* job = new BackupJobConfig();
  bucket->backupJobs.Append(job);
  auto* folder = new BackupDirectoryConfig();
  job->backupDirectories.Append(folder);
  // Copying without the flags gives a tree with no changes, whatever building it has marked. Only
  // then can the single change below be traced upwards.
  GlobalConfig clean(config, false);
  EXPECT_FALSE(clean.IsModified());
  EXPECT_EQ(WriteConfig(clean).find("modified"), std::string::npos);

  // Only this leaf is set. The attribute on all elements above it must follow from it, or a reader
  // checking the upper levels would miss the change.
  clean.buckets.First()->backupJobs.First()->backupDirectories.First()->basePath.Set("/photos/");
  auto doc = ParseConfig(WriteConfig(clean));
  for (const char* path :
       {"GlobalConfig", "GlobalConfig\\buckets", "GlobalConfig\\buckets\\value\\BucketConfig",
        "GlobalConfig\\buckets\\value\\BucketConfig\\backupJobs",
        "GlobalConfig\\buckets\\value\\BucketConfig\\backupJobs\\value\\BackupJobConfig",
        "GlobalConfig\\buckets\\value\\BucketConfig\\backupJobs\\value\\BackupJobConfig\\backupDirectories",
        "GlobalConfig\\buckets\\value\\BucketConfig\\backupJobs\\value\\BackupJobConfig\\backupDirectories\\value\\"
        "BackupDirectoryConfig",
        "GlobalConfig\\buckets\\value\\BucketConfig\\backupJobs\\value\\BackupJobConfig\\backupDirectories\\value\\"
        "BackupDirectoryConfig\\basePath"})
    EXPECT_EQ(ModifiedAt(*doc, path), "1") << path;
  // The "value" wrappers and the untouched siblings carry nothing.
  EXPECT_EQ(ModifiedAt(*doc, "GlobalConfig\\buckets\\value"), "");
  // The flag spreads upwards only: a sibling of the changed branch, and a setting in another part
  // of the tree, stay unmarked.
  EXPECT_EQ(ModifiedAt(*doc, "GlobalConfig\\buckets\\value\\BucketConfig\\bucketName"), "");
  EXPECT_EQ(ModifiedAt(*doc, "GlobalConfig\\proxyServer"), "");
}

TEST_F(ConfigTrees, KeepModifiedCopiesExactlyWhatTheOriginalReports) {
  GlobalConfig config;
  auto* bucket = new BucketConfig();
  bucket->bucketName.Set("photos");
  bucket->accountType.Set(atAmazonHosted);
  config.AddBucket(bucket);
  config.proxyServer.userName.Set("me");
  auto* job = new BackupJobConfig();
  bucket->AddBackupJob(job);

  // With true the copy must write the same text as the original, including every modified
  // attribute.
  GlobalConfig kept(config, true);
  EXPECT_EQ(WriteConfig(kept), WriteConfig(config));
  EXPECT_EQ(Str(kept.configEncryptionKey.value), Str(config.configEncryptionKey.value));
  GlobalConfig cleared(config, false);
  EXPECT_FALSE(cleared.IsModified());
  EXPECT_FALSE(cleared.buckets.modified);
  // Owner links point into the copy.
  EXPECT_EQ(cleared.buckets.First()->globalConfig, &cleared);
  EXPECT_EQ(cleared.buckets.First()->backupJobs.First()->bucketConfig, cleared.buckets.First());
  EXPECT_EQ(kept.buckets.First()->backupJobs.First()->bucketConfig, kept.buckets.First());
}

}  // namespace
