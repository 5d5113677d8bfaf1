// The XML document tree against expat used directly, on a 10,000-entry S3 listing.
// Reading: the tree parses the listing with namespace processing and the Key texts are
// collected from it; the reference runs expat with callbacks that collect only the Key
// texts. Writing: a listing is built as a tree and serialised; the reference appends
// the same bytes to a std::string.
// kd-bench-pair: BM_TreeParse BM_ExpatCallbacks
// kd-bench-pair: BM_TreeWrite BM_StringWriter

#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/text/KestrelUTF8.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLText.h"

namespace {

// The number of Contents elements in the listing and also the expected result: both readers report
// an error unless they collect exactly this many keys. The MaxKeys text in Listing() is a separate
// literal and does not follow this value.
constexpr int kEntries = 10000;
constexpr char kNamespace[] = "http://s3.amazonaws.com/doc/2006-03-01/";

struct Entry {
  std::string key, modified, etag, size;
};

// Built on the first call and then shared, so the readers and the writers work on the same rows
// and every run sees the same data.
const std::vector<Entry>& Entries() {
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> v;
    for (int i = 0; i < kEntries; i++) {
      char etag[40];
      // The unsigned factors make the products wrap instead of overflowing a signed int. For i = 1
      // the four parts are 9e3779b1, 00000001, fffffffe and 00009e37. With the two quotes, which
      // belong to the value, and the terminator that is 35 bytes of the 40.
      std::snprintf(etag, sizeof etag, "\"%08x%08x%08x%08x\"", i * 2654435761u, i, ~i, i * 40503u);
      // The remainder spreads the keys over 97 folder names. Entry 100 becomes "folder
      // 3/file_100.dat" with size 1000 + 100 * 37 = 4700.
      v.push_back({"backups/host-01/2024/folder " + std::to_string(i % 97) + "/file_" + std::to_string(i) + ".dat",
                   "2024-03-01T12:00:00.000Z", etag, std::to_string(1000 + i * 37)});
    }
    return v;
  }();
  return entries;
}

std::string Escaped(const std::string& s) { return std::string(XMLEncode(s.c_str()).View()); }

// The listing as an S3 server sends it.
const std::string& Listing() {
  static const std::string text = [] {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"";
    s += kNamespace;
    s += "\"><Name>bucket</Name><Prefix>backups/</Prefix><Marker></Marker><MaxKeys>10000</MaxKeys>"
         "<IsTruncated>false</IsTruncated>";
    for (const Entry& e : Entries()) {
      s += "<Contents><Key>" + Escaped(e.key) + "</Key><LastModified>" + e.modified + "</LastModified><ETag>" +
           Escaped(e.etag) + "</ETag><Size>" + e.size +
           "</Size><Owner><ID>75aa57f09aa0c8caeab4f8c24e99d10f8e7faeebf76c078efc7c6caea54ba06a</ID>"
           "<DisplayName>owner</DisplayName></Owner><StorageClass>STANDARD</StorageClass></Contents>";
    }
    s += "</ListBucketResult>";
    return s;
  }();
  return text;
}

