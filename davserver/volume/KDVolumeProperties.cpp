/*
 * Stores clients' WebDAV properties in an SQLite table and parses the XML bodies that set or ask
 * for them. Calls that read or change the store take the database's lock and do nothing while no
 * file is open; Apply and Carry group their statements in a transaction. A parse goes through Run,
 * where expat calls OnStart, OnText and OnEnd; these share one Parser, whose element stack tells
 * them where they are. Values are rewritten on the way in to carry their own namespace
 * declarations, so ElementXML can later place them in an answer unchanged.
 */
#include "davserver/volume/KDVolumeProperties.h"

#include <expat.h>

#include <cstring>
#include <new>
#include <string_view>

#include "foundation/base/KDException.h"
#include "foundation/db/BaseDB.h"
#include "foundation/xml/KXMLText.h"

// ---- the database

namespace {

// The numbers under which RegisterStatements files the SQL texts; a new entry needs its
// registration there before a StatementHolder names it.
enum Statement {
  kSelect,
  kAny,
  kCount,
  kUpsert,
  kDelete,
  kDropTree,
  kCopyTree,
  kCopyOne,
  kMoveTree,
};

// A path's tree: the path itself or a path below it ("" stands for the whole disk).
// SQLite's length and substr count characters alike, so a prefix is compared whole.
#define IN_TREE(column, param) \
  "(" param " = '' OR " column " = " param " OR substr(" column ", 1, length(" param ") + 1) = " param " || '/')"

}  // namespace

