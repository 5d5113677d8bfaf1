/*
 * Turns a text file of name and value lines into changes of two process-wide stores, the network
 * hosts and the registered settings. Both entry points first check the file's kind, owner and
 * mode, then run the same line reader, which edits a copy of the current hosts and passes other
 * names to a callback that collects them. The copy is stored, and the collected settings set, only
 * after the last line was read, so a line refused while reading changes neither store. The
 * service's entry point throws for a file it cannot accept; the monitor's answers false.
 */
#include "link/host/KDServiceSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/port/KestrelPaths.h"
#include "net/http/KestrelHosts.h"

namespace {

// A carriage return counts as blank, so a file with CRLF line ends reads the same; blanks inside
// the text stay. For " a b\r" first is 1 and last is 3, which gives "a b".
std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The whole text must be the number: for "443x" strtoll stops at the x, so *end is not 0 and the
// answer is false. An empty text needs its own test, since strtoll would read it as 0 with nothing
// left over. errno is cleared first because strtoll sets it on overflow but never resets it. The
// value is overwritten even when the answer is false.
bool ParseNumber(const std::string& text, int64_t low, int64_t high, int64_t& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == 0 && value >= low && value <= high;
}

// SetHost and ServiceHostDefaults both walk this table, so a new text host needs just a row here.
// The port and the HTTPS switch are not texts and are handled by name in both functions.
const std::pair<const char*, CStr KestrelHostSettings::*> kHostTexts[] = {
    {"onlineCheckURL", &KestrelHostSettings::onlineCheckURL},
    {"cloudFilesAuthHost", &KestrelHostSettings::cloudFilesAuthHost},
    {"s3Host", &KestrelHostSettings::s3Host},
    {"s3XmlNamespace", &KestrelHostSettings::s3XmlNamespace},
    {"gatewayDomain", &KestrelHostSettings::gatewayDomain},
    {"webServicesHost", &KestrelHostSettings::webServicesHost},
    {"notificationHost", &KestrelHostSettings::notificationHost},
    {"gatewayHostEU", &KestrelHostSettings::gatewayHostEU},
    {"extraCABundle", &KestrelHostSettings::extraCABundle},
};

// Sets one host field from its text; false for a name that is none, throws for a bad value.
bool SetHost(KestrelHostSettings& hosts, const std::string& name, const std::string& value, int line) {
  for (const auto& [key, field] : kHostTexts) {
    if (name != key) continue;
    hosts.*field = value.c_str();
    return true;
  }
  int64_t number = 0;
  if (name == "s3Port") {
    if (!ParseNumber(value, 1, 65535, number))
      KD_THROW(xInvalidSettingsData, "Line %d: s3Port must be a port number, not \"%s\"", line, value.c_str());
    hosts.s3Port = int(number);
    return true;
  }
  if (name == "s3UseHTTPS") {
    if (value != "0" && value != "1")
      KD_THROW(xInvalidSettingsData, "Line %d: s3UseHTTPS must be 0 or 1, not \"%s\"", line, value.c_str());
    hosts.s3UseHTTPS = value == "1";
    return true;
  }
  return false;
}

// Reads "name = value" lines: host names into hosts (true when one was there), every other
// name to other(line, name, value). Throws "xInvalidSettingsData" for a line without '='
// or a host value the name cannot take.
bool ReadLines(std::istream& in, const CStr& path, KestrelHostSettings& hosts,
               const std::function<void(int, const std::string&, const std::string&)>& other) {
  bool hostsChanged = false;
  std::string raw;
  for (int line = 1; std::getline(in, raw); line++) {
    const std::string text = Trimmed(raw);
    if (text.empty() || text[0] == '#') continue;
    // The first '=' splits the line, so a value may hold more of them: "a = b=c" gives the name
    // "a" and the value "b=c". A '#' further along the line is likewise part of the value.
    const size_t equals = text.find('=');
    if (equals == std::string::npos)
      KD_THROW(xInvalidSettingsData, "Line %d of %s is no \"name = value\"", line, path.c_str());
    const std::string name = Trimmed(text.substr(0, equals));
    const std::string value = Trimmed(text.substr(equals + 1));
    if (SetHost(hosts, name, value, line)) {
      hostsChanged = true;
    } else {
      other(line, name, value);
    }
  }
  return hostsChanged;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ServiceHostDefaults() {
  // A freshly built struct supplies the defaults, so hosts applied earlier do not show here.
  const KestrelHostSettings defaults;
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& [key, field] : kHostTexts) names.emplace_back(key, std::string((defaults.*field).View()));
  names.emplace_back("s3Port", std::to_string(defaults.s3Port));
  names.emplace_back("s3UseHTTPS", defaults.s3UseHTTPS ? "1" : "0");
  return names;
}

CStr ServiceSettingsPath() { return GetPreferencesFolder() + kServiceSettingsFileName; }

bool ApplyServiceSettings(const CStr& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    // Only a missing file counts as having no settings; a failure such as a folder that may not be
    // searched throws, so it is not mistaken for defaults.
    if (errno == ENOENT) return false;
    KD_THROW(xAccessDenied, "Cannot read the service settings %s (errno %d)", path.c_str(), errno);
  }
  if (!S_ISREG(info.st_mode)) KD_THROW(xAccessDenied, "The service settings %s are not a regular file", path.c_str());
  if (info.st_uid != geteuid())
    KD_THROW(xAccessDenied, "The service settings %s belong to user %d, not to the service's user %d", path.c_str(),
             int(info.st_uid), int(geteuid()));
  // The mask covers every group and other bit: 0600 leaves 0 and passes, 0640 leaves 040 and is
  // refused.
  if ((info.st_mode & 077) != 0)
    KD_THROW(xAccessDenied, "The service settings %s may be read or written by others (mode %03o; 0600 expected)",
             path.c_str(), unsigned(info.st_mode & 0777));

