#include "foundation/archive/KGzArchiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/base/KDException.h"

// Reading inflates the file itself, so that what follows the last gzip member is seen:
// gzread would stop there silently.
//
// Writing makes the bytes zlib's gzip file functions made for the same calls (gzopen
// "wb", gzwrite, gzflush with Z_FULL_FLUSH at every part's end, gzclose), but deflates
// several parts at once. A full flush forgets everything before it: the next part is
// deflated exactly as a fresh raw deflate stream would deflate it alone, so parts are
// deflated on their own streams, on several threads, and written in order.
//
// Close reads the new archive back; most of it is read while it is still being written,
// by a thread that follows the file (Follower).

namespace {

constexpr size_t kInputBlock = 65536;

// gzopen's defaults: level 6, a 32 KiB window, memLevel 8, default strategy.
constexpr int kMemLevel = 8;
// The header zlib writes for them: no name, no time, no extra flags, OS Unix.
constexpr unsigned char kHeader[10] = {0x1f, 0x8b, Z_DEFLATED, 0, 0, 0, 0, 0, 0, 3};
// An empty stored block that starts on a byte boundary.
constexpr unsigned char kEmptyStoredBlock[5] = {0, 0, 0, 0xff, 0xff};
// The size of the gzip file writer's output buffer. When a part's full flush filled that
// buffer to its end, gzflush called deflate once more and zlib emitted a second empty
// stored block; the writer adds it at the same places, so the bytes stay the same.
constexpr uint64_t kGzOutputBuffer = 8192;
// Batches smaller than this are deflated on the caller's thread alone.
constexpr size_t kParallelBytes = 65536;

// A growing byte buffer that keeps its memory between parts.
struct Bytes {
  std::vector<unsigned char> data;
  size_t size = 0;

  unsigned char* Room(size_t n) {
    if (data.size() < size + n) data.resize(std::max(size + n, data.size() * 2));
    return data.data() + size;
  }
};

// A raw deflate stream at gzopen's settings, started afresh for every part.
class PartDeflater {
 public:
  PartDeflater() {
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
  }
  ~PartDeflater() { deflateEnd(&z_); }
  PartDeflater(const PartDeflater&) = delete;
  PartDeflater& operator=(const PartDeflater&) = delete;

  void Begin() { deflateReset(&z_); }
  // Deflates more of the part; appends what comes out to out. False on a zlib error.
  bool Add(const unsigned char* data, size_t length, Bytes& out) { return Run(data, length, Z_NO_FLUSH, out); }
  // Deflates the rest of the part and ends it: its last block, whose whole bytes end at
  // *dataEnd in out, then the full flush's empty stored block.
  bool End(const unsigned char* data, size_t length, Bytes& out, size_t* dataEnd) {
    if (!Run(data, length, Z_BLOCK, out)) return false;
    *dataEnd = out.size;
    return Run(nullptr, 0, Z_FULL_FLUSH, out);
  }
  const char* Message() const { return z_.msg ? z_.msg : "deflate failed"; }

 private:
  // Deflate with flush until the input is taken and nothing is left to come out. The
  // room offered (the most the input can become, and some) is never used up by a full
  // flush, so no flush is repeated.
  bool Run(const unsigned char* data, size_t length, int flush, Bytes& out) {
    z_.next_in = const_cast<unsigned char*>(data);
    z_.avail_in = unsigned(length);
    do {
      const size_t room = deflateBound(&z_, z_.avail_in) + 64;
      z_.next_out = out.Room(room);
      z_.avail_out = unsigned(room);
      const int result = deflate(&z_, flush);
      if (result != Z_OK && result != Z_BUF_ERROR) return false;
      out.size += room - z_.avail_out;
    } while (z_.avail_out == 0 || z_.avail_in > 0);
    return true;
  }

