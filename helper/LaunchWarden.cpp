/*
 * Carries out the helper's operations on one systemd unit. Perform picks the operation by
 * selector; each starts from a base result holding the uid, checks its arguments through the Check
 * functions, which throw, and turns a throw into a refusal result. Status, start and stop then run
 * systemctl through RunSystemctl, while an install writes the unit file, puts the executable in
 * place and has systemd reload. Failures after the checks are reported in the result's text and
 * error rather than thrown.
 */
#include "helper/LaunchWarden.h"

#include <string_view>
#include <vector>

#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelFileReplace.h"
#include "foundation/port/KestrelPaths.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/port/KestrelPrivilegedFiles.h"
#include "foundation/port/KestrelProcess.h"
#include "foundation/port/KestrelSyslog.h"
#include "foundation/xmlrpc/KXRText.h"

// Both the identifier check and the unit path derive from this setting, so with the default the
// only unit accepted is kestreldisk.service.
KestrelSetting helperUnitNameSetting("helperUnitName", "kestreldisk");
KestrelSetting helperOutputLimitSetting("helperOutputLimit", "65536");

namespace {

// The rights the operations stand for; this platform has no authorization service to
// ask, so they are only logged.
constexpr char kListRight[] = "kestreldisk.KestrelDiskServer.launchwarden.launchctl.list";
constexpr char kLoadUnloadRight[] = "kestreldisk.KestrelDiskServer.launchwarden.launchctl.loadunload";

// These names must match the keys in ReadShowOutput; a property missing from either place is
// silently left without a value.
constexpr char kShowProperties[] = "--property=LoadState,MainPID,ExecMainStatus,ExecMainExitTimestampMonotonic";

template <typename... A>
void Log(const char* format, const A&... args) {
  WriteSyslog(CStr::Format(format, args...).c_str());
}

size_t OutputLimit() {
  const int64_t limit = KXRParseDecimal(helperOutputLimitSetting.Get().c_str());
  // Zero or a negative number falls back to the default instead of cutting off all output.
  return limit > 0 ? size_t(limit) : 65536;
}

// The result of a refused request: the exception's text and error.
LaunchWardenResult Refusal(LaunchWardenResult result, const KDException& e) {
  // The result comes in by value and keeps the uid already set; only text and error are replaced.
  Log("Refused: %s", e.errorDetails);
  result.text = e.errorDetails;
  result.error = HelperErrorOf(e);
  return result;
}

// Status, load and unload run systemctl only as root; otherwise they say so and do nothing.
bool NotRoot(uid_t uid, LaunchWardenResult& result) {
  // True means the caller must return at once. The error stays unset and the status stays
  // DaemonStatusUnknown, so only the text tells the client why nothing ran.
  if (uid == 0) return false;
  result.text = "Did not run, not root";
  Log("Skipping systemctl; uid=%d", int(uid));
  return true;
}

// An install step that failed with a system error number.
void FailStep(LaunchWardenResult& result, const CStr& text, int number, LaunchWardenError error) {
  // Callers pass HELPER_ERRNO_ERROR(0) because the macro records the file and line where it is
  // expanded: the error then points at the failed step, and the real number is filled in here.
  Log("Install failed: %s", text);
  result.text = text;
  error.code = number;
  result.error = error;
}

// True for a path whose text a unit file takes as it is: absolute, no empty, "." or ".."
// component, no trailing '/', and none of the characters that systemd would split,
// unquote or expand (white space, quotes, '\\', '%', ';', control characters).
bool IsPlainAbsolutePath(const CStr& path) {
  if (path.Length() < 2 || path[0] != '/' || path.Last() == '/') return false;
  for (unsigned i = 0; i < path.Length(); i++) {
    // Taken as unsigned so that bytes from 0x80 up, as in UTF-8 names, do not turn negative and
    // fail the control character test.
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '"' || c == '\'' || c == '\\' || c == '%' || c == ';') return false;
  }
  // Walks the components after the leading '/'. For "/opt//x" the first is "opt", the next is
  // empty, and the path is rejected.
  std::string_view rest = path.View().substr(1);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

CStr FolderOf(const CStr& path) {
  // "/etc/a.service" gives "/etc"; "/a", whose only slash is at 0, gives "/".
  const unsigned slash = path.ReverseFind('/');
  return slash == CStr::npos || slash == 0 ? CStr("/") : path.Left(slash);
}

// A folder that only root may change: a real folder (no link) owned by root, writable
// by no one else.
bool IsRootFolder(const CStr& folder) {
  LinkStatus status;
  // The mask 022 covers the write bits of group and others: 0755 & 022 is 0 and passes, 0775 & 022
  // is 020 and fails.
  return GetLinkStatus(folder.c_str(), status) == 0 && status.isFolder && status.uid == 0 && (status.mode & 022) == 0;
}

void CheckUnitIdentifier(const CStr& identifier) {
  if (!identifier.Equals(helperUnitNameSetting.Get().c_str()))
    KD_THROW(xAccessDenied, "Unit not allowed: %s", identifier);
}

// The fixed unit path, in a folder only root may change, and no link.
void CheckUnitPath(const CStr& path) {
  bool allowed = path == LaunchWarden::UnitPath() && IsRootFolder(FolderOf(path));
  LinkStatus status;
  // A unit file that does not exist yet is accepted, as a first install needs; one that exists
  // must be a regular file.
  if (allowed && GetLinkStatus(path.c_str(), status) == 0) allowed = status.isRegular;
  if (!allowed) KD_THROW(xAccessDenied, "Unit path not allowed: %s", path);
}

// Inside the application folder, with every folder below it that exists a real folder.
void CheckExecPath(const CStr& execPath) {
  const CStr app = GetApplicationFolder();
  bool allowed = IsPlainAbsolutePath(execPath) && execPath.Length() > app.Length() &&
                 execPath.View().substr(0, app.Length()) == app.View();
  // Checks each folder prefix in turn. With an application folder "/opt/k" and the path
  // "/opt/k/bin/x", the slashes at 6 and 10 lead to checks of "/opt/k" and "/opt/k/bin". The last
  // component is not examined, since an install removes whatever is there before copying.
  for (unsigned at = app.Length(); allowed;) {
    const unsigned slash = execPath.Find('/', at);
    if (slash == CStr::npos) break;
    LinkStatus status;
    const int error = GetLinkStatus(execPath.Left(slash).c_str(), status);
    // Nothing can exist below a missing folder, so the walk may end here with the path still
    // allowed.
    if (error == ENOENT) break;
    allowed = error == 0 && status.isFolder;
    at = slash + 1;
  }
  if (!allowed) KD_THROW(xAccessDenied, "Executable path not allowed: %s", execPath);
}

void CheckWorkingDirectory(const CStr& folder) {
  // Only the text is checked, because it goes into the unit file; the folder need not exist.
  if (!IsPlainAbsolutePath(folder)) KD_THROW(xAccessDenied, "Working directory not allowed: %s", folder);
}

// A regular file (no link) owned by root that no one else may write.
bool IsTrustedSource(const LinkStatus& status) {
  // Applied twice during an install: to the path in CheckSource, and again to the file actually
  // opened.
  return status.isRegular && !status.isLink && status.uid == 0 && (status.mode & 022) == 0;
}

void CheckSource(const CStr& source) {
  LinkStatus status;
  // The order matters: the first character is read only of a non-empty path, and the status is
  // judged only after it was filled in.
  if (source.IsEmpty() || source[0] != '/' || GetLinkStatus(source.c_str(), status) != 0 || !IsTrustedSource(status))
    KD_THROW(xAccessDenied, "Executable source not allowed: %s", source);
}

// The first value of each key in `systemctl show` output.
struct ShowValues {
  std::optional<CStr> loadState;
  std::optional<CStr> mainPID;
  std::optional<CStr> execMainStatus;
  std::optional<CStr> exitTimestamp;
};

ShowValues ReadShowOutput(const CStr& output) {
  ShowValues values;
  // Maps each key to the field it fills, so a new property needs a field, a row here and its name
  // in kShowProperties.
  const std::pair<std::string_view, std::optional<CStr> ShowValues::*> keys[] = {
      {"LoadState", &ShowValues::loadState},
      {"MainPID", &ShowValues::mainPID},
      {"ExecMainStatus", &ShowValues::execMainStatus},
      {"ExecMainExitTimestampMonotonic", &ShowValues::exitTimestamp},
  };
  std::string_view rest = output.View();
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // A last line without a newline is still read: the whole rest is consumed, which ends the
    // loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const size_t equals = line.find('=');
    // Lines without '=' are skipped, and a value keeps any further '=' it contains.
    if (equals == std::string_view::npos) continue;
    for (const auto& [key, field] : keys)
      if (line.substr(0, equals) == key && !(values.*field)) values.*field = CStr(line.substr(equals + 1));
  }
  return values;
}

