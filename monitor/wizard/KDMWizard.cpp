/*
 * Runs the wizard as a chain of pages whose order is decided by id at each step instead of by
 * links fixed in advance. A click on Next or Back lets the page check and hand over its data, asks
 * the page-changing handlers, asks the flow for the target, updates the history and then switches.
 * The history is a stack of the pages left going forward and by default decides where Back leads.
 * Switching to a null page ends the modal loop, after which RunWizard calls OnFinish and may start
 * again at the page id it returns.
 */
#include "monitor/wizard/KDMWizard.h"

#include <wx/button.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>

#include <algorithm>
#include <exception>

#include "foundation/port/KestrelLog.h"
#include "monitor/wizard/WizardFailure.h"

namespace {

// Shown when a page-changing handler fails without a message of its own.
constexpr char kPageChangeFailed[] = "Unable to continue with this step";

// Whether the flow names a page; a question that fails is logged and answered with
// onFailure.
bool HasPage(const std::function<wxWizardPage*()>& ask, bool onFailure, const char* failure) {
  try {
    return ask() != nullptr;
  } catch (KDException& e) {
    e.AddLocation(__FILE__, __LINE__, "");
    // Logged without a dialog, since this is asked in the middle of a page switch. Only
    // KDException is caught; other exceptions pass on.
    KD_REPORT(3, kReportWarning, e, "%s", failure);
    return onFailure;
  }
}

}  // namespace

// ---- KDMWizardPage

KDMWizardPage::KDMWizardPage(KDMWizard* wizard, const wxBitmap& bitmap)
    : wxWizardPage(wizard, wxBitmapBundle(bitmap)), wizard_(wizard) {}

// Worked out afresh at each call. The base GetPrevPageId asserts that the id is the shown page's,
// so ask this of the current page only.
wxWizardPage* KDMWizardPage::GetPrev() const { return wizard_->PageById(wizard_->GetPrevPageId(GetPageId())); }

wxWizardPage* KDMWizardPage::GetNext() const { return wizard_->PageById(wizard_->GetNextPageId(GetPageId())); }

// Runs a page-changing handler's body so that a KDException or std::exception keeps the wizard on
// its page and is reported, instead of escaping into the event loop.
void KDMWizardPage::GuardPageChanging(wxWizardEvent& event, const char* failureMessage,
                                      const std::function<void()>& body) {
  const char* message = failureMessage ? failureMessage : kPageChangeFailed;
  try {
    body();
  } catch (KDException& e) {
    event.Veto();
    KDM_REPORT_FAILURE(e, message);
  } catch (const std::exception& e) {
    event.Veto();
    // Wrapped so that both kinds of failure are reported the same way, with the original text
    // kept.
    KDException failure = KD_EXCEPTION(xFailed, "%s", e.what());
    KDM_REPORT_FAILURE(failure, message);
  }
}

// ---- KDMWizard

wxBEGIN_EVENT_TABLE(KDMWizard, wxWizard) EVT_BUTTON(wxID_FORWARD, KDMWizard::OnBackOrNext)
    EVT_BUTTON(wxID_BACKWARD, KDMWizard::OnBackOrNext) wxEND_EVENT_TABLE()

        KDMWizard::KDMWizard(wxWindow* parent, int id, const wxString& title, const wxBitmap& bitmap,
                             const wxPoint& pos, long style)
    : wxWizard(parent, id, title, wxBitmapBundle(bitmap), pos, style) {}

KDMWizard::~KDMWizard() {
  // The pages are child windows: the toolkit destroys them.
  pages_.clear();
  history_.clear();
}

void KDMWizard::AddPage(int id, KDMWizardPage* page) {
  if (id < 0) return;
  // The id is the index, and gaps stay null: a first page with id 9 makes ten slots, of which 0 to
  // 8 are empty.
  if (size_t(id) >= pages_.size()) pages_.resize(size_t(id) + 1, nullptr);
  pages_[size_t(id)] = page;
  GetPageAreaSizer()->Add(page, 0, 0, 0);
}

// Null for an id of 0 or less, one past the end or one never added; callers take null as "no page
// there".
KDMWizardPage* KDMWizard::PageById(int id) const {
  if (id <= 0 || size_t(id) >= pages_.size()) return nullptr;
  return pages_[size_t(id)];
}

