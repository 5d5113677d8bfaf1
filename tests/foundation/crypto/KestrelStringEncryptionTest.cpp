#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>

#include "foundation/crypto/KestrelStringEncryption.h"

namespace {

// Reference pieces built straight on OpenSSL, independent of the code under test.
std::string Md5(const std::string& data) {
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
  static OSSL_LIB_CTX* const context = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(c, "legacy");
    return c;
  }();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(context, "RC4", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(data.size(), '\0');
  int n = 0;
  const bool ok = cipher && EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_key_length(ctx, int(key.size())) == 1 &&
                  EVP_EncryptInit_ex2(ctx, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                                      nullptr) == 1 &&
                  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                                    reinterpret_cast<const unsigned char*>(data.data()), int(data.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  EXPECT_TRUE(ok);
  return out;
}

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

std::string Unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  out.resize(size_t(n) - (text.size() >= 2 && text[text.size() - 1] == '=') - (text.size() >= 2 && text[text.size() - 2] == '='));
  return out;
}

// The stored form: Base64 of nonce text (8) + MD5 hex of nonce and password (32) + RC4
// under MD5(password) of the plain bytes.
std::string MakeBlob(const std::string& nonce, const std::string& password, const std::string& plain) {
  return Base64(nonce + Hex(Md5(nonce + password)) + Rc4(Md5(password), plain));
}

const std::string kPassword = "correct horse";
const std::string kPlain("caf\xc3\xa9 \x00\xff\xfe not UTF-8", 20);

std::string Text(const CStr& s) { return std::string(s.View()); }

TEST(StringEncryption, ReferenceRC4MatchesAPublishedVector) {
  EXPECT_EQ(Hex(Rc4("Key", "Plaintext")), "bbf316e8d940af0ad3");
}

TEST(StringEncryption, DecryptReadsABlobBuiltFromTheStoredForm) {
  const std::string blob = MakeBlob("0badf00d", kPassword, kPlain);
  CStr out("old");
  ASSERT_TRUE(DecryptString(blob.c_str(), kPassword.c_str(), out));
  EXPECT_EQ(Text(out), kPlain);

  CStr empty("old");
  EXPECT_TRUE(DecryptString(MakeBlob("12345678", kPassword, "").c_str(), kPassword.c_str(), empty));
  EXPECT_EQ(Text(empty), "");
}

TEST(StringEncryption, DecryptRefusalsLeaveTheOutputUntouched) {
  const std::string blob = MakeBlob("0badf00d", kPassword, kPlain);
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
  for (const char* encrypted : {"", static_cast<const char*>(nullptr)}) {
    CStr out("x");
    EXPECT_TRUE(DecryptString(encrypted, nullptr, out));
    EXPECT_EQ(Text(out), "");
  }
}

TEST(StringEncryption, EncryptWritesTheStoredFormWithAFreshNonce) {
  const CStr plain{std::string_view(kPlain)};
  const std::string first = Text(EncryptString(plain, kPassword.c_str()));
  const std::string second = Text(EncryptString(plain, kPassword.c_str()));
  EXPECT_NE(first, second);
  for (const std::string& text : {first, second}) {
    const std::string bytes = Unbase64(text);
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

}  // namespace
