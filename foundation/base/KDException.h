// KDException: the one exception type of the system, thrown by value.
// An exception belongs to the thread that holds it; copies are independent.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"
#include "foundation/base/KDErrorCodes.h"

// One node of an exception's chain of throw and rethrow places.
struct ExceptionLocation {
  CStr file;
  int line = 0;
  CStr function;
  ExceptionLocation* next = nullptr;
};

// Reply of a failed HTTP request, for the HTTP-error constructor.
struct KDHTTPReply {
  int status = 0;
  CStr headers;
  CStr body;
  // Reads the server's error fields out of the body before the exception is announced
  // (ReadHTTPErrorDetails of foundation/xml); null leaves them empty.
  void (*readDetails)(class KDException&) = nullptr;
};

class KDException {
 public:
  KDException();
  explicit KDException(int code);
  KDException(int code, const char* file, int line, const char* function, const char* id);
  KDException(int code, const char* file, int line, const char* function, const char* id, const KDException* inner);
  KDException(int code, const char* file, int line, const char* function, const char* id, const KDException* inner,
              const char* message);
  // Message formatted with the CStr formatter.
  template <typename... A>
  KDException(int code, const char* file, int line, const char* function, const char* id, const char* format,
              const A&... args) {
    const KFormatArg list[] = {MakeFormatArg(args)..., KFormatArg()};
    Init(code, file, line, function, id, nullptr);
    errorDetails = CStr::FormatV(format, list, sizeof...(A));
    Constructed();
  }
  // Failed HTTP request: message, status, reply headers and body; the body is read
  // for the storage server's error details.
  KDException(int code, const char* file, int line, const char* function, const char* id, const char* message,
              const KDHTTPReply& reply);

  KDException(const KDException& other);
  KDException(KDException&& other) noexcept;
  KDException& operator=(const KDException& other);
  KDException& operator=(KDException&& other) noexcept;
  ~KDException();

  KDException* Clone() const { return new KDException(*this); }

  void AddLocation(const char* file, int line, const char* function);
  const ExceptionLocation& Location() const { return location_; }
  int LocationCount() const;

  const KDException* Inner() const { return inner_; }
  KDException* Inner() { return inner_; }
  // Replaces the inner exception by a deep copy of the given one (null clears it).
  void SetInner(const KDException* inner);

  const KDException* FindCode(int code) const;
  bool IsNetworkError() const;
  bool IsUnrecoverable() const;

  // Fields, in the order of the exception form.
  int code = 1;
  CStr codeString;
  CStr errorDetails;
  int exceptionActivityID = 0;
  int64_t exceptionTime = 0;
  int resultCode = 0;
  CStr headers;
  CStr body;
  CStr serverCode;
  CStr serverMessage;
  CStr serverTime;

 private:
  void Init(int code, const char* file, int line, const char* function, const char* id, const KDException* inner);
  void CopyFrom(const KDException& other);
  void Constructed() const;
  void FreeChain();

  ExceptionLocation location_;
  KDException* inner_ = nullptr;
};

// Called at the end of every constructor but the copy constructor (the debug log
// uses it to record "Exception thrown" at the most verbose level). Null when unset.
// Setting one returns the hook it replaces, for a new hook to call on.
using KDExceptionConstructedHook = void (*)(const KDException&);
KDExceptionConstructedHook SetKDExceptionConstructedHook(KDExceptionConstructedHook hook);

// Throw with this place as location and the code's own identifier.
#define KD_THROW(code, ...) throw KDException((code), __FILE__, __LINE__, "", #code __VA_OPT__(, ) __VA_ARGS__)
#define KD_EXCEPTION(code, ...) KDException((code), __FILE__, __LINE__, "", #code __VA_OPT__(, ) __VA_ARGS__)
#define KD_THROW_INNER(code, inner, message) \
  throw KDException((code), __FILE__, __LINE__, "", #code, (inner), (message))
// Append this place to a caught exception's chain and pass it on.
#define KD_RETHROW(e)                        \
  do {                                       \
    (e).AddLocation(__FILE__, __LINE__, ""); \
    throw;                                   \
  } while (0)
#define KD_ASSERT(expr)                                                         \
  do {                                                                          \
    if (!(expr))                                                                \
      throw KDException(xAssertFailed, __FILE__, __LINE__, "", "xAssertFailed", \
                        static_cast<const KDException*>(nullptr), #expr);       \
  } while (0)
// KD_ASSERT whose failure carries the given text in place of the expression.
#define KD_ASSERT_TEXT(expr, text)                                              \
  do {                                                                          \
    if (!(expr))                                                                \
      throw KDException(xAssertFailed, __FILE__, __LINE__, "", "xAssertFailed", \
                        static_cast<const KDException*>(nullptr), (text));      \
  } while (0)
