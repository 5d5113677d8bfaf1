// The monitor's wizard framework on the toolkit's wizard: pages are registered under
// small integer ids (3 and above; 0 = no page; 1 and 2 are OnFinish's "done" and
// "failed"), the wizard object decides which page follows and which precedes the current
// one, Back retraces the pages actually left going forward (the history), and after
// Finish the wizard's OnFinish says whether to stop or to go on at a given page.
//
// A page-changing handler that throws vetoes the change: the failure is shown and the
// user stays on the page (pages bind their handlers with BindPageChanging; the wizard
// also catches what reaches it).
//
// User-interface thread only.
#pragma once

#include <wx/wizard.h>

#include <functional>
#include <vector>

class KDMWizard;

class KDMWizardPage : public wxWizardPage {
 public:
  KDMWizardPage(KDMWizard* wizard, const wxBitmap& bitmap = wxNullBitmap);

  // The registered pages whose ids the wizard names as previous and next for this page;
  // null for 0, a negative id or an id without a page.
  wxWizardPage* GetPrev() const override;
  wxWizardPage* GetNext() const override;

  virtual int GetPageId() const = 0;

  KDMWizard* Wizard() const { return wizard_; }

 protected:
  // Binds a page-changing handler. Any exception leaving it vetoes the change; a
  // KDException is shown with failureMessage (UTF-8) under the error reporting rules.
  template <class Page>
  void BindPageChanging(void (Page::*handler)(wxWizardEvent&), const char* failureMessage) {
    Page* page = static_cast<Page*>(this);
    Bind(wxEVT_WIZARD_PAGE_CHANGING, [page, handler, failureMessage](wxWizardEvent& event) {
      GuardPageChanging(event, failureMessage, [&] { (page->*handler)(event); });
    });
  }

 public:
  // Runs body as the page-changing handler of event: an exception leaving it vetoes the
  // event and is shown with the message.
  static void GuardPageChanging(wxWizardEvent& event, const char* failureMessage, const std::function<void()>& body);

 private:
  KDMWizard* const wizard_;
};

class KDMWizard : public wxWizard {
 public:
  static constexpr int kNoPage = 0;
  static constexpr int kFinishDone = 1;
  static constexpr int kFinishFailed = 2;
  static constexpr int kFirstPageId = 3;

  KDMWizard(wxWindow* parent, int id = wxID_ANY, const wxString& title = wxEmptyString,
            const wxBitmap& bitmap = wxNullBitmap, const wxPoint& pos = wxDefaultPosition,
            long style = wxDEFAULT_DIALOG_STYLE);
  ~KDMWizard() override;

  // Registers the page under its id and adds it to the page area. All pages are
  // registered before RunWizard.
  void AddPage(int id, KDMWizardPage* page);
  // The page registered under id; null for none.
  KDMWizardPage* PageById(int id) const;

  // The page loop: shows the first page modally, then asks OnFinish; true when the
  // wizard finished successfully, false when cancelled or OnFinish failed. A first page
  // or an OnFinish page without a registered page throws xAssertFailed "startPage != NULL".
  bool RunWizard();

  // The flow, consulted whenever a button is updated: no side effects beyond caching.
  virtual int GetNextPageId(int currentPage) = 0;
  // The history's tail, or 0 when empty; currentPage must be the current page's id.
  virtual int GetPrevPageId(int currentPage);
  // After Finish: 1 done, 2 failed, or the id of the page at which to go on.
  virtual int OnFinish() = 0;

  // Shows the page (steps of a Next or Back after the checks of the old page); false when
  // the old page vetoed. A null page finishes the wizard.
  bool ShowPage(wxWizardPage* page, bool goingForward = true) override;
  // A programmatic Next (true) or Back (false), exactly as a click.
  void GoNext(bool forward);

  wxSize GetPageSize() const override;
  // Whether the page has a next (previous) page; a flow question that fails counts as
  // a next page (no previous one) and is logged.
  bool HasNextPage(wxWizardPage* page) override;
  bool HasPrevPage(wxWizardPage* page) override;

  // The pages left going forward, oldest first (the tail is the most recent).
  const std::vector<KDMWizardPage*>& History() const { return history_; }
  wxButton* NextButton() const { return m_btnNext; }
  wxButton* BackButton() const { return m_btnPrev; }

 protected:
  void OnBackOrNext(wxCommandEvent& event);

 private:
  // The base's loop from a given page is not for callers: RunWizard() is the loop.
  using wxWizard::RunWizard;
  // Sends the page-changing event to the current page; false when it was vetoed or a
  // handler threw (the failure is shown).
  bool AllowPageChange(bool goingForward);
  // Before the first page is shown: the page area joins the layout, every page hidden.
  void PlacePageArea();
  // Leaves the current page (already asked) for target; null finishes the wizard.
  void SwitchTo(wxWizardPage* target, bool forward);
  void AppendToHistory(KDMWizardPage* page);
  // Removes history entries from the tail until the removed one is page (or none is left).
  void UnwindHistoryTo(const wxWizardPage* page);
  void UnwindHistoryToId(int id);

  std::vector<KDMWizardPage*> pages_;    // indexed by id; not owned (child windows)
  std::vector<KDMWizardPage*> history_;  // a page appears at most once
  bool areaPlaced_ = false;

  wxDECLARE_EVENT_TABLE();
};