// Runs systemctl with the arguments; false, with text and error set, when it could not
// be started.
bool RunSystemctl(const std::vector<CStr>& arguments, bool capture, LaunchWardenResult& result, ProgramRun& run) {
  std::vector<CStr> argv{CStr("systemctl")};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  run = RunProgram(argv, capture, OutputLimit());
  // True says only that systemctl started; whether it succeeded is in run.exitStatus, which the
  // caller must look at.
  if (run.startError == 0) return true;
  result.text = CStr::Format("Could not run systemctl: %s", SystemErrorText(run.startError));
  result.error = HELPER_ERRNO_ERROR(run.startError);
  Log("%s", *result.text);
  return false;
}

}  // namespace

LaunchWardenResult LaunchWarden::CreateBaseResult() {
  LaunchWardenResult result;
  result.uid = int64_t(GetRealUserID());
  return result;
}

CStr LaunchWarden::UnitName() { return helperUnitNameSetting.Get() + ".service"; }

CStr LaunchWarden::UnitPath() { return GetSystemUnitFolder() + UnitName(); }

CStr LaunchWarden::UnitFileText(const CStr& identifier, const CStr& execPath, const CStr& workingDirectory) {
  // The values are inserted as they are, without quoting, so callers must have passed them through
  // the identifier, executable path and working directory checks; a space or '%' would change what
  // systemd reads.
  return CStr::Format(
      "[Unit]\n"
      "Description=%s\n"
      "Documentation=man:kestreldiskmonitor(1)\n"
      "\n"
      "[Service]\n"
      "ExecStart=%s --service\n"
      "WorkingDirectory=%s\n"
      "User=root\n"
      "Group=root\n"
      "KillSignal=SIGTERM\n"
      "LimitNOFILE=65536\n",
      identifier, execPath, workingDirectory);
}

