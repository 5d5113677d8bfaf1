/*
 * Writes an archive's parts as the deflated entries of a zip file through minizip, and reads them
 * back as one run of bytes with a directory parser of its own. The base class's archiveFileHandle
 * holds a minizip handle while writing and a Reader while reading, so the mode decides every cast.
 * Writing opens, adds and closes one entry per part, and closing the archive may then patch the
 * finished file with zip64 end records. Opening for reading loads the whole directory first; each
 * read then continues in the current entry or moves on to the next.
 */
#include "foundation/archive/KZipArchiver.h"

#include <minizip/unzip.h>  // its error codes name our read failures
#include <minizip/zip.h>
#include <sys/types.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/base/KDException.h"

namespace {

// GetDefaultPartSize stays strictly below this, as a 16-bit count of 0xFFFF also means that the
// real count stands in the zip64 records.
constexpr int kMaxEntries = 65535;
const char* const kGlobalComment = "DB";

zipFile Zip(void* handle) { return static_cast<zipFile>(handle); }

// Little-endian fields of the zip end records.
uint64_t Get(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

// Moves p past what it wrote, so calls in a row lay out a record field by field. Bytes of v above
// the lowest n are dropped, so callers cap values that may not fit.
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
  // Moves the file position, and a short read counts as failure. ReadArchive reads an entry's data
  // from the current position, so nothing may call this in the middle of an entry.
  bool ReadAt(off_t at, unsigned char* buffer, size_t n) {
    return fseeko(file, at, SEEK_SET) == 0 && std::fread(buffer, 1, n, file) == n;
  }
};

// The end record's position: the last signature whose comment ends at the file's end.
off_t FindEndRecord(ZipFile& z) {
  if (fseeko(z.file, 0, SEEK_END) != 0) return -1;
  const off_t size = ftello(z.file);
  // The comment's length is a 16-bit field, so the record starts within the last 22 + 65535 bytes;
  // a file of 100000 bytes is searched from 34443.
  const off_t from = size > kEndSize + 65535 ? size - kEndSize - 65535 : 0;
  std::vector<unsigned char> tail(size_t(size - from));
  if (tail.size() < size_t(kEndSize) || !z.ReadAt(from, tail.data(), tail.size())) return -1;
  // Starts at the last place a whole record fits, so the length field is inside the buffer. With a
  // two-byte comment the record is found at size - 24: 24 - 22 - 2 leaves nothing over. The length
  // test passes over signature bytes that merely occur inside a comment.
  for (size_t i = tail.size() - kEndSize + 1; i-- > 0;)
    if (Get(&tail[i], 4) == kEndSignature && i + kEndSize + Get(&tail[i + 20], 2) == tail.size())
      return from + off_t(i);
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
  // A locator right before the end record means the zip64 records are already there, and the file
  // is left as it is.
  if (z.ReadAt(end - kLocatorSize, locator, 4) && Get(locator, 4) == kLocatorSignature) return true;
  const uint64_t directorySize = Get(record + 12, 4);
  const uint64_t directoryAt = uint64_t(end) - directorySize;  // the directory ends where the record starts
  const uint64_t commentLength = Get(record + 20, 2);
  // The comment has to be in memory before writing, because the new records go over the place
  // where it stands.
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
  // 65535 entries or more are stored as 0xFFFF, which sends readers to the 64-bit count above;
  // size and offset are capped the same way.
  Put(p, entries < 0xFFFF ? entries : 0xFFFF, 2);
  Put(p, entries < 0xFFFF ? entries : 0xFFFF, 2);
  Put(p, directorySize < 0xFFFFFFFF ? directorySize : 0xFFFFFFFF, 4);
  Put(p, directoryAt < 0xFFFFFFFF ? directoryAt : 0xFFFFFFFF, 4);
  Put(p, commentLength, 2);
  std::copy(comment.begin(), comment.end(), p);
  // Writing starts over the old end record. The new tail is 76 bytes longer than the old one, so
  // nothing of it remains and no truncation is needed. The flush brings out write errors here,
  // since the destructor ignores the result of fclose.
  return fseeko(z.file, end, SEEK_SET) == 0 && std::fwrite(out.data(), 1, out.size(), z.file) == out.size() &&
         std::fflush(z.file) == 0;
}

constexpr uint32_t kLocalSignature = 0x04034b50;  // local file header
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kInputBlock = 65536;

}  // namespace

