/*
 * Reads the machine id file and falls back to the host name when trimming leaves nothing, so a
 * file of blanks counts as a missing one. An empty path setting skips the file.
 */
#include "foundation/port/KestrelMachineSerial.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

KestrelSetting machineIDFileSetting("machineIDFile", "/etc/machine-id");

namespace {

CStr Trimmed(CStr text) {
  text.TrimLeft(" \t\r\n");
  text.TrimRight(" \t\r\n");
  if (text.Length() > kMachineSerialMax) text.Truncate(kMachineSerialMax);
  return text;
}

CStr ReadSmallFile(const char* path) {
  CStr text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[kMachineSerialMax + 1];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop; bytes already read are kept.
    if (n <= 0) break;
    text.Append(buffer, unsigned(n));
    // Full 256-byte reads stop after the fourth: 1024 exceeds 1020.
    if (text.Length() > 4 * kMachineSerialMax) break;  // a machine id is one short line
  }
  ::close(fd);
  return text;
}

}  // namespace

CStr GetMachineSerialText() {
  const CStr file = machineIDFileSetting.Get();
  if (!file.IsEmpty()) {
    CStr serial = Trimmed(ReadSmallFile(file.c_str()));
    if (!serial.IsEmpty()) return serial;
  }
  struct utsname names;
  if (::uname(&names) != 0) return CStr();
  return Trimmed(CStr(names.nodename));
}
