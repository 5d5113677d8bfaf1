/*
 * Compresses data with zlib and minizip in two forms: a disk file into a new one-entry zip
 * archive, and a CStr into a zlib stream and back. Both string functions work in passes: GetBuffer
 * makes room past the bytes already produced, zlib writes there, and ReleaseBuffer records the new
 * length, which is what the next GetBuffer preserves if the buffer moves. Guard structs end the
 * zlib stream on return and on a throw alike. The zip function cleans up in its catch block, where
 * nulled handles tell what is still open.
 */
#include "foundation/archive/KestrelZipUtil.h"

#include <minizip/zip.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <vector>

#include "foundation/base/KDException.h"

namespace {

constexpr unsigned kOutputBlock = 131072;
// A CStr length stays below 2 GiB.
constexpr unsigned kMaxInflated = 0x7fffffffu - 2 * kOutputBlock;
constexpr size_t kReadBlock = 65536;
const char* const kArchiveComment = "No Comment";

struct DeflateEnd {
  z_stream* stream;
  ~DeflateEnd() { deflateEnd(stream); }
};

struct InflateEnd {
  z_stream* stream;
  ~InflateEnd() { inflateEnd(stream); }
};

unsigned char* Bytes(char* p) { return reinterpret_cast<unsigned char*>(p); }

}  // namespace

void ZipSingleFile(const char* sourcePath, const char* entryName, const char* archivePath, const char* displayName) {
  zipFile zip = zipOpen64(archivePath, APPEND_STATUS_CREATE);
  if (!zip) KD_THROW(xFileOpenFailed, "Error creating compressed %s: %s", displayName, archivePath);
  bool entryOpen = false;
  FILE* source = nullptr;
  try {
    const zip_fileinfo info{};  // no date, no attributes
    int rc = zipOpenNewFileInZip(zip, entryName, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9);
    if (rc != ZIP_OK) KD_THROW(xFileWriteFailed, "Error compressing %s: %d", displayName, rc);
    // From here on a failure must close the entry before it closes the archive.
    entryOpen = true;

    // Opened after the archive exists, so a missing source also passes through the catch block,
    // which deletes the new archive.
    source = std::fopen(sourcePath, "rbe");
    if (!source) KD_THROW(xFileOpenFailed, "Error opening %s", displayName);
    std::vector<char> block(kReadBlock);
    size_t n;
    while ((n = std::fread(block.data(), 1, block.size(), source)) > 0) {
      rc = zipWriteInFileInZip(zip, block.data(), unsigned(n));
      if (rc != ZIP_OK) KD_THROW(xFileWriteFailed, "Error compressing %s: %d", displayName, rc);
    }
    // A read error must not leave a cut-off copy that looks complete.
    if (std::ferror(source)) KD_THROW(xFileReadFailed, "Error reading %s", displayName);
    std::fclose(source);
    source = nullptr;

    // Cleared before the call, so a failed close is not followed by a second one in the catch
    // block.
    entryOpen = false;
    rc = zipCloseFileInZip(zip);
    if (rc != ZIP_OK) KD_THROW(xFileWriteFailed, "Error compressing %s: %d", displayName, rc);
    rc = zipClose(zip, kArchiveComment);
    // zipClose frees the handle even when it reports an error, so it is nulled before rc is
    // checked.
    zip = nullptr;
    if (rc != ZIP_OK) KD_THROW(xFileWriteFailed, "Error compressing %s: %d", displayName, rc);
  } catch (KDException& e) {
    if (source) std::fclose(source);
    if (zip) {
      if (entryOpen) zipCloseFileInZip(zip);
      zipClose(zip, nullptr);
    }
    unlink(archivePath);
    KD_RETHROW(e);
  }
}

CStr DeflateString(const CStr& data) {
  z_stream stream{};
  int ret = deflateInit(&stream, Z_DEFAULT_COMPRESSION);
  if (ret != Z_OK) KD_THROW(xDeflateError, "Error deflating string: %d", ret);
  DeflateEnd end{&stream};
  stream.next_in = Bytes(const_cast<char*>(data.c_str()));
  stream.avail_in = data.Length();

  // deflateBound is enough for one pass; the loop only guards against a short bound.
  CStr out;
  unsigned used = 0;
  unsigned capacity = unsigned(deflateBound(&stream, data.Length()));
  do {
    char* buffer = out.GetBuffer(capacity);
    stream.next_out = Bytes(buffer + used);
    stream.avail_out = capacity - used;
    ret = deflate(&stream, Z_FINISH);
    KD_ASSERT(ret != Z_STREAM_ERROR);
    used = capacity - stream.avail_out;
    out.ReleaseBuffer(int(used));
    capacity = used + kOutputBlock;
  } while (ret != Z_STREAM_END);
  return out;
}

CStr InflateString(const CStr& data, size_t maxLength) {
  z_stream stream{};
  int ret = inflateInit(&stream);
  if (ret != Z_OK) KD_THROW(xDeflateError, "Error deflating string: %d", ret);
  InflateEnd end{&stream};
  stream.next_in = Bytes(const_cast<char*>(data.c_str()));
  stream.avail_in = data.Length();

  CStr out;
  unsigned used = 0;
  for (;;) {
    // Checked before growing: the largest used that passes, plus one block, is 0x7fffffff -
    // 131072, so int(used) below stays positive.
    if (used > kMaxInflated) KD_THROW(xInflateError, "Error inflating string: too large");
    char* buffer = out.GetBuffer(used + kOutputBlock);
    stream.next_out = Bytes(buffer + used);
    stream.avail_out = kOutputBlock;
    ret = inflate(&stream, Z_NO_FLUSH);
    used += kOutputBlock - stream.avail_out;
    out.ReleaseBuffer(int(used));
    // Tested before Z_STREAM_END, so a stream that finishes over the limit is refused too. Up to
    // one block past maxLength may have been inflated by then.
    if (used > maxLength) KD_THROW(xInflateError, "Error inflating string: more than %lld bytes", (long long)maxLength);
    // Input bytes after the end of the stream are ignored.
    if (ret == Z_STREAM_END) return out;
    // Each pass offers a whole free block, so a lack of progress means the input ran out. Empty
    // input ends here on the first pass.
    if (ret == Z_BUF_ERROR) KD_THROW(xInflateError, "Error inflating string: the stream ends early");
    if (ret != Z_OK) KD_THROW(xDeflateError, "Error deflating string: %d", ret);
  }
}