// Reading parses the zip's directory itself, zip64 forms included, and inflates each
// entry with zlib: the unzip library of this platform cannot open entries past 4 GiB and
// walks past the directory of an archive of exactly 65,535 entries.
struct KZipArchiver::Reader {
  struct Entry {
    uint64_t localOffset;
    uint64_t compressedSize;
    uint64_t size;
    uint32_t crc;
    uint16_t method;
  };

  ZipFile zip;
  std::vector<Entry> entries;
  size_t next = 0;  // the entry to open next
  bool inEntry = false;
  // Apart from inEntry because the inflate state outlives an entry: later deflated entries reset
  // it instead of allocating a new one.
  bool inflating = false;  // stream holds an inflate state
  z_stream stream{};
  // Compressed bytes of the current entry still in the file; those already in input are counted by
  // stream.avail_in.
  uint64_t compressedLeft = 0;
  uint64_t produced = 0;
  uint32_t crc = 0;
  unsigned char input[kInputBlock];

  explicit Reader(const char* path) : zip(path, "rbe") {}
  ~Reader() {
    if (inflating) inflateEnd(&stream);
  }

  // The directory's entries in archive order; false when it does not parse.
  bool LoadDirectory() {
    const off_t end = FindEndRecord(zip);
    unsigned char record[kEndSize];
    if (end < 0 || !zip.ReadAt(end, record, kEndSize)) return false;
    uint64_t count = Get(record + 10, 2);
    uint64_t directorySize = Get(record + 12, 4);
    uint64_t directoryAt = Get(record + 16, 4);
    // Without zip64 records a count of 0xFFFF may stand for more, so the entries found are then
    // taken without comparing.
    bool exactCount = count != 0xFFFF;
    unsigned char locator[kLocatorSize];
    if (end >= kLocatorSize && zip.ReadAt(end - kLocatorSize, locator, kLocatorSize) &&
        Get(locator, 4) == kLocatorSignature) {
      unsigned char zip64[kZip64EndSize];
      if (!zip.ReadAt(off_t(Get(locator + 8, 8)), zip64, kZip64EndSize) || Get(zip64, 4) != kZip64EndSignature)
        return false;
      count = Get(zip64 + 32, 8);
      directorySize = Get(zip64 + 40, 8);
      directoryAt = Get(zip64 + 48, 8);
      exactCount = true;
    }
    // Compared by subtraction because the sum of two 64-bit values from the file could wrap. It
    // also keeps the allocation below within the file's size.
    if (directoryAt > uint64_t(end) || directorySize > uint64_t(end) - directoryAt) return false;
    std::vector<unsigned char> directory(directorySize);
    if (directorySize && !zip.ReadAt(off_t(directoryAt), directory.data(), directory.size())) return false;
    for (size_t at = 0; at < directory.size();) {
      if (directory.size() - at < kCentralSize || Get(&directory[at], 4) != kCentralSignature) return false;
      const unsigned char* h = &directory[at];
      Entry e{Get(h + 42, 4), Get(h + 20, 4), Get(h + 24, 4), uint32_t(Get(h + 16, 4)), uint16_t(Get(h + 10, 2))};
      const size_t nameLength = Get(h + 28, 2), extraLength = Get(h + 30, 2), commentLength = Get(h + 32, 2);
      const size_t length = kCentralSize + nameLength + extraLength + commentLength;
      if (directory.size() - at < length) return false;
      // The zip64 extra holds, in this order, each field whose 32-bit form is all ones.
      const unsigned char* x = h + kCentralSize + nameLength;
      for (const unsigned char* xEnd = x + extraLength; xEnd - x >= 4;) {
        const size_t fieldLength = Get(x + 2, 2);
        if (size_t(xEnd - x - 4) < fieldLength) return false;
        if (Get(x, 2) == 0x0001) {
          const unsigned char* f = x + 4;
          const unsigned char* fEnd = f + fieldLength;
          // A field that fits in 32 bits has no place in the extra. With both sizes all ones and
          // an offset of 1000, 16 bytes are taken and the offset stays 1000.
          for (uint64_t* field : {&e.size, &e.compressedSize, &e.localOffset}) {
            if (*field != 0xFFFFFFFF) continue;
            if (fEnd - f < 8) return false;
            *field = Get(f, 8);
            f += 8;
          }
        }
        x += 4 + fieldLength;
      }
      entries.push_back(e);
      at += length;
    }
    // A directory without entries is refused too, so ReadArchive has at least one entry to start
    // with.
    return !entries.empty() && (!exactCount || entries.size() == count);
  }
};