class KDVolumePropertyDB : public BaseDB {
 protected:
  // With a write-ahead log, FULL syncs the log at each commit, so committed properties outlast a
  // power cut; NORMAL would not promise that.
  void ApplyPragmas() override { Execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"); }
  void CreateOrUpgradeSchema() override {
    // The key allows one value per name on a resource and is what the upsert and the REPLACE
    // statements resolve against. The table keeps SQLite's implicit rowid, which gives Get its
    // order.
    Execute(
        "CREATE TABLE IF NOT EXISTS properties (disk TEXT NOT NULL, path TEXT NOT NULL, ns TEXT NOT NULL, "
        "name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (disk, path, ns, name));"
        "PRAGMA user_version = 1;");
  }
  void RegisterStatements() override {
    RegisterStatement(kSelect,
                      "SELECT ns, name, value FROM properties WHERE disk = :disk AND path = :path ORDER BY rowid;");
    RegisterStatement(kAny, "SELECT 1 FROM properties WHERE disk = :disk LIMIT 1;");
    RegisterStatement(kCount, "SELECT count(*) FROM properties WHERE disk = :disk AND path = :path;");
    // On a conflict only the value changes: the row keeps its rowid, so a property set again keeps
    // its place in Get's order.
    RegisterStatement(kUpsert,
                      "INSERT INTO properties (disk, path, ns, name, value) VALUES (:disk, :path, :ns, :name, :value) "
                      "ON CONFLICT (disk, path, ns, name) DO UPDATE SET value = excluded.value;");
    RegisterStatement(kDelete,
                      "DELETE FROM properties WHERE disk = :disk AND path = :path AND ns = :ns AND name = :name;");
    // For docs this takes docs and docs/a but not docs2, whose first five characters differ from
    // "docs/".
    RegisterStatement(kDropTree, "DELETE FROM properties WHERE disk = :disk AND " IN_TREE("path", ":path") ";");
    // The part after the source path is kept: with :path docs and :to old, docs/a.txt yields
    // /a.txt from character 5 and becomes old/a.txt. Selecting by rowid inserts the copies in the
    // source's order, so Get lists them alike.
    RegisterStatement(kCopyTree,
                      "INSERT OR REPLACE INTO properties (disk, path, ns, name, value) "
                      "SELECT :to_disk, :to || substr(path, length(:path) + 1), ns, name, value FROM properties "
                      "WHERE disk = :disk AND " IN_TREE("path", ":path") " ORDER BY rowid;");
    RegisterStatement(kCopyOne,
                      "INSERT OR REPLACE INTO properties (disk, path, ns, name, value) "
                      "SELECT :to_disk, :to, ns, name, value FROM properties "
                      "WHERE disk = :disk AND path = :path ORDER BY rowid;");
    // Rows are changed in place and keep their rowids, so a moved resource's properties stay in
    // order.
    RegisterStatement(kMoveTree,
                      "UPDATE properties SET disk = :to_disk, path = :to || substr(path, length(:path) + 1) "
                      "WHERE disk = :disk AND " IN_TREE("path", ":path") ";");
  }
};

KDVolumeProperties::KDVolumeProperties() : db_(std::make_unique<KDVolumePropertyDB>()) {}
KDVolumeProperties::~KDVolumeProperties() {
  if (db_->IsOpen()) db_->Close();
}

void KDVolumeProperties::Open(const char* file) {
  KScopedLock lock(*db_);
  // Closing first lets a second Open switch to another file.
  if (db_->IsOpen()) db_->Close();
  db_->Open(file);
}

bool KDVolumeProperties::IsOpen() const { return db_->IsOpen(); }

std::vector<KDVolumeProperties::Property> KDVolumeProperties::Get(const CStr& disk, const char* path) {
  std::vector<Property> properties;
  KScopedLock lock(*db_);
  if (!db_->IsOpen()) return properties;
  BaseDB::StatementHolder s(*db_, kSelect);
  s.BindText(":disk", disk);
  s.BindText(":path", path);
  while (BaseDB::Step(s)) {
    Property p;
    p.name.ns = BaseDB::ColumnText(s, 0, "");
    p.name.name = BaseDB::ColumnText(s, 1, "");
    p.value = BaseDB::ColumnText(s, 2, "");
    properties.push_back(std::move(p));
  }
  return properties;
}

bool KDVolumeProperties::Any(const CStr& disk) {
  KScopedLock lock(*db_);
  if (!db_->IsOpen()) return false;
  BaseDB::StatementHolder s(*db_, kAny);
  s.BindText(":disk", disk);
  return BaseDB::Step(s);
}

bool KDVolumeProperties::Apply(const CStr& disk, const char* path, const std::vector<Instruction>& instructions) {
  KScopedLock lock(*db_);
  // Without a file, only an empty list of instructions succeeds.
  if (!db_->IsOpen()) return instructions.empty();
  db_->BeginTransaction();
  try {
    // Run in document order, so for one name the last instruction wins: a set followed by a remove
    // leaves nothing. Removing a property that is not there deletes no row and is no error.
    for (const Instruction& i : instructions) {
      BaseDB::StatementHolder s(*db_, i.set ? kUpsert : kDelete);
      s.BindText(":disk", disk);
      s.BindText(":path", path);
      s.BindText(":ns", i.property.name.ns);
      s.BindText(":name", i.property.name.name);
      if (i.set) s.BindText(":value", i.property.value);
      BaseDB::Step(s);
    }
    int64_t count = 0;
    {
      BaseDB::StatementHolder s(*db_, kCount);
      s.BindText(":disk", disk);
      s.BindText(":path", path);
      if (BaseDB::Step(s)) count = BaseDB::ColumnInt64(s, 0, 0);
    }
    // Counted after all instructions, so removals make room: a resource with 64 properties may
    // lose one and gain one, but a 65th undoes the whole request.
    if (count > int64_t(kMaxPerResource)) {
      db_->RollbackTransaction();
      return false;
    }
    db_->CommitTransaction();
    return true;
  } catch (KDException& e) {
    db_->RollbackTransaction();
    KD_RETHROW(e);
  }
}

void KDVolumeProperties::Drop(const CStr& disk, const char* path) {
  KScopedLock lock(*db_);
  if (!db_->IsOpen()) return;
  BaseDB::StatementHolder s(*db_, kDropTree);
  s.BindText(":disk", disk);
  s.BindText(":path", path);
  BaseDB::Step(s);
}

// Even without tree, Carry drops everything at and below the target; the flag only narrows what is
// copied.
void KDVolumeProperties::Copy(const CStr& disk, const char* from, const CStr& toDisk, const char* to, bool tree) {
  Carry(tree ? kCopyTree : kCopyOne, disk, from, toDisk, to);
}

void KDVolumeProperties::Move(const CStr& disk, const char* from, const CStr& toDisk, const char* to) {
  Carry(kMoveTree, disk, from, toDisk, to);
}

void KDVolumeProperties::Carry(int statement, const CStr& disk, const char* from, const CStr& toDisk, const char* to) {
  KScopedLock lock(*db_);
  if (!db_->IsOpen()) return;
  db_->BeginTransaction();
  try {
    {
      // The drop must come first, since afterwards it would delete the rows just written. Sharing
      // the transaction, it is undone when the copy or move throws a KDException, and the target
      // keeps its old properties.
      BaseDB::StatementHolder s(*db_, kDropTree);
      s.BindText(":disk", toDisk);
      s.BindText(":path", to);
      BaseDB::Step(s);
    }
    BaseDB::StatementHolder s(*db_, statement);
    s.BindText(":disk", disk);
    s.BindText(":path", from);
    s.BindText(":to_disk", toDisk);
    s.BindText(":to", to);
    BaseDB::Step(s);
    db_->CommitTransaction();
  } catch (KDException& e) {
    db_->RollbackTransaction();
    KD_RETHROW(e);
  }
}

// ---- the request bodies

namespace {

// expat's namespace separator: a byte XML documents cannot hold, so it never appears in
// a namespace name.
constexpr char kSeparator = '\x01';

// Expat joins namespace and local name with the separator: DAV:, the separator byte and prop give
// ns "DAV:" and name "prop". A name in no namespace comes without a separator and leaves ns empty.
KDVolumeProperties::Name SplitName(const char* expanded) {
  KDVolumeProperties::Name n;
  if (const char* sep = strchr(expanded, kSeparator)) {
    n.ns = CStr(std::string_view(expanded, size_t(sep - expanded)));
    n.name = CStr(sep + 1);
  } else {
    n.name = CStr(expanded);
  }
  return n;
}

bool IsDAV(const KDVolumeProperties::Name& n, const char* local) {
  return n.ns.View() == "DAV:" && n.name.View() == local;
}

CStr Text(const char* text) { return XMLEncode(text, XMLTextForm::kStandard); }

// The state of one parse: the open elements, and the property being read.
struct Parser {
  enum Body { kPropertyUpdate, kPropFind } body;
  XML_Parser xml = nullptr;
  std::vector<KDVolumeProperties::Name> open;  // the element stack
  bool bad = false;
  bool tooLarge = false;
  CStr reason;
  // PROPPATCH
  std::vector<KDVolumeProperties::Instruction>* instructions = nullptr;
  bool inSet = false;        // inside set (else remove) at depth 2
  size_t propertyDepth = 0;  // depth of the property element being read (0: none)
  KDVolumeProperties::Instruction current;
  // Never reset during a parse, so two generated prefixes cannot clash, nested or not.
  int prefixes = 0;
  std::vector<CStr> valueTags;  // the qualified names of the open elements of the value
  // PROPFIND
  KDVolumeProperties::Request* request = nullptr;
  // Tells a body that asked for allprop from one that named no kind, as both leave the request's
  // kind at kAllProp.
  bool sawKind = false;

