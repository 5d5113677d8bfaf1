// The key file "0.key": its exact text, reading it back, and storing it encrypted under
// the disk password, in memory and on s3rver.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "disk/format20/AdvKeyFile.h"
#include "disk/vocabulary/ActiveOperation.h"
#include "disk/vocabulary/KeyManager.h"
#include "foundation/text/KestrelEncoding.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/HttpStandin.h"

namespace {

// Also mixed into the key lists below, to check that the account's secret stays out of the key
// file.
constexpr const char* kSecret = S3rverPeer::kSecretKey;

std::string Str(const CStr& s) { return std::string(s.View()); }

// Going through string_view hands over the length too, so a key with a zero byte inside is added
// whole instead of ending at that byte.
KestrelStringArray Keys(std::initializer_list<std::string> keys) {
  KestrelStringArray array;
  for (const std::string& key : keys) array.Add(CStr(std::string_view(key)));
  return array;
}

std::vector<std::string> Texts(const KestrelStringArray& array) {
  std::vector<std::string> texts;
  for (int i = 0; i < array.Count(); i++) texts.push_back(Str(array.Get(i)));
  return texts;
}

// A key id the manager would find for the key, or the look-up's failure code.
int FindsKey(const KeyManager& keys, const char* key) {
  try {
    // The key found is not looked at: FindKey throws for an id that no known key matches, so
    // arriving at the return means success.
    keys.FindKey(MakeKeyID(7, key, false).c_str());
    return 0;
  } catch (const KDException& e) {
    return e.code;
  }
}

TEST(AdvKeyFileText, IsExactAndReadsBack) {
  AdvKeyFile record;
  record.encryptionKey = "cur<&>key";
  record.encryptNewFiles = false;
  record.encryptFileNames = true;
  const std::string binary("\xff\xfe\x01k", 4);
  record.decryptionKeys.Add("old");
  // An empty key is dropped on writing: three keys go in, two values are written and two come
  // back.
  record.decryptionKeys.Add("");
  record.decryptionKeys.Add(CStr(std::string_view(binary)));
  // In the text "<" and "&" are escaped while ">" stays as it is, which XML permits there. The
  // bytes of the binary key are not valid UTF-8, so it goes out in Base64 behind the "BASE64:"
  // mark.
  EXPECT_EQ(Str(record.ToXML()),
            "<keyfile><encryptnewfiles>0</encryptnewfiles><encryptfilenames>1</encryptfilenames>"
            "<encryptionkey>cur&lt;&amp;>key</encryptionkey><decryptionkeys><value>old</value><value>BASE64:" +
                Str(Base64Encode(binary.data(), binary.size())) + "</value></decryptionkeys></keyfile>");

  AdvKeyFile back;
  back.FromXML(record.ToXML().c_str());
  EXPECT_EQ(Str(back.encryptionKey), "cur<&>key");
  EXPECT_FALSE(back.encryptNewFiles);
  EXPECT_TRUE(back.encryptFileNames);
  EXPECT_EQ(Texts(back.decryptionKeys), (std::vector<std::string>{"old", binary}));
}

// Older keys that XML text would not carry byte for byte are written in Base64: a zero
// byte would end the text, a CR would read back as LF, and a key that itself begins
// with "BASE64:" would be decoded.
TEST(AdvKeyFileText, EveryOlderKeyReadsBackByteForByte) {
  // The keys with a zero byte need explicit lengths, because a string built from the bare literal
  // would end at the zero.
  const std::vector<std::string> keys = {
      std::string("\0k", 2), std::string("a\0b", 3), "line\r\nend", "tab\tkey", "BASE64:QUJD", "BASE64:",
      "plain key \xc3\xa9"};
  AdvKeyFile record;
  for (const std::string& key : keys) record.decryptionKeys.Add(CStr(std::string_view(key)));
  const CStr text = record.ToXML();
  AdvKeyFile back;
  back.FromXML(text.c_str());
  EXPECT_EQ(Texts(back.decryptionKeys), keys) << Str(text);
  EXPECT_NE(Str(text).find("<value>plain key \xc3\xa9</value>"), std::string::npos);  // text stays text
}

TEST(AdvKeyFileText, MissingElementsKeepTheDefaults) {
  AdvKeyFile record;
  // The elements come in another order than ToXML writes them, "01" counts as true, and the empty
  // value is skipped. encryptnewfiles is absent, so its default, true, has to remain.
  record.FromXML(
      "<keyfile><decryptionkeys><value>a</value><value></value></decryptionkeys>"
      "<encryptionkey>k</encryptionkey><encryptfilenames>01</encryptfilenames></keyfile>");
  EXPECT_EQ(Str(record.encryptionKey), "k");
  EXPECT_TRUE(record.encryptNewFiles);
  EXPECT_TRUE(record.encryptFileNames);
  EXPECT_EQ(Texts(record.decryptionKeys), (std::vector<std::string>{"a"}));

  const KDException e = CatchKD([] { AdvKeyFile().FromXML("<keyfile><encryptionkey>"); });
  EXPECT_EQ(e.code, xXMLParseFailed);
  EXPECT_EQ(Str(e.errorDetails).rfind("Invalid key file: ", 0), 0u) << Str(e.errorDetails);
}

TEST(AdvKeyFileText, NewRecordsHoldNoAccountSecret) {
  // Two of the five entries survive: the secret and the empty one are dropped, and the second
  // "legacy-1" is a repeat.
  const KestrelStringArray legacy = Keys({"legacy-1", kSecret, "", "legacy-2", "legacy-1"});
  std::unique_ptr<AdvKeyFile> record = AdvKeyFile::CreateNew(kSecret, &legacy, true);
  // Base64 takes 4 characters for each started group of 3 bytes, so 32 key bytes make 11 groups
  // and 44 characters.
  EXPECT_EQ(record->encryptionKey.Length(), 44u);
  EXPECT_EQ(Base64Decode(record->encryptionKey.c_str()).Length(), 32u);
  EXPECT_TRUE(record->encryptNewFiles);
  EXPECT_TRUE(record->encryptFileNames);
  EXPECT_EQ(Texts(record->decryptionKeys), (std::vector<std::string>{"legacy-1", "legacy-2"}));

  const CStr old = record->encryptionKey;
  // The replaced key must move to the decryption keys, or files encrypted with it could no longer
  // be read.
  record->RotateKey();
  EXPECT_NE(Str(record->encryptionKey), Str(old));
  EXPECT_TRUE(record->ContainsDecryptionKey(old.c_str()));
}

// ---- stored in a bucket

class KeyFileStorageTest : public NetTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (GetParam() == Backend::kS3) {
      storage_ = NewS3Request(NewS3rverBucket());
    } else {
      // storage_ owns the object; memory_ is a second, non-owning pointer and stays null on
      // s3rver.
      memory_ = new MemoryStorageRequest();
      storage_.reset(memory_);
    }
  }

  // Builds a new context for each call, so what one step leaves for the next lies in the storage
  // and in the KeyManager passed in.
  KeyFileContext Context(KeyManager& keys) {
    return KeyFileContext(CStr(kSecret), &operations_, *storage_, "x-amz-meta-", keys);
  }

  // Reads the object straight from the storage, past the key file code, so the tests see the bytes
  // as they are stored.
  std::string StoredText() {
    ReadSink sink;
    storage_->ReadFile(kKeyFileName, ReadSink::OnData, ReadSink::OnHeader, &sink, 0);
    return sink.data;
  }
  std::string StoredHeaders() { return Str(storage_->GetFileHeaders(kKeyFileName)); }

  std::unique_ptr<BaseStorageRequest> storage_;
  MemoryStorageRequest* memory_ = nullptr;
  ActiveOperationList operations_;
};