  z_stream z_{};
};

// One part's deflated bytes.
struct DeflatedPart {
  Bytes bytes;
  size_t dataEnd = 0;  // where its last block's whole bytes end in bytes
  uLong crc = 0;
  size_t length = 0;
  const char* failure = nullptr;  // zlib's message when deflating it failed
};

int DefaultThreads() {
  return std::clamp(int(std::thread::hardware_concurrency()), 1, KGzArchiver::kDefaultThreadsCap);
}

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

// Reads the archive back from its file while the writer is still adding to it, the way
// ReadArchive reads it: gzip member after member, the file ending only between members.
// The writer publishes each stretch once it is in the file; Finish reads the rest, to
// the file's end as it is then, so what happened to the file after its writes is seen.
// The reading runs on a thread of its own from the first stretch on, or on the caller's
// thread in Finish when there was none.
struct KGzArchiver::Follower {
  // Owns fd once made.
  Follower(int fd, const CStr& path) : fd_(fd), path_(path) {
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~Follower() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    inflateEnd(&stream_);
    ::close(fd_);
  }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // The file holds the archive's bytes up to end.
  void Published(uint64_t end) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      published_ = end;
    }
    if (thread_.joinable()) {
      wake_.notify_one();
    } else if (!inline_) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        inline_ = true;  // Finish reads it all
      }
    }
  }

  // Reads to the end of the file; the bytes the archive holds. Throws as ReadArchive does.
  int64_t Finish() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      final_ = true;
    }
    if (thread_.joinable()) {
      wake_.notify_one();
      thread_.join();
    } else {
      Run();
    }
    if (!failure_.IsEmpty()) KD_THROW(xFileDecompressFailed, "%s", failure_);
    return inflated_;
  }

 private:
  static constexpr uint64_t kToTheEnd = UINT64_MAX;

  void Run() {
    for (;;) {
      uint64_t end = 0;
      bool last = false;
      {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [&] { return stop_ || final_ || published_ > consumed_; });
        if (stop_) return;
        last = final_;
        end = last ? kToTheEnd : published_;
      }
      if (!Take(end)) return;
      if (last) {
        // Any other file, the empty one included, is not an archive.
        if (inMember_ || !sawMember_)
          Fail(CStr::Format("Failed to read archive \"%s\": %s (%d, %d)", path_, "unexpected end of file",
                            Z_BUF_ERROR, 0));
        return;
      }
    }
  }

  // Reads and inflates the file from consumed_ to end (kToTheEnd: to the file's end);
  // false after a failure.
  bool Take(uint64_t end) {
    while (consumed_ < end) {
      const size_t want = size_t(std::min<uint64_t>(sizeof input_, end - consumed_));
      const ssize_t n = ::pread(fd_, input_, want, off_t(consumed_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int error = errno;
        Fail(CStr::Format("Failed to read archive \"%s\": %s (%d, %d)", path_, KArchiverBase::SystemErrorText(error),
                          error, -1));
        return false;
      }
      if (n == 0) {
        if (end == kToTheEnd) return true;
        // Bytes published as written are gone from the file.
        Fail(CStr::Format("Failed to read archive \"%s\": %s (%d, %d)", path_, "unexpected end of file",
                          Z_BUF_ERROR, 0));
        return false;
      }
      consumed_ += uint64_t(n);
      if (!Inflate(size_t(n))) return false;
    }
    return true;
  }

  bool Inflate(size_t length) {
    z_stream& z = stream_;
    z.next_in = input_;
    z.avail_in = unsigned(length);
    do {
      if (!inMember_) {
        if (z.avail_in == 0) break;
        inflateReset(&z);
        inMember_ = sawMember_ = true;
      }
      z.next_out = output_;
      z.avail_out = sizeof output_;
      const int result = inflate(&z, Z_NO_FLUSH);
      const unsigned produced = unsigned(sizeof output_) - z.avail_out;
      inflated_ += produced;
      if (result == Z_STREAM_END) {
        inMember_ = false;
      } else if (result == Z_BUF_ERROR) {
        break;  // it needs more input
      } else if (result != Z_OK) {
        Fail(CStr::Format("Failed to read archive \"%s\": %s (%d, %d)", path_, z.msg ? z.msg : "corrupt data", result,
                          int(produced)));
        return false;
      }
    } while (z.avail_in > 0 || z.avail_out == 0);
    return true;
  }

  void Fail(CStr text) { failure_ = std::move(text); }

  const int fd_;
  const CStr path_;
  z_stream stream_{};
  bool inMember_ = false;   // between the header of a member and its end
  bool sawMember_ = false;  // a member began
  uint64_t consumed_ = 0;   // bytes of the file inflated; the reading's own
  int64_t inflated_ = 0;
  CStr failure_;            // set by the reading, read after it ended
  bool inline_ = false;     // no thread could be started
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable wake_;
  uint64_t published_ = 0;  // guarded by lock_
  bool final_ = false;      // guarded by lock_
  bool stop_ = false;       // guarded by lock_
  unsigned char input_[kInputBlock];
  unsigned char output_[4 * kInputBlock];
};