void LaunchWarden::ParseUnitStatus(const CStr& output, LaunchWardenResult& result) {
  const ShowValues values = ReadShowOutput(output);
  // A unit that is not found ends here as not running, without a pid or an exit status.
  result.status = DaemonStatusNotRunning;
  if (values.loadState && values.loadState->Equals("not-found")) return;
  const int pid = values.mainPID ? KXRParseInt32(values.mainPID->c_str()) : 0;
  if (pid != 0) {
    result.pid = pid;
    result.status = DaemonStatusRunning;
  }
  // A zero timestamp means that the main process has not exited, so its status would say nothing.
  // MainPID=0, ExecMainStatus=3 and a timestamp of 815 give not running with lastExitStatus 3.
  if (values.exitTimestamp && KXRParseDecimal(values.exitTimestamp->c_str()) != 0)
    result.lastExitStatus = values.execMainStatus ? KXRParseInt32(values.execMainStatus->c_str()) : 0;
}

LaunchWardenResult LaunchWarden::StatusForDaemonIdentifier(const CStr& identifier) const {
  LaunchWardenResult result = CreateBaseResult();
  Log("Right requested: %s", kListRight);
  const uid_t uid = GetRealUserID();
  // Comes before the identifier check, so a helper without root answers "Did not run, not root"
  // for any identifier.
  if (NotRoot(uid, result)) return result;
  try {
    CheckUnitIdentifier(identifier);
  } catch (const KDException& e) {
    return Refusal(result, e);
  }
  Log("About to run systemctl show with uid=%d", int(uid));
  ProgramRun run;
  if (!RunSystemctl({CStr("show"), CStr(kShowProperties), UnitName()}, true, result, run)) return result;
  ParseUnitStatus(run.output, result);
  Log("Systemctl results parsed, ts=%d err=%d", run.exitStatus, 0);
  // The output is parsed whatever the exit status; a non-zero one shows only in this text.
  result.text = CStr::Format("Ran with status %d", run.exitStatus);
  return result;
}

