#include "foundation/port/KestrelFailureGroups.h"

#include <cctype>

#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"

namespace {

// Whether the count is one at which the row is brought up to date while the operation runs.
bool IsMilestone(int count) {
  for (int m = 10; m > 0 && m <= count; m *= 10)
    if (m == count) return true;
  return false;
}

}  // namespace

KestrelFailureGroups::KestrelFailureGroups(const char* verb, const char* noun, const char* nouns, int type)
    : verb_(verb), noun_(noun), nouns_(nouns), type_(type) {}

KestrelFailureGroups::~KestrelFailureGroups() {
  try {
    Flush();
  } catch (...) {
  }
}

std::string KestrelFailureGroups::CauseOf(const KDException& e) {
  // The message with every path (a word that starts with '/') and every quoted text left out.
  const std::string_view text = e.errorDetails.View();
  std::string cause = std::to_string(e.code) + ":";
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const bool wordStart = i == 0 || std::isspace(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '(';
    if (c == '"' || c == '\'') {
      const size_t end = text.find(c, i + 1);
      if (end != std::string_view::npos) {
        cause += "\"\"";
        i = end + 1;
        continue;
      }
    }
    if (c == '/' && wordStart) {
      // A path ends at a blank, or at a colon, comma or bracket followed by a blank or the end.
      size_t end = i;
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) {
        const char d = text[end];
        const bool last = end + 1 == text.size() || std::isspace(static_cast<unsigned char>(text[end + 1]));
        if ((d == ':' || d == ',' || d == ')' || d == '.') && last) break;
        end++;
      }
      cause += "<path>";
      i = end;
      continue;
    }
    cause += c;
    i++;
  }
  return cause;
}

std::string KestrelFailureGroups::RowText(int count, const std::vector<std::string>& names) const {
  std::string text = "Failed to " + verb_ + " ";
  text += count == 1 ? noun_ : std::string(FormatWithThousands(count).c_str()) + " " + nouns_;
  text += ": ";
  for (size_t i = 0; i < names.size(); i++) text += (i ? ", " : "") + names[i];
  if (count > int(names.size()))
    text += " and " + std::string(FormatWithThousands(count - int(names.size())).c_str()) + " more";
  return text;
}

void KestrelFailureGroups::Add(const KDException& e, const CStr& name) {
  const std::string cause = CauseOf(e);
  auto [at, added] = groups_.emplace(cause, Group{});
  Group& group = at->second;
  if (added) {
    group.id = int(NewUniqueId());
    group.first = e;
    group.first.exceptionActivityID = group.id;
  }
  group.count++;
  if (group.names.size() < kNamesShown) group.names.emplace_back(name.View());
  // The first of a cause shows at once; the row keeps up as the count grows.
  if (added || IsMilestone(group.count)) Show(group, false);
}

void KestrelFailureGroups::Show(Group& group, bool withJournal) {
  group.shownCount = group.count;
  const CStr text(RowText(group.count, group.names).c_str());
  if (withJournal) {
    // The same row again (its id replaces it) and the cause's one journal line.
    KD_REPORT(0, type_ | kReportOneLine, group.first, "%s", text);
    return;
  }
  KScopedLock lock(LogMutex());
  ForwardException(type_, group.first, text);
}

void KestrelFailureGroups::Flush() {
  for (auto& [cause, group] : groups_) Show(group, true);
  groups_.clear();
}