void BM_TreeParse(benchmark::State& state) {
  // Fetched before the loop, so building the listing is not part of the measured time.
  const std::string& text = Listing();
  // With namespace processing on, element names are compared as the namespace URI directly
  // followed by the local name, with nothing between them.
  const std::string contents = std::string(kNamespace) + "Contents";
  const std::string key = std::string(kNamespace) + "Key";
  std::vector<std::string> keys;
  for (auto _ : state) {
    keys.clear();
    // Created inside the loop, so each iteration also pays for building and destroying the whole
    // tree, as the expat case pays for its parser.
    KXMLDocument doc;
    if (doc.Parse(text.c_str(), true) != 1) state.SkipWithError(doc.GetErrorString());
    // Walks only the direct children of the root; Name, Prefix and the other header elements fail
    // the name test and are passed over.
    for (const KXMLElement* c = doc.Root()->children.First(); c; c = KXMLElement::Children::Next(c)) {
      if (!c->name.EqualsNoCase(contents.data(), contents.size())) continue;
      if (const KXMLElement* k = c->FindChild(key.data(), key.size()))
        keys.emplace_back(k->text.text, size_t(k->text.length));
    }
    if (keys.size() != size_t(kEntries)) state.SkipWithError("keys missing");
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_TreeParse)->Unit(benchmark::kMillisecond);

// The least a caller of expat does: collect the character data of each Key element.
struct KeyCollector {
  // Borrowed from the benchmark, which must keep the vector alive until the parse ends.
  std::vector<std::string>* keys;
  std::string current;
  bool inKey = false;

  static bool IsKey(const XML_Char* name) {
    static const std::string key = std::string(kNamespace) + "Key";
    return std::strcmp(name, key.c_str()) == 0;
  }
  static void XMLCALL Start(void* user, const XML_Char* name, const XML_Char**) {
    auto* c = static_cast<KeyCollector*>(user);
    if (IsKey(name)) {
      c->inKey = true;
      c->current.clear();
    }
  }
  // The element name is not checked: a Key in this listing holds only text, so the first end tag
  // after its start is its own.
  static void XMLCALL End(void* user, const XML_Char*) {
    auto* c = static_cast<KeyCollector*>(user);
    if (c->inKey) {
      c->keys->push_back(c->current);
      c->inKey = false;
    }
  }
  // Expat may deliver one text in several pieces, for example around an entity, and the pieces are
  // not null-terminated. Hence the append with a length, and the push only in End.
  static void XMLCALL Text(void* user, const XML_Char* s, int n) {
    auto* c = static_cast<KeyCollector*>(user);
    if (c->inKey) c->current.append(s, size_t(n));
  }
};

void BM_ExpatCallbacks(benchmark::State& state) {
  const std::string& text = Listing();
  std::vector<std::string> keys;
  for (auto _ : state) {
    keys.clear();
    KeyCollector collector{&keys, {}, false};
    // A '\0' separator makes expat join URI and local name without a character between them, which
    // is the form IsKey compares with. Any other separator would leave no key matching.
    XML_Parser parser = XML_ParserCreateNS(nullptr, '\0');
    XML_SetUserData(parser, &collector);
    XML_SetElementHandler(parser, KeyCollector::Start, KeyCollector::End);
    XML_SetCharacterDataHandler(parser, KeyCollector::Text);
    // The whole listing goes in as one final buffer, so expat also reports a document that ends
    // too early.
    if (XML_Parse(parser, text.data(), int(text.size()), XML_TRUE) != XML_STATUS_OK)
      state.SkipWithError(XML_ErrorString(XML_GetErrorCode(parser)));
    XML_ParserFree(parser);
    if (keys.size() != size_t(kEntries)) state.SkipWithError("keys missing");
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ExpatCallbacks)->Unit(benchmark::kMillisecond);

CStr WriteWithTree() {
  KXMLDocument doc;
  // Name and value pairs closed by a null pointer.
  const char* attrs[] = {"xmlns", kNamespace, nullptr};
  KXMLElement* root = doc.AddElement(nullptr, "ListBucketResult", nullptr, attrs);
  root->AddChild("Name", "bucket");
  root->AddChild("IsTruncated", "false");
  // Only four fields per entry are written, without the Owner and StorageClass of Listing(), so
  // the output is smaller than the text the readers parse.
  for (const Entry& e : Entries()) {
    KXMLElement* c = root->AddChild("Contents");
    c->AddChild("Key", e.key.c_str());
    c->AddChild("LastModified", e.modified.c_str());
    c->AddChild("ETag", e.etag.c_str());
    c->AddChild("Size", e.size.c_str());
  }
  return doc.ToString();
}

// The same layout written by hand.
std::string WriteByHand() {
  // Declaration, spacing and line breaks must match what KXMLDocument::ToString() produces byte
  // for byte, since BM_TreeWrite compares the two. A change to the tree's layout has to be
  // repeated here.
  std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<ListBucketResult xmlns=\"";
  s += kNamespace;
  s += "\">\n<Name>bucket</Name>\n<IsTruncated>false</IsTruncated>";
  // Appends one leaf on its own line, such as a line break and <Size>1037</Size> for entry 1. Text
  // that needs no escaping is appended directly, which avoids an encoded copy.
  auto element = [&s](const char* name, const std::string& text) {
    s += "\n<";
    s += name;
    s += '>';
    if (NeedsXMLEncode(text.c_str()))
      s += XMLEncode(text.c_str()).View();
    else
      s += text;
    s += "</";
    s += name;
    s += '>';
  };
  for (const Entry& e : Entries()) {
    s += "\n<Contents>";
    element("Key", e.key);
    element("LastModified", e.modified);
    element("ETag", e.etag);
    element("Size", e.size);
    // An element with children closes on a new line, while a leaf closes right after its text.
    s += "\n</Contents>";
  }
  s += "\n</ListBucketResult>";
  return s;
}

void BM_TreeWrite(benchmark::State& state) {
  // Runs once before the timed loop. Equal output is what makes the speeds of the two writers
  // comparable.
  if (WriteWithTree().View() != WriteByHand()) state.SkipWithError("the writers disagree");
  size_t bytes = 0;
  for (auto _ : state) {
    CStr out = WriteWithTree();
    // Every iteration produces the same text, so the last length times the iteration count gives
    // the total bytes.
    bytes = out.Length();
    benchmark::DoNotOptimize(out.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_TreeWrite)->Unit(benchmark::kMillisecond);

// Does not check its own output; the comparison with the tree is made in BM_TreeWrite.
void BM_StringWriter(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = WriteByHand();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_StringWriter)->Unit(benchmark::kMillisecond);

}  // namespace
