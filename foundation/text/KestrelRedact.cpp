#include "foundation/text/KestrelRedact.h"

#include <strings.h>

#include <cstring>

namespace {

struct Secret {
  const char* name;
  unsigned length;
  // "Name: value" up to the line end; otherwise "key=value" in a query, or an XML
  // attribute key='value' (or "value") up to its closing quote.
  bool header;
  // Only as a query key, after '?' or '&': names too common to hide elsewhere.
  bool queryOnly = false;
};

// The query keys are every one of the account service's that carries a password, a
// ticket, a secret key or what proves one: the login ticket, the login's password, the
// stored account's secret key and the list's request for one, a sub-account's new
// password ("pwd") and a share's key and digest (which the service trades for a login
// ticket); and the login ticket the relay's requests carry ("ticket"). Names that only
// identify (user name, access key id, machine id, the login's key hash) stay readable.
constexpr Secret kSecrets[] = {
    {"authorization", 13, true}, {"proxy-authorization", 19, true}, {"x-auth-key", 10, true},
    {"x-auth-token", 12, true},  {"x-storage-token", 15, true},     {"x-login-ticket", 14, true},
    {"loginticket=", 12, false}, {"password=", 9, false},           {"secretkey=", 10, false},
    {"pwd=", 4, false},          {"getsecretkey=", 13, false},      {"key=", 4, false, true},
    {"digest=", 7, false, true}, {"ticket=", 7, false, true},
};

constexpr char kRedacted[] = "<redacted>";

inline bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

inline bool EndsQueryValue(char c) {
  return c == '&' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '|';
}

// When a secret's name starts at i, sets [from, to) to its value and answers true.
bool FindValue(const char* s, unsigned length, unsigned i, unsigned& from, unsigned& to) {
  const char first = char(s[i] | 0x20);
  if (!std::strchr("apxlsgkdt", first)) return false;  // the first letters of the names
  for (const Secret& secret : kSecrets) {
    if (length - i < secret.length || strncasecmp(s + i, secret.name, secret.length) != 0) continue;
    if (secret.queryOnly && (i == 0 || (s[i - 1] != '?' && s[i - 1] != '&'))) continue;
    unsigned j = i + secret.length;
    if (secret.header) {
      while (j < length && (s[j] == ' ' || s[j] == '\t')) j++;
      if (j >= length || s[j] != ':') continue;
      j++;
      while (j < length && (s[j] == ' ' || s[j] == '\t')) j++;
      from = j;
      while (j < length && s[j] != '\r' && s[j] != '\n') j++;
    } else if (j < length && (s[j] == '\'' || s[j] == '"')) {
      const char quote = s[j];
      from = ++j;
      while (j < length && s[j] != quote) j++;
    } else {
      from = j;
      while (j < length && !EndsQueryValue(s[j])) j++;
    }
    to = j;
    return true;
  }
  return false;
}

}  // namespace

CStr RedactSecrets(const CStr& text) {
  const char* s = text.c_str();
  const unsigned length = text.Length();
  CStr out;
  unsigned copied = 0;  // bytes of text already accounted for in out
  bool changed = false;
  for (unsigned i = 0; i < length; i++) {
    if (i > 0 && IsNameChar(s[i - 1])) continue;
    unsigned from = 0, to = 0;
    if (!FindValue(s, length, i, from, to)) continue;
    const bool already = to - from == sizeof kRedacted - 1 && std::memcmp(s + from, kRedacted, to - from) == 0;
    if (to > from && !already) {
      if (!changed) out.Reserve(length + 16);
      changed = true;
      out.Append(s + copied, from - copied);
      out.Append(kRedacted);
      copied = to;
    }
    i = to > i ? to - 1 : i;
  }
  if (!changed) return text;
  out.Append(s + copied, length - copied);
  return out;
}
