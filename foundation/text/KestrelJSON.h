// Writing JSON text: string escaping and a writer of object members. Reentrant; any
// thread may call these. One writer object belongs to one thread at a time.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"

// Appends the text as a JSON string, quotes included. '"' and '\' are escaped, control
// characters become \b \f \n \r \t or \u00XX, and every byte that is not part of a valid
// UTF-8 sequence becomes \ufffd, so the result always parses and other UTF-8 stays as
// it is. A null text counts as empty.
void AppendJSONString(CStr& out, const char* text);
CStr JSONString(const char* text);

// Builds the members of a JSON object, without braces and without white space:
//   "name":"text","count":7
// Names and strings go through AppendJSONString.
class JSONMemberWriter {
 public:
  JSONMemberWriter& String(const char* name, const char* value);
  JSONMemberWriter& Int(const char* name, int64_t value);
  // "name":{members}, where members is the text of another writer.
  JSONMemberWriter& Object(const char* name, const CStr& members);
  const CStr& Text() const { return text_; }

 private:
  void Name(const char* name);
  CStr text_;
};
