// Content and name encryption checked against values made independently by the openssl
// command-line tool, run by the tests themselves (openssl enc with -md md5 -nosalt derives
// keys with EVP_BytesToKey as stored objects require).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "disk/vocabulary/ActiveOperation.h"
#include "disk/vocabulary/ContentEncryption.h"
#include "disk/vocabulary/KeyManager.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "tests/support/CatchKD.h"
#include "tests/support/TempDir.h"

namespace {

const char kPrefix[] = "x-amz-meta-";

std::string Text(const CStr& s) { return std::string(s.View()); }

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Two digits make one byte, so "00ff" gives the bytes 0x00 and 0xff; an odd last digit is dropped.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Bytes that are not all alike.
std::string Sample(size_t n) {
  std::string s(n, '\0');
  // The seed is fixed, so Sample(16) gives the same bytes at each call. Tests rely on this: they
  // encrypt one sample in place and call Sample again to get the plaintext back.
  uint32_t x = 2463534242u;
  for (char& c : s) {
    // One xorshift step. It never reaches zero from a non-zero start, whereas a zero state would
    // give zero bytes for good.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return s;
}

// Turns the output of the openssl tool into expected values. Keys and contents reach the tool
// through files, because samples hold zero bytes and other bytes that a command line cannot carry.
class OpenSSLTool : public ::testing::Test {
 protected:
  // Writes bytes to a new file of the test folder and answers its path.
  std::string Put(const std::string& bytes) {
    // Each call gets a file of its own, so one command can name several: AESCTR puts down the key
    // material, the salt and the plaintext before the tool reads any of them for the encryption.
    const std::string path = dir_.File("f" + std::to_string(files_++));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the tool can open the path.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Runs the openssl tool with the arguments and answers its standard output.
  std::string OpenSSL(const std::string& arguments) {
    // Error output goes to a file, which keeps the tool's messages out of the bytes that are
    // compared.
    const std::string command = "openssl " + arguments + " 2>" + dir_.File("stderr");
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    // EXPECT only records the failure, and ASSERT cannot be used in a function that returns a
    // value, so a null pipe has to leave here before fread.
    if (!pipe) return "";
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    return out;
  }

  std::string MD5Hex(const std::string& bytes) {
    // With -r the tool prints the digest first and the file name after it, so the first 32
    // characters are the digest in hex.
    const std::string out = OpenSSL("dgst -md5 -r " + Put(bytes));
    return out.substr(0, 32);
  }

  // The stored form of plain under key and salt: AES-256-CTR with the key derived from
  // key + lower(salt) and the counter MD5(salt).
  std::string AESCTR(const std::string& key, const std::string& salt, const std::string& plain) {
    // The two uses of the salt differ in case: for "SaLt/Mixed" the passphrase ends in
    // "salt/mixed", while the counter is the MD5 of "SaLt/Mixed" as given. Key and salt must hold
    // no line break, as -pass file: takes the first line only.
    return OpenSSL("enc -aes-256-ctr -md md5 -nosalt -pass file:" + Put(key + Lower(salt)) + " -iv " + MD5Hex(salt) +
                   " -in " + Put(plain));
  }
  std::string RC4(const std::string& key, const std::string& salt, const std::string& plain) {
    // RC4 sits in the legacy provider. Naming a provider turns off the automatic loading of the
    // default one, which still has to supply MD5, so both are named. RC4 takes no counter, so the
    // salt enters only through the key.
    return OpenSSL("enc -rc4 -provider legacy -provider default -md md5 -nosalt -pass file:" + Put(key + Lower(salt)) +
                   " -in " + Put(plain));
  }
  // A key id made by the tool: the nonce, then MD5 of its bytes in the given order and the key.
  std::string KeyID(uint32_t nonce, const std::string& key, bool littleEndian) {
    std::string bytes;
    // For the nonce 0x12345678 the hashed bytes are 78 56 34 12 in little-endian order and 12 34
    // 56 78 otherwise. The text in front is "12345678" in both cases, so only the digest tells the
    // orders apart.
    for (int i = 0; i < 4; i++) bytes += char(nonce >> (littleEndian ? 8 * i : 8 * (3 - i)));
    // Eight hex digits and the terminating zero.
    char text[9];
    std::snprintf(text, sizeof text, "%08x", nonce);
    return text + MD5Hex(bytes + key);
  }

  TempDir dir_;
  int files_ = 0;
};

// ---- key ids and key look-up ----

class Keys : public OpenSSLTool {
 protected:
  void SetUp() override {
    KestrelStringArray old;
    old.Add("old key one");
    old.Add("old key two");
    // Leaves a secret key, a current key and two old keys to look up, with name encryption off.
    keys_.Init("SECRETKEY", "current key", &old, false, nullptr);
  }
  KeyManager keys_;
};

TEST_F(Keys, KeyIDsMatchTheToolInBothByteOrders) {
  // Zero hashes alike in both orders but checks that the text keeps its leading zeros; the other
  // two nonces give different digests in each order.
  for (const uint32_t nonce : {0x12345678u, 0u, 0xfffffffeu}) {
    EXPECT_EQ(Text(MakeKeyID(nonce, "current key", false)), KeyID(nonce, "current key", false));
    EXPECT_EQ(Text(MakeKeyID(nonce, "current key", true)), KeyID(nonce, "current key", true));
  }
  // New ids use the big-endian form, while the look-up also takes the little-endian one.
  EXPECT_EQ(Text(keys_.MakeCurrentKeyID(7)), KeyID(7, "current key", false));
}

TEST_F(Keys, LookUpFindsEachKnownKeyByItsID) {
  const struct {
    std::string id;
    const char* key;
  } cases[] = {
      {KeyID(0xa1b2c3d4, "SECRETKEY", false), "SECRETKEY"},
      {KeyID(0xa1b2c3d4, "current key", false), "current key"},
      {KeyID(0x01020304, "old key two", false), "old key two"},
      {KeyID(0x01020304, "old key one", true), "old key one"},  // written little-endian
  };
  // An id holds a nonce and a digest, not the key, so a key can be found only by hashing the known
  // ones with that nonce. The last row needs the second byte order tried as well.
  for (const auto& c : cases) EXPECT_EQ(Text(keys_.FindKey(c.id.c_str())), c.key) << c.id;
}

TEST_F(Keys, BadIDsAreRefused) {
  const std::string id = KeyID(0xa1b2c3d4, "current key", false);
  // An id is 8 digits of nonce and 32 of digest. Lengths of 39 and 41 are reported as a bad
  // header, which is a different code from a well-formed id whose key is not known.
  EXPECT_EQ(CatchKD([&] { keys_.FindKey(id.substr(0, 39).c_str()); }).code, xInvalidEncryptionHeader);
  EXPECT_EQ(CatchKD([&] { keys_.FindKey((id + "0").c_str()); }).code, xInvalidEncryptionHeader);
  // The upper-cased id has the right length, so it passes as an id, but digits are compared by
  // case and no key matches.
  std::string upper = id;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const KDException unknown = CatchKD([&] { keys_.FindKey(upper.c_str()); });
  EXPECT_EQ(unknown.code, xUnknownEncryptionKey);
  EXPECT_EQ(Text(unknown.errorDetails), "The decryption key required for this file was not found");
  EXPECT_TRUE(unknown.IsUnrecoverable());
  EXPECT_EQ(CatchKD([&] { keys_.FindKey(KeyID(1, "someone else's key", false).c_str()); }).code, xUnknownEncryptionKey);
}

TEST_F(Keys, NameEncryptionNeedsANameKey) {
  KeyManager keys;
  // Switching name encryption on with an empty name key fails, and the failed Init leaves it off,
  // so the later EncryptFileName is refused too.
  EXPECT_EQ(CatchKD([&] { keys.Init("s", "c", nullptr, true, ""); }).code, xAssertFailed);
  EXPECT_FALSE(keys.EncryptsFileNames());
  const unsigned char iv[16] = {};
  EXPECT_EQ(CatchKD([&] { keys.EncryptFileName("a", iv); }).code, xAssertFailed);
}

// ---- contents ----

class Contents : public Keys {
 protected:
  // Runs an upload of plain through the encrypting source in pieces of the given
  // sizes; answers what would go on the wire.
  std::string Upload(ActiveOperation& op, const std::string& plain, const std::vector<int>& pieces, FILE* cache) {
    struct Source {
      const std::string* data;
      size_t at = 0;
    } source{&plain};
    UploadContext context;
    // The callback captures nothing and gets its state through userData, which arrives as p. It
    // hands out the smaller of the room offered and the bytes left, and moves its position on for
    // the next call.
    context.source = [](char* buffer, int* count, int maximum, void* p) {
      auto* s = static_cast<Source*>(p);
      *count = int(std::min<size_t>(size_t(maximum), s->data->size() - s->at));
      std::memcpy(buffer, s->data->data() + s->at, size_t(*count));
      s->at += size_t(*count);
      return true;
    };
    context.userData = &source;
    context.cacheFile = cache;
    context.operation = &op;
    std::string wire;
    // The sizes are used in turn and start over when the list runs out. The list must not be empty
    // and must offer some room, or the loop could not advance; an empty plain text makes no call
    // at all.
    for (size_t i = 0; wire.size() < plain.size(); i++) {
      std::vector<char> buffer(static_cast<size_t>(pieces[i % pieces.size()]));
      int count = 0;
      EXPECT_TRUE(OnUploadData(buffer.data(), &count, int(buffer.size()), &context));
      wire.append(buffer.data(), size_t(count));
    }
    EXPECT_EQ(context.sent, int64_t(plain.size()));
    return wire;
  }

  // Runs a download of stored bytes with the given response headers through the
  // decrypting callbacks in pieces; answers what the caller received.
  std::string Download(const std::string& headerLines, const std::string& stored, const char* path, FILE* cache,
                       DownloadContext* out = nullptr) {
    ActiveOperation op(nullptr, Read, path);
    DownloadContext context;
    context.operation = &op;
    context.keys = &keys_;
    context.metadataPrefix = kPrefix;
    context.cacheFile = cache;
    std::string received;
    context.userData = &received;
    // There are two levels of userData. OnDownloadData gets the HTTP context, whose userData is
    // the DownloadContext, while this callback finds the DownloadContext's own userData, the
    // string, in c.
    context.dataCallback = [](const char* data, int length, HTTPDataReceivedContext& c) {
      static_cast<std::string*>(c.userData)->append(data, size_t(length));
    };
    const std::string block =
        "HTTP/1.1 200 OK\r\nETag: \"0123456789abcdef0123456789abcdef\"\r\n" + headerLines + "\r\n";
    // The headers name the cipher, key and salt, so they must be handled before the first byte of
    // data.
    OnDownloadHeaders(200, int64_t(stored.size()), CStr(block.c_str()), &context);
    HTTPDataReceivedContext http;
    http.contentLength = http.totalLength = int64_t(stored.size());
    http.userData = &context;
    std::string piece;
    // Pieces grow as 1, 4, 13, 40 and so on, so they start at offsets 0, 1, 5, 18 and 58, mostly
    // inside a 16-byte cipher block. For 5000 bytes the ninth piece is cut to the 84 that remain.
    for (size_t at = 0, n = 1; at < stored.size(); at += n, n = n * 3 + 1) {
      piece = stored.substr(at, n);  // the HTTP layer's buffer is read only
      OnDownloadData(piece.data(), int(piece.size()), http);
    }
    EXPECT_EQ(context.received, int64_t(stored.size()));
    EXPECT_EQ(op.GetProgress(), int64_t(stored.size()));
    EXPECT_EQ(op.GetMaxProgress(), int64_t(stored.size()));
    // The header carries the tag in quotes; the context holds it without them.
    EXPECT_EQ(Text(context.etag), "0123456789abcdef0123456789abcdef");
    if (out) {
      out->totalLength = context.totalLength;
      out->etag = context.etag;
    }
    return received;
  }
};

// The value of a header line "name: value\r\n" in a block of them.
std::string HeaderOf(const CStr& headers, const std::string& name) {
  const std::string text(headers.View());
  // The colon is part of the search, as "x-amz-meta-crypt" is also the beginning of
  // "x-amz-meta-crypt-salt". Names are matched by case here, and a missing header gives an empty
  // text.
  const size_t at = text.find(name + ": ");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 2;
  return text.substr(from, text.find("\r\n", from) - from);
}

TEST_F(Contents, UploadIsAESCounterModeAsTheToolMakesIt) {
  const std::string plain = Sample(70001);
  ActiveOperation op(nullptr, Write, "/Docs/Report.txt");
  bool useUpdate = false;
  CStr headers;
  // This call does two things: it writes the headers and sets the matching cipher on op. It
  // therefore has to come before Upload, which encrypts through op.
  WriteEncryptionHeaders(true, useUpdate, headers, op, nullptr, nullptr, keys_, kPrefix);
  const std::string crypt = HeaderOf(headers, "x-amz-meta-crypt");
  const std::string salt = HeaderOf(headers, "x-amz-meta-crypt-salt");
  // The 11 characters of "aes_salted_" and a 40-digit id. ASSERT stops the test here because
  // substr(11) below would throw on a shorter text.
  ASSERT_EQ(crypt.size(), 11u + 40u) << Text(headers);
  EXPECT_EQ(crypt.substr(0, 11), "aes_salted_");
  // The id is the current key's under its own nonce.
  const std::string id = crypt.substr(11);
  // The nonce is not known beforehand, so it is read from the id's first eight digits and the tool
  // makes the whole id again from it.
  EXPECT_EQ(id, KeyID(uint32_t(std::stoul(id.substr(0, 8), nullptr, 16)), "current key", false));
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(salt.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(op.GetCryptType(), kCryptAESCTR);

  FILE* cache = std::tmpfile();
  // The first four pieces end at offsets 1, 16, 4112 and 5112, both inside and on the edge of a
  // cipher block; the fifth has room for 65536 bytes and gets the last 64889. The result must
  // equal one pass of the tool over the whole.
  const std::string wire = Upload(op, plain, {1, 15, 4096, 1000, 65536}, cache);
  EXPECT_EQ(wire, AESCTR("current key", salt, plain));
  // The cache file and the MD5 see the plaintext.
  std::string cached(plain.size(), '\0');
  // The position stands at the end after the writes, and a stream must be repositioned anyway
  // between writing and reading.
  std::rewind(cache);
  EXPECT_EQ(std::fread(cached.data(), 1, cached.size(), cache), plain.size());
  EXPECT_EQ(cached, plain);
  std::fclose(cache);
  unsigned char md5[16];
  // Final closes the hash, so it can be taken only after the last piece has gone through.
  op.Hasher().Final(md5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(md5), 16), Unhex(MD5Hex(plain)));
  EXPECT_EQ(op.GetProgress(), int64_t(plain.size()));

  // And it reads back.
  FILE* readCache = std::tmpfile();
  // The names are written in another case than the upload produced them, since HTTP header names
  // do not depend on case.
  EXPECT_EQ(Download("X-Amz-Meta-Crypt: " + crypt + "\r\nX-Amz-Meta-Crypt-Salt: " + salt + "\r\n", wire,
                     "/Docs/Report.txt", readCache),
            plain);
  std::rewind(readCache);
  EXPECT_EQ(std::fread(cached.data(), 1, cached.size(), readCache), plain.size());
  EXPECT_EQ(cached, plain);
  std::fclose(readCache);
}

TEST_F(Contents, StoredObjectsOfEveryKindDecrypt) {
  const std::string plain = Sample(5000);
  // Without a salt header the path takes the salt's place. Its capitals matter: the key material
  // uses "/docs/report.txt" while the AES counter is the MD5 of the path as written.
  const std::string path = "/Docs/Report.TXT";
  const std::string salt = "SaLt/Mixed";  // sent URL-encoded; lower-cased only in the key material
  const std::string oldID = KeyID(0x0badf00d, "old key two", false);
  const struct {
    const char* what;
    std::string headers;
    std::string stored;
  } cases[] = {
      {"aes with salt", "X-Amz-Meta-Crypt: aes_salted_" + oldID + "\r\nx-amz-meta-crypt-salt: SaLt%2FMixed\r\n",
       AESCTR("old key two", salt, plain)},
      {"aes without salt: the path", "x-amz-meta-crypt: aes_salted_" + oldID + "\r\n",
       AESCTR("old key two", path, plain)},
      {"rc4 with salt", "x-amz-meta-crypt: rc4_salted_" + oldID + "\r\nx-amz-meta-crypt-salt: SaLt%2FMixed\r\n",
       RC4("old key two", salt, plain)},
      {"rc4 under the secret key", "x-amz-meta-crypt: rc4_awskey\r\n", RC4("SECRETKEY", path, plain)},
      {"no crypt header", "", plain},
      {"unknown kind: as stored", "x-amz-meta-crypt: rot13\r\n", plain},
      {"another back end's prefix is not ours", "x-object-meta-crypt: rc4_awskey\r\n", plain},
  };
  // An empty current key (new uploads unencrypted) still reads older objects.
  KestrelStringArray old;
  old.Add("old key two");
  keys_.Init("SECRETKEY", "", &old, false, nullptr);
  for (const auto& c : cases) {
    // An empty text here means that the tool failed, so the row stops before it blames the
    // decryption.
    ASSERT_NE(c.stored, "") << c.what;
    EXPECT_EQ(Download(c.headers, c.stored, path.c_str(), nullptr), plain) << c.what;
  }
  const std::string unknownKey = "x-amz-meta-crypt: aes_salted_" + KeyID(1, "lost key", false) + "\r\n";
  // An unknown kind passes the bytes through as stored, but a known kind with a missing key must
  // throw, or the caller would take ciphertext for the file's contents.
  EXPECT_EQ(CatchKD([&] { Download(unknownKey, plain, path.c_str(), nullptr); }).code, xUnknownEncryptionKey);
  // Dropping the first digit leaves 39 characters, which is a malformed id and not an unknown key.
  const std::string shortID = "x-amz-meta-crypt: aes_salted_" + oldID.substr(1) + "\r\n";
  EXPECT_EQ(CatchKD([&] { Download(shortID, plain, path.c_str(), nullptr); }).code, xInvalidEncryptionHeader);
}

TEST_F(Contents, KeyStreamContinuesAcrossPieces) {
  ActiveOperation whole(nullptr, Write, "/a");
  ActiveOperation pieces(nullptr, Write, "/a");
  whole.SetEncryption("k", "s", kCryptAESCTR);
  pieces.SetEncryption("k", "s", kCryptAESCTR);
  std::string a = Sample(16), b = a;
  whole.EncryptBuffer(a.data(), 16);
  // The cut after one byte makes the second call begin at byte 1 of the key stream's first block.
  // Starting the stream again there would change everything from the second byte on.
  pieces.EncryptBuffer(b.data(), 1);
  pieces.EncryptBuffer(b.data() + 1, 15);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, AESCTR("k", "s", Sample(16)));
  // No key or no cipher: nothing changes.
  ActiveOperation plain(nullptr, Write, "/a");
  plain.SetEncryption(nullptr, "s", kCryptAESCTR);
  plain.SetEncryption("k", "s", kCryptNone);
  std::string c = Sample(16);
  plain.EncryptBuffer(c.data(), 16);
  EXPECT_EQ(c, Sample(16));
}

// The encryption of an upload that replaces an object: what goes on, what starts afresh.
TEST_F(Contents, ReplacingKeepsTheStreamOnlyForTheCurrentAESKey) {
  const std::string currentID = KeyID(0x11111111, "current key", false);
  const std::string oldID = KeyID(0x22222222, "old key one", false);
  // The stored key stream is kept only when encryption is wanted and the object has AES, a salt
  // and the current key. Otherwise the stored bytes cannot be built on: an update flag that came
  // in true goes to false and the offset stays at 500, while one that came in false has the offset
  // set back to 0. New objects and plain over plain change neither.
  const struct {
    const char* what;
    bool encrypt;
    const char* crypt;  // of the replaced object; null: a new object
    const char* salt;
    bool update;
    bool updateAfter;
    int64_t resumeAfter;  // the resume offset starts at 500
    bool kept;            // the replaced object's headers are written again
    bool fresh;           // new headers
  } cases[] = {
      {"new object", true, nullptr, nullptr, true, true, 500, false, true},
      {"new plain object", false, nullptr, nullptr, true, true, 500, false, false},
      {"plain over plain", false, "", nullptr, true, true, 500, false, false},
      {"aes under the current key", true, "aes_salted_ID1", "00ff", true, true, 500, true, false},
      {"aes under the current key, resumed", true, "aes_salted_ID1", "00ff", false, false, 500, true, false},
      {"aes under an older key", true, "aes_salted_ID2", "00ff", false, false, 0, false, true},
      {"aes without a salt", true, "aes_salted_ID1", nullptr, true, false, 500, false, true},
      {"rc4", true, "rc4_salted_ID1", "00ff", true, false, 500, false, true},
      {"aes with an unknown key", true, "aes_salted_0123", "00ff", true, false, 500, false, true},
      {"plain over encrypted", false, "aes_salted_ID1", "00ff", false, false, 0, false, false},
      {"encrypted over plain", true, "", nullptr, true, false, 500, false, true},
  };
  for (const auto& c : cases) {
    StoredEncryption existing;
    if (c.crypt) {
      std::string crypt = c.crypt;
      // The table uses ID1 and ID2 in place of ids that are computed at run time. The size test
      // comes first because substr(11) throws on the empty crypt of a plain object.
      // "aes_salted_0123" is left alone and reaches the call with an id that is too short, which
      // starts new headers instead of throwing.
      if (crypt.size() > 11 && crypt.substr(11) == "ID1") crypt = crypt.substr(0, 11) + currentID;
      if (crypt.size() > 11 && crypt.substr(11) == "ID2") crypt = crypt.substr(0, 11) + oldID;
      existing.crypt = crypt.c_str();
      existing.hasSalt = c.salt != nullptr;
      existing.salt = c.salt ? c.salt : "";
    }
    ActiveOperation op(nullptr, Write, "/f");
    bool update = c.update;
    int64_t resume = 500;
    CStr headers;
    // A null pointer means that nothing is replaced, whereas an entry with an empty crypt is a
    // plain object being replaced. With encryption on, the first leaves the update flag true and
    // the second clears it.
    WriteEncryptionHeaders(c.encrypt, update, headers, op, c.crypt ? &existing : nullptr, &resume, keys_, kPrefix);
    EXPECT_EQ(update, c.updateAfter) << c.what;
    EXPECT_EQ(resume, c.resumeAfter) << c.what;
    const std::string crypt = HeaderOf(headers, "x-amz-meta-crypt");
    const std::string salt = HeaderOf(headers, "x-amz-meta-crypt-salt");
    if (c.kept) {
      EXPECT_EQ(crypt, Text(existing.crypt)) << c.what;
      EXPECT_EQ(salt, Text(existing.salt)) << c.what;
    } else if (c.fresh) {
      EXPECT_EQ(crypt.substr(0, 11), "aes_salted_") << c.what;
      // A new id has a nonce of its own, so it is resolved to its key instead of being compared
      // with currentID.
      EXPECT_EQ(Text(keys_.FindKey(crypt.substr(11).c_str())), "current key") << c.what;
      EXPECT_EQ(salt.size(), 32u) << c.what;
    } else {
      EXPECT_TRUE(headers.IsEmpty()) << c.what;
    }
    EXPECT_EQ(op.GetCryptType(), c.kept || c.fresh ? kCryptAESCTR : kCryptNone) << c.what;
    if (c.kept || c.fresh) {
      // The cipher is the one the headers name.
      std::string data = Sample(100);
      op.EncryptBuffer(data.data(), data.size());
      EXPECT_EQ(data, AESCTR("current key", salt, Sample(100))) << c.what;
    }
  }
  // Encrypting needs a current key.
  KeyManager none;
  none.Init("s", "", nullptr, false, nullptr);
  ActiveOperation op(nullptr, Write, "/f");
  bool update = false;
  CStr headers;
  EXPECT_EQ(CatchKD([&] { WriteEncryptionHeaders(true, update, headers, op, nullptr, nullptr, none, kPrefix); }).code,
            xAssertFailed);
}

TEST_F(Contents, CancelAndCacheFailuresEndTheTransfer) {
  ActiveOperation op(nullptr, Write, "/f");
  UploadContext upload;
  upload.operation = &op;
  upload.source = [](char*, int* count, int, void*) {
    *count = 1;
    return true;
  };
  char buffer[8];
  int count = 0;
  // A cache file that cannot be written.
  const std::string path = Put("x");
  // Opened for reading only, so the write fails while the source succeeds; the error can come only
  // from the cache file.
  FILE* readOnly = std::fopen(path.c_str(), "r");
  upload.cacheFile = readOnly;
  EXPECT_EQ(CatchKD([&] { OnUploadData(buffer, &count, 8, &upload); }).code, xFileWriteFailed);
  // The unwritable file is still in place, so the abort that follows also shows that cancelling is
  // noticed before the cache is written.
  op.Cancel();
  EXPECT_EQ(CatchKD([&] { OnUploadData(buffer, &count, 8, &upload); }).code, xOperationAborted);
  EXPECT_EQ(CatchKD([&] { ActiveOperation::ThrowIfCancelled(&op); }).code, xOperationAborted);

  DownloadContext download;
  download.operation = &op;
  download.keys = &keys_;
  HTTPDataReceivedContext http;
  http.userData = &download;
  EXPECT_EQ(CatchKD([&] { OnDownloadData("abc", 3, http); }).code, xOperationAborted);
  // A cancelled operation stays cancelled, so the cache failure needs a fresh one to be reached.
  ActiveOperation reading(nullptr, Read, "/f");
  download.operation = &reading;
  download.cacheFile = readOnly;
  EXPECT_EQ(CatchKD([&] { OnDownloadData("abc", 3, http); }).code, xFileWriteFailed);
  std::fclose(readOnly);
}

// ---- file names ----

class Names : public OpenSSLTool {
 protected:
  void SetUp() override { keys_.Init("s", "c", nullptr, true, "name key text"); }

  std::string ToolName(const std::string& name, const std::string& ivHex) {
    if (key_.empty()) {
      // With -P the tool prints the derived key and stops without encrypting. The 64 hex digits
      // after "key=" are the 32 bytes of an AES-256 key, kept in key_ so that they are derived
      // once per test.
      key_ = OpenSSL("enc -aes-256-cbc -md md5 -nosalt -pass file:" + Put("name key text") + " -P");
      key_ = key_.substr(key_.find("key=") + 4, 64);
    }
    std::string padded = name;
    // Names are filled with zero bytes to whole blocks: 17 bytes become 32, while 16 stay 16 and
    // get no extra block. That is why the tool runs with -nopad.
    padded.resize((name.size() + 15) / 16 * 16, '\0');
    std::string b64 = OpenSSL("enc -aes-256-cbc -nopad -K " + key_ + " -iv " + ivHex + " -in " + Put(padded) +
                              " | openssl base64 -A");
    // Base64 text may hold '/', which would split a path, so three characters are exchanged: '+'
    // for '[', '/' for ']' and '=' for '_'.
    for (char& c : b64) c = c == '+' ? '[' : c == '/' ? ']' : c == '=' ? '_' : c;
    return b64;
  }

  KeyManager keys_;
  std::string key_;  // hex, as the tool derives it
};

TEST_F(Names, NamesEncryptAsTheToolMakesThemAndDecryptBack) {
  const std::string ivHex = "00112233445566778899aabbccddeeff";
  const std::string iv = Unhex(ivHex);
  const auto* ivBytes = reinterpret_cast<const unsigned char*>(iv.data());
  const struct {
    std::string name;
    size_t length;  // of the encrypted text
  } cases[] = {
      {"a", 24},
      {"exactly16bytes!!", 24},
      {"seventeen bytes!!", 44},
      {"caf\xc3\xa9 r\xc3\xa9sum\xc3\xa9.txt", 44},
      {std::string(100, 'n'), 152},
  };
  // Lengths follow from bytes, not letters: 17 bytes fill 32, which make 11 groups of three and so
  // 44 characters; 100 fill 112 and make 152. The accented name has 18 bytes.
  for (const auto& c : cases) {
    const CStr sealed = keys_.EncryptFileName(c.name.c_str(), ivBytes);
    EXPECT_EQ(Text(sealed), ToolName(c.name, ivHex)) << c.name;
    EXPECT_EQ(sealed.Length(), c.length) << c.name;
    EXPECT_EQ(Text(sealed).find('/'), std::string::npos);
    // Decryption works in place, so it is given a copy.
    CStr back = sealed;
    keys_.DecryptFileName(back, ivBytes);
    EXPECT_EQ(Text(back), c.name);
  }
  // 16 bytes are five groups of three and one byte over, so the 24 characters end in two fill
  // characters.
  EXPECT_EQ(Text(keys_.EncryptFileName("exactly16bytes!!", ivBytes)).substr(22), "__");
  // The standard alphabet reads as well.
  std::string standard = ToolName("seventeen bytes!!", ivHex);
  for (char& c : standard) c = c == '[' ? '+' : c == ']' ? '/' : c == '_' ? '=' : c;
  CStr text(standard.c_str());
  keys_.DecryptFileName(text, ivBytes);
  EXPECT_EQ(Text(text), "seventeen bytes!!");
  // Empty stays empty; a text that is not whole blocks is refused.
  EXPECT_EQ(Text(keys_.EncryptFileName("", ivBytes)), "");
  CStr empty;
  keys_.DecryptFileName(empty, ivBytes);
  EXPECT_EQ(Text(empty), "");
  // Four base64 characters hold three bytes, short of a 16-byte block.
  CStr broken("QUJD");
  EXPECT_EQ(CatchKD([&] { keys_.DecryptFileName(broken, ivBytes); }).code, xInvalidFilename);
}

}  // namespace
