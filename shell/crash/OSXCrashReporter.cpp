/*
 * Run waits out the start delay, copies the proxy and e-mail under the lock and hands them to
 * ScanAndSubmitCrashReports. The scan collects candidate logs, and each goes through
 * ParseCrashLog, SubmitCrashReport and a rename, in that order. The post is streamed:
 * CrashReportBodyReader feeds it from a BodyReader that joins head, zip and closing boundary.
 * Failures travel as KDException up to the scan, which logs them, and the last-check date moves
 * only after a pass without one.
 */
#include "shell/crash/OSXCrashReporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "foundation/archive/KestrelZipUtil.h"
#include "foundation/base/KDException.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/port/KestrelFileMetadata.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"
#include "net/http/KestrelHTTP.h"
#include "net/http/KestrelHosts.h"
#include "shell/crash/KDCrashHandler.h"
#include "shell/desktop/KDUserDefaults.h"

namespace {

constexpr char kBoundary[] = "MULTI-PART-FORM-DATA-BOUNDARY";
// Must stay kCrashReportClosingLength bytes long (2 + 2 + 29 + 2 + 2 = 37), because that constant
// enters the announced length. The same boundary is spelled out again in the Content-Type header
// of the post.
constexpr char kClosing[] = "\r\n--MULTI-PART-FORM-DATA-BOUNDARY--\r\n";
constexpr int64_t kFirstScanWindow = 1209600;  // 14 days

constexpr int kDelayStepMs = 250;
// Guards g_clock, which a test may replace while the reporter's thread reads it.
std::mutex g_clockLock;
std::function<int64_t()> g_clock;

int64_t Now() {
  std::lock_guard<std::mutex> lock(g_clockLock);
  return g_clock ? g_clock() : GetCurrentTime();
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Replaces the value of a field already in the list; an unlisted name changes nothing, so the
// order of sending stays as ParseCrashLog set it.
void SetField(CrashReportFields& fields, const char* name, const std::string& value) {
  for (auto& field : fields) {
    if (field.first == name) field.second = value;
  }
}

// A private folder for the zip, removed with it.
class PrivateZipFile {
 public:
  PrivateZipFile() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/kestreldisk-crash-XXXXXX";
    if (!mkdtemp(pattern.data())) KD_THROW(xFileWriteFailed, "Unable to create a folder for the crash report");
    folder_ = pattern;  // made 0700
    std::string file = folder_ + "/report-XXXXXX";
    const int fd = mkstemp(file.data());
    if (fd < 0) {
      // A constructor that throws gets no destructor call, so the folder has to be removed here.
      rmdir(folder_.c_str());
      KD_THROW(xFileWriteFailed, "Unable to create the compressed crash report");
    }
    // Only the name is needed from here on: the zip is written and reopened by path.
    close(fd);
    path_ = file;
  }
  ~PrivateZipFile() {
    // The file goes first, since rmdir removes only an empty folder.
    unlink(path_.c_str());
    rmdir(folder_.c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
};

// Progress of one post, kept between calls of the reader. The zip handle is borrowed;
// SubmitCrashReport opens and closes it.
struct BodyReader {
  std::string head;
  size_t headSent = 0;
  FILE* zip = nullptr;
  bool zipDone = false;
  bool closingSent = false;
};

// Head, then the zip, then the closing boundary: exactly the announced length.
bool CrashReportBodyReader(char* buffer, int* count, int maximum, void* userData) {
  auto* reader = static_cast<BodyReader*>(userData);
  int written = 0;
  if (reader->headSent < reader->head.size()) {
    const size_t n = std::min(static_cast<size_t>(maximum), reader->head.size() - reader->headSent);
    std::memcpy(buffer, reader->head.data() + reader->headSent, n);
    reader->headSent += n;
    written = static_cast<int>(n);
  }
  // One call may carry the end of the head and the start of the zip. With a head of 900 bytes, a
  // zip of 5000 and a maximum of 4096, the calls yield 900 + 3196, then 1804, then the 37 closing
  // bytes.
  if (written < maximum && !reader->zipDone) {
    const size_t n = std::fread(buffer + written, 1, static_cast<size_t>(maximum - written), reader->zip);
    written += static_cast<int>(n);
    // A short read is not taken as the end; only a read of zero bytes is, and ferror then tells a
    // failure from the end of the file.
    if (n == 0) {
      if (std::ferror(reader->zip)) return false;
      reader->zipDone = true;
    }
  }
  // The closing boundary goes out whole or waits for a later call; it is never split.
  if (reader->zipDone && !reader->closingSent && maximum - written >= kCrashReportClosingLength) {
    std::memcpy(buffer + written, kClosing, kCrashReportClosingLength);
    written += kCrashReportClosingLength;
    reader->closingSent = true;
  }
  *count = written;
  return true;
}

}  // namespace

OSXCrashReporter::OSXCrashReporter() : AsyncThread("OSXCrashReporter") {}

// Stops the thread while lock_ and the values Run reads still exist; they are gone once the base
// destructor runs.
OSXCrashReporter::~OSXCrashReporter() { Stop(); }

void OSXCrashReporter::SetEmail(const char* email) {
  std::lock_guard<std::mutex> lock(lock_);
  email_ = email ? email : "";
}

void OSXCrashReporter::SetProxyURL(const char* proxy) {
  std::lock_guard<std::mutex> lock(lock_);
  proxyURL_ = proxy ? proxy : "";
}

void OSXCrashReporter::SetStartDelay(int seconds) {
  std::lock_guard<std::mutex> lock(lock_);
  startDelay_ = seconds;
}

// An empty function brings the real clock back.
void OSXCrashReporter::SetClockForTests(std::function<int64_t()> now) {
  std::lock_guard<std::mutex> lock(g_clockLock);
  g_clock = std::move(now);
}

KestrelSetting crashReportsSetting("crashReports", "1");

void OSXCrashReporter::Run() {
  if (crashReportsSetting.Get() == "0") return;
  // The delay is read again at each step, so one shortened meanwhile counts at once.
  for (int waitedMs = 0; !StopRequested(); waitedMs += kDelayStepMs) {
    int delay;
    {
      std::lock_guard<std::mutex> lock(lock_);
      delay = startDelay_;
    }
    // A delay of zero or less ends the wait at once, without a sleep.
    if (waitedMs >= delay * 1000) break;
    Sleep(kDelayStepMs);
  }
  if (StopRequested()) return;
  CStr proxy;
  CStr email;
  {
    // The lock is released before the scan, so the setters never wait for a network post.
    std::lock_guard<std::mutex> lock(lock_);
    proxy = CStr(proxyURL_.View());
    email = CStr(email_.View());
  }
  ScanAndSubmitCrashReports(proxy, email);
}

void OSXCrashReporter::ScanAndSubmitCrashReports(const CStr& proxyURL, const CStr& email) {
  const int64_t now = Now();
  // Without a stored date the scan looks back 14 days: at 1700000000 it takes logs born after
  // 1698790400.
  int64_t lastCheck = now - kFirstScanWindow;
  if (std::optional<std::string> stored = ReadUserDefault(kLastCrashReportCheckKey)) {
    lastCheck = std::strtoll(stored->c_str(), nullptr, 10);
  }
  try {
    const CStr folder = GetCrashLogFolder();
    std::vector<std::string> logs;
    std::error_code ec;
    if (!folder.IsEmpty() && std::filesystem::is_directory(folder.c_str(), ec)) {
      const std::string base = folder.c_str();
      // The error_code forms matter: a filesystem exception would pass the catch below, which
      // takes only KDException.
      for (auto it = std::filesystem::recursive_directory_iterator(base, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string path = it->path().string();
        const std::string relative = path.substr(base.size());
        // A log already sent also ends in ".crash", so it needs its own exclusion. The prefix is
        // tested on the path below the folder, which rules out files in subfolders not named with
        // that prefix.
        if (relative.rfind(kCrashDisplayName, 0) != 0 || !EndsWith(relative, ".crash") ||
            EndsWith(relative, ".reported.crash")) {
          continue;
        }
        if (GetBirthTime(path.c_str()) > lastCheck) logs.push_back(path);
      }
    }
    // Directory order is unspecified; names differ in their seconds, so sorting sends older logs
    // first.
    std::sort(logs.begin(), logs.end());
    for (const std::string& path : logs) {
      CrashReportFields fields;
      if (!ParseCrashLog(path.c_str(), email, fields)) continue;
      SubmitCrashReport(path.c_str(), fields, proxyURL);
      // Reached only when the post was accepted, as SubmitCrashReport throws otherwise. The 6 is
      // the length of ".crash": "a_17.crash" becomes "a_17.reported.crash".
      const std::string reported = path.substr(0, path.size() - 6) + ".reported.crash";
      if (std::rename(path.c_str(), reported.c_str()) != 0) {
        KD_THROW(xFileWriteFailed, "Unable to rename the crash report %s", path.c_str());
      }
    }
    // Stores the time taken before the search, not the present one, so logs appearing while the
    // posts run are still newer at the next scan.
    WriteUserDefault(kLastCrashReportCheckKey, std::to_string(now));
  } catch (KDException& e) {
    e.AddLocation(__FILE__, __LINE__, "ScanAndSubmitCrashReports");
    KD_REPORT(3, 1, e, "Error submitting crash report");
  }
}

bool OSXCrashReporter::ParseCrashLog(const char* path, const CStr& email, CrashReportFields& fields) {
  // These defaults stand for whatever the log does not supply.
  fields = {{"module", "unknown"},
            {"address", "unknown"},
            {"code", "unknown"},
            {"product", "14"},
            {"version", kCrashReportVersion},
            {"email", email.c_str()},
            {"desc", std::string("Reported by ") + kCrashReportVersion}};
  std::string text;
  if (ReadWholeFileBytes(path, text) != 0) return false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t separator = line.find(": ");
    // Only lines with exactly one ": " count: "Path: /opt/x" gives a key and a value, "Codes: a:
    // b" is skipped.
    if (separator == std::string::npos || line.find(": ", separator + 2) != std::string::npos) {
      if (end == text.size()) break;
      continue;
    }
    const std::string key = line.substr(0, separator);
    const std::string value = Trim(line.substr(separator + 2));
    // "Thread 0: Crashed" ends the facts; a key of just "Thread" does not.
    if (key.rfind("Thread", 0) == 0 && key != "Thread") break;
    if (key == "Path") {
      SetField(fields, "module", value);
    } else if (key == "Exception Codes" || key == "Codes") {
      SetField(fields, "address", value);
    } else if (key == "Exception Type" || key == "Exception" || key == "Event") {
      SetField(fields, "code", value);
    } else if (key == "Version") {
      SetField(fields, "version", value + " Mac");
    }
    if (end == text.size()) break;
  }
  return true;
}

std::string OSXCrashReporter::CrashReportHead(const CrashReportFields& fields) {
  std::string head = std::string("--") + kBoundary + "\r\n";
  for (const auto& [name, value] : fields) {
    // Each field ends with the boundary that opens the next part, so the file part's headers can
    // follow directly.
    head += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n--" + kBoundary + "\r\n";
  }
  head +=
      "Content-Disposition: form-data; name=\"reportfile\"; filename=\"crashreport.zip\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  return head;
}

void OSXCrashReporter::SubmitCrashReport(const char* path, const CrashReportFields& fields, const CStr& proxyURL) {
  // Declared first so that its destructor removes the zip on every way out, including the throws
  // below.
  PrivateZipFile zip;
  try {
    ZipSingleFile(path, "Kestrel Disk Server Edition.crash", zip.Path().c_str(), "crash report");
  } catch (KDException& e) {
    e.AddLocation(__FILE__, __LINE__, "SubmitCrashReport");
    throw;
  }
  BodyReader reader;
  reader.head = CrashReportHead(fields);
  reader.zip = std::fopen(zip.Path().c_str(), "rb");
  if (!reader.zip) KD_THROW(xFileNotFound, "Unable to open compressed crash report");
  struct stat st {};
  fstat(fileno(reader.zip), &st);
  // The length is announced before streaming starts, so it must equal what the reader delivers:
  // 900 + 5000 + 37 = 5937 in the example above.
  const int64_t length = static_cast<int64_t>(reader.head.size()) + st.st_size + kCrashReportClosingLength;
  KestrelHTTPResult result;
  try {
    KestrelHTTP http;
    if (!proxyURL.IsEmpty()) http.SetProxy(proxyURL.c_str());
    const CStr host = KestrelHosts::Get().webServicesHost;
    http.PostFromSource(result, true, host.c_str(), "/crashreport.ashx",
                        "Content-Type: multipart/form-data; boundary=MULTI-PART-FORM-DATA-BOUNDARY\r\n", length,
                        CrashReportBodyReader, &reader, 30);
  } catch (KDException& e) {
    std::fclose(reader.zip);
    e.AddLocation(__FILE__, __LINE__, "SubmitCrashReport");
    throw;
  }
  std::fclose(reader.zip);
  // Acceptance takes both status 200 and a body of exactly "OK"; otherwise the log keeps its name.
  if (result.status != 200 || std::string(result.body.View()) != "OK") {
    throw KDException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "Crash report not accepted",
                      ReplyForException(result));
  }
}
