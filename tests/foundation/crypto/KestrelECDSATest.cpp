// kd-test-labels: threads
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto/ECCKeyManager.h"
#include "foundation/crypto/KestrelECDSA.h"
#include "tests/support/CatchKD.h"
#include "tests/support/GuardedThread.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

// The private key 1 in n hex digits: its public key is the curve's generator.
std::string KeyOne(size_t digits) { return std::string(digits - 1, '0') + "1"; }

// Generators of the curves (SEC 2), compressed; their Y coordinates are odd.
const char kP256G[] = "036B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296";
// Ends in F5 and is therefore odd, which is what the 03 prefix of the compressed form says. It is
// needed to spell out the uncompressed form.
const char kP256GY[] = "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";
const char kP192G[] = "03188DA80EB03090F67CBF20EB43A18800F4FF0AFD82FF1012";
const char kP128G[] = "03161FF7528B899B2D0C28607CA52C5B86";

const char kKeyA[] = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
const char kKeyB[] = "0f56db78ca460b055c500064824bed999a25aaf48ebb519ac201537b85479813";

// 64 digits select P-256 and 48 select P-192. Both 40 and 70 give P-128, so a length above 64 does
// not mean a larger curve.
TEST(ECDSA, KeySizeSelectsTheCurve) {
  EXPECT_EQ(Str(ECDSAPublicKeyFromPrivate(KeyOne(64).c_str())), kP256G);
  EXPECT_EQ(Str(ECDSAPublicKeyFromPrivate(KeyOne(48).c_str())), kP192G);
  EXPECT_EQ(Str(ECDSAPublicKeyFromPrivate(KeyOne(40).c_str())), kP128G);
  EXPECT_EQ(Str(ECDSAPublicKeyFromPrivate(KeyOne(70).c_str())), kP128G);
  const CStr pub = ECDSAPublicKeyFromPrivate(kKeyA);
  // Two digits of prefix and 64 for the 32-byte X coordinate.
  EXPECT_EQ(pub.Length(), 66u);
  EXPECT_TRUE(pub.StartsWith("02") || pub.StartsWith("03")) << Str(pub);
  // Upper and lower case read alike.
  std::string upper(kKeyA);
  for (char& c : upper) c = char(toupper(c));
  EXPECT_EQ(Str(ECDSAPublicKeyFromPrivate(upper.c_str())), Str(pub));
}

// Signing and deriving report a bad key by an empty result and do not throw, so callers have to
// test for it.
TEST(ECDSA, UnreadableKeysGiveEmptyResults) {
  for (const char* bad : {"", "xyz", "12 34", "-1", "00000000000000000000000000000000000000000000000000000000000000"}) {
    EXPECT_TRUE(ECDSAPublicKeyFromPrivate(bad).IsEmpty()) << bad;
    EXPECT_TRUE(ECDSASign("abc", 3, bad).IsEmpty()) << bad;
  }
  EXPECT_TRUE(ECDSASign("abc", 3, nullptr).IsEmpty());
}

TEST(ECDSA, SignatureVerifiesAgainstBothPointForms) {
  const std::string digest(32, '\x5a');
  // Signing with the key 1 makes the generator the matching public key, so the constants above can
  // verify it without deriving anything.
  const CStr signature = ECDSASign(digest.data(), digest.size(), KeyOne(64).c_str());
  ASSERT_FALSE(signature.IsEmpty());
  // Skips the two-digit prefix of the compressed form to reuse its X, then puts 04 in front and Y
  // behind.
  const std::string uncompressed = "04" + std::string(kP256G + 2) + kP256GY;
  EXPECT_TRUE(ECDSAVerify(digest.data(), digest.size(), signature.c_str(), kP256G));
  EXPECT_TRUE(ECDSAVerify(digest.data(), digest.size(), signature.c_str(), uncompressed.c_str()));
  // Lowercase point texts read as well.
  std::string lower(kP256G);
  for (char& c : lower) c = char(tolower(c));
  EXPECT_TRUE(ECDSAVerify(digest.data(), digest.size(), signature.c_str(), lower.c_str()));

  const CStr other = ECDSAPublicKeyFromPrivate(kKeyB);
  std::string changed = digest;
  // Flips a single bit of the signed data.
  changed[0] ^= 1;
  std::string tampered(signature.View());
  // Swaps one letter for another that is sure to differ and is still base64, so the text remains
  // readable and the signature itself is what fails.
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(ECDSAVerify(changed.data(), changed.size(), signature.c_str(), kP256G));
  EXPECT_FALSE(ECDSAVerify(digest.data(), digest.size(), signature.c_str(), other.c_str()));
  EXPECT_FALSE(ECDSAVerify(digest.data(), digest.size(), tampered.c_str(), kP256G));
  EXPECT_FALSE(ECDSAVerify(digest.data(), digest.size(), "", kP256G));
  EXPECT_FALSE(ECDSAVerify(digest.data(), digest.size(), "not base64 at all!", kP256G));
  // A point that is not on the curve, and texts that are no points.
  std::string offCurve(kP256G);
  // The prefix becomes 05, which is none of 02, 03 and 04, the prefixes of the point forms used
  // here.
  offCurve[0] = '0';
  offCurve[1] = '5';
  for (const std::string& key : {offCurve, std::string("03"), std::string("zz") + (kP256G + 2)})
    EXPECT_FALSE(ECDSAVerify(digest.data(), digest.size(), signature.c_str(), key.c_str())) << key;
}

