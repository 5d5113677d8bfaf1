/*
 * Checks that a caller can use one Unicode form for its paths while the disk holds the same names
 * in the other. Calls go from a test through a KestrelDiskNorm to a RecordingDisk, which notes the
 * call and runs it on storage in memory. The tests compare three things: what the caller gets
 * back, which spelling the disk was called with, and which objects the bucket then holds. Setup
 * writes straight to the disk and clears the records, so what is recorded afterwards comes from
 * the adapter.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/base/KestrelDiskNorm.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationReport.h"
#include "foundation/text/KestrelUnicode.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/disk/support/RecordingDisk.h"
#include "tests/support/CatchKD.h"

namespace {

// NFC writes an accented letter as one code point, NFD as the plain letter followed by a combining
// accent. In UTF-8 "/Café" takes 6 bytes in NFC and 7 in NFD, so a byte comparison sees two
// different names.
constexpr int NFC = KestrelDiskNorm::kFormNFC;
constexpr int NFD = KestrelDiskNorm::kFormNFD;

// The text (written in NFC) in the form asked for.
std::string In(int form, const std::string& text) {
  // True asks for NFD, false for NFC; text already in NFC comes back unchanged when NFC is asked
  // for.
  const CStr s = NormalizeUnicode(text.c_str(), form == NFD);
  return std::string(s.c_str(), s.Length());
}

std::string ReadThrough(KestrelDiskAPI& disk, const std::string& path) {
  StringSink sink;
  disk.ReadFile(path.c_str(), StringSink::Write, &sink, false, false, 0);
  return sink.data;
}

// Takes the interface, so the tests write through an adapter and the fixture writes straight to
// the disk with the same helper.
void WriteThrough(KestrelDiskAPI& disk, const std::string& path, const std::string& bytes) {
  StringSource source(bytes);
  disk.WriteFile(path.c_str(), int64_t(bytes.size()), StringSource::Read, &source, false, false, nullptr, nullptr,
                 nullptr, 0, nullptr);
}

// Keeps the order of the listing, so comparisons check that too.
std::vector<std::string> Paths(const DirectoryList& list) {
  std::vector<std::string> paths;
  for (const DirectoryEntry* e = list.First(); e; e = DirectoryList::Next(e)) paths.emplace_back(e->path);
  return paths;
}

// The plain test format in memory, recording every call it gets from outside; names are
// kept byte for byte, so the NFC and NFD spellings of a name are two names, as in a bucket.
class DiskNormTest : public NetTest {
 protected:
  // The configuration belongs to settings_ and the manager is started with it, so the settings are
  // made first and, in TearDown, released last.
  void SetUp() override {
    NetTest::SetUp();
    settings_ = std::make_unique<TestSettings>();
    config_ = &settings_->AddDisk("norm-disk");
    manager_ = std::make_unique<BucketManagerStandIn>([](const BucketConfig&) -> KestrelDiskBase* {
      auto* disk = new RecordingDisk();
      // Retries go on without a pause, so a failing call does not slow the tests.
      disk->SetRetrySleeper([](int) {});
      return disk;
    });
    manager_->Start(*config_);
  }
  void TearDown() override {
    manager_.reset();
    settings_.reset();
    NetTest::TearDown();
  }

  // The cast holds because the factory given to the manager in SetUp creates nothing but
  // RecordingDisk objects.
  RecordingDisk& Disk() { return static_cast<RecordingDisk&>(*manager_->Disk()); }
  // Setting up, straight into the disk (the records are cleared).
  void Dir(const std::string& path) {
    Disk().CreateDirectory(path.c_str(), 0);
    Disk().ClearCalls();
  }
  void File(const std::string& path, const std::string& data) {
    WriteThrough(Disk(), path, data);
    Disk().ClearCalls();
  }
  // Whether the bucket holds the path's object, spelled exactly so.
  bool InBucket(const std::string& path) {
    // Looks for a file and for a directory, so a test need not say which of the two it expects.
    return Disk().Storage().Has(PlainFormat::FileObject(path.c_str())) ||
           Disk().Storage().Has(PlainFormat::DirectoryObject(path.c_str()));
  }

  TestRoot root_;
  std::unique_ptr<TestSettings> settings_;
  BucketConfig* config_ = nullptr;
  std::unique_ptr<BucketManagerStandIn> manager_;
};

TEST_F(DiskNormTest, RefusesANullDiskAndTakesNFCAsTheCallerFormHere) {
  const KDException e = CatchKD([] { KestrelDiskNorm adapter(nullptr, NFC, NFC); });
  EXPECT_EQ(e.code, xAssertFailed);
  EXPECT_STREQ(e.errorDetails.c_str(), "NULL != onlineDisk");
  EXPECT_EQ(KestrelDiskNorm::PlatformCallerForm(), NFC);
  // The other form depends on the caller form, the second argument; the third is NFC in both
  // lines.
  EXPECT_EQ(KestrelDiskNorm(&Disk(), NFD, NFC).OtherForm(), NFC);
  EXPECT_EQ(KestrelDiskNorm(&Disk(), NFC, NFC).OtherForm(), NFD);
}

// ASCII paths have one spelling: each call is forwarded as it is, with no lookup of
// its own.
TEST_F(DiskNormTest, AsciiPathsPassStraightThrough) {
  Dir("/Docs");
  File("/Docs/a.txt", "abc");
  for (int form : {NFC, NFD}) {
    KestrelDiskNorm adapter(&Disk(), form, NFC);
    // The rows run in order and build on each other: the copy creates c.txt, a later row looks it
    // up and the last one deletes it. The second round then finds b.txt and Sub already there,
    // which writing and creating both accept.
    const struct {
      std::function<void()> call;
      std::vector<std::string> calls;
    } cases[] = {
        {[&] { EXPECT_EQ(ReadThrough(adapter, "/Docs/a.txt"), "abc"); }, {"ReadFile /Docs/a.txt"}},
        {[&] { WriteThrough(adapter, "/Docs/b.txt", "xy"); }, {"WriteFile /Docs/b.txt"}},
        {[&] { adapter.CreateDirectory("/Docs/Sub", 0); }, {"CreateDirectory /Docs/Sub"}},
        {[&] { adapter.SetAttributes("/Docs/a.txt", CStr(), 0); }, {"SetAttributes /Docs/a.txt"}},
        {[&] { adapter.CopyMovePath("/Docs/a.txt", "/Docs/c.txt", true, false, false, 0); },
         {"CopyPath /Docs/c.txt <- /Docs/a.txt"}},
        {[&] { EXPECT_TRUE(adapter.GetFileInfo("/Docs/c.txt")); }, {"GetFileInfo /Docs/c.txt"}},
        {[&] { EXPECT_FALSE(adapter.GetFileInfo("/Docs/none")); }, {"GetFileInfo /Docs/none"}},
        {[&] {
           bool found = true;
           adapter.GetDirectoryListing("/Nowhere", &found);
           EXPECT_FALSE(found);
         },
         {"GetDirectoryListing /Nowhere"}},
        {[&] { adapter.DeletePath("/Docs/c.txt", 0, nullptr); }, {"DeletePath /Docs/c.txt"}},
    };
    for (const auto& c : cases) {
      // Cleared before each row, so the expected list is everything the disk was asked, and an
      // extra lookup would fail the comparison.
      Disk().ClearCalls();
      c.call();
      EXPECT_EQ(Disk().CallTexts(), c.calls) << "caller form " << form;
    }
  }
}

// The disk holds the accented names in the form the caller does not use.
class DiskNormFormTest : public DiskNormTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    DiskNormTest::SetUp();
    Dir(Stored("/Café"));
    File(Stored("/Café/Thé.txt"), "tea");
    File(Stored("/Café/plain.txt"), "p");
    Dir("/Docs");
    // The default form stays NFC for both parameters; what varies is the caller's form and,
    // opposite to it, the stored one.
    adapter_ = std::make_unique<KestrelDiskNorm>(&Disk(), GetParam(), NFC);
  }
  int Caller() const { return GetParam(); }
  int Other() const { return Caller() == NFC ? NFD : NFC; }
  std::string Stored(const char* nfc) const { return In(Other(), nfc); }
  std::string Mine(const char* nfc) const { return In(Caller(), nfc); }
  KestrelDiskNorm& Adapter() { return *adapter_; }

  std::unique_ptr<KestrelDiskNorm> adapter_;
};

TEST_P(DiskNormFormTest, TheOtherSpellingReachesTheStoredNameAndComesBackInTheCallers) {
  // If the two spellings were equal, everything below would pass without any mapping.
  ASSERT_NE(Mine("/Café/Thé.txt"), Stored("/Café/Thé.txt"));

  std::unique_ptr<DirectoryEntry> entry = Adapter().GetFileInfo(Mine("/Café/Thé.txt").c_str());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, Mine("/Café/Thé.txt"));
  EXPECT_EQ(entry->fileSize, 3);
  EXPECT_FALSE(Adapter().GetFileInfo(Mine("/Café/Nouveauté.txt").c_str()));

  Disk().ClearCalls();
  EXPECT_EQ(ReadThrough(Adapter(), Mine("/Café/Thé.txt")), "tea");
  // The false leaves out the lookups the adapter makes to find the spelling, so the read itself is
  // compared.
  EXPECT_EQ(Disk().CallTexts(false), std::vector<std::string>{"ReadFile " + Stored("/Café/Thé.txt")});

  bool found = false;
  std::unique_ptr<DirectoryList> list = Adapter().GetDirectoryListing(Mine("/Café").c_str(), &found);
  ASSERT_TRUE(found);
  ASSERT_TRUE(list);
  // Even plain.txt needs converting: its own name is ASCII, but its path contains the accented
  // parent.
  EXPECT_EQ(Paths(*list), (std::vector<std::string>{Mine("/Café/Thé.txt"), Mine("/Café/plain.txt")}));

  found = true;
  Adapter().GetDirectoryListing(Mine("/Thé").c_str(), &found);
  EXPECT_FALSE(found);

  Disk().ClearCalls();
  Adapter().SetAttributes(Mine("/Café/Thé.txt").c_str(), CStr(), 0);
  Adapter().DeletePath(Mine("/Café/Thé.txt").c_str(), 0, nullptr);
  EXPECT_EQ(Disk().CallTexts(false), (std::vector<std::string>{"SetAttributes " + Stored("/Café/Thé.txt"),
                                                               "DeletePath " + Stored("/Café/Thé.txt")}));
  // The object itself is gone, so the delete reached the stored spelling.
  EXPECT_FALSE(InBucket(Stored("/Café/Thé.txt")));
}

TEST_P(DiskNormFormTest, ANameStoredInTheCallersFormCostsOneLookup) {
  File(Mine("/Docs/Thé.txt"), "mine");
  EXPECT_EQ(ReadThrough(Adapter(), Mine("/Docs/Thé.txt")), "mine");
  // The caller's own spelling is tried first, and a hit ends the search: neither the other form
  // nor the parent is looked up.
  EXPECT_EQ(Disk().Count("GetFileInfo"), 1);
}

// A new name follows its parent's stored spelling; under an ASCII parent it takes the
// default form (NFC).
TEST_P(DiskNormFormTest, ANewNameTakesTheFormOfItsParent) {
  Dir(In(NFC, "/Été"));
  Dir(In(NFD, "/Hôtel"));
  // For example, a caller using NFC writes /Hôtel/Thé.txt: the parent is found in NFD, so the
  // whole path goes to the disk in NFD. /Docs has no accent to follow, so Thé.txt there takes NFC
  // even when the caller passes NFD.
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
    // A dot marks the rows that are files; the last row has none and is created as a directory.
    if (std::string(c.path).find('.') != std::string::npos)
      WriteThrough(Adapter(), path, "new");
    else
      Adapter().CreateDirectory(path.c_str(), 0);
    EXPECT_TRUE(InBucket(In(c.storedForm, c.path))) << c.path;
    // The second spelling must be absent, or one name would have become two objects.
    EXPECT_FALSE(InBucket(In(c.storedForm == NFC ? NFD : NFC, c.path))) << c.path;
    EXPECT_EQ(Adapter().MapPath(path.c_str()), CStr(In(c.storedForm, c.path).c_str())) << c.path;
  }
}

TEST_P(DiskNormFormTest, ACopyOrMoveMapsEachPathOnItsOwn) {
  Disk().ClearCalls();
  // For a caller using NFC the source goes out in NFD and the destination in NFC, so a single form
  // for both paths would miss one of them.
  Adapter().CopyMovePath(Mine("/Café/Thé.txt").c_str(), Mine("/Docs/Thé.txt").c_str(), false, true, false, 0);
  EXPECT_EQ(Disk().CallTexts(false),
            std::vector<std::string>{"MovePath " + In(NFC, "/Docs/Thé.txt") + " <- " + Stored("/Café/Thé.txt")});
  EXPECT_EQ(ReadThrough(Adapter(), Mine("/Docs/Thé.txt")), "tea");
}

TEST_P(DiskNormFormTest, TheOtherCallsAreForwardedWithTheDisksOwnCleanupSetting) {
  Disk().ClearCalls();
  Adapter().ArchiveCleanup(30);
  Adapter().CheckConsistency(true);
  // The 30 given by the caller does not reach the disk, which receives -1 instead.
  EXPECT_EQ(Disk().CallTexts(), (std::vector<std::string>{"ArchiveCleanup -1", "CheckConsistency fix"}));
  EXPECT_EQ(Adapter().HasAccess(kDiskAccessWrite), Disk().HasAccess(kDiskAccessWrite));
  EXPECT_EQ(Adapter().GetOperationReportXML(), Disk().GetOperationReportXML());
  std::unique_ptr<OperationReport> report(Adapter().GetOperationReport(nullptr));
  EXPECT_TRUE(report);
}

// The function gives the tests readable suffixes; without it they would be numbered 0 and 1.
INSTANTIATE_TEST_SUITE_P(CallerForms, DiskNormFormTest, ::testing::Values(NFC, NFD),
                         [](const ::testing::TestParamInfo<int>& info) { return info.param == NFD ? "NFD" : "NFC"; });

}  // namespace
