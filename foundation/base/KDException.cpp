/*
 * Builds, copies and queries exceptions that own two heap structures: a linked list of places
 * behind the embedded first node, and a chain of inner exceptions. The announcing constructors run
 * Init, fill in what else they were given, then call Constructed, which passes the finished object
 * to one process-wide hook. Copying duplicates both structures, while moving hands over their
 * pointers and clears them in the source. The code queries start at the outermost exception and
 * walk inward.
 */
#include "foundation/base/KDException.h"

#include <atomic>
#include <ctime>
#include <utility>

// Expanded from the same list as the switch in KDErrorCodeIdentifier, so both cover the same
// codes. Two names sharing a number would fail to compile there as duplicate case labels.
const KDErrorCodeInfo kKDErrorCodes[] = {
#define KD_ERROR_INFO(name, number) {number, #name},
    KD_ERROR_CODES(KD_ERROR_INFO)
#undef KD_ERROR_INFO
};
const int kKDErrorCodeCount = int(sizeof kKDErrorCodes / sizeof kKDErrorCodes[0]);

// Returns a string literal, which the caller must not free, or null for a number outside the list.
const char* KDErrorCodeIdentifier(int code) {
  switch (code) {
#define KD_ERROR_CASE(name, number) \
  case number:                      \
    return #name;
    KD_ERROR_CODES(KD_ERROR_CASE)
#undef KD_ERROR_CASE
    default:
      return nullptr;
  }
}

namespace {
std::atomic<KDExceptionConstructedHook> g_constructedHook{nullptr};

}  // namespace

void KDException::Constructed() const {
  // One load into a local makes the test and the call use the same pointer, even if another thread
  // swaps the hook in between.
  if (KDExceptionConstructedHook hook = g_constructedHook.load(std::memory_order_acquire)) hook(*this);
}

KDExceptionConstructedHook SetKDExceptionConstructedHook(KDExceptionConstructedHook hook) {
  return g_constructedHook.exchange(hook, std::memory_order_acq_rel);
}

KDException::KDException() {
  Init(1, "", 0, "", "", nullptr);
  Constructed();
}

// Leaves codeString empty; the identifier is not looked up from the number.
KDException::KDException(int c) {
  Init(c, "", 0, "", "", nullptr);
  Constructed();
}

KDException::KDException(int c, const char* file, int line, const char* function, const char* id) {
  Init(c, file, line, function, id, nullptr);
  Constructed();
}

KDException::KDException(int c, const char* file, int line, const char* function, const char* id,
                         const KDException* inner) {
  Init(c, file, line, function, id, inner);
  Constructed();
}

KDException::KDException(int c, const char* file, int line, const char* function, const char* id,
                         const KDException* inner, const char* message) {
  Init(c, file, line, function, id, inner);
  // Set before Constructed so that the hook sees the message.
  errorDetails = message;
  Constructed();
}

KDException::KDException(int c, const char* file, int line, const char* function, const char* id, const char* message,
                         const KDHTTPReply& reply) {
  Init(c, file, line, function, id, nullptr);
  errorDetails = message;
  resultCode = reply.status;
  headers = reply.headers;
  body = reply.body;
  // Runs once body is filled, since it reads the server's fields from there, and before the hook
  // sees the exception.
  if (reply.readDetails) reply.readDetails(*this);
  Constructed();
}

void KDException::Init(int c, const char* file, int line, const char* function, const char* id,
                       const KDException* inner) {
  code = c;
  FreeChain();
  location_.file = file;
  location_.line = line;
  location_.function = function;
  codeString = id;
  exceptionActivityID = 0;
  exceptionTime = static_cast<int64_t>(std::time(nullptr));
  delete inner_;
  // Clone also copies the inner's own locations and inners, so the caller's object may die
  // afterwards.
  inner_ = inner ? inner->Clone() : nullptr;
  resultCode = 0;
}

KDException::KDException(const KDException& other) { CopyFrom(other); }

KDException::KDException(KDException&& other) noexcept
    : code(other.code),
      codeString(std::move(other.codeString)),
      errorDetails(std::move(other.errorDetails)),
      exceptionActivityID(other.exceptionActivityID),
      exceptionTime(other.exceptionTime),
      resultCode(other.resultCode),
      headers(std::move(other.headers)),
      body(std::move(other.body)),
      serverCode(std::move(other.serverCode)),
      serverMessage(std::move(other.serverMessage)),
      serverTime(std::move(other.serverTime)),
      location_(std::move(other.location_)),
      inner_(other.inner_) {
  // Moving location_ copies its raw next pointer; unless the source is cleared, both destructors
  // would delete the same nodes.
  other.location_.next = nullptr;
  other.inner_ = nullptr;
}