// The file being written and the parts waiting to be deflated. Helper threads take parts
// of a batch by index; the caller's thread deflates beside them and writes the batch once
// all are done. Helpers touch the batch only between a job's start and its end, both
// under lock_.
struct KGzArchiver::Writer {
  explicit Writer(int threads) : threads(threads) {}
  ~Writer() {
    StopHelpers();
    if (file) std::fclose(file);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  FILE* file = nullptr;
  Follower* follower = nullptr;  // told of every stretch written, when there is one
  const int threads;
  bool failed = false;     // a write to the file failed: nothing more is written
  int error = 0;           // its errno
  uint64_t offset = 0;     // bytes in the file
  uLong crc = crc32(0, Z_NULL, 0);
  uint64_t length = 0;     // content bytes

  // The batch: parts ended, the bytes of the part open after them.
  std::vector<unsigned char> pending;
  std::vector<size_t> partEnds;
  std::vector<DeflatedPart> deflated;
  // A part longer than kBatchBytes, deflated as it comes on the caller's stream.
  bool streaming = false;
  DeflatedPart streamed;
  PartDeflater own;

  void Put(const void* bytes, size_t n) {
    if (failed || n == 0) return;
    errno = 0;
    if (std::fwrite(bytes, 1, n, file) != n) {
      failed = true;
      error = errno ? errno : EIO;
      return;
    }
    offset += n;
  }

  // Hands what was written so far to the follower.
  void Publish() {
    if (!follower || failed) return;
    errno = 0;
    if (std::fflush(file) != 0) {
      failed = true;
      error = errno ? errno : EIO;
      return;
    }
    follower->Published(offset);
  }

  // Writes a part's bytes; the second empty stored block where zlib's writer made one.
  void PutPart(const Bytes& bytes, size_t dataEnd) {
    const uint64_t end = offset + dataEnd;
    const uint64_t bufferEnd = (end / kGzOutputBuffer + 1) * kGzOutputBuffer;
    Put(bytes.data.data(), bytes.size);
    if (offset >= bufferEnd) Put(kEmptyStoredBlock, sizeof kEmptyStoredBlock);
  }

  // More of the part being streamed: deflated and written at once.
  bool StreamMore(const unsigned char* data, size_t n) {
    streamed.crc = crc32(streamed.crc, data, unsigned(n));
    streamed.length += n;
    streamed.bytes.size = 0;
    if (!own.Add(data, n, streamed.bytes)) return false;
    Put(streamed.bytes.data.data(), streamed.bytes.size);
    Publish();
    return true;
  }

  void Deflate(PartDeflater& d, size_t index) {
    DeflatedPart& part = deflated[index];
    const size_t begin = index == 0 ? 0 : partEnds[index - 1];
    const unsigned char* data = pending.data() + begin;
    part.length = partEnds[index] - begin;
    part.bytes.size = 0;
    part.failure = nullptr;
    try {
      part.crc = crc32(crc32(0, Z_NULL, 0), data, unsigned(part.length));
      d.Begin();
      if (!d.End(data, part.length, part.bytes, &part.dataEnd)) part.failure = d.Message();
    } catch (const std::bad_alloc&) {
      part.failure = "out of memory";
    }
  }

  // Takes parts of the current job until none is left.
  void Work(PartDeflater& d) {
    for (;;) {
      const size_t i = next_.fetch_add(1);
      if (i >= jobParts_) return;
      Deflate(d, i);
    }
  }

  // Deflates and writes the parts ended so far; returns zlib's message on failure.
  const char* DeflateBatch() {
    const size_t n = partEnds.size();
    if (n == 0) return nullptr;
    if (deflated.size() < n) deflated.resize(n);
    if (threads > 1 && n > 1 && pending.size() >= kParallelBytes) StartHelpers();
    if (helpers_.empty() || n == 1 || pending.size() < kParallelBytes) {
      for (size_t i = 0; i < n; i++) Deflate(own, i);
    } else {
      {
        std::lock_guard<std::mutex> hold(lock_);
        jobParts_ = n;
        next_ = 0;
        working_ = int(helpers_.size());
        generation_++;
      }
      wake_.notify_all();
      Work(own);
      std::unique_lock<std::mutex> hold(lock_);
      idle_.wait(hold, [&] { return working_ == 0; });
    }
    const char* failure = nullptr;
    for (size_t i = 0; i < n && !failure; i++) {
      const DeflatedPart& part = deflated[i];
      failure = part.failure;
      if (failure) break;
      PutPart(part.bytes, part.dataEnd);
      crc = crc32_combine(crc, part.crc, z_off_t(part.length));
      length += part.length;
    }
    pending.clear();
    partEnds.clear();
    if (!failure) Publish();
    return failure;
  }

  void StartHelpers() {
    while (int(helpers_.size()) < threads - 1) {
      try {
        deflaters_.push_back(std::make_unique<PartDeflater>());
        PartDeflater* d = deflaters_.back().get();
        helpers_.emplace_back([this, d] { HelperMain(*d); });
      } catch (const std::system_error&) {
        deflaters_.pop_back();
        return;  // fewer helpers, the same bytes
      }
    }
  }

  void StopHelpers() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : helpers_) t.join();
    helpers_.clear();
  }

  void HelperMain(PartDeflater& d) {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
      }
      Work(d);
      std::lock_guard<std::mutex> hold(lock_);
      if (--working_ == 0) idle_.notify_one();
    }
  }

 private:
  std::vector<std::unique_ptr<PartDeflater>> deflaters_;
  std::vector<std::thread> helpers_;
  std::mutex lock_;
  std::condition_variable wake_;  // a job started, or stop
  std::condition_variable idle_;  // every helper finished the job
  uint64_t generation_ = 0;       // guarded by lock_
  int working_ = 0;               // guarded by lock_
  bool stop_ = false;             // guarded by lock_
  size_t jobParts_ = 0;           // set under lock_ before a job starts
  std::atomic<size_t> next_{0};
};