namespace {}  // namespace

KZipArchiver::~KZipArchiver() {
  if (!archiveFileHandle) return;
  if (mode == ArchiveMode::Read) {
    delete static_cast<Reader*>(archiveFileHandle);
  } else {
    // Reached when the archive was never closed. zipClose also frees minizip's state; its result
    // is ignored, as the file is given up in the next call.
    zipClose(Zip(archiveFileHandle), kGlobalComment);
    RemoveAbandonedFile();
  }
}

// Takes the smallest power of two from 4096 that keeps the parts below kMaxEntries. For 1 GiB,
// 16384 would give 65536 parts, so the result is 32768. The last size is returned unchecked: from
// about 16 GiB the count reaches 65535, and CloseArchive then sees to the zip64 records.
int KZipArchiver::GetDefaultPartSize(int64_t totalSize) const {
  for (int64_t size = 4096; size <= 131072; size *= 2) {
    const int64_t parts = totalSize / size + (totalSize % size ? 1 : 0);
    if (parts < kMaxEntries) return static_cast<int>(size);
  }
  return 262144;
}

// The code, from minizip or zlib, only goes into the message. ReadArchive relies on this not
// returning.
void KZipArchiver::ThrowReadFailed(int result) const {
  KD_THROW(xFileDecompressFailed, "Failed to read archive \"%s\" (%d)", archivePath, result);
}

void KZipArchiver::OpenArchive(ArchiveMode openMode) {
  errno = 0;
  if (openMode == ArchiveMode::Read) {
    // The unique_ptr frees the reader and closes its file when a throw below leaves early; the
    // handle takes ownership only once the directory has loaded.
    auto reader = std::make_unique<Reader>(archivePath.c_str());
    if (!reader->zip.file) {
      const int error = errno;
      KD_THROW(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)", archivePath, SystemErrorText(error), error);
    }
    // A file without a readable zip directory is a damaged or foreign archive.
    if (!reader->LoadDirectory())
      KD_THROW(xFileDecompressFailed, "Failed to read compressed archive: %s (%d)", archivePath, UNZ_BADZIPFILE);
    archiveFileHandle = reader.release();
  } else {
    zipFile file = zipOpen64(archivePath.c_str(), APPEND_STATUS_CREATE);
    if (!file) {
      // Saved before the message is built, as the calls made for that may change errno.
      const int error = errno;
      KD_THROW(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)", archivePath, SystemErrorText(error), error);
    }
    entriesWritten = 0;
    archiveFileHandle = file;
  }
}

