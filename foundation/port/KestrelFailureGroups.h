// The failures of one operation grouped by cause: one row in the monitor's error list and
// one line in the journal per cause, with how many items failed so and the first few of
// their names, in place of a report per item (a restore into a folder its owner may not
// make once gave 222 rows and 1,571 journal lines for that one cause).
//
// The cause of a failure is its code with its message less the paths and quoted names it
// holds: "Unable to make /a/b: Permission denied (13)" and "Unable to make /a/c: ..." are
// one cause. The first failure of a cause shows at once (a row of its own, with an
// activity id of the group); later ones only count, and the row is replaced as the count
// grows (at 10, 100, 1,000 ...) and at the end. At the end (Flush, or destruction) each
// cause is reported once more, now with its count, which writes its journal line.
// One object belongs to one operation's thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"

class KestrelFailureGroups {
 public:
  static constexpr size_t kNamesShown = 3;

  // verb and noun make the row's text: "Failed to <verb> <count> <nouns>: <names>"
  // ("Failed to restore 222 files: /a, /b, /c and 219 more"); a single failure keeps
  // "Failed to <verb> <noun>: <name>".
  KestrelFailureGroups(const char* verb, const char* noun, const char* nouns, int type);
  ~KestrelFailureGroups();
  KestrelFailureGroups(const KestrelFailureGroups&) = delete;
  KestrelFailureGroups& operator=(const KestrelFailureGroups&) = delete;

  // A failure of the item called name.
  void Add(const KDException& e, const CStr& name);
  // Brings every row up to date and writes each cause's journal line; later failures
  // start new groups. Called at the end of the operation (the destructor calls it too).
  void Flush();

  // The cause a failure stands for (its code and its message without paths or names).
  static std::string CauseOf(const KDException& e);
  // The row's text of a group.
  std::string RowText(int count, const std::vector<std::string>& names) const;
  int Causes() const { return int(groups_.size()); }

 private:
  struct Group {
    int id = 0;
    KDException first;
    int count = 0;
    int shownCount = 0;  // the count the row showed last
    std::vector<std::string> names;
  };
  void Show(Group& group, bool withJournal);

  const std::string verb_;
  const std::string noun_;
  const std::string nouns_;
  const int type_;
  std::map<std::string, Group> groups_;
};