KGzArchiver::KGzArchiver(int threads) : threads_(threads > 0 ? threads : DefaultThreads()) {}

KGzArchiver::~KGzArchiver() {
  if (!archiveFileHandle) return;
  if (mode == ArchiveMode::Read) {
    delete static_cast<Reader*>(archiveFileHandle);
  } else {
    delete static_cast<Writer*>(archiveFileHandle);
    RemoveAbandonedFile();
  }
}

void KGzArchiver::OpenArchive(ArchiveMode openMode) {
  errno = 0;
  if (openMode == ArchiveMode::Write) {
    auto writer = std::make_unique<Writer>(threads_);
    errno = 0;
    writer->file = std::fopen(archivePath.c_str(), "wbe");
    if (!writer->file) {
      const int error = errno;
      KD_THROW(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)", archivePath, SystemErrorText(error), error);
    }
    writer->Put(kHeader, sizeof kHeader);
    follower_.reset();
    // The file read back as it is written, through a descriptor of its own.
    const int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat written {}, following {};
    if (fd >= 0 && fstat(fileno(writer->file), &written) == 0 && fstat(fd, &following) == 0 &&
        written.st_dev == following.st_dev && written.st_ino == following.st_ino) {
      try {
        follower_ = std::make_unique<Follower>(fd, archivePath);
        writer->follower = follower_.get();
      } catch (const std::bad_alloc&) {
        ::close(fd);  // Close reads the archive back by its path
      }
    } else if (fd >= 0) {
      ::close(fd);  // not the file written: Close reads it back by its path
    }
    archiveFileHandle = writer.release();
    return;
  }
  follower_.reset();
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

namespace {

[[noreturn]] void ThrowWriteFailed(const CStr& path, const CStr& text, int number) {
  KD_THROW(xFileWriteFailed, "Failed to write data to the ouput file while compressing \"%s\": %s (%d)", path, text,
           number);
}

}  // namespace

void KGzArchiver::WriteArchive(const void* data, unsigned length) {
  Writer& w = *static_cast<Writer*>(archiveFileHandle);
  const auto* bytes = static_cast<const unsigned char*>(data);
  // In slices, so that a long write never waits whole in memory.
  while (length > 0) {
    const unsigned n = unsigned(std::min<size_t>(length, kBatchBytes));
    if (w.streaming) {
      if (!w.StreamMore(bytes, n)) ThrowWriteFailed(archivePath, w.own.Message(), Z_STREAM_ERROR);
    } else {
      w.pending.insert(w.pending.end(), bytes, bytes + n);
      const size_t open = w.partEnds.empty() ? 0 : w.partEnds.back();
      if (w.pending.size() - open > kBatchBytes) {
        // A long part: the parts before it go now, it is deflated as it comes.
        std::vector<unsigned char> rest(w.pending.begin() + std::ptrdiff_t(open), w.pending.end());
        w.pending.resize(open);
        if (const char* failure = w.DeflateBatch()) ThrowWriteFailed(archivePath, failure, Z_STREAM_ERROR);
        w.streaming = true;
        w.streamed.crc = crc32(0, Z_NULL, 0);
        w.streamed.length = 0;
        w.own.Begin();
        if (!w.StreamMore(rest.data(), rest.size())) ThrowWriteFailed(archivePath, w.own.Message(), Z_STREAM_ERROR);
      }
    }
    if (w.failed) ThrowWriteFailed(archivePath, SystemErrorText(w.error), w.error);
    bytes += n;
    length -= n;
  }
}

void KGzArchiver::EndArchivePart() {
  Writer& w = *static_cast<Writer*>(archiveFileHandle);
  if (w.streaming) {
    w.streaming = false;
    DeflatedPart& part = w.streamed;
    part.bytes.size = 0;
    if (!w.own.End(nullptr, 0, part.bytes, &part.dataEnd))
      KD_THROW(xFileWriteFailed, "Failed to close part while compressing \"%s\": %d", archivePath, Z_STREAM_ERROR);
    w.PutPart(part.bytes, part.dataEnd);
    w.crc = crc32_combine(w.crc, part.crc, z_off_t(part.length));
    w.length += part.length;
  } else {
    w.partEnds.push_back(w.pending.size());
    if (w.pending.size() >= kBatchBytes) {
      if (w.DeflateBatch())
        KD_THROW(xFileWriteFailed, "Failed to close part while compressing \"%s\": %d", archivePath, Z_STREAM_ERROR);
    }
  }
  if (w.failed) ThrowWriteFailed(archivePath, SystemErrorText(w.error), w.error);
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
  std::unique_ptr<Writer> w(static_cast<Writer*>(handle));
  // The parts still waiting, the last block (empty, as gzclose ends the stream after a
  // flush) and the trailer: CRC-32 and length of the content, little-endian.
  const char* failure = nullptr;
  try {
    failure = w->streaming ? "a part was left open" : w->DeflateBatch();
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  }
  if (!failure) {
    // The last block, empty, with fixed codes: what Z_FINISH makes after a flush.
    static constexpr unsigned char kLastBlock[2] = {0x03, 0x00};
    w->Put(kLastBlock, sizeof kLastBlock);
    unsigned char trailer[8];
    for (int i = 0; i < 4; i++) {
      trailer[i] = static_cast<unsigned char>(w->crc >> (8 * i));
      trailer[4 + i] = static_cast<unsigned char>(w->length >> (8 * i));
    }
    w->Put(trailer, sizeof trailer);
  }
  w->StopHelpers();
  FILE* file = w->file;
  w->file = nullptr;
  errno = 0;
  const bool closed = std::fclose(file) == 0;
  const int error = w->failed ? w->error : (closed ? 0 : errno);
  if (w->failed || !closed || failure) follower_.reset();  // nothing is read back
  if (w->failed || !closed)
    KD_THROW(xFileWriteFailed, "Failed to finalize compressed archive \"%s\": %s (%d,%d)", archivePath,
             SystemErrorText(error), error, Z_ERRNO);
  if (failure)
    KD_THROW(xFileWriteFailed, "Failed to finalize compressed archive \"%s\": %s (%d,%d)", archivePath, failure, 0,
             Z_STREAM_ERROR);
}

int64_t KGzArchiver::ReadBackWritten() {
  if (!follower_) return KArchiverBase::ReadBackWritten();
  std::unique_ptr<Follower> follower = std::move(follower_);
  return follower->Finish();
}
