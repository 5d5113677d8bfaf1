// kd-test-labels: threads
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelUTF8.h"
#include "foundation/xml/KXMLText.h"
#include "foundation/xmlrpc/KXRCallable.h"
#include "foundation/xmlrpc/KXRDispatcher.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "foundation/xmlrpc/KXRValue.h"
#include "tests/support/CatchKD.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/RecordingEvents.h"

namespace {

// Copies by the view's length, so bytes after an embedded zero would still be part of the result.
std::string Str(const CStr& s) { return std::string(s.View()); }
// Goes through string_view so that the length comes from the std::string and not from the first
// zero byte. The tests that put a zero byte inside a request depend on this.
CStr C(const std::string& s) { return CStr(std::string_view(s)); }

// The dispatcher's clock, moved by the tests.
std::atomic<int64_t> g_now{1700000000};
// Given to the dispatchers as their clock function. The value is atomic because the many-threads
// test advances it while other threads register and dispatch.
int64_t TestNow() { return g_now.load(); }

// Number of Target objects alive. Tests compare it before and after a step to see whether the
// dispatcher deleted an object and when; it is atomic because targets are made and destroyed on
// several threads.
std::atomic<int> g_live{0};

// "Echo" answers its arguments under their own names; "Who" answers the object's id;
// "Fail" throws from a nested place; "Delete" ends the object's life.
class Target : public KXRCallable {
 public:
  explicit Target(int id = 0) : id_(id) { g_live++; }
  ~Target() override { g_live--; }

  // Runs inside DispatchText or DispatchStream. What it adds to the response becomes the XML the
  // caller gets; what it throws reaches the caller of the dispatch as a KDException.
  void Invoke(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response) override {
    const CStr& method = call.MethodName();
    if (method == "Who") {
      response.AddParam("return", id_);
    } else if (method == "Echo") {
      response.AddParam("text", call.GetValueParam("text")->text);
      response.AddParam("size", call.GetInt64Param("size"));
      response.AddParam("info", *call.GetValueParam("info"));
    } else if (method == "Fail") {
      // The throw and the rethrow each record a location, so the caller finds two of them in the
      // exception. ATargetsExceptionReachesTheCallerWithItsChain counts them.
      try {
        KD_THROW(xFileNotFound, "nothing at %s", "here");
      } catch (KDException& e) {
        KD_RETHROW(e);
      }
    } else if (method == "Delete") {
      // Frees the handles first, without deletion, then asks for deletion once the call has
      // returned. The object must outlive this block because onDelete and id_ are still used
      // below. Called from within the object's own call, the removal returns instead of waiting
      // for that call to end.
      dispatcher.RemoveCallable(this, false);
      dispatcher.ReleaseAfterCall(this);
      if (onDelete) onDelete(*this);
      response.AddParam("return", id_);
    } else if (method == "DeleteAndFail") {
      // No RemoveCallable here: ReleaseAfterCall on its own also makes the handle find nothing,
      // and the object is deleted even though the call ends by throwing.
      dispatcher.ReleaseAfterCall(this);
      KD_THROW(xFailed, "after release");
    } else {
      KD_THROW(xMethodNotFound, "Method %s not recognized.", method);
    }
  }

  // Runs in the middle of "Delete", after the release and before the response is filled. Tests use
  // it to look at the dispatcher at that moment or to hold the call there. It may stay empty.
  std::function<void(Target&)> onDelete;

 private:
  int id_;
};

// Pastes both arguments in as they are, without escaping. The method name must therefore be valid
// XML text and params a run of complete param elements. With no params the element is still
// written, since a request without it is refused.
std::string Call(const std::string& method, const std::string& params = "") {
  return "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>" + params +
         "</params></methodCall>";
}

// The parameter that sends a call to a registered object instead of the default target. The value
// has to be an int: the same name with a string value is refused with a parse error.
std::string HandleParam(int handle) {
  return "<param name=\"objectHandle\"><value><int>" + std::to_string(handle) + "</int></value></param>";
}

// Hands out prepared chunks to DispatchStream.
struct Chunks {
  std::vector<std::string> parts;
  size_t next = 0;
  // Returning false ends the stream. Returning true with length 0 does not, so an empty part only
  // leads to another read. The user pointer is the Chunks object itself.
  static bool Read(char* buffer, size_t& length, size_t capacity, void* user) {
    auto* self = static_cast<Chunks*>(user);
    if (self->next == self->parts.size()) return false;
    const std::string& part = self->parts[self->next++];
    // One part is handed over per read and is not split here, so a part has to fit the capacity.
    EXPECT_LE(part.size(), capacity);
    part.copy(buffer, part.size());
    length = part.size();
    return true;
  }
};

CStr Stream(KXRDispatcher& d, KXRCallable* target, std::vector<std::string> parts) {
  // The reader's position lives in this local, which is enough because DispatchStream finishes
  // reading before it returns. Only parts is initialised from the list; next keeps its default of
  // 0.
  Chunks chunks{std::move(parts)};
  return d.DispatchStream(target, Chunks::Read, &chunks);
}

class KXRDispatcherTest : public ::testing::Test {
 protected:
  // Each test starts from the same second. The fixture's members are built before SetUp runs, so a
  // clock read in the dispatcher's constructor would still see the value left by the test before.
  void SetUp() override { g_now = 1700000000; }
  // Runs while dispatcher_ still exists. A target that a test leaves in its ownership therefore
  // counts as alive here and fails the check, so tests must remove such objects themselves.
  void TearDown() override { EXPECT_EQ(g_live.load(), liveAtStart_); }

