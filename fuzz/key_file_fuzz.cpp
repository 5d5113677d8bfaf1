// The key file of format 2.0 disks ("0.key", docs/online-disk.md) as it reads after its
// download: the input is the text, read by AdvKeyFile::FromXML into a new record. Beyond
// crashes, leaks and undefined behaviour the target aborts when:
// - anything but an "xXMLParseFailed" KDException leaves the reader;
// - the record read, written by ToXML and read into a new record, does not come back
//   with the same current key, switches and older keys (in order), or its text written
//   again differs.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "disk/format20/AdvKeyFile.h"
#include "foundation/base/KDException.h"
#include "fuzz/FuzzSupport.h"

namespace {

using fuzzsupport::Check;
using fuzzsupport::WriteSeed;

bool Same(const AdvKeyFile& a, const AdvKeyFile& b) {
  if (a.encryptionKey != b.encryptionKey || a.encryptNewFiles != b.encryptNewFiles ||
      a.encryptFileNames != b.encryptFileNames || a.decryptionKeys.Count() != b.decryptionKeys.Count())
    return false;
  for (int i = 0; i < a.decryptionKeys.Count(); i++)
    if (a.decryptionKeys.Get(i) != b.decryptionKeys.Get(i)) return false;
  return true;
}

void WriteSeeds(const char* folder) {
  KestrelStringArray legacy;
  legacy.Add(CStr("an older key"));
  static const char kLatin1[] = "\xff\xfe not UTF-8";
  legacy.Add(CStr(std::string_view(kLatin1, sizeof kLatin1 - 1)));
  std::unique_ptr<AdvKeyFile> keyFile = AdvKeyFile::CreateNew("secret", &legacy, true);
  WriteSeed(folder, "new-with-legacy-keys", keyFile->ToXML().View());
  keyFile->RotateKey();
  keyFile->encryptNewFiles = false;
  WriteSeed(folder, "rotated-plain", keyFile->ToXML("an older key").View());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::WriteSeedsWhenAsked(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The download is read as a C string.
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(std::string_view(text.c_str()).size());

  AdvKeyFile record;
  try {
    record.FromXML(text.c_str());
  } catch (KDException& e) {
    Check(e.code == xXMLParseFailed);
    return 0;
  } catch (...) {
    std::abort();
  }
  // Empty older keys are never written.
  for (int i = record.decryptionKeys.Count() - 1; i >= 0; i--)
    if (record.decryptionKeys.Get(i).IsEmpty()) record.decryptionKeys.RemoveAt(i);

  const CStr written = record.ToXML();
  AdvKeyFile again;
  try {
    again.FromXML(written.c_str());
  } catch (...) {
    std::abort();
  }
  Check(written.Length() == std::string_view(written.c_str()).size());
  Check(Same(record, again));
  Check(again.ToXML() == written);
  return 0;
}