void KZipArchiver::BeginArchivePart() {
  const zip_fileinfo partFileInfo{};  // no date, no attributes
  // A value of 4096 gives "0000004096". Reading goes by directory order and never looks at the
  // names.
  const CStr name = CStr::Format("%010lld", bytesWritten);
  // zip64 forms in every entry: a part may start past 4 GiB, where the 32-bit offsets
  // of plain entries would be cut.
  const int result = zipOpenNewFileInZip64(Zip(archiveFileHandle), name.c_str(), &partFileInfo, nullptr, 0, nullptr, 0,
                                           nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1);
  if (result != ZIP_OK)
    KD_THROW(xFileWriteFailed, "Failed to open part while compressing \"%s\": %d", archivePath, result);
  // Counted only once minizip has opened the entry; CloseArchive decides by this number whether
  // zip64 end records are needed.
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

// Entries are read one after the other in archive order, each checked against the size
// and CRC of its directory entry when it ends.
int KZipArchiver::ReadArchive(void* buffer, int capacity) {
  Reader& r = *static_cast<Reader*>(archiveFileHandle);
  // Goes round again when a step yields no bytes, as with an empty entry, so that 0 is returned
  // only after the last entry. The capacity must be above zero, or a stored entry would never
  // advance.
  for (;;) {
    if (!r.inEntry) {
      if (r.next == r.entries.size()) return 0;
      const Reader::Entry& e = r.entries[r.next];
      unsigned char local[kLocalSize];
      if (!r.zip.ReadAt(off_t(e.localOffset), local, kLocalSize) || Get(local, 4) != kLocalSignature)
        ThrowReadFailed(UNZ_BADZIPFILE);
      if (e.method != 0 && e.method != Z_DEFLATED) ThrowReadFailed(UNZ_BADZIPFILE);
      // The name and extra lengths come from the local header, since its extra may differ from the
      // directory's. An entry at 1000 with a name of 10 and an extra of 20 has its data at 1060.
      const off_t data = off_t(e.localOffset + kLocalSize + Get(local + 26, 2) + Get(local + 28, 2));
      if (fseeko(r.zip.file, data, SEEK_SET) != 0) ThrowReadFailed(UNZ_ERRNO);
      if (e.method == Z_DEFLATED) {
        if (!r.inflating) {
          // Negative window bits select raw deflate: zip entries carry no zlib header or checksum.
          if (inflateInit2(&r.stream, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
          r.inflating = true;
        } else {
          inflateReset(&r.stream);
        }
      }
      // Drops input left over from the entry before; otherwise the refill below would be skipped
      // and old bytes read as this entry's.
      r.stream.avail_in = 0;
      r.compressedLeft = e.compressedSize;
      r.produced = 0;
      r.crc = crc32(0, nullptr, 0);
      r.inEntry = true;
    }
    const Reader::Entry& e = r.entries[r.next];
    if (r.stream.avail_in == 0 && r.compressedLeft > 0) {
      const size_t want = r.compressedLeft < kInputBlock ? size_t(r.compressedLeft) : kInputBlock;
      if (std::fread(r.input, 1, want, r.zip.file) != want) ThrowReadFailed(UNZ_BADZIPFILE);  // cut short
      r.compressedLeft -= want;
      r.stream.next_in = r.input;
      r.stream.avail_in = unsigned(want);
    }
    bool ended;
    int n;
    // Stored entries use the stream's next_in and avail_in as a plain cursor over input, so both
    // methods share the refill above.
    if (e.method == 0) {
      n = int(r.stream.avail_in < unsigned(capacity) ? r.stream.avail_in : unsigned(capacity));
      std::memcpy(buffer, r.stream.next_in, size_t(n));
      r.stream.next_in += n;
      r.stream.avail_in -= unsigned(n);
      ended = r.stream.avail_in == 0 && r.compressedLeft == 0;
    } else {
      r.stream.next_out = static_cast<Bytef*>(buffer);
      r.stream.avail_out = unsigned(capacity);
      const int result = inflate(&r.stream, Z_NO_FLUSH);
      n = capacity - int(r.stream.avail_out);
      if (result != Z_OK && result != Z_STREAM_END && !(result == Z_BUF_ERROR && n > 0)) ThrowReadFailed(Z_DATA_ERROR);
      ended = result == Z_STREAM_END;
      // The compressed bytes are used up but the deflate stream has not ended: the entry is cut
      // short.
      if (!ended && n == 0 && r.stream.avail_in == 0 && r.compressedLeft == 0) ThrowReadFailed(UNZ_BADZIPFILE);
    }
    r.crc = crc32(r.crc, static_cast<const Bytef*>(buffer), unsigned(n));
    r.produced += uint64_t(n);
    // Tested at each step, so an entry that inflates past its stated size is refused before the
    // excess is handed out.
    if (r.produced > e.size) ThrowReadFailed(UNZ_BADZIPFILE);
    if (ended) {
      // Runs before the entry's last bytes are returned, but earlier pieces are already with the
      // caller; an entry is confirmed only when reading gets past its end.
      if (r.produced != e.size || r.crc != e.crc) ThrowReadFailed(UNZ_CRCERROR);
      r.inEntry = false;
      r.next++;
    }
    if (n > 0) return n;
  }
}

void KZipArchiver::CloseArchive(ArchiveMode closedMode) {
  void* handle = archiveFileHandle;
  // Cleared first, so that the destructor does not close the handle a second time if this throws.
  archiveFileHandle = nullptr;
  errno = 0;
  int result;
  if (closedMode == ArchiveMode::Read) {
    delete static_cast<Reader*>(handle);
    return;
  } else {
    result = zipClose(Zip(handle), kGlobalComment);
    // Has to follow zipClose, which writes the end record that is replaced here. 65534 entries
    // leave the file alone; 65535 is the first count that needs the records.
    if (result == ZIP_OK && entriesWritten >= 0xFFFF && !AddZip64EndRecords(archivePath.c_str(), entriesWritten))
      result = ZIP_ERRNO;
  }
  const int error = errno;
  if (result != 0)
    KD_THROW(xFileWriteFailed, "Failed to finalize compressed archive \"%s\": %s (%d,%d)", archivePath,
             SystemErrorText(error), error, result);
}
