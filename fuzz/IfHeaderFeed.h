// The volume's WebDAV If header (KDClient::IfHeaderHolds), shared by if_header_fuzz and
// the seeds test: an input is one header value (up to its first NUL), evaluated for a
// file that exists with a tag, for one without a tag and for a missing one. Broken
// rules abort: an answer that changes when asked again; for a list of one condition
// that is only a state token or entity tag, "(C)" and "(Not C)" holding alike; a missing
// resource meeting an entity tag; a header whose one list names another resource not
// holding (such lists count as nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "davserver/volume/KDClient.h"
#include "fuzz/FuzzSupport.h"

namespace ifheaderfeed {

inline constexpr char kPath[] = "/folder/file.txt";
inline constexpr char kTag[] = "\"0123456789abcdef0123456789abcdef\"";

// The text is one condition: "<...>" or "[...]" with nothing after its end and no
// parenthesis.
inline bool OneCondition(const std::string& text) {
  if (text.size() < 2 || (text[0] != '<' && text[0] != '[')) return false;
  if (text.find_first_of("()") != std::string::npos) return false;
  return text.find(text[0] == '<' ? '>' : ']', 1) == text.size() - 1;
}

inline void FeedInput(const uint8_t* data, size_t size) {
  const std::string header(reinterpret_cast<const char*>(data), size);
  const char* text = header.c_str();
  const CStr tag(kTag);
  const bool held = KDClient::IfHeaderHolds(text, kPath, tag, true);
  fuzzsupport::Check(held == KDClient::IfHeaderHolds(text, kPath, tag, true));
  KDClient::IfHeaderHolds(text, kPath, CStr(), true);
  KDClient::IfHeaderHolds(text, kPath, CStr(), false);

  const std::string condition(text);
  if (OneCondition(condition)) {
    for (const bool exists : {true, false}) {
      const CStr current = exists ? tag : CStr();
      const bool plain = KDClient::IfHeaderHolds(("(" + condition + ")").c_str(), kPath, current, exists);
      const bool negated = KDClient::IfHeaderHolds(("(Not " + condition + ")").c_str(), kPath, current, exists);
      fuzzsupport::Check(plain != negated);
      if (!exists && condition[0] == '[') fuzzsupport::Check(!plain);
    }
    fuzzsupport::Check(KDClient::IfHeaderHolds(("</elsewhere> (" + condition + ")").c_str(), kPath, tag, true));
  }
}

}  // namespace ifheaderfeed