  KXRDispatcher dispatcher_{TestNow};
  // Taken anew for each test, so a target leaked by one test does not also fail the ones after it.
  int liveAtStart_ = g_live.load();
};

// ---- the handle table ----

// The object a handle finds now, or null.
KXRCallable* Find(KXRDispatcher& d, int handle) { return d.FindCallable(handle).get(); }

// The low eight bits of a handle are its slot number; the bits above tell one registration of that
// slot from another. A lookup succeeds only when both parts fit, which is what the stale and
// made-up handles below try out.
TEST_F(KXRDispatcherTest, HandlesNameTheirSlotAndOneRegistrationOnly) {
  Target a, b;
  // A null object takes no slot: a, registered next, still gets slot 0.
  EXPECT_EQ(dispatcher_.AddCallable(nullptr), -1);
  const int ha = dispatcher_.AddCallable(&a);
  EXPECT_EQ(ha & 0xFF, 0);
  EXPECT_EQ(Find(dispatcher_, ha), &a);
  const int hb = dispatcher_.AddCallable(&b);
  EXPECT_EQ(hb & 0xFF, 1);
  EXPECT_EQ(Find(dispatcher_, hb), &b);

  // Same upper bits as ha but slot 255, where nothing is registered.
  EXPECT_EQ(Find(dispatcher_, ha | 0xFF), nullptr);
  EXPECT_EQ(Find(dispatcher_, ha + 2), nullptr);  // a free slot

  // A freed slot taken again within the same second answers only the new handle.
  dispatcher_.RemoveHandle(ha, false);
  EXPECT_EQ(Find(dispatcher_, ha), nullptr);
  // Slot 0 is free again and is preferred to slot 2. For a moment b is reachable through two
  // handles, hb in slot 1 and this one.
  const int again = dispatcher_.AddCallable(&b);
  EXPECT_EQ(again & 0xFF, 0);
  EXPECT_NE(again, ha);
  EXPECT_EQ(Find(dispatcher_, ha), nullptr) << "a stale handle reaches nothing";
  EXPECT_EQ(Find(dispatcher_, again), &b);
  dispatcher_.RemoveHandle(again, false);
  int previous = again;
  // The clock stands still and slot 0 is the lowest free one each time, so the thousand
  // registrations share both second and slot. Only the upper bits can tell a handle from the one
  // before it.
  for (int i = 0; i < 1000; i++) {
    const int h = dispatcher_.AddCallable(&a);
    EXPECT_NE(h, previous) << "the slot's last handle came back";
    EXPECT_EQ(Find(dispatcher_, previous), nullptr);
    previous = h;
    dispatcher_.RemoveHandle(h, false);
  }

  // Removing by object frees every slot that holds it.
  const int b2 = dispatcher_.AddCallable(&b);
  // At this point b sits in slot 1 under hb and in slot 0 under b2, so one removal has to clear
  // two slots.
  dispatcher_.RemoveCallable(&b, false);
  EXPECT_EQ(Find(dispatcher_, b2), nullptr);
  EXPECT_EQ(Find(dispatcher_, hb), nullptr);
}

// Handles made at the same second by dispatchers made at the same second differ: their
// upper bits come from the random generator, not from the clock.
TEST_F(KXRDispatcherTest, HandlesCannotBeGuessedFromTheClock) {
  Target a;
  std::set<int> handles;
  for (int i = 0; i < 8; i++) {
    // A fresh dispatcher puts its first object in slot 0, so the low bytes agree and any
    // difference lies in the upper bits. The target outlives each dispatcher because AddCallable
    // does not hand over ownership.
    KXRDispatcher other(TestNow);
    handles.insert(other.AddCallable(&a));
  }
  // Seven or eight different handles out of eight are enough. Random upper bits may collide by
  // chance, so asking for eight could fail without a defect.
  EXPECT_GT(handles.size(), 6u);
  for (int h : handles) EXPECT_EQ(h & 0xFF, 0);
}

TEST_F(KXRDispatcherTest, RemovalDeletesOnlyWhenAsked) {
  auto* a = new Target;
  auto* b = new Target;
  auto* loose = new Target;
  const int ha = dispatcher_.AddCallable(a);
  const int hb = dispatcher_.AddCallable(b);
  dispatcher_.RemoveHandle(ha, true);
  // This is slot 2 with hb's upper bits. Asking for deletion through a handle that names nothing
  // deletes nothing, and b stays registered.
  dispatcher_.RemoveHandle(hb + 1, true);  // no such handle
  EXPECT_EQ(Find(dispatcher_, hb), b);
  dispatcher_.RemoveCallable(b, true);
  dispatcher_.RemoveCallable(loose, true);  // deleted though never registered
  EXPECT_EQ(g_live.load(), liveAtStart_);
}

// An object registered twice and deleted through one handle is reachable through
// neither: a call through the other handle would run in freed memory.
TEST_F(KXRDispatcherTest, DeletingThroughOneHandleFreesEveryHandleOfTheObject) {
  auto* a = new Target(7);
  const int first = dispatcher_.AddCallable(a);
  const int second = dispatcher_.AddCallable(a);
  ASSERT_NE(first, second);
  dispatcher_.RemoveHandle(first, true);
  // Checked before the lookup below: the object is already gone, so the second handle must no
  // longer lead to it.
  EXPECT_EQ(g_live.load(), liveAtStart_);
  EXPECT_EQ(Find(dispatcher_, second), nullptr);
  const KDException e = CatchKD([&] { dispatcher_.DispatchText(nullptr, C(Call("Who", HandleParam(second)))); });
  EXPECT_EQ(e.code, xBadObjectHandle);
}

TEST_F(KXRDispatcherTest, TheLeastRecentlyUsedSlotIsTakenOverWhenAllAreInUse) {
  RecordingEvents events;
  // The sink points at a local and the debug level outlasts the test, so both are put back before
  // the test returns, ahead of the check on the recorded lines.
  SetApplicationEventsSink(&events);
  const int level = DebugLevel();
  SetDebugLevel(3);
  std::vector<std::unique_ptr<Target>> targets;
  std::vector<int> handles;
  // Registers one object per second, so slot i was last used at second i after the start and the
  // order of use has no ties.
  for (int i = 0; i < KXRDispatcher::kSlotCount; i++) {
    targets.push_back(std::make_unique<Target>(i));
    handles.push_back(dispatcher_.AddCallable(targets.back().get()));
    EXPECT_EQ(handles.back() & 0xFF, i);
    g_now++;
  }
  // Slot 0 is oldest but used again now; slot 1 becomes the least recently used.
  EXPECT_EQ(Find(dispatcher_, handles[0]), targets[0].get());
  g_now++;

  Target newcomer(999);
  const int h = dispatcher_.AddCallable(&newcomer);
  EXPECT_EQ(h & 0xFF, 1);
  EXPECT_NE(h, handles[1]);
  EXPECT_EQ(Find(dispatcher_, handles[1]), nullptr);
  EXPECT_EQ(Find(dispatcher_, h), &newcomer);
  EXPECT_EQ(Find(dispatcher_, handles[0]), targets[0].get());
  // The targets and the newcomer are alive. The object that lost slot 1 came in through
  // AddCallable, so the dispatcher drops its handle but does not delete it.
  EXPECT_EQ(g_live.load(), liveAtStart_ + KXRDispatcher::kSlotCount + 1);  // nobody deleted
  SetApplicationEventsSink(nullptr);
  SetDebugLevel(level);
  bool logged = false;
  for (const std::string& line : events.Lines())
    logged |= line.find("All callable slots in-use, reusing oldest") != std::string::npos;
  EXPECT_TRUE(logged);

  // Among equals the lowest slot goes first; taken over within the second it was
  // registered in, its old handle still finds nothing.
  KXRDispatcher same(TestNow);
  std::vector<int> sameHandles;
  // The clock is not moved between these registrations, so the slots tie for the time of last use.
  for (auto& t : targets) sameHandles.push_back(same.AddCallable(t.get()));
  const int taken = same.AddCallable(&newcomer);
  EXPECT_EQ(taken & 0xFF, 0);
  EXPECT_NE(taken, sameHandles[0]);
  EXPECT_EQ(Find(same, sameHandles[0]), nullptr);
  EXPECT_EQ(Find(same, taken), &newcomer);
}

// ---- dispatching ----

TEST_F(KXRDispatcherTest, CallsGoToTheNamedObjectOrTheDefaultTarget) {
  // The ids differ so that the number in the response tells which object ran.
  Target fallback(1), named(2);
  const int h = dispatcher_.AddCallable(&named);
  EXPECT_EQ(Str(dispatcher_.DispatchText(&fallback, C(Call("Who")))),
            "<?xml version=\"1.0\"?><methodResponse><params>"
            "<param name=\"return\"><value><int>1</int></value></param></params></methodResponse>");
  KXRMethodResponse r;
  r.FromXML(dispatcher_.DispatchText(&fallback, C(Call("Who", HandleParam(h)))).c_str());
  EXPECT_EQ(r.GetIntParam("return"), 2);
}

TEST_F(KXRDispatcherTest, RequestsThatCannotRunSayWhy) {
  Target fallback;
  // Gives the table below a handle that was valid once. Together with handle 0 it shows that a
  // handle that finds nothing is an error and does not fall back to the default target, although
  // one is supplied.
  const int h = dispatcher_.AddCallable(&fallback);
  dispatcher_.RemoveHandle(h, false);  // slot 0 free again
  struct Case {
    std::string request;
    KXRCallable* target;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {Call("Who", HandleParam(0)), &fallback, xBadObjectHandle, "Unable to find target object methodCall (Who)"},
      {Call("Who", HandleParam(h)), &fallback, xBadObjectHandle, "Unable to find target object methodCall (Who)"},
      {Call("Who"), nullptr, xBadObjectHandle, "Unable to find target object methodCall (Who)"},
      {Call("Nope"), &fallback, xMethodNotFound, "Method Nope not recognized."},
      {Call("Who", "<param name=\"objectHandle\"><value><string>1</string></value></param>"), &fallback,
       xXMLParseFailed, "Expected int/i4 value not found"},
      {"<methodCall><methodName>Who</methodName><Params></Params></methodCall>", &fallback, xXMLParseFailed,
       "Expected params element."},
      {"<methodCall><methodName>Who</methodName></methodCall>", &fallback, xXMLParseFailed, ""},
      {"<methodCall><params></params></methodCall>", &fallback, xXMLParseFailed, ""},
      {"<call><methodName>Who</methodName><params></params></call>", &fallback, xXMLParseFailed, ""},
      {"not xml", &fallback, xXMLParseFailed, ""},
  };
  for (const Case& c : cases) {
    const KDException e = CatchKD([&] { dispatcher_.DispatchText(c.target, C(c.request)); });
    EXPECT_EQ(e.code, c.code) << c.request;
    // Compares the whole text, so an empty message in the table demands that the exception carries
    // no details.
    EXPECT_EQ(Str(e.errorDetails), c.message) << c.request;
  }
}

TEST_F(KXRDispatcherTest, ATargetsExceptionReachesTheCallerWithItsChain) {
  Target fallback;
  const KDException e = CatchKD([&] { dispatcher_.DispatchText(&fallback, C(Call("Fail"))); });
  EXPECT_EQ(e.code, xFileNotFound);
  EXPECT_EQ(Str(e.errorDetails), "nothing at here");
  // One location from the throw in "Fail" and one from its rethrow.
  EXPECT_EQ(e.LocationCount(), 2);
}

// Holds characters of two, three and four UTF-8 bytes, entities, character references, a number
// beyond 32 bits sent as a string with the prefix _i8:, and a struct with an array whose second
// value has no type element. Cutting this text at each byte therefore also cuts through sequences,
// references and tags.
const std::string& EchoRequest() {
  static const std::string request =
      Call("Echo",
           "<param name=\"text\"><value><string>caf\xc3\xa9 \xe2\x82\xac &lt;&amp;&#xFDD1;&#xFDD0;&#xFDD5; "
           "\xf0\x9f\x98\x80</string></value></param>"
           "<param name=\"size\"><value><string>_i8:-5000000000</string></value></param>"
           "<param name=\"info\"><value><struct>"
           "<member><name>path</name><value><string>/tmp/\xc3\xa4</string></value></member>"
           "<member><name>list</name><value><array><data><value><i4>1</i4></value><value>two</value></data></array></"
           "value></member>"
           "</struct></value></param>");
  return request;
}

TEST_F(KXRDispatcherTest, AStreamSplitAnywhereDispatchesAlike) {
  Target fallback;
  const std::string& request = EchoRequest();
  // The answer to the request read in one piece is the reference that the splits below are
  // compared with.
  const std::string whole = Str(Stream(dispatcher_, &fallback, {request}));
  EXPECT_EQ(Str(dispatcher_.DispatchText(&fallback, C(request))), whole);
  KXRMethodResponse r;
  r.FromXML(whole.c_str());
  CStr text;
  r.GetStringParam("text", text);
  // The reference to U+FDD1 reads back as byte 1. U+FDD0 followed by U+FDD5 reads back as U+FDD5
  // alone, because U+FDD0 is the escape in front of a noncharacter that belongs to the text.
  EXPECT_EQ(Str(text), "caf\xc3\xa9 \xe2\x82\xac <&\x01\xef\xb7\x95 \xf0\x9f\x98\x80");
  EXPECT_EQ(r.GetInt64Param("size"), -5000000000LL);

  // Runs through both ends, so the first and the last round have an empty part: at 0 the stream
  // starts with an empty read, at request.size() it ends with one.
  for (size_t at = 0; at <= request.size(); at++)
    ASSERT_EQ(Str(Stream(dispatcher_, &fallback, {request.substr(0, at), request.substr(at)})), whole) << at;
  std::vector<std::string> bytes;
  for (char c : request) bytes.emplace_back(1, c);
  bytes.insert(bytes.begin() + 10, "");  // an empty read is no end
  EXPECT_EQ(Str(Stream(dispatcher_, &fallback, bytes)), whole);
}

TEST_F(KXRDispatcherTest, StreamsThatDoNotParseAreRefused) {
  Target fallback;
  struct Case {
    std::vector<std::string> parts;
    const char* message;
  };
  const std::string call = Call("Who");
  const Case cases[] = {
      {{"<methodCall><methodName>Who</methodName><params></params>"}, "Parse Error: "},  // never closed
      {{"<methodCall>", "</wrong>"}, "Parse Error: mismatched tag (</wrong>)"},
      // A zero byte inside a chunk is refused, not taken as the chunk's end.
      {{call + std::string(1, '\0') + "trailing garbage"}, "Parse Error: "},
      {{call.substr(0, 20) + std::string(1, '\0') + call.substr(20)}, "Parse Error: "},
      {{}, "Parse Error: "},
      // Entities could blow a small request up; requests have no use for a DTD.
      {{"<!DOCTYPE methodCall [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>" + call},
       "Parse Error: document type declaration refused"},
  };
  for (const Case& c : cases) {
    const KDException e = CatchKD([&] { Stream(dispatcher_, &fallback, c.parts); });
    EXPECT_EQ(e.code, xXMLParseFailed);
    // rfind with position 0 finds the message only at the very start, so this is a prefix test.
    // The table leaves out what follows the prefix.
    EXPECT_EQ(Str(e.errorDetails).rfind(c.message, 0), 0u) << Str(e.errorDetails);
  }
  // A whole text cut short is not run on what was read of it.
  EXPECT_EQ(CatchKD([&] {
              dispatcher_.DispatchText(&fallback, "<methodCall><methodName>Who</methodName><params></params>");
            }).code,
            xXMLParseFailed);
  // The XML declaration takes the first 21 bytes, so offset 30 lies inside the methodCall start
  // tag and the zero byte lands in the middle of the element name.
  const std::string withZero = call.substr(0, 30) + std::string(1, '\0') + call.substr(30);
  EXPECT_EQ(CatchKD([&] { dispatcher_.DispatchText(&fallback, C(withZero)); }).code, xXMLParseFailed);
}

// A message quotes at most the head of what came in, its control bytes escaped.
TEST_F(KXRDispatcherTest, RefusalsQuoteOnlyTheHeadOfTheRequest) {
  Target fallback;
  std::string chunk = "<methodCall><a>\r\n";
  // The 4 leaves room for the closing tag appended next, so the chunk is exactly as large as one
  // read may deliver.
  chunk += std::string(KXRDispatcher::kReadCapacity - chunk.size() - 4, 'x');
  chunk += "</b>";
  ASSERT_EQ(chunk.size(), KXRDispatcher::kReadCapacity);
  const std::string longName(10000, 'n');
  // Three ways to a message that quotes the input: a mismatched tag, a document that ends too
  // early, and a well-formed call with a very long method name and no object to run it.
  const KDException refusals[] = {
      CatchKD([&] { Stream(dispatcher_, &fallback, {chunk}); }),
      CatchKD([&] { Stream(dispatcher_, &fallback, {"<methodCall>\n" + std::string(3000, 'y')}); }),
      CatchKD([&] { dispatcher_.DispatchText(nullptr, C(Call("a\n" + longName))); }),
  };
  const char* starts[] = {"Parse Error: mismatched tag (<methodCall><a>\\r\\nxxx",
                          "Parse Error: no element found (<methodCall>\\nyyy",
                          "Unable to find target object methodCall (a\\nnnn"};
  for (size_t i = 0; i < std::size(refusals); i++) {
    const std::string details = Str(refusals[i].errorDetails);
    SCOPED_TRACE(details.substr(0, 80));
    EXPECT_EQ(details.rfind(starts[i], 0), 0u);
    // The third input alone has more than 10000 characters, so staying below this bound shows that
    // the quote was cut.
    EXPECT_LT(details.size(), 1100u);
    // The explicit length of 3 puts the zero byte into the search set; without it the string would
    // end after the line feed and zero bytes would go unnoticed.
    EXPECT_EQ(details.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
  }
}

TEST_F(KXRDispatcherTest, OversizedRequestsAreRefusedEarly) {
  Target fallback;
  // A plain call to "Who" has 91 bytes and fits. The padded one below has 241 more, 332 in all,
  // and does not.
  dispatcher_.SetRequestLimit(100);
  const std::string request = Call("Who", "<param name=\"pad\"><value>" + std::string(200, 'x') + "</value></param>");
  for (const KDException& e : {CatchKD([&] {
                                 // The first chunk has 90 bytes and stays within the limit, so the
                                 // refusal has to come when the second one arrives.
                                 Stream(dispatcher_, &fallback, {request.substr(0, 90), request.substr(90)});
                               }),
                               CatchKD([&] { dispatcher_.DispatchText(&fallback, C(request)); })}) {
    EXPECT_EQ(e.code, xXMLParseFailed);
    EXPECT_EQ(Str(e.errorDetails), "Request larger than 100 bytes");
  }
  // Accepted under the same limit, which also shows that the two refusals left the dispatcher
  // usable.
  EXPECT_FALSE(dispatcher_.DispatchText(&fallback, C(Call("Who"))).IsEmpty());
}

TEST_F(KXRDispatcherTest, RequestsThatNeedTooMuchMemoryAreRefusedWhileParsed) {
  Target fallback;
  EXPECT_EQ(dispatcher_.MemoryLimit(), KXRDispatcher::kDefaultMemoryLimit);
  dispatcher_.SetMemoryLimit(1 << 20);
  // 200 KB of empty elements parse into some 4 MB.
  std::string flood;
  while (flood.size() < 200000) flood += "<a/>";
  const std::string request = Call("Who", "<param name=\"pad\"><value>" + flood + "</value></param>");
  std::vector<std::string> parts;
  // Cuts the request into pieces of at most the read capacity, since Chunks::Read does not split a
  // part that is too long.
  for (size_t at = 0; at < request.size(); at += KXRDispatcher::kReadCapacity)
    parts.push_back(request.substr(at, KXRDispatcher::kReadCapacity));
  for (const KDException& e : {CatchKD([&] { Stream(dispatcher_, &fallback, parts); }),
                               CatchKD([&] { dispatcher_.DispatchText(&fallback, C(request)); })}) {
    EXPECT_EQ(e.code, xXMLParseFailed);
    EXPECT_EQ(Str(e.errorDetails).rfind("Parse Error: memory limit exceeded", 0), 0u) << Str(e.errorDetails);
  }
  // Zero turns the limit off. The same request now runs, so the refusals above were due to memory
  // and not to its content.
  dispatcher_.SetMemoryLimit(0);
  EXPECT_FALSE(dispatcher_.DispatchText(&fallback, C(request)).IsEmpty());
}

// What a target converts from the request counts against the same limit as the parse:
// a request that parses within it cannot make its target build values beyond it.
TEST_F(KXRDispatcherTest, ValuesATargetConvertsCountAgainstTheMemoryLimit) {
  struct Converter : KXRCallable {
    void Invoke(KXRDispatcher&, KXRMethodCall& call, KXRMethodResponse& response) override {
      // Must come before GetValueParam, which builds the values from the parsed document. The peak
      // taken here is the cost of the parse alone, and the limits below are worked out from it.
      parsed = call.Document().MemoryPeak();
      response.AddParam("count", call.GetValueParam("list")->arrayValue->Count());
    }
    size_t parsed = 0;
  } target;
  constexpr size_t kItems = 20000;
  std::string items;
  for (size_t i = 0; i < kItems; i++) items += "<value><int>1</int></value>";
  const std::string request =
      Call("Count", "<param name=\"list\"><value><array><data>" + items + "</data></array></value></param>");
  dispatcher_.SetMemoryLimit(0);
  EXPECT_FALSE(dispatcher_.DispatchText(&target, C(request)).IsEmpty());
  const size_t parsed = target.parsed;

  // Room for the parse but not for the values (each item takes at least its value
  // object): refused.
  dispatcher_.SetMemoryLimit(parsed + kItems * sizeof(KXRValue) / 2);
  const KDException e = CatchKD([&] { dispatcher_.DispatchText(&target, C(request)); });
  EXPECT_EQ(e.code, xXMLParseFailed);
  EXPECT_EQ(Str(e.errorDetails).rfind("Parse Error: memory limit exceeded", 0), 0u) << Str(e.errorDetails);
  // Room for both: it runs.
  dispatcher_.SetMemoryLimit(parsed + kItems * (sizeof(KXRValue) + 64) * 2);
  EXPECT_FALSE(dispatcher_.DispatchText(&target, C(request)).IsEmpty());
}

// Inputs the fuzzer (fuzz/xmlrpc_fuzz.cpp) once failed on: each dispatches, or fails
// with a KDException whose fault reads back as the same exception.
TEST_F(KXRDispatcherTest, FuzzerFindingsDispatchOrFailWithAReadableFault) {
  const char* root = std::getenv("KD_TEST_SOURCE_DIR");
  // The inputs are found through the environment, so running the test without that variable is a
  // failure and not a silent pass.
  ASSERT_NE(root, nullptr);
  const std::filesystem::path folder = std::filesystem::path(root) / "fuzz" / "regressions" / "xmlrpc";
  int inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string request((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    inputs++;
    Target fallback;
    try {
      KXRMethodResponse r;
      // Reading the response is inside the try as well, so a KDException raised there takes the
      // same way through the fault check as one from the dispatch.
      r.FromXML(Stream(dispatcher_, &fallback, {request}).c_str());
    } catch (const KDException& e) {
      KXRMethodResponse fault;
      // The round trip: exception to fault, fault to XML text, text back to a response, and its
      // fault string back to an exception. The code must survive for each input; the details are
      // compared only when they are valid UTF-8.
      fault.SetFaultFromException(e);
      KXRMethodResponse read;
      read.FromXML(fault.Text().c_str());
      const KDException back = KXRMethodResponse::ExceptionFromXML(read.FaultString().c_str());
      EXPECT_EQ(back.code, e.code) << entry.path();
      if (IsValidUTF8(e.errorDetails.c_str())) {
        EXPECT_EQ(Str(back.errorDetails), Str(XMLUnescapeControlChars(e.errorDetails))) << entry.path();
      }
    }
  }
  // An empty folder would otherwise let the test pass without having tried anything.
  EXPECT_GT(inputs, 0);
}

// ---- releasing objects through their own calls ----

TEST_F(KXRDispatcherTest, AnObjectDeletingItselfGoesOnlyAfterItsResponse) {
  Target fallback;
  auto* logger = new Target(7);
  const int h = dispatcher_.AddCallable(logger);
  bool handleGone = false;
  // Called after the release but before the response is filled: the handle must already find
  // nothing while the object is still there to run the hook.
  logger->onDelete = [&](Target&) { handleGone = dispatcher_.FindCallable(h).get() == nullptr; };
  const int before = g_live.load();
  const CStr response = dispatcher_.DispatchText(&fallback, C(Call("Delete", HandleParam(h))));
  EXPECT_TRUE(handleGone);
  EXPECT_EQ(g_live.load(), before - 1);
  KXRMethodResponse r;
  r.FromXML(response.c_str());
  // The id is added to the response after the object released itself, so a correct 7 shows that
  // the object was still intact then.
  EXPECT_EQ(r.GetIntParam("return"), 7);

  // Released outside any call: deleted when the next call completes.
  auto* loose = new Target;
  dispatcher_.AddCallable(loose);
  dispatcher_.ReleaseAfterCall(loose);
  dispatcher_.ReleaseAfterCall(loose);  // once is enough
  // With the logger gone and this object added, the count is back at before: a release outside a
  // call deletes nothing yet.
  EXPECT_EQ(g_live.load(), before);
  dispatcher_.DispatchText(&fallback, C(Call("Who")));
  EXPECT_EQ(g_live.load(), before - 1);

  // A call that fails after its object released itself still ends that object.
  auto* failing = new Target;
  const int hf = dispatcher_.AddCallable(failing);
  EXPECT_EQ(CatchKD([&] { dispatcher_.DispatchText(&fallback, C(Call("DeleteAndFail", HandleParam(hf)))); }).code,
            xFailed);
  EXPECT_EQ(g_live.load(), before - 1);
  EXPECT_EQ(dispatcher_.FindCallable(hf).get(), nullptr);
}

TEST_F(KXRDispatcherTest, AReleasedObjectSurvivesACallCompletingOnAnotherThread) {
  Target fallback;
  auto* logger = new Target(7);
  const int h = dispatcher_.AddCallable(logger);
  std::mutex m;
  std::condition_variable cv;
  bool released = false, otherDone = false;
  std::atomic<int> liveWhileWaiting{-1};
  // Holds the logger's call open on its own thread, after the release, until the main thread has
  // completed another call. The wait gives up the mutex, so the main thread can get in to set
  // otherDone.
  logger->onDelete = [&](Target&) {
    std::unique_lock<std::mutex> lock(m);
    released = true;
    cv.notify_all();
    cv.wait(lock, [&] { return otherDone; });
    liveWhileWaiting = g_live.load();  // the logger is still here to run this
  };
  const int before = g_live.load();
  GuardedThread deleting([&] { dispatcher_.DispatchText(&fallback, C(Call("Delete", HandleParam(h)))); });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return released; });
  }
  // Completing a call is what deletes released objects. Here that must leave out the logger, whose
  // own call has not returned.
  dispatcher_.DispatchText(&fallback, C(Call("Who")));  // completes while the logger's call runs
  {
    std::lock_guard<std::mutex> lock(m);
    otherDone = true;
    cv.notify_all();
  }
  deleting.join();
  // The starting value of -1 would also fail this check, so it shows that the hook ran to its end.
  EXPECT_EQ(liveWhileWaiting.load(), before);
  EXPECT_EQ(g_live.load(), before - 1);
}

