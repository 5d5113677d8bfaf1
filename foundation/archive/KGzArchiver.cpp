#include "foundation/archive/KGzArchiver.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/base/KDException.h"

// Writing goes through zlib's gzip file functions. Reading inflates the file itself, so
// that what follows the last gzip member is seen: gzread would stop there silently.

namespace {

gzFile Gz(void* handle) { return static_cast<gzFile>(handle); }

constexpr size_t kInputBlock = 65536;

}  // namespace

struct KGzArchiver::Reader {
  FILE* file = nullptr;
  z_stream stream{};
  bool inMember = false;  // between the header of a member and its end
  unsigned char input[kInputBlock];

  ~Reader() {
    inflateEnd(&stream);
    if (file) std::fclose(file);
  }
};

CStr KGzArchiver::ErrorText(void* handle, int* number) const {
  int error = Z_OK;
  const char* text = gzerror(Gz(handle), &error);
  if (error == Z_ERRNO) {
    *number = errno;
    return SystemErrorText(errno);
  }
  *number = error;
  // zlib puts the path in front of its message.
  const size_t n = archivePath.Length();
  if (std::strncmp(text, archivePath.c_str(), n) == 0 && std::strncmp(text + n, ": ", 2) == 0) text += n + 2;
  return CStr(text);
}

KGzArchiver::~KGzArchiver() {
  if (!archiveFileHandle) return;
  if (mode == ArchiveMode::Read) {
    delete static_cast<Reader*>(archiveFileHandle);
  } else {
    gzclose(Gz(archiveFileHandle));
    RemoveAbandonedFile();
  }
}

void KGzArchiver::OpenArchive(ArchiveMode openMode) {
  errno = 0;
  if (openMode == ArchiveMode::Write) {
    gzFile file = gzopen(archivePath.c_str(), "wbe");
    if (!file) {
      const int error = errno;
      KD_THROW(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)", archivePath, SystemErrorText(error), error);
    }
    archiveFileHandle = file;
    return;
  }
  auto reader = std::make_unique<Reader>();
  reader->file = std::fopen(archivePath.c_str(), "rbe");
  if (!reader->file) {
    const int error = errno;
    KD_THROW(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)", archivePath, SystemErrorText(error), error);
  }
  if (inflateInit2(&reader->stream, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();  // gzip members only
  // Any other file, the empty one included, is not an archive.
  reader->stream.avail_in = unsigned(std::fread(reader->input, 1, 2, reader->file));
  reader->stream.next_in = reader->input;
  if (reader->stream.avail_in < 2 || reader->input[0] != 0x1f || reader->input[1] != 0x8b)
    KD_THROW(xFileDecompressFailed, "Failed to read compressed archive: %s (%d)", archivePath, Z_DATA_ERROR);
  reader->inMember = true;
  archiveFileHandle = reader.release();
}

void KGzArchiver::BeginArchivePart() {}

void KGzArchiver::WriteArchive(const void* data, unsigned length) {
  gzFile file = Gz(archiveFileHandle);
  if (gzwrite(file, data, length) != static_cast<int>(length)) {
    int number = 0;
    const CStr text = ErrorText(file, &number);
    KD_THROW(xFileWriteFailed, "Failed to write data to the ouput file while compressing \"%s\": %s (%d)", archivePath,
             text, number);
  }
}

void KGzArchiver::EndArchivePart() {
  const int result = gzflush(Gz(archiveFileHandle), Z_FULL_FLUSH);
  if (result != Z_OK)
    KD_THROW(xFileWriteFailed, "Failed to close part while compressing \"%s\": %d", archivePath, result);
}

// Member after member (gzip allows several; we write one). The file ends only between
// members; a file that ends inside one is truncated, and anything after a member that
// is not another member is refused.
int KGzArchiver::ReadArchive(void* buffer, int capacity) {
  Reader& r = *static_cast<Reader*>(archiveFileHandle);
  z_stream& z = r.stream;
  for (;;) {
    if (z.avail_in == 0) {
      z.avail_in = unsigned(std::fread(r.input, 1, sizeof r.input, r.file));
      z.next_in = r.input;
      if (std::ferror(r.file)) {
        const int error = errno;
        KD_THROW(xFileDecompressFailed, "Failed to read archive \"%s\": %s (%d, %d)", archivePath,
                 SystemErrorText(error), error, -1);
      }
    }
    if (!r.inMember) {
      if (z.avail_in == 0) return 0;  // the end of the file, between members
      r.inMember = true;
      inflateReset(&z);
    }
    if (z.avail_in == 0)
      KD_THROW(xFileDecompressFailed, "Failed to read archive \"%s\": %s (%d, %d)", archivePath,
               "unexpected end of file", Z_BUF_ERROR, 0);
    z.next_out = static_cast<Bytef*>(buffer);
    z.avail_out = unsigned(capacity);
    const int result = inflate(&z, Z_NO_FLUSH);
    const int produced = capacity - int(z.avail_out);
    if (result == Z_STREAM_END) {
      r.inMember = false;
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
      KD_THROW(xFileDecompressFailed, "Failed to read archive \"%s\": %s (%d, %d)", archivePath,
               z.msg ? z.msg : "corrupt data", result, produced);
    }
    if (produced > 0) return produced;
  }
}

void KGzArchiver::CloseArchive(ArchiveMode closedMode) {
  void* handle = archiveFileHandle;
  archiveFileHandle = nullptr;
  if (closedMode == ArchiveMode::Read) {
    delete static_cast<Reader*>(handle);
    return;
  }
  errno = 0;
  const int result = gzclose(Gz(handle));
  const int error = errno;
  if (result == Z_OK) return;
  KD_THROW(xFileWriteFailed, "Failed to finalize compressed archive \"%s\": %s (%d,%d)", archivePath,
           SystemErrorText(error), error, result);
}