bool KDMWizard::RunWizard() {
  int id = GetNextPageId(kNoPage);
  if (id < kFirstPageId) return true;
  for (;;) {
    KDMWizardPage* page = PageById(id);
    if (!page) KD_THROW(xAssertFailed, "startPage != NULL");
    ShowPage(page, true);
    // Without this the toolkit's wizard destroys itself on its finish or cancel event, yet it is
    // still used after ShowModal returns.
    m_wasModal = true;
    if (ShowModal() != wxID_OK) return false;
    const int result = OnFinish();
    if (result == kFinishDone) return true;
    if (result == kFinishFailed) return false;
    // The last page left "Finish" on the button. SwitchTo assumes "Next" when no page is current,
    // so the label has to match that before the restart.
    m_btnNext->SetLabel(_("&Next >"));
    UnwindHistoryToId(result);
    if (result < kFirstPageId) return true;
    id = result;
  }
}

int KDMWizard::GetPrevPageId(int currentPage) {
  auto* current = dynamic_cast<KDMWizardPage*>(m_page);
  KD_ASSERT_TEXT(current && currentPage == current->GetPageId(),
                 "currentPage == ((KDMWizardPage*)m_page)->GetPageId()");
  return history_.empty() ? kNoPage : history_.back()->GetPageId();
}

// Goes through the same path as a click, checks included. The event object must be set, because
// OnBackOrNext tells the direction from it.
void KDMWizard::GoNext(bool forward) {
  wxButton* button = forward ? m_btnNext : m_btnPrev;
  wxCommandEvent event(wxEVT_BUTTON, button->GetId());
  event.SetEventObject(button);
  OnBackOrNext(event);
}

void KDMWizard::OnBackOrNext(wxCommandEvent& event) {
  const bool forward = event.GetEventObject() == m_btnNext;
  if (!forward && event.GetEventObject() != m_btnPrev) wxFAIL_MSG("unknown button");
  if (!m_page) {
    wxFAIL_MSG("should have a valid current page");
    return;
  }
  // Applies to Back as well: a page that refuses its data cannot be left in either direction.
  if (!m_page->Validate() || !m_page->TransferDataFromWindow()) return;
  PlacePageArea();
  if (!AllowPageChange(forward)) return;
  // The flow is asked only now: the page's checks may have changed what it reads. A
  // question that fails (the service asked) is shown and the page stays.
  wxWizardPage* target = nullptr;
  try {
    target = forward ? m_page->GetNext() : m_page->GetPrev();
  } catch (KDException& e) {
    KDM_REPORT_FAILURE(e, kPageChangeFailed);
    return;
  }
  // The history changes only once the target is known, so a failed question leaves it intact, and
  // before SwitchTo, which reads it to enable Back.
  if (forward) {
    if (auto* left = dynamic_cast<KDMWizardPage*>(m_page)) AppendToHistory(left);
  } else {
    UnwindHistoryTo(target);
    if (!target) wxFAIL_MSG("\"<Back\" button should have been disabled");
  }
  SwitchTo(target, forward);
}

// Unlike a button click, this neither validates the page being left nor takes over its data; only
// the page-changing handlers can refuse. With no current page, as at the start or after a finish,
// nothing is asked.
bool KDMWizard::ShowPage(wxWizardPage* page, bool goingForward) {
  if (page && page == m_page) wxFAIL_MSG("this is useless");
  PlacePageArea();
  if (m_page) {
    if (!AllowPageChange(goingForward)) return false;
    if (auto* left = dynamic_cast<KDMWizardPage*>(m_page)) AppendToHistory(left);
  }
  SwitchTo(page, goingForward);
  return true;
}

void KDMWizard::PlacePageArea() {
  // Done once, before the first page appears. All pages are hidden here, and SwitchTo then shows
  // one at a time.
  if (m_started || !m_usingSizer || areaPlaced_) return;
  areaPlaced_ = true;
  m_sizerBmpAndPage->Add(GetPageAreaSizer(), wxSizerFlags(1).Border(wxALL, m_border).Expand());
  for (KDMWizardPage* page : pages_)
    if (page) page->Hide();
}