// "Wait" blocks until the test lets it go, then reads its own state: deleted under the
// call, it would read freed memory.
class BlockingTarget : public Target {
 public:
  explicit BlockingTarget(int id) : Target(id), id_(id) {}
  // Methods other than "Wait" go on to Target, so "Delete" can run on the same object from another
  // thread while a "Wait" is blocked in it.
  void Invoke(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response) override {
    if (call.MethodName() != "Wait") return Target::Invoke(dispatcher, call, response);
    std::unique_lock<std::mutex> lock(m_);
    entered_++;
    cv_.notify_all();
    // go_ is not reset, so a "Wait" that arrives after Go() passes straight through. After waking,
    // the call still reads id_ and unlocks m_ on its way out, so the object has to exist until
    // Invoke has returned.
    cv_.wait(lock, [&] { return go_; });
    response.AddParam("return", id_);
  }
  // Returns once at least that many calls are inside "Wait". Without it a test could remove the
  // object before the call had reached it and would miss the case it is after.
  void AwaitEntered(int calls) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return entered_ >= calls; });
  }
  void Go() {
    std::lock_guard<std::mutex> lock(m_);
    go_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool go_ = false;
  int id_;
};

TEST_F(KXRDispatcherTest, AnObjectRemovedDuringACallLivesUntilTheCallReturns) {
  Target fallback;
  // How the object is removed while a call into it waits, on the test's own thread.
  const std::function<void(KXRDispatcher&, BlockingTarget*, int)> removals[] = {
      [](KXRDispatcher& d, BlockingTarget*, int h) { d.RemoveHandle(h, true); },
      [](KXRDispatcher& d, BlockingTarget* t, int) { d.RemoveCallable(t, true); },
      [](KXRDispatcher& d, BlockingTarget* t, int) { d.ReleaseAfterCall(t); },
      // Its own "Delete", called on another thread, which returns first.
      [&](KXRDispatcher& d, BlockingTarget*, int h) { d.DispatchText(&fallback, C(Call("Delete", HandleParam(h)))); },
  };
  // Each way of removal gets a new object, because each one ends in its deletion.
  for (const auto& remove : removals) {
    auto* target = new BlockingTarget(5);
    const int h = dispatcher_.AddCallable(target);
    const int before = g_live.load();
    std::string answer;
    GuardedThread caller([&] { answer = Str(dispatcher_.DispatchText(&fallback, C(Call("Wait", HandleParam(h))))); });
    target->AwaitEntered(1);
    remove(dispatcher_, target, h);
    // Counts fallback and target. The removal has returned by now, yet the object stays alive
    // while the handle already finds nothing.
    EXPECT_EQ(g_live.load(), before) << "deleted while its call runs";
    EXPECT_EQ(Find(dispatcher_, h), nullptr);
    target->Go();
    caller.join();
    EXPECT_NE(answer.find("<int>5</int>"), std::string::npos);
    // Checked after the join, when the waiting call has returned. In the last case two calls were
    // in the object, and the end of "Delete" alone was not enough to delete it.
    EXPECT_EQ(g_live.load(), before - 1) << "deleted once its last call returned";
  }
}