TEST_P(KeyFileStorageTest, AnotherPasswordIsRefusedAndChangesNothing) {
  KeyManager keys;
  std::unique_ptr<AdvKeyFile> record = AdvKeyFile::CreateNew(kSecret, nullptr, false);
  record->decryptionKeys.Add("older");
  Context(keys).WriteKeyFile(*record, "password A");
  EXPECT_NE(StoredText().find("<keyfile>"), 0u);  // not stored in plain text
  EXPECT_NE(StoredHeaders().find("aes_salted_"), std::string::npos);

  // Gives the manager a known current key, so the refused load can be shown to have left it alone.
  keys.Init(kSecret, "before", nullptr, false, nullptr);
  const KDException e = CatchKD([&] { Context(keys).LoadKeyFile("password B"); });
  EXPECT_EQ(e.code, xIncorrectBucketPassword);
  EXPECT_EQ(Str(e.errorDetails), "The online disk password is incorrect");
  EXPECT_EQ(Str(keys.GetCurrentKey()), "before");

  Context(keys).LoadKeyFile("password A");
  EXPECT_EQ(Str(keys.GetCurrentKey()), Str(record->encryptionKey));
  EXPECT_EQ(FindsKey(keys, "older"), 0);
  // The operations, the refused load included, must not leave an entry behind in the shared list.
  EXPECT_EQ(operations_.Count(), 0);
}

