// The privileged helper's interface, compiled alike by the helper and by its clients:
// the result record `LaunchWardenResult`, the selectors of `LaunchWardenActions` with
// their named arguments, the settings both sides read, and the codec of the messages on
// the helper's socket (docs/helper-protocol.md). Functions are reentrant; a record
// belongs to the thread that holds it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "foundation/xmlrpc/KXRText.h"
#include "foundation/xmlrpc/KXRValue.h"

// The helper's socket, placed under the test root like every fixed system path.
inline KestrelSetting helperSocketPathSetting("helperSocketPath", "/run/kestreldisk-helper.sock");
// The longest message either side reads, in bytes, not counting its 4-byte length.
inline KestrelSetting helperMessageLimitSetting("helperMessageLimit", "65536");

inline size_t HelperMessageLimit() {
  const int64_t limit = KXRParseDecimal(helperMessageLimitSetting.Get().c_str());
  return limit > 0 && limit <= 0x7fffffff ? size_t(limit) : 65536;
}

// What a message's XML may cost in memory while it is read: a base (the parser's own
// tables) and so much per byte of the message.
constexpr size_t kHelperMemoryBase = size_t(1) << 20;
constexpr size_t kHelperMemoryPerByte = 16;

// The selectors, the wire names of the four operations.
inline constexpr char kSelectorStatus[] = "statusForDaemonIdentifier:completion:";
inline constexpr char kSelectorLoad[] = "loadDaemonWithPath:completion:";
inline constexpr char kSelectorUnload[] = "unloadDaemonWithPath:completion:";
inline constexpr char kSelectorInstall[] =
    "installDaemonWithIdentifier:plistPath:execPath:workingDirectory:executableSourcePath:completion:";

// Values of a status reply's `status`.
enum DaemonStatus : int64_t {
  DaemonStatusUnknown = 0,     // not determined: the helper does not run as root
  DaemonStatusNotRunning = 1,  // the unit is unknown, or known without a main process
  DaemonStatusRunning = 2,     // the unit's main process runs
};

// Error domains: system error numbers, and the codes of KDException (the helper's
// refusals of a message).
inline constexpr char kErrnoErrorDomain[] = "NSOSStatusErrorDomain";
inline constexpr char kKDErrorDomain[] = "kestreldisk.KestrelDiskServer.error";

struct LaunchWardenError {
  CStr domain;
  int code = 0;
  CStr file;  // the source file that raised it, without folders
  int line = 0;
  bool operator==(const LaunchWardenError&) const = default;
};

// The one reply to every message.
struct LaunchWardenResult {
  std::optional<CStr> text;                // what happened, for logs; none after a good install
  std::optional<LaunchWardenError> error;  // why the operation failed
  // info
  std::optional<int64_t> uid;  // the helper's real user id when the result was made
  std::optional<int> pid;      // the unit's main process
  std::optional<int> lastExitStatus;
  int64_t status = DaemonStatusUnknown;
  bool operator==(const LaunchWardenResult&) const = default;

  // "text = %s, error = %s, status = %lld, info = %s", the form results take in logs.
  CStr Description() const {
    CStr error = "(null)";
    if (this->error)
      error =
          CStr::Format("%s %d (%s:%d)", this->error->domain, this->error->code, this->error->file, this->error->line);
    CStr info = "{";
    if (uid) info.AppendFormat(" uid = %lld;", static_cast<long long>(*uid));
    if (pid) info.AppendFormat(" pid = %d;", *pid);
    if (lastExitStatus) info.AppendFormat(" lastExitStatus = %d;", *lastExitStatus);
    info.Append(" }");
    return CStr::Format("text = %s, error = %s, status = %lld, info = %s", text ? *text : CStr("(null)"), error,
                        static_cast<long long>(status), info);
  }
};

// The last component of a source path, as an error names its file.
inline CStr HelperSourceName(const char* file) {
  const char* slash = file ? std::strrchr(file, '/') : nullptr;
  return CStr(slash ? slash + 1 : file ? file : "");
}

// An error of the system's error numbers raised at this place.
#define HELPER_ERRNO_ERROR(number) \
  (LaunchWardenError{CStr(kErrnoErrorDomain), (number), HelperSourceName(__FILE__), __LINE__})

// The reply's error for a refused message: the exception's code and throw place.
inline LaunchWardenError HelperErrorOf(const KDException& e) {
  return LaunchWardenError{CStr(kKDErrorDomain), e.code, HelperSourceName(e.Location().file.c_str()),
                           e.Location().line};
}

// One message: the selector and the named arguments it takes (the others stay empty).
struct LaunchWardenRequest {
  CStr selector;
  CStr identifier;
  CStr path;
  CStr plistPath;
  CStr execPath;
  CStr workingDirectory;
  CStr executableSourcePath;
  bool operator==(const LaunchWardenRequest&) const = default;
};