TEST_F(KXRDispatcherTest, RemovalWithoutDeletionWaitsForTheCallsToEnd) {
  Target fallback;
  // On the stack, so it may be removed but not deleted by the dispatcher. The caller of such a
  // removal has to know when the object is no longer in use, which is why the removal blocks.
  BlockingTarget target(6);
  const int h = dispatcher_.AddCallable(&target);
  GuardedThread caller([&] { dispatcher_.DispatchText(&fallback, C(Call("Wait", HandleParam(h)))); });
  target.AwaitEntered(1);
  std::atomic<bool> removed{false};
  GuardedThread remover([&] {
    dispatcher_.RemoveCallable(&target, false);
    removed = true;
  });
  // Waits until the remover is counted as waiting for the calls to end. Without this step, removed
  // could be false merely because the thread had not started yet.
  ASSERT_TRUE(Eventually([&] { return dispatcher_.IdleWaiters() == 1; }));
  EXPECT_FALSE(removed.load()) << "the owner could delete the object under the call";
  EXPECT_EQ(Find(dispatcher_, h), nullptr) << "the handle is gone at once";
  target.Go();
  caller.join();
  remover.join();
  EXPECT_TRUE(removed.load());
}

TEST_F(KXRDispatcherTest, ManyThreadsRegisterDispatchAndRemoveAtOnce) {
  Target fallback;
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  std::atomic<int> wrong{0};
  std::vector<GuardedThread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        // The id is unique across threads because i stays below 150: thread 2 in round 7 uses
        // 2007. A call that reached another thread's object would answer a different number.
        auto* target = new Target(t * 1000 + i);
        const int h = dispatcher_.AddCallable(target);
        KXRMethodResponse r;
        r.FromXML(dispatcher_.DispatchText(&fallback, C(Call("Who", HandleParam(h)))).c_str());
        if (r.GetIntParam("return") != t * 1000 + i) wrong++;
        // Odd rounds delete through the handle and even rounds let the object delete itself, so
        // both ways run against each other. A thread has one object registered at a time, so at
        // most four slots are in use and none is taken over.
        if (i % 2)
          dispatcher_.RemoveHandle(h, true);
        else
          dispatcher_.DispatchText(&fallback, C(Call("Delete", HandleParam(h))));
        // Moves the clock in 10 of the 150 rounds of each thread, so registrations fall both
        // within one second and in different ones.
        if (i % 16 == 0) g_now++;
      }
    });
  }
  for (GuardedThread& t : threads) t.join();
  // Deletion is checked in TearDown, where each of the 600 targets must be gone.
  EXPECT_EQ(wrong.load(), 0);
}