  std::ifstream in(path.c_str());
  if (!in) KD_THROW(xAccessDenied, "Cannot read the service settings %s", path.c_str());
  // Everything is checked before anything is applied.
  KestrelHostSettings hosts = KestrelHosts::Get();
  std::vector<std::pair<KestrelSetting*, std::string>> settings;
  const bool hostsChanged =
      ReadLines(in, path, hosts, [&](int line, const std::string& name, const std::string& value) {
        const std::vector<KestrelSetting*> found = KestrelSetting::FindAll(name.c_str());
        if (found.empty())
          KD_THROW(xInvalidSettingsData, "Line %d of %s names no setting: \"%s\"", line, path.c_str(), name.c_str());
        // One name can stand for several registered settings, and each gets the value. A name
        // repeated in the file is collected again, so its later line is applied last and wins.
        for (KestrelSetting* setting : found) settings.emplace_back(setting, value);
      });
  // The hosts go first because this step can still throw, and at that point none of the collected
  // settings has been set.
  if (hostsChanged) KestrelHosts::Set(hosts);  // reads a newly named CA bundle, or throws
  for (auto& [setting, value] : settings) setting->Set(value.c_str());
  return true;
}

bool ApplyServiceHosts(const CStr& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a link. The checks then use
  // the descriptor, so they hold for the very file that is read, even if the name is replaced
  // meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  // Only write permission for others matters here: 0644 passes, 0664 leaves 020 and is refused.
  const bool usable = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                      (info.st_uid == 0 || info.st_uid == geteuid()) && (info.st_mode & 022) == 0;
  std::string text;
  char buffer[4096];
  for (ssize_t n; usable && (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  ::close(fd);
  if (!usable) return false;
  std::istringstream in(text);
  KestrelHostSettings hosts = KestrelHosts::Get();
  std::vector<std::pair<KestrelSetting*, std::string>> switches;
  // Names that are neither hosts nor this switch are dropped without an error, but a line without
  // '=' still throws from ReadLines.
  const bool hostsChanged = ReadLines(in, path, hosts, [&](int, const std::string& name, const std::string& value) {
    if (name != "crashReports") return;
    for (KestrelSetting* setting : KestrelSetting::FindAll(name.c_str())) switches.emplace_back(setting, value);
  });
  if (hostsChanged) KestrelHosts::Set(hosts);  // reads a newly named CA bundle, or throws
  for (auto& [setting, value] : switches) setting->Set(value.c_str());
  return true;
}
