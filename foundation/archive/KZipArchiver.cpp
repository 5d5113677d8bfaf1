#include "foundation/archive/KZipArchiver.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "foundation/base/KDException.h"

namespace {

constexpr int kMaxEntries = 65535;
const char* const kGlobalComment = "DB";

zipFile Zip(void* handle) { return static_cast<zipFile>(handle); }
unzFile Unz(void* handle) { return static_cast<unzFile>(handle); }

bool CanOpenForReading(const char* path) {
  FILE* file = std::fopen(path, "rbe");
  if (!file) return false;
  std::fclose(file);
  return true;
}

// Little-endian fields of the zip end records.
uint64_t Get(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

void Put(unsigned char*& p, uint64_t v, int n) {
  for (int i = 0; i < n; i++, v >>= 8) *p++ = static_cast<unsigned char>(v);
}

constexpr uint32_t kEndSignature = 0x06054b50;       // end of central directory
constexpr uint32_t kZip64EndSignature = 0x06064b50;  // zip64 end of central directory
constexpr uint32_t kLocatorSignature = 0x07064b50;   // zip64 end locator
constexpr uint32_t kCentralSignature = 0x02014b50;   // central directory header
constexpr long kEndSize = 22;
constexpr long kLocatorSize = 20;
constexpr long kZip64EndSize = 56;

struct ZipFile {
  FILE* file;
  explicit ZipFile(const char* path, const char* mode) : file(std::fopen(path, mode)) {}
  ~ZipFile() {
    if (file) std::fclose(file);
  }
  bool ReadAt(off_t at, unsigned char* buffer, size_t n) {
    return fseeko(file, at, SEEK_SET) == 0 && std::fread(buffer, 1, n, file) == n;
  }
};

// The end record's position: the last signature whose comment ends at the file's end.
off_t FindEndRecord(ZipFile& z) {
  if (fseeko(z.file, 0, SEEK_END) != 0) return -1;
  const off_t size = ftello(z.file);
  const off_t from = size > kEndSize + 65535 ? size - kEndSize - 65535 : 0;
  std::vector<unsigned char> tail(size_t(size - from));
  if (tail.size() < size_t(kEndSize) || !z.ReadAt(from, tail.data(), tail.size())) return -1;
  for (size_t i = tail.size() - kEndSize + 1; i-- > 0;)
    if (Get(&tail[i], 4) == kEndSignature && i + kEndSize + Get(&tail[i + 20], 2) == tail.size()) return from + off_t(i);
  return -1;
}

// minizip writes the zip64 end records only past 4 GiB; an archive of 65,535 entries or
// more needs them too, or readers take the 16-bit count 0xFFFF for all there is. Adds
// them in front of the end record when missing.
bool AddZip64EndRecords(const char* path, uint64_t entries) {
  ZipFile z(path, "r+be");
  if (!z.file) return false;
  const off_t end = FindEndRecord(z);
  unsigned char record[kEndSize + 2];
  if (end < kLocatorSize || !z.ReadAt(end, record, kEndSize)) return false;
  unsigned char locator[4];
  if (z.ReadAt(end - kLocatorSize, locator, 4) && Get(locator, 4) == kLocatorSignature) return true;
  const uint64_t directorySize = Get(record + 12, 4);
  const uint64_t directoryAt = uint64_t(end) - directorySize;  // the directory ends where the record starts
  const uint64_t commentLength = Get(record + 20, 2);
  std::vector<unsigned char> comment(commentLength);
  if (commentLength && !z.ReadAt(end + kEndSize, comment.data(), commentLength)) return false;

  std::vector<unsigned char> out(kZip64EndSize + kLocatorSize + kEndSize + commentLength);
  unsigned char* p = out.data();
  Put(p, kZip64EndSignature, 4);
  Put(p, kZip64EndSize - 12, 8);  // the record's size after this field
  Put(p, 45, 2);                  // made by and needed: zip64 (4.5)
  Put(p, 45, 2);
  Put(p, 0, 4);
  Put(p, 0, 4);
  Put(p, entries, 8);
  Put(p, entries, 8);
  Put(p, directorySize, 8);
  Put(p, directoryAt, 8);
  Put(p, kLocatorSignature, 4);
  Put(p, 0, 4);
  Put(p, uint64_t(end), 8);  // where the zip64 end record now starts
  Put(p, 1, 4);
  Put(p, kEndSignature, 4);
  Put(p, 0, 4);
  Put(p, entries < 0xFFFF ? entries : 0xFFFF, 2);
  Put(p, entries < 0xFFFF ? entries : 0xFFFF, 2);
  Put(p, directorySize < 0xFFFFFFFF ? directorySize : 0xFFFFFFFF, 4);
  Put(p, directoryAt < 0xFFFFFFFF ? directoryAt : 0xFFFFFFFF, 4);
  Put(p, commentLength, 2);
  std::copy(comment.begin(), comment.end(), p);
  return fseeko(z.file, end, SEEK_SET) == 0 && std::fwrite(out.data(), 1, out.size(), z.file) == out.size() &&
         std::fflush(z.file) == 0;
}

// The number of entries when the end record's count reads 0xFFFF: exact when a zip64
// end locator follows the directory; else (an archive written without the zip64
// records) the directory's headers are counted. -1 when the file does not parse.
int64_t CountAmbiguousEntries(const char* path) {
  ZipFile z(path, "rbe");
  if (!z.file) return -1;
  const off_t end = FindEndRecord(z);
  unsigned char record[kEndSize];
  if (end < 0 || !z.ReadAt(end, record, kEndSize)) return -1;
  unsigned char locator[kLocatorSize];
  if (end >= kLocatorSize && z.ReadAt(end - kLocatorSize, locator, kLocatorSize) &&
      Get(locator, 4) == kLocatorSignature) {
    unsigned char zip64[kZip64EndSize];
    if (!z.ReadAt(off_t(Get(locator + 8, 8)), zip64, kZip64EndSize) || Get(zip64, 4) != kZip64EndSignature) return -1;
    return int64_t(Get(zip64 + 32, 8));
  }
  const uint64_t directorySize = Get(record + 12, 4);
  if (directorySize > uint64_t(end)) return -1;
  off_t at = end - off_t(directorySize);
  int64_t count = 0;
  unsigned char header[46];
  while (at < end) {
    if (!z.ReadAt(at, header, sizeof header) || Get(header, 4) != kCentralSignature) return -1;
    at += off_t(sizeof header + Get(header + 28, 2) + Get(header + 30, 2) + Get(header + 32, 2));
    count++;
  }
  return at == end ? count : -1;
}

}  // namespace

KZipArchiver::~KZipArchiver() {
  if (!archiveFileHandle) return;
  if (mode == ArchiveMode::Read) {
    if (isReadPartOpen) unzCloseCurrentFile(Unz(archiveFileHandle));
    unzClose(Unz(archiveFileHandle));
  } else {
    zipClose(Zip(archiveFileHandle), kGlobalComment);
    RemoveAbandonedFile();
  }
}

int KZipArchiver::GetDefaultPartSize(int64_t totalSize) const {
  for (int64_t size = 4096; size <= 131072; size *= 2) {
    const int64_t parts = totalSize / size + (totalSize % size ? 1 : 0);
    if (parts < kMaxEntries) return static_cast<int>(size);
  }
  return 262144;
}

void KZipArchiver::ThrowReadFailed(int result) const {
  KD_THROW(xFileDecompressFailed, "Failed to read archive \"%s\" (%d)", archivePath, result);
}

void KZipArchiver::OpenArchive(ArchiveMode openMode) {
  KD_ASSERT(!isReadPartOpen);
  errno = 0;
  if (openMode == ArchiveMode::Read) {
    unzFile file = unzOpen64(archivePath.c_str());
    if (!file) {
      const int error = errno;
      // A file that opens but has no zip directory is a damaged or foreign archive.
      if (CanOpenForReading(archivePath.c_str()))
        KD_THROW(xFileDecompressFailed, "Failed to read compressed archive: %s (%d)", archivePath, UNZ_BADZIPFILE);
      KD_THROW(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)", archivePath, SystemErrorText(error), error);
    }
    const int result = unzGoToFirstFile(file);
    if (result != UNZ_OK) {
      unzClose(file);
      KD_THROW(xFileDecompressFailed, "Failed to read compressed archive: %s (%d)", archivePath, result);
    }
    // Reading stops after the last entry by count: with 0xFFFF entries minizip would
    // walk on past the directory.
    unz_global_info64 info{};
    unzGetGlobalInfo64(file, &info);
    int64_t entries = int64_t(info.number_entry);
    if (entries == 0xFFFF) entries = CountAmbiguousEntries(archivePath.c_str());
    if (entries <= 0) {
      unzClose(file);
      KD_THROW(xFileDecompressFailed, "Failed to read compressed archive: %s (%d)", archivePath, UNZ_BADZIPFILE);
    }
    entriesLeft = uint64_t(entries);
    archiveFileHandle = file;
  } else {
    zipFile file = zipOpen64(archivePath.c_str(), APPEND_STATUS_CREATE);
    if (!file) {
      const int error = errno;
      KD_THROW(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)", archivePath, SystemErrorText(error), error);
    }
    entriesWritten = 0;
    archiveFileHandle = file;
  }
}

void KZipArchiver::BeginArchivePart() {
  const zip_fileinfo partFileInfo{};  // no date, no attributes
  const CStr name = CStr::Format("%010lld", bytesWritten);
  // zip64 forms in every entry: a part may start past 4 GiB, where the 32-bit offsets
  // of plain entries would be cut.
  const int result = zipOpenNewFileInZip64(Zip(archiveFileHandle), name.c_str(), &partFileInfo, nullptr, 0, nullptr,
                                           0, nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1);
  if (result != ZIP_OK)
    KD_THROW(xFileWriteFailed, "Failed to open part while compressing \"%s\": %d", archivePath, result);
  entriesWritten++;
}

void KZipArchiver::WriteArchive(const void* data, unsigned length) {
  const int result = zipWriteInFileInZip(Zip(archiveFileHandle), data, length);
  if (result != ZIP_OK)
    KD_THROW(xFileWriteFailed, "Failed to write data to the ouput file while compressing \"%s\": %d", archivePath,
             result);
}

void KZipArchiver::EndArchivePart() {
  const int result = zipCloseFileInZip(Zip(archiveFileHandle));
  if (result != ZIP_OK)
    KD_THROW(xFileWriteFailed, "Failed to close part while compressing \"%s\": %d", archivePath, result);
}

// Entries are read one after the other in archive order. Closing an entry read to its
// end checks its CRC; an entry whose data ends before its size is damaged.
int KZipArchiver::ReadArchive(void* buffer, int capacity) {
  unzFile file = Unz(archiveFileHandle);
  for (;;) {
    if (isReadPartOpen && unzeof(file)) {
      isReadPartOpen = false;
      int result = unzCloseCurrentFile(file);
      if (result != UNZ_OK) ThrowReadFailed(result);
      if (--entriesLeft == 0) return 0;
      result = unzGoToNextFile(file);
      if (result == UNZ_END_OF_LIST_OF_FILE) return 0;
      if (result != UNZ_OK) ThrowReadFailed(result);
    }
    if (!isReadPartOpen) {
      const int result = unzOpenCurrentFile(file);
      if (result != UNZ_OK) ThrowReadFailed(result);
      isReadPartOpen = true;
    }
    const int n = unzReadCurrentFile(file, buffer, static_cast<unsigned>(capacity));
    if (n < 0) ThrowReadFailed(n);
    if (n > 0) return n;
    if (!unzeof(file)) ThrowReadFailed(UNZ_BADZIPFILE);
    // An empty entry: go on with the next one.
  }
}

void KZipArchiver::CloseArchive(ArchiveMode closedMode) {
  void* handle = archiveFileHandle;
  archiveFileHandle = nullptr;
  errno = 0;
  int result;
  if (closedMode == ArchiveMode::Read) {
    if (isReadPartOpen) unzCloseCurrentFile(Unz(handle));
    isReadPartOpen = false;
    result = unzClose(Unz(handle));
  } else {
    result = zipClose(Zip(handle), kGlobalComment);
    if (result == ZIP_OK && entriesWritten >= 0xFFFF && !AddZip64EndRecords(archivePath.c_str(), entriesWritten))
      result = ZIP_ERRNO;
  }
  const int error = errno;
  if (result != 0)
    KD_THROW(xFileWriteFailed, "Failed to finalize compressed archive \"%s\": %s (%d,%d)", archivePath,
             SystemErrorText(error), error, result);
}