TEST_P(KeyFileStorageTest, NoKeyFileReadsAsNone) {
  KeyManager keys;
  keys.Init(kSecret, "unchanged", nullptr, false, nullptr);
  // An absent file is no error: ReadKeyFile returns null, and LoadKeyFile returns without touching
  // the keys.
  EXPECT_EQ(Context(keys).ReadKeyFile("any"), nullptr);
  Context(keys).LoadKeyFile("any");
  EXPECT_EQ(Str(keys.GetCurrentKey()), "unchanged");
}

TEST_P(KeyFileStorageTest, WithoutPasswordTheTextIsPlainAndHoldsNoSecret) {
  KeyManager keys;
  AdvKeyFile record;
  record.encryptionKey = "current";
  record.decryptionKeys.Add(kSecret);  // from a key file an older version wrote
  record.decryptionKeys.Add(CStr(std::string_view("\x80\x81", 2)));
  Context(keys).WriteKeyFile(record, "");
  // Saving without a password stores encryptnewfiles as 0 although a fresh record has it set. The
  // secret is left out, and the two bytes that are not valid UTF-8 go out in Base64.
  EXPECT_EQ(StoredText(),
            "<keyfile><encryptnewfiles>0</encryptnewfiles><encryptfilenames>0</encryptfilenames>"
            "<encryptionkey>current</encryptionkey><decryptionkeys><value>BASE64:gIE=</value></decryptionkeys>"
            "</keyfile>");
  EXPECT_EQ(StoredHeaders().find("crypt"), std::string::npos);

  // Read with any password; new files go unencrypted, the current key still decrypts.
  std::unique_ptr<AdvKeyFile> back = Context(keys).ReadKeyFile("whatever");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Texts(back->decryptionKeys), (std::vector<std::string>{"\x80\x81"}));
  Context(keys).ApplyKeyFile(*back);
  // With encryptNewFiles off the manager's current key is empty, while the key from the file is
  // still registered for look-ups.
  EXPECT_TRUE(keys.GetCurrentKey().IsEmpty());
  EXPECT_EQ(FindsKey(keys, "current"), 0);
  EXPECT_EQ(FindsKey(keys, "\x80\x81"), 0);
}

TEST_P(KeyFileStorageTest, PasswordChanges) {
  KeyManager keys;
  const KestrelStringArray legacy = Keys({"legacy", kSecret});
  // A disk that has a root already cannot start encrypting names.
  const std::string root = "0.dir";
  MemoryBody body("0123456789abcdef");
  storage_->WriteFile(root.c_str(), 16, MemoryBody::Read, &body, false, nullptr, nullptr);
  // No key file exists yet, so the empty old password is accepted and a new record is created. The
  // request to encrypt names is turned down because "0.dir" was written above.
  Context(keys).ChangeKeyFilePassword("", "first", true, &legacy);
  std::unique_ptr<AdvKeyFile> created = Context(keys).ReadKeyFile("first");
  ASSERT_NE(created, nullptr);
  EXPECT_FALSE(created->encryptFileNames);
  EXPECT_EQ(Texts(created->decryptionKeys), (std::vector<std::string>{"legacy"}));
  EXPECT_EQ(Str(keys.GetCurrentKey()), Str(created->encryptionKey));

  // A change rewrites the same keys; a wrong old password changes nothing.
  EXPECT_EQ(CatchKD([&] { Context(keys).ChangeKeyFilePassword("wrong", "x", false, nullptr); }).code,
            xIncorrectBucketPassword);
  const KestrelStringArray more = Keys({"legacy", "another"});
  // An empty new password removes the encryption but keeps the keys, since files already encrypted
  // still need them. "another" is merged in; "legacy" is in the record already.
  Context(keys).ChangeKeyFilePassword("first", "", false, &more);
  std::unique_ptr<AdvKeyFile> plain = Context(keys).ReadKeyFile("");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(Str(plain->encryptionKey), Str(created->encryptionKey));
  EXPECT_FALSE(plain->encryptNewFiles);
  EXPECT_TRUE(keys.GetCurrentKey().IsEmpty());
  EXPECT_EQ(FindsKey(keys, created->encryptionKey.c_str()), 0);
  EXPECT_EQ(FindsKey(keys, "another"), 0);
}