// The argument names of a selector, in order; empty for an unknown selector.
inline std::vector<std::pair<const char*, CStr LaunchWardenRequest::*>> HelperArguments(const CStr& selector) {
  using R = LaunchWardenRequest;
  if (selector.Equals(kSelectorStatus)) return {{"identifier", &R::identifier}};
  if (selector.Equals(kSelectorLoad) || selector.Equals(kSelectorUnload)) return {{"path", &R::path}};
  if (selector.Equals(kSelectorInstall))
    return {{"identifier", &R::identifier},
            {"plistPath", &R::plistPath},
            {"execPath", &R::execPath},
            {"workingDirectory", &R::workingDirectory},
            {"executableSourcePath", &R::executableSourcePath}};
  return {};
}

// Framing: a 4-byte big-endian length, then that many bytes of XML.
constexpr size_t kHelperFrameHeader = 4;

inline std::string HelperFrame(const CStr& xml) {
  const uint32_t n = xml.Length();
  std::string frame;
  frame.reserve(kHelperFrameHeader + n);
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
  frame.append(xml.c_str(), n);
  return frame;
}

enum class HelperFrameRead {
  kMessage,  // a whole message is in the payload
  kEnd,      // the stream ended (or failed) before a new message began
  kCut,      // the stream ended inside a message
  kTooLong,  // the length is over the limit; nothing of the message was read
};

// Reads one frame through read(buffer, n), which answers the count read, less than n
// only at the end of the stream (a negative count is a failed stream). declared gets the
// message's length once its header is whole.
template <typename Reader>
HelperFrameRead ReadHelperFrame(Reader&& read, size_t limit, std::string& payload, uint32_t& declared) {
  payload.clear();
  declared = 0;
  unsigned char header[kHelperFrameHeader];
  const long got = read(header, kHelperFrameHeader);
  if (got <= 0) return HelperFrameRead::kEnd;
  if (size_t(got) < kHelperFrameHeader) return HelperFrameRead::kCut;
  declared = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) | (uint32_t(header[2]) << 8) | header[3];
  if (declared > limit) return HelperFrameRead::kTooLong;
  payload.resize(declared);
  if (declared == 0) return HelperFrameRead::kMessage;
  const long body = read(payload.data(), declared);
  if (body < 0 || size_t(body) < declared) {
    payload.resize(body > 0 ? size_t(body) : 0);
    return HelperFrameRead::kCut;
  }
  return HelperFrameRead::kMessage;
}

// The refusal of a frame that did not come whole.
[[noreturn]] inline void ThrowHelperFrameFault(HelperFrameRead outcome, size_t got, uint32_t declared, size_t limit) {
  if (outcome == HelperFrameRead::kTooLong)
    KD_THROW(xXMLParseFailed, "Message of %lld bytes is over the limit of %lld bytes", static_cast<long long>(declared),
             static_cast<long long>(limit));
  if (declared == 0) KD_THROW(xRecvDisconnected, "Message cut short in its length");
  KD_THROW(xRecvDisconnected, "Message cut short after %lld of %lld bytes", static_cast<long long>(got),
           static_cast<long long>(declared));
}

// A message's XML: one XML-RPC struct in the system's text form, no document type
// declaration, read within kHelperMemoryBase + kHelperMemoryPerByte per byte. Throws
// xXMLParseFailed "Malformed message: ..." for anything else.
inline std::unique_ptr<KXRStruct> ParseHelperStruct(std::string_view xml) {
  KXMLDocument document;
  document.SetRefuseDoctype(true);
  document.SetTextForm(XMLTextForm::kSystem);
  document.SetMemoryLimit(kHelperMemoryBase + kHelperMemoryPerByte * xml.size());
  document.BeginParse(false);
  if (!document.EndParse(xml.data(), xml.size()))
    KD_THROW(xXMLParseFailed, "Malformed message: %s", document.GetErrorString());
  const KXMLElement* root = document.Root();
  if (!root || !root->name.EqualsNoCase("struct", 6) || root->name.length != 6)
    KD_THROW(xXMLParseFailed, "Malformed message: not an XML-RPC struct");
  auto members = std::make_unique<KXRStruct>();
  try {
    members->ParseMembers(root, 0, &document);
  } catch (const KDException& e) {
    KD_THROW(xXMLParseFailed, "Malformed message: %s",
             e.errorDetails.IsEmpty() ? CStr("not an XML-RPC struct") : e.errorDetails);
  }
  return members;
}

// A string member; null when there is none, xXMLParseFailed when it is not a string.
inline const CStr* HelperStringMember(const KXRStruct& members, const char* name) {
  const KXRStructMember* m = members.Lookup(name);
  if (!m) return nullptr;
  if (m->value->kind != KXRValue::kString) KD_THROW(xXMLParseFailed, "Malformed message: %s is not a string", name);
  return &m->value->text;
}

