/*
 * Checks both stored forms of an encrypted string, the RC4 one and the sealed AES-GCM one, against
 * reference code built directly on OpenSSL. The helpers construct or take apart the stored bytes,
 * so the format itself is pinned and not just the round trip through the code under test.
 * DecryptString reads both forms; the tests also require that a refusal leaves its output as it
 * was.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>

#include <string>

#include "foundation/crypto/KestrelStringEncryption.h"

namespace {

// Reference pieces built straight on OpenSSL, independent of the code under test.
std::string Md5(const std::string& data) {
  // The result is the 16 raw digest bytes, not hex; callers that need text pass it through Hex,
  // while Rc4 takes the raw bytes as its key.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::string Rc4(const std::string& key, const std::string& data) {
  // OpenSSL 3 keeps RC4 in its legacy provider. Loading that into a separate library context
  // leaves the default context, which the code under test may use, as it was. The context is built
  // on first use and kept for the whole run.
  static OSSL_LIB_CTX* const context = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(c, "legacy");
    return c;
  }();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(context, "RC4", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(data.size(), '\0');
  int n = 0;
  // The order of calls matters: the cipher is chosen first, then the key length, and the key is
  // given last. RC4 defaults to 16 key bytes, so the three-byte key of the published vector would
  // be misread without the length step.
  const bool ok =
      cipher && EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_key_length(ctx, int(key.size())) == 1 &&
      EVP_EncryptInit_ex2(ctx, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr, nullptr) == 1 &&
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(data.data()), int(data.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  EXPECT_TRUE(ok);
  return out;
}

std::string Base64(const std::string& bytes) {
  // Base64 gives four characters for each started group of three bytes, and EVP_EncodeBlock adds a
  // terminator, hence the extra byte. For 60 bytes that is 80 characters plus one; the resize
  // drops the terminator.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

std::string Unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  // EVP_DecodeBlock counts padding as decoded zero bytes, so its result is a multiple of three and
  // each '=' must be taken off. "QQ==" decodes to 3, less 2, which leaves one byte. The text must
  // be valid Base64, because a failure returns a negative count.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  out.resize(size_t(n) - (text.size() >= 2 && text[text.size() - 1] == '=') -
             (text.size() >= 2 && text[text.size() - 2] == '='));
  return out;
}

// The stored form: Base64 of nonce text (8) + MD5 hex of nonce and password (32) + RC4
// under MD5(password) of the plain bytes.
std::string MakeBlob(const std::string& nonce, const std::string& password, const std::string& plain) {
  return Base64(nonce + Hex(Md5(nonce + password)) + Rc4(Md5(password), plain));
}

const std::string kPassword = "correct horse";
// The explicit length keeps the zero byte in the middle, where a plain C string would stop after
// six bytes. Twenty also takes in the literal's terminator, so the text ends in a zero byte too
// and tests both places.
const std::string kPlain("caf\xc3\xa9 \x00\xff\xfe not UTF-8", 20);

std::string Text(const CStr& s) { return std::string(s.View()); }

TEST(StringEncryption, ReferenceRC4MatchesAPublishedVector) {
  // Checks the reference itself first, since the later comparisons mean nothing if Rc4 is wrong.
  EXPECT_EQ(Hex(Rc4("Key", "Plaintext")), "bbf316e8d940af0ad3");
}

TEST(StringEncryption, DecryptReadsABlobBuiltFromTheStoredForm) {
  const std::string blob = MakeBlob("0badf00d", kPassword, kPlain);
  CStr out("old");
  ASSERT_TRUE(DecryptString(blob.c_str(), kPassword.c_str(), out));
  EXPECT_EQ(Text(out), kPlain);

  // A blob of exactly 40 bytes, nonce and check value with nothing after them, is a valid empty
  // text: the call succeeds and clears the old output, unlike a refusal.
  CStr empty("old");
  EXPECT_TRUE(DecryptString(MakeBlob("12345678", kPassword, "").c_str(), kPassword.c_str(), empty));
  EXPECT_EQ(Text(empty), "");
}

TEST(StringEncryption, DecryptRefusalsLeaveTheOutputUntouched) {
  const std::string blob = MakeBlob("0badf00d", kPassword, kPlain);
  // One byte short of the 40 that come before the cipher text. The password is the right one, so
  // the length is what must cause the refusal.
  const std::string shortBlob = Base64((std::string("0badf00d") + Hex(Md5("0badf00d" + kPassword))).substr(0, 39));
  const struct {
    const char* name;
    std::string text;
    const char* password;
  } cases[] = {
      {"wrong password", blob, "correct horsf"},
      {"empty password", blob, ""},
      {"null password", blob, nullptr},
      {"shorter than the check value", shortBlob, kPassword.c_str()},
      {"not Base64", "!!!!not base64!!!!", kPassword.c_str()},
  };
  for (const auto& c : cases) {
    CStr out("untouched");
    EXPECT_FALSE(DecryptString(c.text.c_str(), c.password, out)) << c.name;
    EXPECT_EQ(Text(out), "untouched") << c.name;
  }
}

TEST(StringEncryption, EmptyTextsStayEmpty) {
  EXPECT_EQ(Text(EncryptString("", "pw")), "");
  // An empty or null stored text succeeds even with a null password, so it has to be answered
  // before the password is looked at.
  for (const char* encrypted : {"", static_cast<const char*>(nullptr)}) {
    CStr out("x");
    EXPECT_TRUE(DecryptString(encrypted, nullptr, out));
    EXPECT_EQ(Text(out), "");
  }
}

TEST(StringEncryption, EncryptWritesTheStoredFormWithAFreshNonce) {
  // Built from a view because the plain text holds zero bytes that a C string would lose.
  const CStr plain{std::string_view(kPlain)};
  const std::string first = Text(EncryptString(plain, kPassword.c_str()));
  const std::string second = Text(EncryptString(plain, kPassword.c_str()));
  EXPECT_NE(first, second);
  for (const std::string& text : {first, second}) {
    const std::string bytes = Unbase64(text);
    // Fatal, because the offsets below rely on this size: 40 bytes in front and 20 of cipher text,
    // 60 in all.
    ASSERT_EQ(bytes.size(), 40 + kPlain.size());
    const std::string nonce = bytes.substr(0, 8);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
    EXPECT_EQ(bytes.substr(8, 32), Hex(Md5(nonce + kPassword)));
    EXPECT_EQ(bytes.substr(40), Rc4(Md5(kPassword), kPlain));  // same key stream every call
    CStr out;
    ASSERT_TRUE(DecryptString(text.c_str(), kPassword.c_str(), out));
    EXPECT_EQ(Text(out), kPlain);
  }
}

// ---- the sealed form ----

std::string Xor(const std::string& a, const std::string& b) {
  // The result has the length of a, so b must be at least as long.
  std::string out(a.size(), '\0');
  for (size_t i = 0; i < a.size(); i++) out[i] = char(a[i] ^ b[i]);
  return out;
}

// The sealed form's pieces: magic (9), salt (16), cipher text, tag (16).
struct Sealed {
  std::string magic, salt, cipher, tag;
};

Sealed Split(const std::string& text) {
  const std::string bytes = Unbase64(text);
  EXPECT_GE(bytes.size(), 41u);
  // EXPECT_GE reports but does not stop, and a function returning a value can't use ASSERT.
  // Without this return a shorter input would make the subtraction below wrap around. The 41 is 9
  // magic, 16 salt and 16 tag bytes around an empty cipher text.
  if (bytes.size() < 41) return {};
  // For the 20-byte test text the total is 61: the cipher text is bytes 25 to 44 and the tag
  // starts at 45.
  return {bytes.substr(0, 9), bytes.substr(9, 16), bytes.substr(25, bytes.size() - 41),
          bytes.substr(bytes.size() - 16)};
}

// HKDF-SHA256 (key = password, the salt, info "kestreldisk sealed string v1") gives the
// AES-256 key and the GCM IV; the magic is the additional data. Straight on OpenSSL.
std::string ReferenceOpen(const Sealed& s, std::string password, bool* ok) {
  // An empty password enters the derivation as a single zero byte. SealString has to do the same,
  // or the empty-password round below would not open.
  if (password.empty()) password = std::string(1, '\0');
  // 32 bytes of AES-256 key followed by 12 bytes of IV. Both come from one derivation, so a new
  // salt changes the two together.
  unsigned char keyAndIV[44];
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  const std::string info = "kestreldisk sealed string v1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
                         OSSL_PARAM_construct_octet_string("key", password.data(), password.size()),
                         OSSL_PARAM_construct_octet_string("salt", const_cast<char*>(s.salt.data()), s.salt.size()),
                         OSSL_PARAM_construct_octet_string("info", const_cast<char*>(info.data()), info.size()),
                         OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_KDF_derive(kctx, keyAndIV, sizeof keyAndIV, params), 1);
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string plain(s.cipher.size() + 16, '\0');
  int n = 0, last = 0;
  EVP_DecryptInit_ex2(ctx, EVP_aes_256_gcm(), keyAndIV, keyAndIV + 32, nullptr);
  // A null output pointer tells OpenSSL that these bytes are additional data: authenticated but
  // not decrypted. They must go in before the cipher text.
  EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(s.magic.data()), int(s.magic.size()));
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n,
                    reinterpret_cast<const unsigned char*>(s.cipher.data()), int(s.cipher.size()));
  // The tag must be set before the final call, which is where it is compared. That call succeeds
  // only if key, IV, magic, cipher text and tag belong together; the bytes decrypted before it are
  // unverified until then.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(s.tag.data()));
  *ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  plain.resize(s.cipher.size());
  return plain;
}

TEST(SealedStrings, TheStoredFormOpensWithTheDocumentedDerivation) {
  for (const std::string& password : {kPassword, std::string()}) {
    const std::string text = Text(SealString(CStr(std::string_view(kPlain)), password.c_str()));
    // A search limited to position 0 is a test for a prefix. Nine magic bytes fill exactly twelve
    // Base64 characters, so that part of the text does not vary with the salt.
    EXPECT_EQ(text.rfind(kSealedStringPrefix, 0), 0u) << text;
    const Sealed s = Split(text);
    EXPECT_EQ(Hex(s.magic), "0044b6e7a18233ebf5");
    EXPECT_EQ(s.cipher.size(), kPlain.size());
    bool ok = false;
    EXPECT_EQ(ReferenceOpen(s, password, &ok), kPlain);
    EXPECT_TRUE(ok);
    CStr out;
    ASSERT_TRUE(DecryptString(text.c_str(), password.c_str(), out));
    EXPECT_EQ(Text(out), kPlain);
  }
  EXPECT_EQ(Text(SealString(CStr(""), "pw")), "");
}

// Under one password the RC4 form uses one key stream for every text, so two stored
// secrets of equal length XOR to their plain texts' XOR. Sealed texts each have their
// own key stream.
TEST(SealedStrings, EqualLengthSecretsUnderOneKeyGiveUnrelatedCipherTexts) {
  const std::string a = "first secret 1", b = "other secret 2";
  // Skips the nonce and the check value, leaving the bare cipher text.
  const std::string rc4a = Unbase64(Text(EncryptString(CStr(std::string_view(a)), kPassword.c_str()))).substr(40);
  const std::string rc4b = Unbase64(Text(EncryptString(CStr(std::string_view(b)), kPassword.c_str()))).substr(40);
  EXPECT_EQ(Xor(rc4a, rc4b), Xor(a, b));  // the old form's weakness

  const Sealed sa = Split(Text(SealString(CStr(std::string_view(a)), kPassword.c_str())));
  const Sealed sb = Split(Text(SealString(CStr(std::string_view(b)), kPassword.c_str())));
  EXPECT_NE(sa.salt, sb.salt);
  EXPECT_NE(Xor(sa.cipher, sb.cipher), Xor(a, b));
  // Not even the same text twice gives the same cipher text.
  const Sealed sa2 = Split(Text(SealString(CStr(std::string_view(a)), kPassword.c_str())));
  EXPECT_NE(sa.cipher, sa2.cipher);
  // Equal plain texts cancel out, so an all-zero XOR here would mean that both used the same key
  // stream.
  EXPECT_NE(Xor(sa.cipher, sa2.cipher), std::string(a.size(), '\0'));
}

TEST(SealedStrings, WrongPasswordsAndDamageAreRefusedAndReadersOfTheOldFormRefuseThem) {
  const std::string text = Text(SealString(CStr(std::string_view(kPlain)), kPassword.c_str()));
  std::string bytes = Unbase64(text);
  // Flips the lowest bit of one byte and encodes again. The result is still valid Base64 of the
  // same length, so the refusal has to come from the authentication. Offset 10 lies in the salt (9
  // to 24) and 30 in the cipher text (25 to 44).
  auto damaged = [&](size_t at) {
    std::string b = bytes;
    b[at] = char(b[at] ^ 1);
    return Base64(b);
  };
  const struct {
    const char* name;
    std::string text;
    const char* password;
  } cases[] = {
      {"wrong password", text, "correct horsf"},
      {"empty password", text, ""},
      {"null password", text, nullptr},
      {"salt damaged", damaged(10), kPassword.c_str()},
      {"cipher text damaged", damaged(30), kPassword.c_str()},
      {"tag damaged", damaged(bytes.size() - 1), kPassword.c_str()},
      {"cut short", Base64(bytes.substr(0, 40)), kPassword.c_str()},
      {"tag cut off", Base64(bytes.substr(0, bytes.size() - 16)), kPassword.c_str()},
  };
  for (const auto& c : cases) {
    CStr out("untouched");
    EXPECT_FALSE(DecryptString(c.text.c_str(), c.password, out)) << c.name;
    EXPECT_EQ(Text(out), "untouched") << c.name;
  }
  // A reader of the RC4 form takes bytes 8 to 40 for the hex check value: the magic
  // puts a byte there that is no hex digit, so it refuses whatever the password.
  EXPECT_EQ(std::string("0123456789abcdef").find(bytes[8]), std::string::npos);
  EXPECT_NE(bytes.substr(8, 32), Hex(Md5(bytes.substr(0, 8) + kPassword)));
  // And no RC4 text (8 hex digits first) can begin with the sealed form's prefix.
  EXPECT_EQ(std::string("0123456789abcdef").find(bytes[0]), std::string::npos);
}

}  // namespace
