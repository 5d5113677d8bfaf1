// kd-test-labels: gui
// The wizard framework with pages of its own, driven by clicks on "&Next >" and
// "< &Back": the wizard decides the flow, Back retraces the path taken, Finish asks
// OnFinish, which may send the user back into the history; a page-changing handler that
// throws keeps the user on the page.
#include <gmock/gmock.h>
#include <wx/stattext.h>

#include <map>
#include <set>
#include <stdexcept>

#include "foundation/base/KDErrorCodes.h"
#include "tests/monitor/wizard/WizardTestSupport.h"
#include "tests/support/CatchKD.h"

namespace {

using ::testing::ElementsAre;

// Declared ahead because TestPage's constructor takes a TestWizard pointer. That constructor's
// body comes after TestWizard, since passing the pointer on as a KDMWizard needs the complete
// class.
class TestWizard;

// How a page's page-changing handler fails.
enum class Fails { kNo, kGuardedKD, kUnguardedKD, kUnguardedStd };

class TestPage : public KDMWizardPage {
 public:
  TestPage(TestWizard* wizard, int id, Fails fails = Fails::kNo);

  int GetPageId() const override { return id_; }
  bool TransferDataFromWindow() override { return leaves; }

  bool leaves = true;  // TransferDataFromWindow's answer
  int changing = 0;    // page-changing events seen

 private:
  // Counts before throwing, so a test can tell a handler that ran and failed from one that never
  // ran. Both KD kinds of failure use it; only the way it is bound differs.
  void OnChanging(wxWizardEvent&) {
    changing++;
    KD_THROW(xBucketNotFound, "the disk is gone");
  }
  const int id_;
};

class TestWizard : public KDMWizard {
 public:
  // flow maps a page id to the id that follows it, and key 0 holds the start page: {{0, 3}, {3,
  // 7}} starts on 3, goes on to 7 and ends there.
  explicit TestWizard(std::map<int, int> flow) : KDMWizard(nullptr), flow_(std::move(flow)) {
    SetTitle("Wizard framework");
  }

  int GetNextPageId(int current) override {
    // Checked before the lookup, so a page listed in failingFlow fails even when flow_ has an
    // entry for it, and goes on failing until a test takes it out of the set.
    if (failingFlow.count(current)) KD_THROW(xBucketNotFound, "the disk is gone");
    auto it = flow_.find(current);
    // A page without an entry answers 0, the same as an explicit {5, 0}: no page follows, so the
    // wizard offers Finish there.
    return it == flow_.end() ? 0 : it->second;
  }
  int OnFinish() override {
    finishCalls++;
    // The history is copied before the answer is given, because the wizard may cut it back once it
    // has the answer.
    historyAtFinish.push_back(HistoryIds(*this));
    // finishCalls is already raised, so the first call reads index 0. A test that fills
    // finishResults must give one entry for each expected call; left empty, every call answers
    // kFinishDone.
    return finishResults.empty() ? kFinishDone : finishResults[size_t(finishCalls - 1)];
  }
  // The page comes back so that a test can switch leaves or read changing. The pointer may still
  // be used after RunWizard returns, as the wizard is destroyed only when its Owned goes out of
  // scope.
  TestPage* Add(int id, Fails fails = Fails::kNo) {
    auto* page = new TestPage(this, id, fails);
    AddPage(id, page);
    return page;
  }