TEST(ECDSA, EveryCurveSignsAndVerifies) {
  for (size_t digits : {48, 64, 40}) {
    // Exactly as many digits as asked for: 7, then digits - 2 times a, then 3. At 40 digits the
    // key is 160 bits, wider than the order of P-128, and must still give a matching pair.
    const std::string key = "7" + std::string(digits - 2, 'a') + "3";
    const CStr pub = ECDSAPublicKeyFromPrivate(key.c_str());
    const CStr signature = ECDSASign("challenge", 9, key.c_str());
    // The public key follows the curve and not the key text: P-128 has 16-byte coordinates, so 2 +
    // 32 = 34 even for a 40-digit key. The others give 50 and 66.
    EXPECT_EQ(pub.Length(), digits == 40 ? 34u : digits + 2) << digits;
    EXPECT_TRUE(ECDSAVerify("challenge", 9, signature.c_str(), pub.c_str())) << digits;
    EXPECT_FALSE(ECDSAVerify("challengf", 9, signature.c_str(), pub.c_str())) << digits;
  }
}

// Without a hint, Sign needs exactly one private key and throws for none or several; with a hint,
// it takes the pair that has this public key. The manager is built up step by step, so each check
// depends on the keys added before it.
TEST(ECCKeyManager, SignsWithTheOnePrivateKeyOrTheHint) {
  ECCKeyManager keys;
  // With no keys, verifying simply fails, whereas signing throws.
  EXPECT_FALSE(keys.VerifyAny("x", 1, "AAAA"));
  EXPECT_EQ(Str(CatchKD([&] { keys.Sign("x", 1, nullptr); }).errorDetails), "Expected 1 private key, found 0.");

  keys.AddPrivateKey(kKeyA);
  const CStr pubA = ECDSAPublicKeyFromPrivate(kKeyA);
  const CStr pubB = ECDSAPublicKeyFromPrivate(kKeyB);
  EXPECT_TRUE(keys.HasKey(pubA.c_str()));
  const CStr signature = keys.Sign("data", 4, nullptr);
  EXPECT_TRUE(ECDSAVerify("data", 4, signature.c_str(), pubA.c_str()));
  EXPECT_TRUE(keys.VerifyAny("data", 4, signature.c_str()));

  keys.AddPrivateKey(kKeyB);
  KDException e = CatchKD([&] { keys.Sign("x", 1, nullptr); });
  EXPECT_EQ(e.code, xSignError);
  EXPECT_EQ(Str(e.errorDetails), "Expected 1 private key, found 2.");
  EXPECT_TRUE(ECDSAVerify("data", 4, keys.Sign("data", 4, pubB.c_str()).c_str(), pubB.c_str()));
  // A well-formed public key, but its private key 1 was never added.
  e = CatchKD([&] { keys.Sign("x", 1, kP256G); });
  EXPECT_EQ(e.code, xSignError);
  EXPECT_EQ(Str(e.errorDetails), "Hint key not found in key manager.");

  // A public key added over a pair drops its private key.
  keys.AddPublicKey(pubB.c_str());
  EXPECT_TRUE(keys.HasKey(pubB.c_str()));
  EXPECT_EQ(Str(CatchKD([&] { keys.Sign("x", 1, pubB.c_str()); }).errorDetails), "Hint key not found in key manager.");
  // With the private key of B gone, A's is the only one left, so signing without a hint works
  // again.
  EXPECT_TRUE(ECDSAVerify("data", 4, keys.Sign("data", 4, nullptr).c_str(), pubA.c_str()));

  // Neither of these can be read as a key. They are ignored without an exception, and the count
  // below stays at 2.
  keys.AddPublicKey("");
  keys.AddPrivateKey("not hex");
  auto all = keys.GetPublicKeys();
  ASSERT_EQ(all->Count(), 2);
  EXPECT_NE(all->IndexOf(pubA.c_str()), -1);
  EXPECT_NE(all->IndexOf(pubB.c_str()), -1);
}

// The signer's key sits beside one that does not match and one on another curve; neither may end
// the search early or make it fail.
TEST(ECCKeyManager, VerifyAnyTriesEveryKey) {
  ECCKeyManager keys;
  keys.AddPublicKey(ECDSAPublicKeyFromPrivate(kKeyB).c_str());
  keys.AddPublicKey(kP192G);
  keys.AddPublicKey(kP256G);
  const CStr signature = ECDSASign("hello", 5, KeyOne(64).c_str());
  EXPECT_TRUE(keys.VerifyAny("hello", 5, signature.c_str()));
  EXPECT_FALSE(keys.VerifyAny("hellO", 5, signature.c_str()));
}

// Four threads add keys, sign, verify and list on one manager at the same time, so its calls must
// hold up without locking by the caller.
TEST(ECCKeyManager, SharedBetweenThreads) {
  ECCKeyManager keys;
  keys.AddPrivateKey(kKeyA);
  const CStr pubA = ECDSAPublicKeyFromPrivate(kKeyA);
  std::vector<GuardedThread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        // The last two digits are the thread (1 to 4) and the round (1 to 9, repeating): thread 0
        // goes from ...11 to ...19 and then starts over at ...11. Its 20 rounds thus add 9
        // different keys and repeat the rest.
        const std::string key = std::string(62, '0') + char('1' + t) + char('1' + i % 9);
        keys.AddPublicKey(ECDSAPublicKeyFromPrivate(key.c_str()).c_str());
        const CStr s = keys.Sign("m", 1, pubA.c_str());
        // Counted here and checked after the join; the counter is atomic because all the threads
        // add to it.
        if (!keys.VerifyAny("m", 1, s.c_str())) failures++;
        // The result is dropped: the call is there to read the key list while other threads add to
        // it.
        keys.GetPublicKeys();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // A's key plus 9 from each of the 4 threads makes 37; keys added again are not counted twice.
  EXPECT_EQ(keys.GetPublicKeys()->Count(), 1 + 4 * 9);
}

}  // namespace
