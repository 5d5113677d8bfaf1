// The object names of format 2.0 disks (docs/format-2.0.md) as a listing gives them; the
// 1.0 names are fuzzed by simple_names_fuzz. The first byte picks what the rest is:
//   0: an object name read on a disk without name encryption,
//   1: an object name read on a disk that encrypts names (a fixed name key),
//   2: an attribute buffer to write into a name.
// Beyond crashes, leaks and undefined behaviour the target aborts when:
// - anything but an "xInvalidFilename" KDException leaves ParseObjectName,
//   ReadListedPointer or DecodeAttributeString;
// - a listed pointer object is taken whose name is no leaf of the listed folder (empty,
//   ".", ".." or holding '/'), or whose attributes have an odd number of zero bytes or
//   do not end in one;
// - a pointer or data object, its name made again by the writers (name encrypted again,
//   attributes encoded again), does not read back the same fields;
// - an attribute buffer (name NUL value NUL ...) does not read back from its encoding,
//   or the encoding holds '/' or a byte outside 0x20-0x7E.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "disk/format20/AdvObjectNames.h"
#include "disk/vocabulary/KeyManager.h"
#include "foundation/base/KDException.h"
#include "fuzz/FuzzSupport.h"

namespace {

using fuzzsupport::Check;
using fuzzsupport::WriteSeed;

// A name that reads back, or one refused as not a name of ours.
template <class F>
bool Accepted(F&& work) {
  return fuzzsupport::SucceedsOrRefuses(xInvalidFilename, work);
}

const KeyManager& NameKeys() {
  static KeyManager* keys = [] {
    auto* k = new KeyManager;
    k->Init("secret", "current key", nullptr, true, "the disk's file name key");
    return k;
  }();
  return *keys;
}

bool WellFormedAttributes(std::string_view buffer) {
  if (buffer.empty()) return true;
  size_t zeros = 0;
  for (char c : buffer) zeros += c == 0;
  return buffer.back() == 0 && zeros % 2 == 0;
}

void DataObject(const ParsedObjectName& parsed) {
  const CStr again = GetObjectNameForFile(parsed.marker, parsed.blockSize);
  ParsedObjectName reread;
  Check(Accepted([&] { Check(ParseObjectName(again.c_str(), reread)); }));
  Check(std::string_view(reread.marker) == parsed.marker && reread.blockSize == parsed.blockSize);
}

void ListedName(const std::string& name, const KeyManager* keys) {
  ParsedObjectName parsed;
  bool isData = false;
  if (!Accepted([&] { isData = ParseObjectName(name.c_str(), parsed); })) return;
  if (isData) DataObject(parsed);

  ListedPointer listed;
  if (!Accepted([&] { ReadListedPointer(name.c_str(), keys, listed); })) return;
  Check(!isData);
  const std::string_view leaf = listed.name.View();
  Check(!leaf.empty() && leaf != "." && leaf != ".." && leaf.find('/') == std::string_view::npos &&
        leaf.find('\0') == std::string_view::npos);
  Check(WellFormedAttributes(listed.attributes.View()));

  // The same entry as the writers name it.
  CStr nameField = listed.name;
  if (keys) {
    unsigned char iv[kNameIVLength];
    MarkerToIV(listed.parsed.marker, iv);
    nameField = keys->EncryptFileName(listed.name.c_str(), iv);
  }
  const CStr again = AssemblePointerObjectName(
      listed.parsed.parentMarker, listed.parsed.marker, listed.parsed.isDirectory, nameField.c_str(),
      listed.parsed.size, listed.parsed.blockSize, EncodeAttributeString(listed.attributes).c_str());
  if (again.Length() >= kMaxObjectNameLength) return;
  ListedPointer reread;
  Check(Accepted([&] { ReadListedPointer(again.c_str(), keys, reread); }));
  Check(std::string_view(reread.parsed.parentMarker) == listed.parsed.parentMarker);
  Check(std::string_view(reread.parsed.marker) == listed.parsed.marker);
  Check(reread.parsed.isDirectory == listed.parsed.isDirectory);
  Check(reread.parsed.size == listed.parsed.size && reread.parsed.blockSize == listed.parsed.blockSize);
  Check(reread.name == listed.name && reread.attributes == listed.attributes);
}

void AttributeBuffer(const std::string& bytes) {
  if (!WellFormedAttributes(bytes)) return;
  const CStr buffer{std::string_view(bytes)};
  const CStr encoded = EncodeAttributeString(buffer);
  for (char c : encoded.View()) Check(c >= 0x20 && c < 0x7F && c != '/');
  CStr decoded;
  Check(Accepted([&] { decoded = DecodeAttributeString(encoded.c_str()); }));
  Check(decoded.View() == std::string_view(bytes));
}

void WriteSeeds(const char* folder) {
  const char* const marker = "00105e5f0123456789abcdef01234567";
  const char* const parent = "00105e5f89abcdef0123456789abcdef";
  static const char kAttributes[] =
      "mtime\0"
      "1700000000\0md5\0"
      "0123456789abcdef\0mattr\0\x01-_/\xe9\0";
  const CStr attributes{std::string_view(kAttributes, sizeof kAttributes - 1)};
  const CStr encoded = EncodeAttributeString(attributes);
  const auto plain = [&](const char* name) { return std::string(1, '\0') + name; };
  WriteSeed(folder, "plain-file",
            plain(AssemblePointerObjectName(parent, marker, false, "report.txt", 1234, 0, encoded.c_str()).c_str()));
  WriteSeed(folder, "plain-dir", plain(AssemblePointerObjectName("ROOT", marker, true, "Documents", 0, 0, "").c_str()));
  WriteSeed(folder, "data-object", plain(GetObjectNameForFile(marker, 0).c_str()));
  WriteSeed(folder, "root", plain(kRootPointerName));
  unsigned char iv[kNameIVLength];
  MarkerToIV(marker, iv);
  const CStr sealed = NameKeys().EncryptFileName("a name of more than sixteen bytes.txt", iv);
  WriteSeed(folder, "encrypted-file",
            std::string(1, '\1') +
                AssemblePointerObjectName(parent, marker, false, sealed.c_str(), 99, 0, encoded.c_str()).c_str());
  WriteSeed(folder, "attributes", std::string(1, '\2') + std::string(attributes.View()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::WriteSeedsWhenAsked(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 2:
      AttributeBuffer(rest);
      break;
    default:
      // Listed names are C strings.
      rest.resize(std::string_view(rest.c_str()).size());
      ListedName(rest, data[0] % 3 == 1 ? &NameKeys() : nullptr);
  }
  return 0;
}