TEST_P(KeyFileStorageTest, NamesAreEncryptedOnlyFromTheStart) {
  KeyManager keys;
  // The storage has no "0.dir" here, unlike in the test above, so the same request to encrypt
  // names is granted.
  Context(keys).ChangeKeyFilePassword("", "pw", true, nullptr);
  std::unique_ptr<AdvKeyFile> record = Context(keys).ReadKeyFile("pw");
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->encryptFileNames);
  EXPECT_TRUE(keys.EncryptsFileNames());
}

INSTANTIATE_TEST_SUITE_P(Backends, KeyFileStorageTest, ::testing::Values(Backend::kMemory, Backend::kS3), BackendName);

// The key file on s3rver behind the fault proxy.
class KeyFileFaultTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    bucket_ = NewS3rverBucket();
    proxy_ = std::make_unique<FaultProxy>(SharedS3rver().Port());
    // The bucket is created directly on s3rver before this; the request made afterwards goes
    // through the proxy, and so do the reads in StoredText.
    PointS3At(proxy_->Port(), S3rverPeer::kXmlNamespace);
    storage_ = NewS3Request(bucket_);
  }

  KeyFileContext Context(KeyManager& keys) {
    return KeyFileContext(CStr(kSecret), &operations_, *storage_, "x-amz-meta-", keys);
  }
  std::string StoredText() {
    ReadSink sink;
    storage_->ReadFile(kKeyFileName, ReadSink::OnData, ReadSink::OnHeader, &sink, 0);
    return sink.data;
  }

  std::string bucket_;
  std::unique_ptr<FaultProxy> proxy_;
  std::unique_ptr<BaseStorageRequest> storage_;
  ActiveOperationList operations_;
};

// Only a 404 means "no key file": a refused or failed read taken for one would have a
// password change write new keys over the disk's.
TEST_F(KeyFileFaultTest, ARefusedOrFailedReadIsNoMissingKeyFile) {
  KeyManager keys;
  Context(keys).ChangeKeyFilePassword("", "pw", false, nullptr);
  const std::string stored = StoredText();
  const std::string current = Str(keys.GetCurrentKey());
  for (const int status : {403, 500}) {
    SCOPED_TRACE(status);
    // The rule hits GET requests for 0.key until Clear, but lets PUT through: a password change
    // that took the failure for an absent file could really write, and the comparison below would
    // show it. The space after the name ends the match at this object.
    proxy_->Add(R"([{"match": "GET /)" + bucket_ + R"(/0.key ", "fault": "status", "code": )" + std::to_string(status) +
                R"(, "times": -1}])");
    EXPECT_NE(CatchKD([&] { (void)Context(keys).ReadKeyFile("pw"); }).code, 0);
    EXPECT_NE(CatchKD([&] { Context(keys).LoadKeyFile("pw"); }).code, 0);
    EXPECT_NE(CatchKD([&] { Context(keys).ChangeKeyFilePassword("pw", "new", false, nullptr); }).code, 0);
    // StoredText reads through the proxy as well, so the rule has to go before the comparison.
    proxy_->Clear();
    EXPECT_EQ(StoredText(), stored);
    EXPECT_EQ(Str(keys.GetCurrentKey()), current);
    EXPECT_NE(Context(keys).ReadKeyFile("pw"), nullptr);
  }
}

TEST(KeyFileLimits, AnOversizedKeyFileIsRefused) {
  MemoryStorageRequest storage;
  storage.Put(kKeyFileName, std::string(2000, 'x'));
  // Lowers the limit to 1000, below the 2000 bytes stored above, so the file must be refused for a
  // read without a password too.
  ScopedKestrelSetting limit(keyFileSizeLimitSetting, "1000");
  KeyManager keys;
  ActiveOperationList operations;
  KeyFileContext context(CStr(kSecret), &operations, storage, "x-amz-meta-", keys);
  EXPECT_EQ(CatchKD([&] { context.ReadKeyFile(""); }).code, xXMLParseFailed);
}

}  // namespace