void KDMWizard::SwitchTo(wxWizardPage* target, bool forward) {
  bool hadNext = true;
  wxBitmap oldBitmap;
  if (m_page) {
    m_page->Hide();
    hadNext = HasNextPage(m_page);
    oldBitmap = m_page->GetBitmap();
    if (!m_usingSizer) m_sizerBmpAndPage->Detach(m_page);
  }
  // Must come after the old page's questions and before the new page's, since GetPrevPageId
  // accepts only the current page.
  m_page = target;
  if (!m_page) {
    if (IsModal()) {
      // ShowModal returns wxID_OK to RunWizard only after this call has unwound, so handlers of
      // the finished event below run before OnFinish.
      EndModal(wxID_OK);
    } else {
      SetReturnCode(wxID_OK);
      Hide();
    }
    wxWizardEvent finished(wxEVT_WIZARD_FINISHED, GetId(), false, nullptr);
    GetEventHandler()->ProcessEvent(finished);
    return;
  }
  // The page is filled before the flow is asked about its neighbours and before it becomes
  // visible.
  m_page->TransferDataToWindow();
  if (m_usingSizer) {
    GetPageAreaSizer()->Layout();
  } else {
    m_sizerBmpAndPage->Add(m_page, wxSizerFlags(1).Border(wxALL, m_border).Expand());
    m_sizerBmpAndPage->SetItemMinSize(m_page, GetPageSize());
  }
  if (m_statbmp) {
    const wxBitmap bitmap = m_page->GetBitmap();
    if (!bitmap.IsSameAs(oldBitmap)) m_statbmp->SetBitmap(bitmap);
  }
  m_btnPrev->Enable(HasPrevPage(m_page));
  const bool hasNext = HasNextPage(m_page);
  if (hasNext != hadNext) m_btnNext->SetLabel(hasNext ? _("&Next >") : _("&Finish"));
  m_btnNext->SetDefault();
  wxWizardEvent changed(wxEVT_WIZARD_PAGE_CHANGED, GetId(), forward, m_page);
  // Sent while the page is still hidden, so handlers can adjust its controls unseen.
  m_page->GetEventHandler()->ProcessEvent(changed);
  m_page->Show();
  m_page->SetFocus();
  if (!m_usingSizer) m_sizerBmpAndPage->Layout();
  if (!m_started) {
    m_started = true;
    DoWizardLayout();
  }
}

wxSize KDMWizard::GetPageSize() const {
  wxSize size = FromDIP(wxSize(270, 270));
  if (wxSystemSettings::GetScreenType() <= wxSYS_SCREEN_PDA)
    size = wxSize(wxSystemSettings::GetMetric(wxSYS_SCREEN_X) / 2, wxSystemSettings::GetMetric(wxSYS_SCREEN_Y) / 2);
  size.IncTo(m_sizePage);
  if (m_statbmp) size.IncTo(wxSize(0, m_bitmap.GetPreferredBitmapSizeFor(this).y));
  // Hidden pages count too, so the window suits the largest: minimum sizes of 780x450 and 500x600
  // give at least 780x600.
  if (m_usingSizer)
    for (KDMWizardPage* page : pages_)
      if (page) size.IncTo(page->GetEffectiveMinSize());
  return size;
}

bool KDMWizard::HasNextPage(wxWizardPage* page) {
  // Next stays on a failure: a click asks again and shows it.
  return HasPage([page] { return page->GetNext(); }, true, "The wizard's next page could not be decided");
}

bool KDMWizard::HasPrevPage(wxWizardPage* page) {
  // A failed question disables Back, whereas Next stays enabled.
  return HasPage([page] { return page->GetPrev(); }, false, "The wizard's previous page could not be decided");
}

bool KDMWizard::AllowPageChange(bool goingForward) {
  wxWizardEvent event(wxEVT_WIZARD_PAGE_CHANGING, GetId(), goingForward, m_page);
  // A handler bound without the guard may still throw: it vetoes all the same.
  KDMWizardPage::GuardPageChanging(event, nullptr, [&] { m_page->GetEventHandler()->ProcessEvent(event); });
  return event.IsAllowed();
}

void KDMWizard::AppendToHistory(KDMWizardPage* page) {
  // A page holds one place in the history: a page sent to itself again while already
  // in it is not recorded twice, so one Back returns past all its repetitions.
  if (std::find(history_.begin(), history_.end(), page) == history_.end()) history_.push_back(page);
}

// The target itself is removed too, as it is appended again when left forward. With 3, 5, 9 in the
// history, going back to 9 leaves 3, 5. A page not in it empties the history.
void KDMWizard::UnwindHistoryTo(const wxWizardPage* page) {
  while (!history_.empty()) {
    KDMWizardPage* removed = history_.back();
    history_.pop_back();
    if (removed == page) break;
  }
}

void KDMWizard::UnwindHistoryToId(int id) {
  while (!history_.empty()) {
    KDMWizardPage* removed = history_.back();
    history_.pop_back();
    if (removed->GetPageId() == id) break;
  }
}