// A number member (int or int64); none when absent, xXMLParseFailed when not a number.
inline std::optional<int64_t> HelperNumberMember(const KXRStruct& members, const char* name) {
  const KXRStructMember* m = members.Lookup(name);
  if (!m) return std::nullopt;
  if (m->value->kind == KXRValue::kInt) return m->value->intValue;
  if (m->value->kind == KXRValue::kInt64) return m->value->int64Value;
  KD_THROW(xXMLParseFailed, "Malformed message: %s is not a number", name);
}

inline std::optional<int> HelperIntMember(const KXRStruct& members, const char* name) {
  const std::optional<int64_t> n = HelperNumberMember(members, name);
  if (n && (*n < INT32_MIN || *n > INT32_MAX)) KD_THROW(xXMLParseFailed, "Malformed message: %s is out of range", name);
  if (!n) return std::nullopt;
  return int(*n);
}

// A struct member; null when absent, xXMLParseFailed when not a struct.
inline const KXRStruct* HelperStructMember(const KXRStruct& members, const char* name) {
  const KXRStructMember* m = members.Lookup(name);
  if (!m) return nullptr;
  if (m->value->kind != KXRValue::kStruct) KD_THROW(xXMLParseFailed, "Malformed message: %s is not a struct", name);
  return m->value->structValue;
}

inline CStr EncodeHelperRequest(const LaunchWardenRequest& request) {
  KXRStruct members;
  members.AddString("selector", request.selector);
  for (const auto& [name, field] : HelperArguments(request.selector)) members.AddString(name, request.*field);
  CStr xml;
  members.Serialize(xml);
  return xml;
}

// Throws xXMLParseFailed for a malformed message, xMethodNotFound "Unknown selector: %s"
// and xKeyNotFound "Missing argument: %s". Members the selector does not take are
// ignored.
inline LaunchWardenRequest DecodeHelperRequest(std::string_view xml) {
  const std::unique_ptr<KXRStruct> members = ParseHelperStruct(xml);
  const CStr* selector = HelperStringMember(*members, "selector");
  if (!selector) KD_THROW(xXMLParseFailed, "Malformed message: no selector");
  LaunchWardenRequest request;
  request.selector = *selector;
  const auto arguments = HelperArguments(request.selector);
  if (arguments.empty()) KD_THROW(xMethodNotFound, "Unknown selector: %s", request.selector);
  for (const auto& [name, field] : arguments) {
    const CStr* value = HelperStringMember(*members, name);
    if (!value) KD_THROW(xKeyNotFound, "Missing argument: %s", name);
    request.*field = *value;
  }
  return request;
}

inline CStr EncodeHelperResult(const LaunchWardenResult& result) {
  KXRStruct members;
  if (result.text) members.AddString("text", *result.text);
  if (result.error) {
    auto* error = new KXRStruct;
    members.AddStruct("error", error);
    error->AddString("domain", result.error->domain);
    error->AddInt("code", result.error->code);
    error->AddString("file", result.error->file);
    error->AddInt("line", result.error->line);
  }
  auto* info = new KXRStruct;
  members.AddStruct("info", info);
  if (result.uid) info->AddInt64("uid", *result.uid);
  if (result.pid) info->AddInt("pid", *result.pid);
  if (result.lastExitStatus) info->AddInt("lastExitStatus", *result.lastExitStatus);
  members.AddInt64("status", result.status);
  CStr xml;
  members.Serialize(xml);
  return xml;
}

// Throws xXMLParseFailed for a malformed reply (an error without its four fields, a
// member of the wrong kind, no status).
inline LaunchWardenResult DecodeHelperResult(std::string_view xml) {
  const std::unique_ptr<KXRStruct> members = ParseHelperStruct(xml);
  LaunchWardenResult result;
  if (const CStr* text = HelperStringMember(*members, "text")) result.text = *text;
  if (const KXRStruct* error = HelperStructMember(*members, "error")) {
    const CStr* domain = HelperStringMember(*error, "domain");
    const CStr* file = HelperStringMember(*error, "file");
    const std::optional<int> code = HelperIntMember(*error, "code");
    const std::optional<int> line = HelperIntMember(*error, "line");
    if (!domain || !file || !code || !line) KD_THROW(xXMLParseFailed, "Malformed message: incomplete error");
    result.error = LaunchWardenError{*domain, *code, *file, *line};
  }
  if (const KXRStruct* info = HelperStructMember(*members, "info")) {
    result.uid = HelperNumberMember(*info, "uid");
    result.pid = HelperIntMember(*info, "pid");
    result.lastExitStatus = HelperIntMember(*info, "lastExitStatus");
  }
  const std::optional<int64_t> status = HelperNumberMember(*members, "status");
  if (!status) KD_THROW(xXMLParseFailed, "Malformed message: no status");
  result.status = *status;
  return result;
}