  // Keeps the first reason. XML_FALSE makes the stop final, yet expat may still deliver a
  // callback, such as the end of an empty element, so the handlers test bad and tooLarge
  // themselves.
  void Fail(const char* why) {
    if (!bad) reason = why;
    bad = true;
    if (xml) XML_StopParser(xml, XML_FALSE);
  }
  void Limit(const char* why) {
    if (!tooLarge) reason = why;
    tooLarge = true;
    if (xml) XML_StopParser(xml, XML_FALSE);
  }
  // The bound counts the value as stored, with its tags, declarations and encoded text.
  void AppendValue(const CStr& text) {
    current.property.value.Append(text);
    if (current.property.value.Length() > KDVolumeProperties::kMaxValueBytes)
      Limit("A property value is longer than the volume keeps");
  }
};

void OnStart(void* user, const char* expanded, const char** attributes) {
  Parser& p = *static_cast<Parser*>(user);
  const KDVolumeProperties::Name name = SplitName(expanded);
  const size_t depth = p.open.size();  // of the new element's parent
  // Pushed before the early return because OnEnd pops before its own; the two must stay paired or
  // the depths go wrong.
  p.open.push_back(name);
  if (p.bad || p.tooLarge) return;
  if (p.propertyDepth > 0) {
    // Inside a property's value: written out with every namespace declared on its element.
    CStr qualified;
    CStr declarations;
    // The client's prefixes are replaced, as their declarations may stand on elements outside the
    // value. An element b in namespace urn:x becomes v0:b with xmlns:v0 declared on its own tag.
    if (!name.ns.IsEmpty()) {
      const CStr prefix = CStr::Format("v%d", p.prefixes++);
      qualified = prefix + ":" + name.name;
      declarations.Append(" xmlns:" + prefix + "=\"" + Text(name.ns.c_str()) + "\"");
    } else {
      qualified = name.name;
      // Cancels a default namespace that the surrounding answer might declare, which would
      // otherwise take this element in.
      declarations.Append(" xmlns=\"\"");
    }
    CStr tag("<");
    tag.Append(qualified);
    tag.Append(declarations);
    // Kept for OnEnd, as expat does not know the prefix made here.
    p.valueTags.push_back(qualified);
    for (const char** a = attributes; a && a[0]; a += 2) {
      const KDVolumeProperties::Name attribute = SplitName(a[0]);
      tag.Append(' ');
      // An attribute without a prefix is in no namespace whatever the default is, so only the
      // others need a declaration.
      if (!attribute.ns.IsEmpty()) {
        const CStr prefix = CStr::Format("v%d", p.prefixes++);
        tag.Append("xmlns:" + prefix + "=\"" + Text(attribute.ns.c_str()) + "\" " + prefix + ":");
      }
      tag.Append(attribute.name);
      tag.Append("=\"" + Text(a[1]) + "\"");
    }
    tag.Append('>');
    p.AppendValue(tag);
    return;
  }
  if (p.body == Parser::kPropertyUpdate) {
    if (depth == 0) {
      if (!IsDAV(name, "propertyupdate")) p.Fail("The body is not a propertyupdate");
    } else if (depth == 1) {
      // Other elements at this level are passed over. They leave inSet as it was, which does no
      // harm because depth 3 checks the names of both ancestors again.
      if (IsDAV(name, "set") || IsDAV(name, "remove")) p.inSet = IsDAV(name, "set");
    } else if (depth == 2) {
      // prop, inside set or remove
    } else if (depth == 3 && (IsDAV(p.open[1], "set") || IsDAV(p.open[1], "remove")) && IsDAV(p.open[2], "prop")) {
      if (name.ns.Length() + name.name.Length() > KDVolumeProperties::kMaxNameBytes) {
        p.Limit("A property name is longer than the volume keeps");
        return;
      }
      // Depth counts the ancestors, so one more is the stack's size with this element on it:
      // propertyupdate, set, prop and the property make 4. OnText and OnEnd compare the stack with
      // this number.
      p.propertyDepth = depth + 1;
      p.current = KDVolumeProperties::Instruction();
      p.current.set = p.inSet;
      p.current.property.name = name;
    }
    return;
  }
  // PROPFIND
  if (depth == 0) {
    if (!IsDAV(name, "propfind")) p.Fail("The body is not a propfind");
  } else if (depth == 1) {
    // When a body holds several of these, the last one decides the kind. An include sets none, so
    // it does not make a propfind complete by itself.
    if (IsDAV(name, "allprop")) {
      p.request->kind = KDVolumeProperties::Request::kAllProp;
      p.sawKind = true;
    } else if (IsDAV(name, "propname")) {
      p.request->kind = KDVolumeProperties::Request::kPropName;
      p.sawKind = true;
    } else if (IsDAV(name, "prop")) {
      p.request->kind = KDVolumeProperties::Request::kProp;
      p.sawKind = true;
    }
  } else if (depth == 2 && (IsDAV(p.open[1], "prop") || IsDAV(p.open[1], "include"))) {
    if (name.ns.Length() + name.name.Length() > KDVolumeProperties::kMaxNameBytes) {
      p.Limit("A property name is longer than the volume keeps");
      return;
    }
    // Names past the 4096th are left out without failing the request.
    if (p.request->names.size() < 4096) p.request->names.push_back(name);
  }
}

void OnEnd(void* user, const char*) {
  Parser& p = *static_cast<Parser*>(user);
  // Taken before the pop, so it counts the closing element too and equals propertyDepth just when
  // the property itself closes.
  const size_t depth = p.open.size();
  p.open.pop_back();
  if (p.bad || p.tooLarge || p.propertyDepth == 0) return;
  if (depth == p.propertyDepth) {
    p.propertyDepth = 0;
    p.valueTags.clear();
    p.instructions->push_back(std::move(p.current));
    // The move leaves current in an unspecified state, so it is replaced by a fresh one.
    p.current = KDVolumeProperties::Instruction();
    return;
  }
  if (p.valueTags.empty()) return;
  // An empty element in a value also comes through here, so it is stored as a start and an end
  // tag.
  p.AppendValue("</" + p.valueTags.back() + ">");
  p.valueTags.pop_back();
}

void OnText(void* user, const char* text, int length) {
  Parser& p = *static_cast<Parser*>(user);
  if (p.bad || p.tooLarge || p.propertyDepth == 0) return;
  const CStr piece(std::string_view(text, size_t(length)));
  // Only characters directly inside the property go to text; those of nested elements go to the
  // value alone. Expat may deliver one run of text in several calls, hence the appending.
  if (p.open.size() == p.propertyDepth) {
    p.current.text.Append(piece);
    if (p.current.text.Length() > KDVolumeProperties::kMaxValueBytes)
      p.Limit("A property value is longer than the volume keeps");
  }
  p.AppendValue(Text(piece.c_str()));
}

}  // namespace

namespace {

// Drives one parse for both body kinds and turns the Parser's flags into a result. The expat
// parser lives only within this call, so parser.xml is cleared after it is freed.
KDVolumeProperties::Parse Run(Parser& parser, const char* body, size_t length, CStr& reason) {
  XML_Parser xml = XML_ParserCreateNS("UTF-8", kSeparator);
  if (!xml) throw std::bad_alloc();
  parser.xml = xml;
  XML_SetUserData(xml, &parser);
  XML_SetElementHandler(xml, OnStart, OnEnd);
  XML_SetCharacterDataHandler(xml, OnText);
  // No document type: its entities are where a short text is made to expand.
  XML_SetStartDoctypeDeclHandler(xml, [](void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Parser*>(user)->Fail("A document type declaration is not accepted");
  });
  // XML_TRUE marks the body as complete, so an empty or cut-off one is an error rather than a wait
  // for more.
  const bool parsed = XML_Parse(xml, body, int(length), XML_TRUE) == XML_STATUS_OK;
  // A stop from a handler also makes XML_Parse fail; the test keeps the handler's own reason from
  // being mixed with expat's.
  if (!parsed && !parser.bad && !parser.tooLarge) parser.Fail(XML_ErrorString(XML_GetErrorCode(xml)));
  XML_ParserFree(xml);
  parser.xml = nullptr;
  reason = parser.reason;
  if (parser.tooLarge) return KDVolumeProperties::kTooLarge;
  return parser.bad ? KDVolumeProperties::kMalformed : KDVolumeProperties::kOK;
}

}  // namespace

KDVolumeProperties::Parse KDVolumeProperties::ParsePropertyUpdate(const char* body, size_t length,
                                                                  std::vector<Instruction>& instructions,
                                                                  CStr& reason) {
  // A parse that stops midway leaves the instructions read so far in the list, so it is to be used
  // only after kOK.
  instructions.clear();
  Parser parser;
  parser.body = Parser::kPropertyUpdate;
  parser.instructions = &instructions;
  return Run(parser, body, length, reason);
}

KDVolumeProperties::Parse KDVolumeProperties::ParsePropFind(const char* body, size_t length, Request& request,
                                                            CStr& reason) {
  request = Request();
  Parser parser;
  parser.body = Parser::kPropFind;
  parser.request = &request;
  const Parse result = Run(parser, body, length, reason);
  // Reached by well-formed bodies such as an empty propfind or one with only an include.
  if (result == kOK && !parser.sawKind) {
    reason = "The propfind names neither prop, allprop nor propname";
    return kMalformed;
  }
  return result;
}

// The value goes in as it is, being XML already, while the namespace is encoded for its attribute.
// With prefix number 3, color in urn:x becomes p3:color; the p keeps it apart from the v prefixes
// inside values.
CStr KDVolumeProperties::ElementXML(const Property& property, int prefixNumber) {
  const Name& n = property.name;
  if (n.ns.IsEmpty()) return "<" + n.name + " xmlns=\"\">" + property.value + "</" + n.name + ">";
  const CStr q = CStr::Format("p%d:", prefixNumber) + n.name;
  return "<" + q + CStr::Format(" xmlns:p%d=\"", prefixNumber) + Text(n.ns.c_str()) + "\">" + property.value + "</" +
         q + ">";
}

// For a name without a value; the namespace is declared on the element just as in ElementXML, so
// the result can stand anywhere in an answer.
CStr KDVolumeProperties::EmptyElementXML(const Name& n, int prefixNumber) {
  if (n.ns.IsEmpty()) return "<" + n.name + " xmlns=\"\"/>";
  return CStr::Format("<p%d:", prefixNumber) + n.name + CStr::Format(" xmlns:p%d=\"", prefixNumber) +
         Text(n.ns.c_str()) + "\"/>";
}
