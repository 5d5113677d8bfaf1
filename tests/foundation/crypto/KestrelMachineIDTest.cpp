/*
 * Checks that the machine ID is the lowercase MD5 hex of the machine's serial text followed by a
 * constant, the joined text being cut to 255 bytes. The fixture points the machine-id file setting
 * at a temporary file that UseFile rewrites, and the next call must reflect the new contents or
 * settings, so an ID kept from an earlier call would fail here.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/crypto/KestrelDigest.h"
#include "foundation/crypto/KestrelMachineID.h"
#include "foundation/port/KestrelFileReplace.h"
#include "foundation/port/KestrelMachineSerial.h"
#include "tests/support/TempDir.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

class MachineID : public ::testing::Test {
 protected:
  void UseFile(const std::string& contents) { ASSERT_TRUE(ReplaceFileContents(file_.c_str(), contents)); }
  TempDir dir_;
  // The member order matters: the path needs dir_, and the setting below needs the path.
  std::string file_ = dir_.File("machine-id");
  ScopedKestrelSetting fileSetting_{machineIDFileSetting, file_.c_str()};
};

TEST_F(MachineID, MD5OfTheMachineIdFileAndTheConstant) {
  UseFile("0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(Str(GetMachineSerialText()), "0123456789abcdef0123456789abcdef");
  // md5("0123456789abcdef0123456789abcdef" "e83d1f5a96c02b7d4a18e6f3c59b207e")
  EXPECT_EQ(Str(GetMachineID()), "2a3dce6ec4cd9774f3e9a6430c8e2919");
  EXPECT_EQ(Str(GetMachineID()), Str(GetMachineID()));
  ScopedKestrelSetting constant(machineIDConstantSetting, "another constant");
  EXPECT_NE(Str(GetMachineID()), "2a3dce6ec4cd9774f3e9a6430c8e2919");
}

TEST_F(MachineID, TheWholeTextStaysWithin255Bytes) {
  UseFile(std::string(300, 'x'));
  EXPECT_EQ(Str(GetMachineID()), "cb3ead3ffb3d928128c57a88ddc023c9");  // md5 of 255 'x'
  UseFile(std::string(250, 'y'));
  EXPECT_EQ(Str(GetMachineID()), "d6873ea6533f864067b9ef5dc271910d");  // 250 'y' + "e83d1"
}

TEST_F(MachineID, HostNameWithoutAMachineIdFile) {
  // A file holding just white space counts as having no ID, and must give the same host text as
  // the missing file set below.
  UseFile(" \n");
  const CStr fromHost = GetMachineSerialText();
  ScopedKestrelSetting missing(machineIDFileSetting, dir_.File("missing").c_str());
  EXPECT_EQ(Str(GetMachineSerialText()), Str(fromHost));
  EXPECT_FALSE(fromHost.IsEmpty());
  CStr expected;
  MD5Hex(fromHost + "e83d1f5a96c02b7d4a18e6f3c59b207e", expected);
  EXPECT_EQ(Str(GetMachineID()), Str(expected));
  EXPECT_EQ(GetMachineID().Length(), 32u);
}

}  // namespace
