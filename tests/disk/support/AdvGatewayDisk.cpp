#include "tests/disk/support/AdvGatewayDisk.h"

#include <algorithm>
#include <filesystem>

#include "config/GlobalConfig.h"
#include "foundation/base/KDException.h"
#include "net/http/KestrelHosts.h"
#include "tests/support/OnlineCheckStandin.h"

// Throws before a request is built, so the disk meets a gateway that lacks the feature and a test
// can watch what it does instead.
CStr RefusingS3Gateway::MakeReadRequest(const char* name) {
  if (refuseUpdates) KD_THROW(xNotSupported, "No block-level updates here");
  return S3KestrelServerRequest::MakeReadRequest(name);
}

CStr RefusingS3Gateway::MakeObjectPathWithSize(const char* name, int64_t size) {
  if (refuseResumes) KD_THROW(xNotSupported, "No resumable uploads here");
  return S3KestrelServerRequest::MakeObjectPathWithSize(name, size);
}

void AdvGatewayTest::SetUpTestSuite() { proxy_ = std::make_unique<FaultProxy>(SharedS3rver().Port()); }

void AdvGatewayTest::TearDownTestSuite() { proxy_.reset(); }

// The proxy is shared by the suite and therefore cleared for each test. The settings must exist
// before UseNewBucket, which adds a disk to them.
void AdvGatewayTest::SetUp() {
  GatewayTest::SetUp();
  proxy_->Clear();
  PointS3At(proxy_->Port(), S3rverPeer::kXmlNamespace);
  settings_ = std::make_unique<TestSettings>();
  GlobalConfig& global = settings_->Root();
  global.loginTicket.Set(kGatewayTicket);
  // Adds the gateway bit to those already set rather than replacing them.
  global.featureBits.Set(global.featureBits.value | kAccountFeatureGateway);
  UseNewBucket();
}

// Drops the running disk first, as it was started with the previous bucket's config. StartDisk has
// to be called again afterwards.
void AdvGatewayTest::UseNewBucket() {
  manager_.reset();
  bucket_ = NewBucket();
  config_ = &settings_->AddDisk(bucket_);
  config_->plusServer.Set(Gateway().Host().c_str());
}

// The manager goes before the settings, because its disk was started with a config that belongs to
// them.
void AdvGatewayTest::TearDown() {
  manager_.reset();
  settings_.reset();
  GatewayTest::TearDown();
}

GatewayAdvS3Disk& AdvGatewayTest::StartDisk() {
  manager_ = std::make_unique<BucketManagerStandIn>(
      [](const BucketConfig&) -> KestrelDiskBase* { return WithoutPauses(new GatewayAdvS3Disk()); });
  // The cast holds because the factory above creates no other type. Don't keep the reference
  // across Restart or Reopen, which start another disk.
  return static_cast<GatewayAdvS3Disk&>(manager_->Start(*config_));
}

// Starts again without the local cache, so the new disk must learn its state from the bucket;
// Restart keeps the cache. The folder is removed only once the disk has stopped.
void AdvGatewayTest::Reopen() {
  const std::string cache(config_->GetCachePath().c_str());
  manager_->Stop();
  std::filesystem::remove_all(cache);
  StartDisk();
}

void AdvGatewayTest::Restart() {
  manager_->Stop();
  StartDisk();
}

void AdvGatewayTest::SetPassword(bool encryptNames) {
  Disk().ChangeBucketPassword("", "disk password", encryptNames, nullptr);
  // Stored in the config as well, since a later Restart or Reopen starts the disk from there.
  config_->encryptionKey.Set("disk password");
}

std::string AdvGatewayTest::Write(const std::string& path, const std::string& data, const CStr* attributes,
                                  int64_t* bytesWritten) {
  StringSource source(data);
  CStr marker;
  Disk().WriteFile(path.c_str(), int64_t(data.size()), StringSource::Read, &source, false, false, attributes,
                   bytesWritten, &marker, 0, nullptr);
  return std::string(marker.View());
}

std::string AdvGatewayTest::Read(const std::string& path) {
  StringSink sink;
  Disk().ReadFile(path.c_str(), StringSink::Write, &sink, false, false, 0);
  return sink.data;
}

std::string AdvGatewayTest::Marker(const std::string& path) {
  std::unique_ptr<DirectoryEntry> entry = Disk().GetFileInfo(path.c_str());
  // An empty result means either that the entry wasn't found or that it has no marker.
  return entry && entry->marker ? std::string(entry->marker) : std::string();
}

// Asks S3 directly, so the names are those of the stored objects, not the disk's paths. Sorting
// makes comparisons independent of the listing order.
std::vector<std::string> AdvGatewayTest::ObjectNames(const std::string& prefix) {
  ListingCollector listing;
  NewS3Request(bucket_)->GetObjectListCB(prefix.c_str(), ListingCollector::Add, &listing, nullptr, 0, nullptr);
  std::vector<std::string> names = listing.Names();
  std::sort(names.begin(), names.end());
  return names;
}

std::string AdvGatewayTest::ObjectHeaders(const std::string& name) {
  return std::string(NewS3Request(bucket_)->GetFileHeaders(name.c_str()).View());
}

std::string AdvGatewayTest::ObjectData(const std::string& name) {
  ReadSink sink;
  ReadObject(*NewS3Request(bucket_), name, sink);
  return sink.data;
}

// Matches by prefix, so a query after the tool's name still counts, and so does a longer name that
// begins with it.
int AdvGatewayTest::GatewayCallsOf(GatewayStandin& gateway, const std::string& tool) {
  const std::string path = "/kestreltools/" + tool;
  int n = 0;
  for (const SeenRequest& request : gateway.Requests())
    if (request.path.compare(0, path.size(), path) == 0) n++;
  return n;
}

void AdvVaultGatewayTest::SetUpTestSuite() {
  AdvGatewayTest::SetUpTestSuite();
  options_ = std::make_unique<HttpStandin>();
}

void AdvVaultGatewayTest::TearDownTestSuite() {
  options_.reset();
  AdvGatewayTest::TearDownTestSuite();
}

// The disk holds a plain pointer to the options, so it is cleared while the disk still runs, and
// the options are freed last. A test may have started no disk, hence the check.
void AdvVaultGatewayTest::TearDown() {
  if (manager_ && manager_->Disk()) Disk().SetBackendOptions(nullptr);
  AdvGatewayTest::TearDown();
  backendOptions_.reset();
}

// Needs a running disk. One started later by Restart or Reopen doesn't have these options until
// this is called again.
void AdvVaultGatewayTest::UseOptions(const std::string& document) {
  options_->Clear();
  options_->SetOptions(document);
  UseOnlineCheckHost(options_->BaseURL());
  backendOptions_ = std::make_unique<BackendOptions>([](int) {});
  Disk().SetBackendOptions(backendOptions_.get());
}

void AdvVaultGatewayTest::UploadChunk(int64_t id, const std::string& content, const char* vault) {
  StringSource source(content);
  Disk().UploadChunk(vault, id, int64_t(content.size()), StringSource::Read, &source, 0);
}

std::string AdvVaultGatewayTest::DownloadChunk(int64_t id, const char* vault) {
  StringSink sink;
  Disk().DownloadChunk(vault, id, StringSink::Write, &sink, 0);
  return sink.data;
}