KDException& KDException::operator=(const KDException& other) {
  if (this != &other) {
    // The full copy comes first, so a failed allocation leaves this object unchanged, and other
    // may even be its own inner exception, which the move then deletes.
    KDException copy(other);
    *this = std::move(copy);
  }
  return *this;
}

KDException& KDException::operator=(KDException&& other) noexcept {
  if (this == &other) return *this;
  FreeChain();
  delete inner_;
  code = other.code;
  codeString = std::move(other.codeString);
  errorDetails = std::move(other.errorDetails);
  exceptionActivityID = other.exceptionActivityID;
  exceptionTime = other.exceptionTime;
  resultCode = other.resultCode;
  headers = std::move(other.headers);
  body = std::move(other.body);
  serverCode = std::move(other.serverCode);
  serverMessage = std::move(other.serverMessage);
  serverTime = std::move(other.serverTime);
  location_ = std::move(other.location_);
  inner_ = other.inner_;
  other.location_.next = nullptr;
  other.inner_ = nullptr;
  return *this;
}

KDException::~KDException() {
  FreeChain();
  delete inner_;
}

// Expects a freshly constructed target: it overwrites location_.next and inner_ without freeing
// them.
void KDException::CopyFrom(const KDException& other) {
  code = other.code;
  codeString = other.codeString;
  errorDetails = other.errorDetails;
  exceptionActivityID = other.exceptionActivityID;
  exceptionTime = other.exceptionTime;
  resultCode = other.resultCode;
  headers = other.headers;
  body = other.body;
  serverCode = other.serverCode;
  serverMessage = other.serverMessage;
  serverTime = other.serverTime;
  location_.file = other.location_.file;
  location_.line = other.location_.line;
  location_.function = other.location_.function;
  location_.next = nullptr;
  ExceptionLocation* tail = &location_;
  for (const ExceptionLocation* n = other.location_.next; n; n = n->next) {
    tail->next = new ExceptionLocation{n->file, n->line, n->function, nullptr};
    tail = tail->next;
  }
  inner_ = other.inner_ ? other.inner_->Clone() : nullptr;
}

// Deletes only the heap nodes; the first location is a member and keeps its contents.
void KDException::FreeChain() {
  ExceptionLocation* n = location_.next;
  location_.next = nullptr;
  while (n) {
    ExceptionLocation* next = n->next;
    delete n;
    n = next;
  }
}

// Appends at the end, so the chain reads from the throw place to the latest rethrow.
void KDException::AddLocation(const char* file, int line, const char* function) {
  ExceptionLocation* tail = &location_;
  while (tail->next) tail = tail->next;
  tail->next = new ExceptionLocation{CStr(file), line, CStr(function), nullptr};
}

int KDException::LocationCount() const {
  int n = 0;
  // Counts the embedded node too: a throw passed on twice gives 3, and the result is never below
  // 1.
  for (const ExceptionLocation* l = &location_; l; l = l->next) n++;
  return n;
}

void KDException::SetInner(const KDException* inner) {
  // Cloned before the delete because the argument may lie inside the current chain:
  // SetInner(Inner()->Inner()) drops the middle exception.
  KDException* copy = inner ? inner->Clone() : nullptr;
  delete inner_;
  inner_ = copy;
}

// The outermost match wins. The result points into this exception's chain and dies with it.
const KDException* KDException::FindCode(int c) const {
  for (const KDException* e = this; e; e = e->inner_)
    if (e->code == c) return e;
  return nullptr;
}

// A match at any depth counts: xOperationAborted wrapping xSocketTimeout is both a network error
// and unrecoverable.
bool KDException::IsNetworkError() const {
  for (const KDException* e = this; e; e = e->inner_) {
    switch (e->code) {
      case xDNSLookupFailed:
      case xConnectFailed:
      case xSendDisconnected:
      case xRecvDisconnected:
      case xSocketTimeout:
      case xSSLConnectFailed:
      case xHTTPRequestFailed:
        return true;
      default:
        break;
    }
  }
  return false;
}

bool KDException::IsUnrecoverable() const {
  for (const KDException* e = this; e; e = e->inner_) {
    if (e->code == xOperationAborted || e->code == xUnknownEncryptionKey || e->code == xFileTooLarge) return true;
  }
  return false;
}
