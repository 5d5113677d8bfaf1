/*
 * Checks the adapter that lets a caller spell paths in one Unicode normal form while the disk
 * behind it stores them in the other. A test fills a TreeDiskDouble, calls it through
 * KestrelDiskNorm, then compares the calls the double recorded and the names it holds. Because the
 * double matches paths byte by byte, a path passed on in the wrong form shows up as a missing node
 * or a different record. DiskNormFormTest runs its tests once per caller form, and In turns the
 * NFC literals of the source into either form.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "disk/DirectoryList.h"
#include "disk/KestrelDiskNorm.h"
#include "disk/OperationReport.h"
#include "foundation/text/KestrelUnicode.h"
#include "tests/disk/DiskTestSupport.h"
#include "tests/disk/TreeDiskDouble.h"
#include "tests/support/CatchKD.h"

namespace {

constexpr int NFC = KestrelDiskNorm::kFormNFC;
constexpr int NFD = KestrelDiskNorm::kFormNFD;

// The text (written in NFC) in the form asked for.
std::string In(int form, const std::string& text) {
  // The second argument selects the decomposed form. For "é" NFC gives the two bytes C3 A9, NFD
  // the three bytes 65 CC 81, so the results differ as map keys.
  const CStr s = NormalizeUnicode(text.c_str(), form == NFD);
  return std::string(s.c_str(), s.Length());
}

// The data callback is a plain function, so the sink travels as userData and comes back through
// the context.
struct SinkOf {
  std::string bytes;
  static void Write(const char* data, int length, HTTPDataReceivedContext& context) {
    static_cast<SinkOf*>(context.userData)->bytes.append(data, size_t(length));
  }
};

std::string ReadThrough(KestrelDiskAPI& disk, const std::string& path) {
  SinkOf sink;
  disk.ReadFile(path.c_str(), SinkOf::Write, &sink, false, false, 0);
  return sink.bytes;
}

void WriteThrough(KestrelDiskAPI& disk, const std::string& path, const std::string& bytes) {
  StringSource source(bytes);
  disk.WriteFile(path.c_str(), int64_t(bytes.size()), StringSource::Read, &source, false, false, nullptr, nullptr,
                 nullptr, 0, nullptr);
}

// Copies the paths in list order, so the result outlives the list and comparisons with it depend
// on order.
std::vector<std::string> Paths(const DirectoryList& list) {
  std::vector<std::string> paths;
  for (const DirectoryEntry* e = list.First(); e; e = DirectoryList::Next(e)) paths.emplace_back(e->path);
  return paths;
}

TEST(DiskNorm, RefusesANullDiskAndTakesNFCAsTheCallerFormHere) {
  // The text checked below is the asserted condition itself, so renaming the constructor's
  // parameter breaks this test.
  const KDException e = CatchKD([] { KestrelDiskNorm adapter(nullptr, NFC, NFC); });
  EXPECT_EQ(e.code, xAssertFailed);
  EXPECT_STREQ(e.errorDetails.c_str(), "NULL != onlineDisk");
  EXPECT_EQ(KestrelDiskNorm::PlatformCallerForm(), NFC);
  TreeDiskDouble disk;
  // OtherForm follows the second argument alone: the third is NFC in both adapters here, yet the
  // answers differ.
  KestrelDiskNorm nfd(&disk, NFD, NFC);
  EXPECT_EQ(nfd.OtherForm(), NFC);
  KestrelDiskNorm nfc(&disk, NFC, NFC);
  EXPECT_EQ(nfc.OtherForm(), NFD);
}

// ASCII paths have one spelling: each call is forwarded as it is, with no lookup of
// its own.
TEST(DiskNorm, AsciiPathsPassStraightThrough) {
  for (int form : {NFC, NFD}) {
    TreeDiskDouble disk;
    disk.PutDirectory("/Docs");
    disk.PutFile("/Docs/a.txt", "abc");
    KestrelDiskNorm adapter(&disk, form, NFC);
    // The cases of one form share a disk and run in order: c.txt exists only once the copy has
    // run, and the final DeletePath needs it, since the double throws on a missing path.
    const struct {
      std::function<void()> call;
      std::vector<std::string> calls;
    } cases[] = {
        {[&] { EXPECT_EQ(ReadThrough(adapter, "/Docs/a.txt"), "abc"); }, {"ReadFile /Docs/a.txt"}},
        {[&] { WriteThrough(adapter, "/Docs/b.txt", "xy"); }, {"WriteFile /Docs/b.txt"}},
        {[&] { adapter.CreateDirectory("/Docs/Sub", 0); }, {"CreateDirectory /Docs/Sub"}},
        {[&] { adapter.SetAttributes("/Docs/a.txt", CStr(), 0); }, {"SetAttributes /Docs/a.txt"}},
        {[&] { adapter.CopyMovePath("/Docs/a.txt", "/Docs/c.txt", false, false, false, 0); },
         {"Copy /Docs/a.txt -> /Docs/c.txt"}},
        {[&] { EXPECT_TRUE(adapter.GetFileInfo("/Docs/c.txt")); }, {"GetFileInfo /Docs/c.txt"}},
        {[&] { EXPECT_FALSE(adapter.GetFileInfo("/Docs/none")); }, {"GetFileInfo /Docs/none"}},
        {[&] {
           // Starts as true so that a false afterwards must have been written by the call.
           bool found = true;
           adapter.GetDirectoryListing("/Nowhere", &found);
           EXPECT_FALSE(found);
         },
         {"GetDirectoryListing /Nowhere"}},
        {[&] { adapter.DeletePath("/Docs/c.txt", 0, nullptr); }, {"DeletePath /Docs/c.txt"}},
    };
    for (const auto& c : cases) {
      // Drops the records of the case before. The comparison uses Calls, not Changes, so one extra
      // GetFileInfo by the adapter fails it.
      disk.ClearCalls();
      c.call();
      EXPECT_EQ(disk.Calls(), c.calls) << "caller form " << form;
    }
  }
}

// The disk holds the accented names in the form the caller does not use.
class DiskNormFormTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    disk_.PutDirectory(Stored("/Café"));
    disk_.PutFile(Stored("/Café/Thé.txt"), "tea");
    disk_.PutFile(Stored("/Café/plain.txt"), "p");
    disk_.PutDirectory("/Docs");
  }
  int Caller() const { return GetParam(); }
  // The form the names are stored in, opposite to the caller's, so a path forwarded unmapped does
  // not match them.
  int Other() const { return Caller() == NFC ? NFD : NFC; }
  std::string Stored(const std::string& nfc) const { return In(Other(), nfc); }
  std::string Mine(const std::string& nfc) const { return In(Caller(), nfc); }

  TreeDiskDouble disk_;
  // Declared after disk_, whose address it takes: members are built in this order and destroyed in
  // reverse, so the disk outlives the adapter.
  KestrelDiskNorm adapter_{&disk_, GetParam(), NFC};
};

TEST_P(DiskNormFormTest, TheOtherSpellingReachesTheStoredNameAndComesBackInTheCallers) {
  // Guards the premise. If both forms gave the same bytes, the checks below would pass without any
  // mapping.
  ASSERT_NE(Mine("/Café/Thé.txt"), Stored("/Café/Thé.txt"));

  std::unique_ptr<DirectoryEntry> entry = adapter_.GetFileInfo(Mine("/Café/Thé.txt").c_str());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, Mine("/Café/Thé.txt"));
  EXPECT_EQ(entry->fileSize, 3);
  // An unknown name in a known directory gives null, not an exception.
  EXPECT_FALSE(adapter_.GetFileInfo(Mine("/Café/Nouveauté.txt").c_str()));

  disk_.ClearCalls();
  EXPECT_EQ(ReadThrough(adapter_, Mine("/Café/Thé.txt")), "tea");
  // Changes leaves out the lookups the adapter may make to find the spelling; what counts is that
  // the read itself carries the stored one.
  EXPECT_EQ(disk_.Changes(), std::vector<std::string>{"ReadFile " + Stored("/Café/Thé.txt")});

  bool found = false;
  std::unique_ptr<DirectoryList> list = adapter_.GetDirectoryListing(Mine("/Café").c_str(), &found);
  ASSERT_TRUE(found);
  ASSERT_TRUE(list);
  // The double lists in byte order of its map, where "T" (0x54) comes before "p" (0x70).
  EXPECT_EQ(Paths(*list), (std::vector<std::string>{Mine("/Café/Thé.txt"), Mine("/Café/plain.txt")}));

  // Set to true again, so the missing directory has to reset it.
  found = true;
  adapter_.GetDirectoryListing(Mine("/Thé").c_str(), &found);
  EXPECT_FALSE(found);

  disk_.ClearCalls();
  adapter_.SetAttributes(Mine("/Café/Thé.txt").c_str(), CStr(), 0);
  adapter_.DeletePath(Mine("/Café/Thé.txt").c_str(), 0, nullptr);
  EXPECT_EQ(disk_.Changes(), (std::vector<std::string>{"SetAttributes " + Stored("/Café/Thé.txt"),
                                                        "DeletePath " + Stored("/Café/Thé.txt")}));
  EXPECT_FALSE(disk_.Has(Stored("/Café/Thé.txt")));
}

TEST_P(DiskNormFormTest, ANameStoredInTheCallersFormCostsOneLookup) {
  disk_.PutFile(Mine("/Docs/Thé.txt"), "mine");
  disk_.ClearCalls();
  EXPECT_EQ(ReadThrough(adapter_, Mine("/Docs/Thé.txt")), "mine");
  // Lookups counts GetFileInfo records, so 1 means the adapter asked once and did not go on to a
  // second spelling.
  EXPECT_EQ(disk_.Lookups(), 1);
}

// A new name follows its parent's stored spelling; under an ASCII parent it takes the
// default form (NFC).
TEST_P(DiskNormFormTest, ANewNameTakesTheFormOfItsParent) {
  // These two forms are fixed, not relative to the caller. For an NFC caller "/Été" is in its own
  // form and "/Hôtel" in the other; for an NFD caller it is the reverse.
  disk_.PutDirectory(In(NFC, "/Été"));
  disk_.PutDirectory(In(NFD, "/Hôtel"));
  const struct {
    const char* path;  // in NFC; the caller passes it in its own form
    int storedForm;    // of the whole path as the disk receives it
  } cases[] = {
      {"/Docs/Thé.txt", NFC},
      {"/Été/Thé.txt", NFC},
      {"/Hôtel/Thé.txt", NFD},
      {"/Été/Nouveauté", NFC},
  };
  for (const auto& c : cases) {
    const std::string path = Mine(c.path);
    // A dot marks a file: "/Docs/Thé.txt" goes through WriteFile, "/Été/Nouveauté" through
    // CreateDirectory, so both ways of making a name are covered.
    if (std::string(c.path).find('.') != std::string::npos)
      WriteThrough(adapter_, path, "new");
    else
      adapter_.CreateDirectory(path.c_str(), 0);
    EXPECT_TRUE(disk_.Has(In(c.storedForm, c.path))) << c.path;
    // Rules out a second node under the other spelling. MapPath is then asked about a name that
    // exists by now, and must give the spelling it was stored in.
    EXPECT_FALSE(disk_.Has(In(c.storedForm == NFC ? NFD : NFC, c.path))) << c.path;
    EXPECT_EQ(adapter_.MapPath(path.c_str()), CStr(In(c.storedForm, c.path).c_str())) << c.path;
  }
}

TEST_P(DiskNormFormTest, ACopyOrMoveMapsEachPathOnItsOwn) {
  disk_.ClearCalls();
  // The source exists, so it takes its stored spelling; the destination is new under an ASCII
  // parent, so it takes NFC. For an NFC caller one call thus carries an NFD source and an NFC
  // destination.
  adapter_.CopyMovePath(Mine("/Café/Thé.txt").c_str(), Mine("/Docs/Thé.txt").c_str(), false, true, false, 0);
  EXPECT_EQ(disk_.Changes(),
            std::vector<std::string>{"Move " + Stored("/Café/Thé.txt") + " -> " + In(NFC, "/Docs/Thé.txt")});
  EXPECT_EQ(ReadThrough(adapter_, Mine("/Docs/Thé.txt")), "tea");
}

TEST_P(DiskNormFormTest, TheOtherCallsAreForwardedWithTheDisksOwnCleanupSetting) {
  disk_.ClearCalls();
  // The 30 does not reach the disk: the record expected below is "ArchiveCleanup -1".
  adapter_.ArchiveCleanup(30);
  adapter_.CheckConsistency(false);
  // False because the double grants access only when the read bit is asked for.
  EXPECT_FALSE(adapter_.HasAccess(kDiskAccessWrite));
  EXPECT_EQ(adapter_.GetOperationReportXML(), CStr("<operationReport/>"));
  // Given null, the double allocates a report, which the test then owns.
  std::unique_ptr<OperationReport> report(adapter_.GetOperationReport(nullptr));
  EXPECT_TRUE(report);
  EXPECT_EQ(disk_.Calls(), (std::vector<std::string>{"ArchiveCleanup -1", "CheckConsistency report", "HasAccess 2",
                                                      "GetOperationReportXML", "GetOperationReport"}));
}

// The lambda's result ends the test name, so a failure shows which caller form it belongs to.
INSTANTIATE_TEST_SUITE_P(CallerForms, DiskNormFormTest, ::testing::Values(NFC, NFD),
                         [](const ::testing::TestParamInfo<int>& info) { return info.param == NFD ? "NFD" : "NFC"; });

}  // namespace
