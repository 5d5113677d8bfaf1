#include "foundation/archive/KGzArchiver.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/threads/KestrelThread.h"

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
// At most this many threads read the archive back while it is written.
constexpr int kFollowerThreads = 4;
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

// A raw deflate stream at gzopen's settings, started afresh for every part. Its memory is
// taken by the first part it deflates, so a thread whose parts all come from a cache
// needs none.
class PartDeflater {
 public:
  PartDeflater() = default;
  ~PartDeflater() {
    if (ready_) deflateEnd(&z_);
  }
  PartDeflater(const PartDeflater&) = delete;
  PartDeflater& operator=(const PartDeflater&) = delete;

  void Begin() {
    if (ready_) {
      deflateReset(&z_);
      return;
    }
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
    ready_ = true;
  }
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
  bool ready_ = false;
};

// A part's content, for the part cache: its SHA-256, so that parts no one chose to
// collide are told apart.
struct PartKey {
  unsigned char digest[32];
  size_t length;

  static PartKey Of(const unsigned char* data, size_t length) {
    PartKey key{};
    key.length = length;
    if (EVP_Digest(data, length, key.digest, nullptr, SHA256Algorithm(), nullptr) != 1) throw std::bad_alloc();
    return key;
  }
  bool operator==(const PartKey& o) const {
    return length == o.length && std::memcmp(digest, o.digest, sizeof digest) == 0;
  }
};

struct PartKeyHash {
  size_t operator()(const PartKey& key) const noexcept {
    size_t h;
    std::memcpy(&h, key.digest, sizeof h);
    return h;
  }
};

// One part's deflated bytes.
struct DeflatedPart {
  Bytes bytes;
  size_t dataEnd = 0;  // where its last block's whole bytes end in bytes
  uLong crc = 0;
  size_t length = 0;
  const char* failure = nullptr;  // zlib's message when deflating it failed
  bool keyed = false;             // key holds its content's key (a cache is in use)
  PartKey key;
};

int DefaultThreads() { return std::clamp(UsableCpuCount(), 1, KGzArchiver::kDefaultThreadsCap); }

}  // namespace

// Deflated parts one after another, and where each is.
struct KGzPartCache::Generation {
  struct Entry {
    size_t offset;
    size_t size;
    size_t dataEnd;
    uLong crc;
  };
  std::vector<unsigned char> bytes;
  std::unordered_map<PartKey, Entry, PartKeyHash> parts;

  const Entry* Find(const PartKey& key) const {
    const auto found = parts.find(key);
    return found == parts.end() ? nullptr : &found->second;
  }
  // Keeps a part's bytes unless they are known or would pass the limit.
  void Add(const DeflatedPart& part, size_t limit) {
    if (bytes.size() + part.bytes.size > limit) return;
    if (!parts.try_emplace(part.key, Entry{bytes.size(), part.bytes.size, part.dataEnd, part.crc}).second) return;
    bytes.insert(bytes.end(), part.bytes.data.data(), part.bytes.data.data() + part.bytes.size);
  }
};

size_t KGzPartCache::Parts() const {
  const auto current = Current();
  return current ? current->parts.size() : 0;
}

size_t KGzPartCache::Bytes() const {
  const auto current = Current();
  return current ? current->bytes.size() : 0;
}

void KGzPartCache::Clear() { Replace(nullptr); }

std::shared_ptr<const KGzPartCache::Generation> KGzPartCache::Current() const {
  std::lock_guard<std::mutex> hold(lock_);
  return current_;
}

void KGzPartCache::Replace(std::shared_ptr<const Generation> next) {
  std::shared_ptr<const Generation> old;
  std::lock_guard<std::mutex> hold(lock_);
  old = std::exchange(current_, std::move(next));
}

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