LaunchWardenResult LaunchWarden::LoadDaemonWithPath(const CStr& path) const {
  return RunSystemctlWithCommand("start", path);
}

LaunchWardenResult LaunchWarden::UnloadDaemonWithPath(const CStr& path) const {
  return RunSystemctlWithCommand("stop", path);
}

LaunchWardenResult LaunchWarden::RunSystemctlWithCommand(const char* command, const CStr& path) const {
  LaunchWardenResult result = CreateBaseResult();
  Log("Right requested: %s", kLoadUnloadRight);
  const uid_t uid = GetRealUserID();
  if (NotRoot(uid, result)) return result;
  try {
    // The path serves only as a check; systemctl is given the unit's name, not the path.
    CheckUnitPath(path);
  } catch (const KDException& e) {
    return Refusal(result, e);
  }
  const CStr unit = UnitName();
  Log("About to run systemctl %s %s with uid=%d", command, unit, int(uid));
  ProgramRun run;
  if (!RunSystemctl({CStr(command), unit}, false, result, run)) return result;
  // A start or stop that systemctl reports as failed sets no error, only its number in the text.
  result.text = CStr::Format("Ran with status %d", run.exitStatus);
  return result;
}

LaunchWardenResult LaunchWarden::InstallDaemon(const CStr& identifier, const CStr& plistPath, const CStr& execPath,
                                               const CStr& workingDirectory, const CStr& executableSourcePath) const {
  LaunchWardenResult result = CreateBaseResult();
  // All arguments are checked before the first change, so a refused install leaves the disk as it
  // was.
  try {
    CheckUnitIdentifier(identifier);
    CheckUnitPath(plistPath);
    CheckExecPath(execPath);
    CheckWorkingDirectory(workingDirectory);
    CheckSource(executableSourcePath);
  } catch (const KDException& e) {
    return Refusal(result, e);
  }

  // The unit file, root's, 0644.
  if (!ReplaceFileContents(plistPath.c_str(), UnitFileText(identifier, execPath, workingDirectory).View(), 0644)) {
    // Saved at once, since formatting and logging may overwrite errno.
    const int error = errno;
    FailStep(result, CStr::Format("Error writing unit file: %s", SystemErrorText(error)), error, HELPER_ERRNO_ERROR(0));
    return result;
  }
  // The steps from here on do not undo the unit file: if a later one fails, it stays in place.
  if (const int error = ChangeOwner(plistPath.c_str(), 0, 0)) {
    FailStep(result, CStr("Error changing ownership of unit file"), error, HELPER_ERRNO_ERROR(0));
    return result;
  }

  const CStr folder = FolderOf(execPath);
  gid_t admin = 0;
  if (!FindGroupID(adminGroupSetting.Get().c_str(), admin)) {
    FailStep(result, CStr("Unable to locate admin group!"), 0, HELPER_ERRNO_ERROR(0));
    return result;
  }
  // A failure is not fatal yet, because the folder may already exist. The status read next
  // decides; ENOTDIR stands in when creation reported no error but no folder is found.
  const int made = MakeFolder(folder.c_str(), 0755);
  LinkStatus folderStatus;
  if (GetLinkStatus(folder.c_str(), folderStatus) != 0 || !folderStatus.isFolder) {
    const int error = made ? made : ENOTDIR;
    FailStep(result, CStr::Format("Error creating executable directory: %d: %s", error, SystemErrorText(error)), error,
             HELPER_ERRNO_ERROR(0));
    return result;
  }
  // An existing folder keeps its old mode when MakeFolder fails on it, so the mode is set
  // explicitly.
  if (const int error = ChangeMode(folder.c_str(), 0755)) {
    FailStep(result, CStr::Format("Error setting executable directory mode: %d: %s", error, SystemErrorText(error)),
             error, HELPER_ERRNO_ERROR(0));
    return result;
  }
  // From here on, a failed change of mode or owner also removes execPath, so no executable stays
  // behind with the wrong rights.
  if (const int error = ChangeOwner(folder.c_str(), 0, admin)) {
    RemoveFile(execPath.c_str());
    FailStep(result, CStr::Format("Error setting executable directory owner: %d: %s", error, SystemErrorText(error)),
             error, HELPER_ERRNO_ERROR(0));
    return result;
  }

  RemoveFile(execPath.c_str());  // usually missing, else the earlier copy
  int source = -1;
  LinkStatus sourceStatus;
  // The file is opened once and then judged and copied through that descriptor, so replacing the
  // path in between cannot change what gets copied.
  int error = OpenForReadingNoFollow(executableSourcePath.c_str(), source, sourceStatus);
  if (error == 0 && !IsTrustedSource(sourceStatus)) error = EPERM;  // changed since it was checked
  // The copy starts as 0700, closed to group and others, and is opened to 0755 only once it is
  // complete.
  if (error == 0) error = CopyIntoPlace(source, execPath.c_str(), 0700);
  CloseFile(source);
  if (error != 0) {
    FailStep(result, CStr::Format("Error copying executable: %s", SystemErrorText(error)), error,
             HELPER_ERRNO_ERROR(0));
    return result;
  }
  if (const int failed = ChangeMode(execPath.c_str(), 0755)) {
    RemoveFile(execPath.c_str());
    FailStep(result, CStr::Format("Error setting executable mode: %d: %s", failed, SystemErrorText(failed)), failed,
             HELPER_ERRNO_ERROR(0));
    return result;
  }
  if (const int failed = ChangeOwner(execPath.c_str(), 0, admin)) {
    RemoveFile(execPath.c_str());
    FailStep(result, CStr::Format("Error setting executable owner: %d: %s", failed, SystemErrorText(failed)), failed,
             HELPER_ERRNO_ERROR(0));
    return result;
  }

  // systemd reads the new unit file.
  Log("About to run systemctl daemon-reload with uid=%d", int(GetRealUserID()));
  ProgramRun run;
  // When systemctl cannot be started the result carries an error, although the unit file and
  // executable are already in place.
  if (!RunSystemctl({CStr("daemon-reload")}, false, result, run)) return result;
  // Text is set only for a non-zero exit, so a good install answers with neither text nor error.
  if (run.exitStatus != 0) result.text = CStr::Format("Ran with status %d", run.exitStatus);
  return result;
}

LaunchWardenResult LaunchWarden::Perform(const LaunchWardenRequest& request) const {
  // Selectors must match exactly. DecodeHelperRequest already refuses unknown ones, so the throw
  // at the end serves callers that build a request themselves.
  if (request.selector.Equals(kSelectorStatus)) return StatusForDaemonIdentifier(request.identifier);
  if (request.selector.Equals(kSelectorLoad)) return LoadDaemonWithPath(request.path);
  if (request.selector.Equals(kSelectorUnload)) return UnloadDaemonWithPath(request.path);
  if (request.selector.Equals(kSelectorInstall))
    return InstallDaemon(request.identifier, request.plistPath, request.execPath, request.workingDirectory,
                         request.executableSourcePath);
  KD_THROW(xMethodNotFound, "Unknown selector: %s", request.selector);
}