// ---- callers, owned objects ----

KXRCaller Uid(int uid) {
  KXRCaller caller;
  caller.uid = uid;
  return caller;
}

// A handle answers only the identity it was registered for; anyone else gets 110 as for
// a handle that names nothing.
TEST_F(KXRDispatcherTest, AHandleAnswersOnlyTheIdentityThatGotIt) {
  Target fallback(1);
  auto* mine = new Target(5);
  const int h = dispatcher_.AddOwned(std::unique_ptr<KXRCallable>(mine), Uid(1000).Identity());
  KXRCaller token;
  token.tokenHolder = true;
  KXRCaller relay;
  relay.front = KXRCaller::kRelay;
  relay.party = "party-1";
  // A separate caller object with the same uid. It reaches the target, so the identity comes from
  // the caller's values and not from the object that carried them.
  KXRCaller sameUidOtherConnection = Uid(1000);
  struct Case {
    const char* who;
    KXRCaller* caller;
    bool reaches;
  };
  KXRCaller other = Uid(1001), root = Uid(0), nobody;
  const Case cases[] = {
      {"the uid that got it", &sameUidOtherConnection, true},
      {"another uid", &other, false},
      {"root", &root, false},
      {"the token holder", &token, false},
      {"a relay party", &relay, false},
      {"an unidentified caller", &nobody, false},
      {"the process itself", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    const std::string request = Call("Who", HandleParam(h));
    if (c.reaches) {
      KXRMethodResponse r;
      r.FromXML(dispatcher_.DispatchText(&fallback, C(request), c.caller).c_str());
      EXPECT_EQ(r.GetIntParam("return"), 5);
    } else {
      const KDException e = CatchKD([&] { dispatcher_.DispatchText(&fallback, C(request), c.caller); });
      // The error comes although a default target is supplied: a caller with the wrong identity is
      // not passed on to the fallback.
      EXPECT_EQ(e.code, xBadObjectHandle);
    }
  }
  EXPECT_EQ(dispatcher_.FindCallable(h, Uid(1000).Identity()).get(), mine);
  // The lookup without an identity does not find the object either, just as the process itself is
  // refused in the table.
  EXPECT_EQ(Find(dispatcher_, h), nullptr);
  // Removal takes the handle alone, without an identity. The object has to go here because
  // TearDown counts before the fixture's dispatcher is destroyed.
  dispatcher_.RemoveHandle(h, true);
}

TEST_F(KXRDispatcherTest, OwnedObjectsGoWithTheDispatcherAndCountPerIdentity) {
  const int before = g_live.load();
  {
    // Lives in a block of its own so that its destructor has run before the final count.
    KXRDispatcher d(TestNow);
    ScopedKestrelSetting limit(xmlrpcObjectLimitSetting, "3");
    for (int i = 0; i < 3; i++) d.AddOwned(std::make_unique<Target>(i), "uid:7");
    EXPECT_EQ(d.OwnedCount("uid:7"), 3);
    // The limit is 3 and three objects are registered for this identity, so the fourth is refused.
    // Ownership was handed over with the unique_ptr, so the caller has nothing left to clean up.
    const KDException e = CatchKD([&] { d.AddOwned(std::make_unique<Target>(9), "uid:7"); });
    EXPECT_EQ(e.code, xAccessDenied);
    EXPECT_EQ(g_live.load(), before + 3) << "the refused object is deleted";
    // Another identity has its own count; deleting one frees a place.
    const int other = d.AddOwned(std::make_unique<Target>(10), "uid:8");
    EXPECT_NE(d.FindCallable(other, "uid:8").get(), nullptr);
    auto* last = new Target(11);
    Target unowned(12);
    d.AddCallable(&unowned, "uid:7");  // not counted
    // The new object raises the count of uid:8 from 1 to 2, and its removal with deletion brings
    // it back to 1.
    d.RemoveCallable(d.FindCallable(d.AddOwned(std::unique_ptr<KXRCallable>(last), "uid:8"), "uid:8").get(), true);
    EXPECT_EQ(d.OwnedCount("uid:8"), 1);
    EXPECT_EQ(d.OwnedCount("uid:7"), 3);
  }
  EXPECT_EQ(g_live.load(), before) << "the dispatcher deletes what it owns, and only that";
}

// With every slot taken, a caller's new object takes over that caller's own least
// recently used slot: an owned object there is deleted (once no call runs in it), and
// other callers' handles stay.
TEST_F(KXRDispatcherTest, ATakenOverOwnedObjectIsDeletedOnceIdleAndOthersStay) {
  // One caller adds 301 owned objects below, so a limit of 1000 is not reached and what decides is
  // the number of slots.
  ScopedKestrelSetting limit(xmlrpcObjectLimitSetting, "1000");
  Target fallback;
  const int before = g_live.load();
  {
    // Hides the fixture's member of the same name, so the objects it owns are deleted at the end
    // of the block, before the last count.
    KXRDispatcher dispatcher_(TestNow);
    KXRCaller alice = Uid(1000), bob = Uid(1001);
    auto* busy = new BlockingTarget(3);
    Target service(55);
    const int servicesHandle = dispatcher_.AddCallable(&service);  // the oldest of all
    g_now++;
    const int bobs = dispatcher_.AddOwned(std::make_unique<Target>(77), bob.Identity());
    g_now++;
    const int first = dispatcher_.AddOwned(std::unique_ptr<KXRCallable>(busy), alice.Identity());
    g_now++;
    std::string answer;
    GuardedThread caller(
        [&] { answer = Str(dispatcher_.DispatchText(&fallback, C(Call("Wait", HandleParam(first))), &alice)); });
    busy->AwaitEntered(1);
    // One slot belongs to the service and one to bob, so alice can hold kSlotCount - 2. The 300
    // objects are more than that; her first and oldest slot, with the busy object, is the first to
    // be taken over.
    for (int i = 0; i < 300; i++) {
      dispatcher_.AddOwned(std::make_unique<Target>(i), alice.Identity());
      g_now++;
    }
    EXPECT_EQ(dispatcher_.FindCallable(first, alice.Identity()).get(), nullptr) << "taken over";
    // The service, bob's object and alice's kSlotCount - 2 make kSlotCount, and the busy object is
    // one more: it has lost its slot but not yet returned from its call. The fallback is already
    // part of before.
    EXPECT_EQ(g_live.load(), before + KXRDispatcher::kSlotCount + 1) << "the busy one waits for its call";
    busy->Go();
    caller.join();
    EXPECT_NE(answer.find("<int>3</int>"), std::string::npos);
    EXPECT_EQ(g_live.load(), before + KXRDispatcher::kSlotCount);
    EXPECT_EQ(dispatcher_.OwnedCount(alice.Identity()), KXRDispatcher::kSlotCount - 2);
    KXRMethodResponse r;
    // Bob's slot is older than those of alice, yet her registrations left it alone. This call also
    // counts as use, so his slot is not the oldest one later on.
    r.FromXML(dispatcher_.DispatchText(&fallback, C(Call("Who", HandleParam(bobs))), &bob).c_str());
    EXPECT_EQ(r.GetIntParam("return"), 77);
    // An object not owned loses only its handle.
    Target manager(8);
    dispatcher_.AddCallable(&manager, alice.Identity());
    // The manager takes the slot of alice's least recently used object, which is deleted: one
    // object more and one less.
    EXPECT_EQ(g_live.load(), before + KXRDispatcher::kSlotCount);
    // A newcomer without slots of its own takes over the least recently used slot of
    // anyone but the service (the service's is the oldest of all).
    g_now++;
    // This identity holds no slot, so the oldest slot among the other callers goes, which is one
    // of alice's. Its owned object is deleted and the count stays the same.
    EXPECT_NE(dispatcher_.AddOwned(std::make_unique<Target>(99), Uid(1002).Identity()), -1);
    EXPECT_EQ(dispatcher_.FindCallable(servicesHandle).get(), &service);
    EXPECT_EQ(g_live.load(), before + KXRDispatcher::kSlotCount);
    // The manager is a local declared after the dispatcher and is destroyed before it, so it is
    // taken out of the table first, without deletion.
    dispatcher_.RemoveCallable(&manager, false);
  }
  EXPECT_EQ(g_live.load(), before);
}

}  // namespace