// Reads the archive back from its file while the writer is still adding to it. The
// writer hands over stretches that end where a part ended (after its full flush): each
// is then a raw deflate stream of its own, which one of a few threads inflates as soon
// as it is in the file. Finish checks the header, inflates what follows the last
// stretch (the last block and the trailer) to the file's end as it is then, and checks
// the trailer against the CRC and length of all that was inflated. So what happened to
// the file after its writes is seen, and the file reads back as ReadArchive reads it.
// Without threads the caller's thread does it all in Finish.
struct KGzArchiver::Follower {
  // Owns fd once made.
  Follower(int fd, const CStr& path, int threads) : fd_(fd), path_(path), maxThreads_(std::max(1, threads)) {}
  ~Follower() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    ::close(fd_);
  }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // The file holds the archive's bytes from begin to end, ending where a part ended.
  void Published(uint64_t begin, uint64_t end) {
    bool more = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      Stretch stretch;
      stretch.begin = begin;
      stretch.end = end;
      stretches_.push_back(std::move(stretch));
      more = !inline_ && threads_.size() < size_t(maxThreads_) && idle_ == 0;
    }
    if (!more) {
      wake_.notify_one();
      return;
    }
    try {
      threads_.emplace_back([this] { Run(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) inline_ = true;  // Finish reads it all
    }
  }

  // Reads to the end of the file; the bytes the archive holds. Throws as ReadArchive does.
  int64_t Finish() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      final_ = true;
    }
    wake_.notify_all();
    Work(false);  // the caller takes its share of what is left
    {
      std::unique_lock<std::mutex> hold(lock_);
      done_.wait(hold, [&] { return finished_ == stretches_.size(); });
    }
    for (std::thread& t : threads_) t.join();
    threads_.clear();

    unsigned char header[sizeof kHeader];
    CStr failure;
    const ssize_t n = Read(0, header, sizeof header, &failure);
    if (n < 0) ThrowRead(failure);
    if (size_t(n) < sizeof header) ThrowRead(Failure("unexpected end of file", Z_BUF_ERROR, 0));
    if (std::memcmp(header, kHeader, sizeof header) != 0) ThrowRead(Failure("incorrect header check", Z_DATA_ERROR, 0));
    uLong crc = crc32(0, Z_NULL, 0);
    int64_t length = 0;
    uint64_t end = sizeof kHeader;
    for (const Stretch& s : stretches_) {
      if (s.outOfMemory) ThrowRead(Failure("out of memory", Z_MEM_ERROR, 0));
      if (!s.failure.IsEmpty()) ThrowRead(s.failure);
      crc = crc32_combine(crc, s.crc, z_off_t(s.length));
      length += s.length;
      end = s.end;
    }
    failure = ReadTail(end, crc, length);
    if (!failure.IsEmpty()) ThrowRead(failure);
    return length;
  }

 private:
  struct Stretch {
    uint64_t begin;
    uint64_t end;
    uLong crc = 0;
    int64_t length = 0;
    CStr failure;
    bool outOfMemory = false;
  };

  // One thread's inflater and buffers.
  struct Inflater {
    Inflater() {
      if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
    }
    ~Inflater() { inflateEnd(&z); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    z_stream z{};
    std::vector<unsigned char> input = std::vector<unsigned char>(kInputBlock);
    std::vector<unsigned char> output = std::vector<unsigned char>(4 * kInputBlock);
  };

  void Run() { Work(true); }

  // Inflates stretches as they come; waits for more until Finish when waiting, else
  // returns once none is left to take.
  void Work(bool waiting) {
    std::unique_ptr<Inflater> inflater;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      if (waiting) {
        idle_++;
        wake_.wait(hold, [&] { return stop_ || final_ || taken_ < stretches_.size(); });
        idle_--;
      }
      if (stop_ || taken_ == stretches_.size()) return;
      Stretch& s = stretches_[taken_++];
      hold.unlock();
      // A stretch taken is always counted finished, or Finish would wait for it forever.
      try {
        if (!inflater) inflater = std::make_unique<Inflater>();
        Inflate(*inflater, s);
      } catch (const std::bad_alloc&) {
        s.outOfMemory = true;
      }
      hold.lock();
      if (++finished_ == stretches_.size()) done_.notify_all();
    }
  }

  // A stretch, a raw deflate stream that ends between two blocks on a byte boundary.
  void Inflate(Inflater& f, Stretch& s) {
    z_stream& z = f.z;
    inflateReset(&z);
    s.crc = crc32(0, Z_NULL, 0);
    for (uint64_t at = s.begin; at < s.end;) {
      const size_t want = size_t(std::min<uint64_t>(f.input.size(), s.end - at));
      const ssize_t n = Read(at, f.input.data(), want, &s.failure);
      if (n <= 0) {
        if (n == 0) s.failure = Failure("unexpected end of file", Z_BUF_ERROR, 0);
        return;
      }
      at += uint64_t(n);
      z.next_in = f.input.data();
      z.avail_in = unsigned(n);
      do {
        z.next_out = f.output.data();
        z.avail_out = unsigned(f.output.size());
        // Z_BLOCK: inflate stops at the end of each block, so data_type tells where it is.
        const int result = inflate(&z, Z_BLOCK);
        const unsigned produced = unsigned(f.output.size()) - z.avail_out;
        s.crc = crc32(s.crc, f.output.data(), produced);
        s.length += produced;
        if (result == Z_STREAM_END) {
          s.failure = Failure("a part holds the last block", Z_DATA_ERROR, int(produced));
          return;
        }
        if (result == Z_BUF_ERROR) break;  // it needs more input
        if (result != Z_OK) {
          s.failure = Failure(z.msg ? z.msg : "corrupt data", result, int(produced));
          return;
        }
      } while (z.avail_in > 0 || z.avail_out == 0);
    }
    // Between blocks (128), not in the last one (64), no bits left of a byte (0-7).
    if ((z.data_type & (128 | 64 | 7)) != 128) s.failure = Failure("unexpected end of file", Z_BUF_ERROR, 0);
  }

  // From the end of the last stretch to the file's end: the last block, then the trailer
  // (CRC-32 and length of the content, little-endian), then nothing.
  CStr ReadTail(uint64_t at, uLong crc, int64_t length) {
    Inflater f;
    z_stream& z = f.z;
    unsigned char trailer[8];
    size_t inTrailer = 0;
    bool ended = false;
    for (;;) {
      CStr failure;
      const ssize_t n = Read(at, f.input.data(), f.input.size(), &failure);
      if (n < 0) return failure;
      if (n == 0) break;
      at += uint64_t(n);
      z.next_in = f.input.data();
      z.avail_in = unsigned(n);
      while (!ended && z.avail_in > 0) {
        z.next_out = f.output.data();
        z.avail_out = unsigned(f.output.size());
        const int result = inflate(&z, Z_NO_FLUSH);
        const unsigned produced = unsigned(f.output.size()) - z.avail_out;
        crc = crc32(crc, f.output.data(), produced);
        length += produced;
        if (result == Z_STREAM_END) {
          ended = true;
        } else if (result != Z_OK && result != Z_BUF_ERROR) {
          return Failure(z.msg ? z.msg : "corrupt data", result, int(produced));
        }
      }
      const size_t take = std::min<size_t>(z.avail_in, sizeof trailer - inTrailer);
      std::memcpy(trailer + inTrailer, z.next_in, take);
      inTrailer += take;
      // What follows a member would have to be another one; this writer makes one.
      if (z.avail_in > take) return Failure("incorrect header check", Z_DATA_ERROR, 0);
    }
    if (!ended || inTrailer < sizeof trailer) return Failure("unexpected end of file", Z_BUF_ERROR, 0);
    uLong storedCrc = 0, storedLength = 0;
    for (int i = 3; i >= 0; i--) {
      storedCrc = storedCrc << 8 | trailer[i];
      storedLength = storedLength << 8 | trailer[4 + i];
    }
    if (storedCrc != crc) return Failure("incorrect data check", Z_DATA_ERROR, 0);
    if (storedLength != (uLong(length) & 0xffffffffUL)) return Failure("incorrect length check", Z_DATA_ERROR, 0);
    return CStr();
  }

  // pread until length bytes or the file's end; -1 on an error, its text in *failure.
  ssize_t Read(uint64_t at, unsigned char* into, size_t length, CStr* failure) const {
    size_t got = 0;
    while (got < length) {
      const ssize_t n = ::pread(fd_, into + got, length - got, off_t(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int error = errno;
        *failure = CStr::Format("Failed to read archive \"%s\": %s (%d, %d)", path_,
                                KArchiverBase::SystemErrorText(error), error, -1);
        return -1;
      }
      if (n == 0) break;
      got += size_t(n);
    }
    return ssize_t(got);
  }

  CStr Failure(const char* what, int code, int produced) const {
    return CStr::Format("Failed to read archive \"%s\": %s (%d, %d)", path_, what, code, produced);
  }

  [[noreturn]] void ThrowRead(const CStr& failure) { KD_THROW(xFileDecompressFailed, "%s", failure); }

  const int fd_;
  const CStr path_;
  const int maxThreads_;
  bool inline_ = false;  // no thread could be started
  std::vector<std::thread> threads_;
  std::mutex lock_;
  std::condition_variable wake_;   // a stretch published, Finish or stop
  std::condition_variable done_;   // every stretch inflated
  std::deque<Stretch> stretches_;  // guarded by lock_; a stretch's results by its taker
  size_t taken_ = 0;               // guarded by lock_
  size_t finished_ = 0;            // guarded by lock_
  int idle_ = 0;                   // threads waiting; guarded by lock_
  bool final_ = false;             // guarded by lock_
  bool stop_ = false;              // guarded by lock_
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
  // With a cache: the parts it holds, and this archive's parts as they are written.
  std::shared_ptr<const KGzPartCache::Generation> cached;
  std::shared_ptr<KGzPartCache::Generation> written;
  size_t cacheLimit = 0;
  bool failed = false;     // a write to the file failed: nothing more is written
  int error = 0;           // its errno
  uint64_t offset = 0;     // bytes in the file
  uint64_t published = 0;  // bytes handed to the follower
  uLong crc = crc32(0, Z_NULL, 0);
  uint64_t length = 0;  // content bytes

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

  // Hands what was written since the last time to the follower; only where a part ended.
  void Publish() {
    if (!follower || failed || offset == published) return;
    errno = 0;
    if (std::fflush(file) != 0) {
      failed = true;
      error = errno ? errno : EIO;
      return;
    }
    follower->Published(published, offset);
    published = offset;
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
    return true;
  }

  void Deflate(PartDeflater& d, size_t index) {
    DeflatedPart& part = deflated[index];
    const size_t begin = index == 0 ? 0 : partEnds[index - 1];
    const unsigned char* data = pending.data() + begin;
    part.length = partEnds[index] - begin;
    part.bytes.size = 0;
    part.failure = nullptr;
    part.keyed = false;
    try {
      if (written) {
        part.key = PartKey::Of(data, part.length);
        part.keyed = true;
        // Known from the archive before, or from this one's batches before.
        const KGzPartCache::Generation* from = cached.get();
        const KGzPartCache::Generation::Entry* known = from ? from->Find(part.key) : nullptr;
        if (!known) known = (from = written.get())->Find(part.key);
        if (known) {
          std::memcpy(part.bytes.Room(known->size), from->bytes.data() + known->offset, known->size);
          part.bytes.size = known->size;
          part.dataEnd = known->dataEnd;
          part.crc = known->crc;
          return;
        }
      }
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
      if (part.keyed) written->Add(part, cacheLimit);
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

KGzArchiver::KGzArchiver(int threads, std::shared_ptr<KGzPartCache> cache)
    : threads_(threads > 0 ? threads : DefaultThreads()), cache_(std::move(cache)) {}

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
    writer->published = writer->offset;
    written_.reset();
    if (cache_) {
      writer->cached = cache_->Current();
      writer->written = std::make_shared<KGzPartCache::Generation>();
      writer->cacheLimit = cache_->maxBytes_;
      // Room for as much as last time and some: the buffer is not moved while it fills.
      if (writer->cached) {
        const size_t bytes = writer->cached->bytes.size();
        writer->written->bytes.reserve(std::min(writer->cacheLimit, bytes + bytes / 8));
        writer->written->parts.reserve(writer->cached->parts.size());
      }
    }
    follower_.reset();
    // The file read back as it is written, through a descriptor of its own.
    const int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat written {
    }, following{};
    if (fd >= 0 && fstat(fileno(writer->file), &written) == 0 && fstat(fd, &following) == 0 &&
        written.st_dev == following.st_dev && written.st_ino == following.st_ino) {
      try {
        follower_ = std::make_unique<Follower>(fd, archivePath, std::min(threads_, kFollowerThreads));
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
        try {
          w.own.Begin();
        } catch (const std::bad_alloc&) {
          ThrowWriteFailed(archivePath, "out of memory", Z_MEM_ERROR);
        }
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
    w.Publish();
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
  written_ = std::move(w->written);
}

void KGzArchiver::ArchiveVerified() {
  if (cache_ && written_) cache_->Replace(std::move(written_));
  written_.reset();
}

int64_t KGzArchiver::ReadBackWritten() {
  if (!follower_) return KArchiverBase::ReadBackWritten();
  std::unique_ptr<Follower> follower = std::move(follower_);
  return follower->Finish();
}