  // Open to the tests, which may change the flow while the wizard is running; the next call of
  // GetNextPageId sees the change.
  std::map<int, int> flow_;
  std::set<int> failingFlow;  // pages whose next page cannot be decided
  std::vector<int> finishResults;
  int finishCalls = 0;
  std::vector<std::vector<int>> historyAtFinish;
};

TestPage::TestPage(TestWizard* wizard, int id, Fails fails) : KDMWizardPage(wizard), id_(id) {
  new wxStaticText(this, wxID_ANY, wxString::Format("Page %d", id), wxPoint(10, 10));
  switch (fails) {
    case Fails::kNo:
      Bind(wxEVT_WIZARD_PAGE_CHANGING, [this](wxWizardEvent&) { changing++; });
      break;
    case Fails::kGuardedKD:
      // The text given here is the one the error dialog must show. The two unguarded kinds bind
      // without a text, so their exception leaves the handler and the wizard's general sentence is
      // expected instead.
      BindPageChanging(&TestPage::OnChanging, "Unable to check the online disk");
      break;
    case Fails::kUnguardedKD:
      Bind(wxEVT_WIZARD_PAGE_CHANGING, &TestPage::OnChanging, this);
      break;
    case Fails::kUnguardedStd:
      Bind(wxEVT_WIZARD_PAGE_CHANGING, [this](wxWizardEvent&) {
        changing++;
        throw std::runtime_error("out of range");
      });
      break;
  }
}

// Destroys the wizard at the end of a test, whatever happened.
struct Owned {
  explicit Owned(TestWizard* w) : wizard(w) {}
  ~Owned() {
    // wx does not delete a top-level window inside Destroy() but puts it on a pending list, so
    // events are processed here to keep the old wizard from lingering into the next test.
    wizard->Destroy();
    ProcessPendingEvents();
  }
  TestWizard* wizard;
};

// Next and Finish are one button, so its label is what tells whether the wizard takes the current
// page for the last.
std::string NextLabel(TestWizard& w) { return w.NextButton()->GetLabel().utf8_string(); }

TEST(WizardFramework, AFlowStartingBelowThreeRunsNothingAndSucceeds) {
  for (int first : {0, 1, 2}) {
    Owned owned(new TestWizard(std::map<int, int>{{0, first}}));
    owned.wizard->Add(3);
    // Page 3 is registered but the flow never leads to it; RunWizard must return true without
    // showing a dialog or asking OnFinish.
    EXPECT_TRUE(owned.wizard->RunWizard()) << first;  // no modal expected: none may show
    EXPECT_EQ(owned.wizard->finishCalls, 0) << first;
  }
}

TEST(WizardFramework, AStartPageWithoutAPageThrows) {
  Owned owned(new TestWizard(std::map<int, int>{{0, 4}}));
  owned.wizard->Add(3);
  const KDException e = CatchKD([&] { owned.wizard->RunWizard(); });
  EXPECT_EQ(e.code, xAssertFailed);
  // The details of a failed assertion are the text of its condition, so rewording that condition
  // in the wizard breaks this line.
  EXPECT_STREQ(e.errorDetails.c_str(), "startPage != NULL");
}

TEST(WizardFramework, BackRetracesThePathTakenAndTheFlowDecides) {
  // 3 -> 7 -> 5 (page 4 registered but skipped by the flow)
  Owned owned(new TestWizard({{0, 3}, {3, 7}, {7, 5}, {5, 0}}));
  TestWizard& w = *owned.wizard;
  for (int id : {3, 4, 5, 7}) w.Add(id);
  wxTEST_DIALOG(EXPECT_TRUE(w.RunWizard()), DriveWizard<TestWizard>([](TestWizard& w) {
                  EXPECT_EQ(CurrentPageId(w), 3);
                  EXPECT_FALSE(w.BackButton()->IsEnabled());
                  EXPECT_EQ(NextLabel(w), "&Next >");
                  Click(w.NextButton());
                  EXPECT_EQ(CurrentPageId(w), 7);
                  EXPECT_TRUE(w.BackButton()->IsEnabled());
                  Click(w.NextButton());
                  EXPECT_EQ(CurrentPageId(w), 5);
                  EXPECT_EQ(NextLabel(w), "&Finish");
                  // While a page is showing, the history holds only the pages left behind: on 5 it
                  // is 3, 7, without 5 itself.
                  EXPECT_THAT(HistoryIds(w), ElementsAre(3, 7));
                  TakeScreenshot(&w, "monitor-wizard", "framework-last-page");
                  Click(w.BackButton());
                  EXPECT_EQ(CurrentPageId(w), 7);
                  EXPECT_EQ(NextLabel(w), "&Next >");
                  // The flow changes: Back still retraces what was taken.
                  w.flow_[3] = 4;
                  Click(w.BackButton());
                  EXPECT_EQ(CurrentPageId(w), 3);
                  EXPECT_TRUE(HistoryIds(w).empty());
                  // Going forward asks the flow afresh: 3 now leads to 4, although 7 was the page
                  // visited after it before.
                  Click(w.NextButton());
                  EXPECT_EQ(CurrentPageId(w), 4);
                  Click(w.NextButton());  // 4 has no next page: Finish
                }));
  EXPECT_EQ(w.finishCalls, 1);
  // By the time OnFinish is asked, the page Finish was pressed on has joined the history, hence 4
  // at the end.
  EXPECT_THAT(w.historyAtFinish[0], ElementsAre(3, 4));
}

TEST(WizardFramework, OnePageShowsFinishAtOnceAndFinishAsksOnFinishOnce) {
  Owned owned(new TestWizard(std::map<int, int>{{0, 3}}));
  TestWizard& w = *owned.wizard;
  TestPage* page = w.Add(3);
  wxTEST_DIALOG(EXPECT_TRUE(w.RunWizard()), DriveWizard<TestWizard>([](TestWizard& w) {
                  EXPECT_EQ(NextLabel(w), "&Finish");
                  EXPECT_FALSE(w.BackButton()->IsEnabled());
                  Click(w.NextButton());
                }));
  EXPECT_EQ(w.finishCalls, 1);
  // Finish raises the page-changing event too, so a page's handler also runs when it is the last
  // one.
  EXPECT_EQ(page->changing, 1);
  EXPECT_EQ(w.GetCurrentPage(), nullptr);
}

TEST(WizardFramework, APageSentToItselfIsRecordedOnceAndBackReturnsToItThenBefore) {
  Owned owned(new TestWizard({{0, 3}, {3, 4}, {4, 4}}));
  TestWizard& w = *owned.wizard;
  w.Add(3);
  w.Add(4);
  wxTEST_DIALOG(w.RunWizard(), DriveWizard<TestWizard>([](TestWizard& w) {
                  Click(w.NextButton());
                  Click(w.NextButton());  // 4 again
                  EXPECT_EQ(CurrentPageId(w), 4);
                  EXPECT_THAT(HistoryIds(w), ElementsAre(3, 4));
                  Click(w.NextButton());  // and again: one place in the history
                  EXPECT_THAT(HistoryIds(w), ElementsAre(3, 4));
                  // The first Back uses up the entry for 4 and so shows 4 again with only 3 left
                  // in the history; the second reaches 3.
                  Click(w.BackButton());
                  EXPECT_EQ(CurrentPageId(w), 4);
                  Click(w.BackButton());
                  EXPECT_EQ(CurrentPageId(w), 3);
                  EXPECT_FALSE(w.BackButton()->IsEnabled());
                }));
  EXPECT_EQ(w.finishCalls, 0);
}

TEST(WizardFramework, APageThatDoesNotLetGoBlocksBackAndNext) {
  Owned owned(new TestWizard({{0, 3}, {3, 4}, {4, 5}}));
  TestWizard& w = *owned.wizard;
  w.Add(3);
  TestPage* stubborn = w.Add(4);
  w.Add(5);
  wxTEST_DIALOG(w.RunWizard(), DriveWizard<TestWizard>([stubborn](TestWizard& w) {
                  Click(w.NextButton());
                  stubborn->leaves = false;
                  Click(w.NextButton());
                  Click(w.BackButton());
                  EXPECT_EQ(CurrentPageId(w), 4);
                  // TransferDataFromWindow is asked before the event is sent, in both directions,
                  // so two refused clicks leave the handler's count at 0.
                  EXPECT_EQ(stubborn->changing, 0);
                  stubborn->leaves = true;
                  Click(w.BackButton());
                  EXPECT_EQ(CurrentPageId(w), 3);
                }));
}

TEST(WizardFramework, OnFinishSendsTheUserBackIntoTheHistory) {
  struct Case {
    const char* name;
    int result;                    // OnFinish's first answer
    int shownAgain;                // the page shown on the second run
    std::vector<int> historyThen;  // the history when it shows
  } cases[] = {
      {"a middle page", 4, 4, {3}},
      {"the page Finish was pressed on", 6, 6, {3, 4, 5}},
      {"a page in no history entry", 7, 7, {}},
  };
  for (const Case& c : cases) {
    // 7 is reachable only through OnFinish's answer; its entry {7, 6} gives that case a way on to
    // Finish.
    Owned owned(new TestWizard({{0, 3}, {3, 4}, {4, 5}, {5, 6}, {7, 6}}));
    TestWizard& w = *owned.wizard;
    for (int id : {3, 4, 5, 6, 7}) w.Add(id);
    // The first answer sends the user back and the second ends the wizard, all within one
    // RunWizard call, which therefore shows the dialog twice and needs two drivers.
    w.finishResults = {c.result, KDMWizard::kFinishDone};
    bool second = false;
    wxTEST_DIALOG(EXPECT_TRUE(w.RunWizard()) << c.name, DriveWizard<TestWizard>([](TestWizard& w) {
                    for (int i = 0; i < 3; i++) Click(w.NextButton());
                    Click(w.NextButton());  // Finish on 6
                  }),
                  DriveWizard<TestWizard>([&](TestWizard& w) {
                    second = true;
                    EXPECT_EQ(CurrentPageId(w), c.shownAgain) << c.name;
                    // The history is cut just before the page returned to: from 3, 4, 5, 6 an
                    // answer of 4 leaves 3, and 6 leaves 3, 4, 5. Page 7 is not in it, so nothing
                    // remains.
                    EXPECT_EQ(HistoryIds(w), c.historyThen) << c.name;
                    EXPECT_EQ(NextLabel(w), c.shownAgain == 6 ? "&Finish" : "&Next >") << c.name;
                    while (CurrentPageId(w) != 0 && CurrentPageId(w) != 6) Click(w.NextButton());
                    // The loop above takes two clicks from 4, one from 7 and none from 6, so this
                    // click is Finish on page 6 in each case.
                    Click(w.NextButton());
                  }));
    EXPECT_TRUE(second) << c.name;
    EXPECT_EQ(w.finishCalls, 2) << c.name;
    EXPECT_THAT(w.historyAtFinish[0], ElementsAre(3, 4, 5, 6)) << c.name;
  }
}

TEST(WizardFramework, OnFinishFailingOrCancelledEndsFalse) {
  {
    Owned owned(new TestWizard(std::map<int, int>{{0, 3}}));
    owned.wizard->Add(3);
    owned.wizard->finishResults = {KDMWizard::kFinishFailed};
    wxTEST_DIALOG(EXPECT_FALSE(owned.wizard->RunWizard()),
                  DriveWizard<TestWizard>([](TestWizard& w) { Click(w.NextButton()); }));
    EXPECT_EQ(owned.wizard->finishCalls, 1);
  }
  {
    Owned owned(new TestWizard(std::map<int, int>{{0, 3}}));
    owned.wizard->Add(3);
    // A driver that clicks nothing leaves the return code unset, so DriveWizard hides the wizard
    // and answers wxID_CANCEL.
    wxTEST_DIALOG(EXPECT_FALSE(owned.wizard->RunWizard()), DriveWizard<TestWizard>([](TestWizard&) {}));
    EXPECT_EQ(owned.wizard->finishCalls, 0) << "cancel never finishes";
  }
}

TEST(WizardFramework, APreviousPageIsAskedOnlyForTheCurrentPageAndGoNextMovesAsAClick) {
  Owned owned(new TestWizard({{0, 3}, {3, 4}}));
  TestWizard& w = *owned.wizard;
  w.Add(3);
  w.Add(4);
  wxTEST_DIALOG(w.RunWizard(), DriveWizard<TestWizard>([](TestWizard& w) {
                  EXPECT_EQ(w.GetPrevPageId(3), 0);
                  // The wizard is still on 3, so asking for the page before 4 trips the assertion;
                  // after the move to 4 below, the same question answers 3.
                  const KDException e = CatchKD([&] { w.GetPrevPageId(4); });
                  EXPECT_EQ(e.code, xAssertFailed);
                  EXPECT_STREQ(e.errorDetails.c_str(), "currentPage == ((KDMWizardPage*)m_page)->GetPageId()");
                  // A page moving on by itself goes the way of a click.
                  w.GoNext(true);
                  EXPECT_EQ(CurrentPageId(w), 4);
                  EXPECT_EQ(w.GetPrevPageId(4), 3);
                  w.GoNext(false);
                  EXPECT_EQ(CurrentPageId(w), 3);
                }));
}

// A failure leaving a page-changing handler keeps the user on the page and is shown; it
// never lets the page change go ahead.
TEST(WizardFramework, AFailingPageChangingHandlerKeepsThePage) {
  struct Case {
    const char* name;
    Fails fails;
    const char* shown;
  } cases[] = {
      {"guarded", Fails::kGuardedKD, "Unable to check the online disk"},
      {"unguarded", Fails::kUnguardedKD, "Unable to continue with this step"},
      {"not a KDException", Fails::kUnguardedStd, "Unable to continue with this step"},
  };
  for (const Case& c : cases) {
    for (bool forward : {true, false}) {
      Owned owned(new TestWizard({{0, 3}, {3, 4}, {4, 5}}));
      TestWizard& w = *owned.wizard;
      w.Add(3);
      TestPage* failing = w.Add(4, c.fails);
      w.Add(5);
      // The expectation's OnInvoked is const, so it hands the dialog's message out through this
      // shared string.
      auto shown = std::make_shared<std::string>();
      wxTEST_DIALOG(w.RunWizard(), DriveWizard<TestWizard>([&](TestWizard& w) {
                      Click(w.NextButton());
                      // Page 3 lets go normally; the failing handler belongs to 4, where both
                      // directions must stop. Next must not add 4 to the history and Back must not
                      // take 3 off it.
                      Click(forward ? w.NextButton() : w.BackButton());
                      EXPECT_EQ(CurrentPageId(w), 4) << c.name << forward;
                      EXPECT_THAT(HistoryIds(w), ElementsAre(3)) << c.name << forward;
                      EXPECT_EQ(NextLabel(w), "&Next >");
                    }),
                    ExpectErrorDialog(shown));
      // Exactly one run: the failure is neither retried nor raised a second time while the dialog
      // is up.
      EXPECT_EQ(failing->changing, 1) << c.name;
      EXPECT_EQ(*shown, c.shown) << c.name << forward;
    }
  }
}

TEST(WizardFramework, AFlowQuestionThatFailsIsShownAndKeepsThePage) {
  Owned owned(new TestWizard({{0, 3}, {3, 4}, {4, 5}}));
  TestWizard& w = *owned.wizard;
  w.Add(3);
  w.Add(4);
  w.Add(5);
  // The question fails both when 4 is shown, to label its buttons, and when Next is clicked, yet a
  // single error dialog is expected for the two.
  w.failingFlow = {4};
  auto shown = std::make_shared<std::string>();
  wxTEST_DIALOG(w.RunWizard(), DriveWizard<TestWizard>([&](TestWizard& w) {
                  Click(w.NextButton());  // page 4's buttons ask the failing question
                  ASSERT_EQ(CurrentPageId(w), 4);
                  // With no answer from the flow the button stays at Next rather than turning into
                  // Finish, so the user can try again.
                  EXPECT_EQ(NextLabel(w), "&Next >");
                  EXPECT_TRUE(w.BackButton()->IsEnabled());
                  Click(w.NextButton());
                  EXPECT_EQ(CurrentPageId(w), 4);
                  EXPECT_THAT(HistoryIds(w), ElementsAre(3));
                  // Once the question can be answered, the same click goes through, and only now
                  // does 4 enter the history.
                  w.failingFlow.clear();
                  Click(w.NextButton());
                  EXPECT_EQ(CurrentPageId(w), 5);
                  EXPECT_THAT(HistoryIds(w), ElementsAre(3, 4));
                }),
                ExpectErrorDialog(shown));
  EXPECT_EQ(*shown, "Unable to continue with this step");
}

}  // namespace
