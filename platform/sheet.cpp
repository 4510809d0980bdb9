// Dialogs, property pages and the property sheet in wizard mode.
#include <QButtonGroup>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QFrame>
#include <QKeyEvent>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>
#include <cstdio>

#include "app.h"
#include "internal.h"
#include "resources.h"
#include "sheet.h"

using namespace platform;

class SheetWidget : public QDialog {
public:
    SheetWidget(CPropertySheet *sheet, QWidget *parent) : QDialog(parent), sheet_(sheet)
    {
        QCoreApplication::instance()->installEventFilter(this);   // removed when the window goes
    }
    void reject() override { sheet_->SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0); }

protected:
    // Once a key has been used in the window, the control with the focus
    // shows it (a button's or an option's focus frame), as it does after
    // Tab: also on each page that turns from then on, so that the control
    // that takes the focus there shows it on arrival.
    bool eventFilter(QObject *watched, QEvent *event) override;
    // Enter reaches the window when the focus is on no push button (a push
    // button takes it itself): it presses the default button.
    void keyPressEvent(QKeyEvent *event) override;
    // Also asked when the control with the focus is disabled or hidden: the
    // focus then goes to the default button rather than on to the next
    // control.
    bool focusNextPrevChild(bool next) override;

private:
    CPropertySheet *sheet_;
};

namespace {

// The sheet's client area in pixels.
struct SheetLayout {
    QRect page;
    QRect rule;
    QRect back, next, cancel;
    QSize client;
};

// Dialog units between the window's edges and what it holds (also between
// Next and Cancel), between the page area and the rule, and between the rule
// and the buttons; the size of a wizard button.
constexpr int kMarginDu = 7;
constexpr int kRuleGapDu = 7;
constexpr int kButtonGapDu = 9;
constexpr int kButtonWidthDu = 50;
constexpr int kButtonHeightDu = 14;

// The page area of the largest template among the pages, in pixels of each
// template's own dialog units; 350 x 225 units of the 8-point font when
// there is none.
QSize PageAreaOf(const std::vector<CPropertyPage *> &pages)
{
    QSize area;
    for (CPropertyPage *page : pages) {
        const DialogTemplate *dlg = FindDialogTemplate(page->GetTemplateId());
        if (dlg == nullptr)
            continue;
        const QSize units = DialogBaseUnits(DialogFont(dlg->fontPoints, ToQt(dlg->fontFace.str())), dlg->fontPoints);
        area = area.expandedTo(DialogRect(0, 0, dlg->cx, dlg->cy, units).size());
    }
    if (area.isEmpty())
        area = DialogRect(0, 0, 350, 225, QSize(kDialogBaseX, kDialogBaseY)).size();
    return area;
}

SheetLayout LayOut(QSize pageArea, QSize units)
{
    const int ux = units.width(), uy = units.height();
    SheetLayout l;
    l.page = QRect(QPoint(DialogX(kMarginDu, ux), DialogY(kMarginDu, uy)), pageArea);
    l.rule = QRect(l.page.left(), l.page.bottom() + 1 + DialogY(kRuleGapDu, uy), l.page.width(), 2);
    const int top = l.rule.top() + DialogY(kButtonGapDu, uy);
    const QSize button(DialogX(kButtonWidthDu, ux), DialogY(kButtonHeightDu, uy));
    l.cancel = QRect(QPoint(l.page.right() + 1 - button.width(), top), button);
    l.next = QRect(QPoint(l.cancel.left() - DialogX(kMarginDu, ux) - button.width(), top), button);
    l.back = QRect(QPoint(l.next.left() - button.width(), top), button);
    l.client = QSize(l.page.right() + 1 + DialogX(kMarginDu, ux), l.cancel.bottom() + 1 + DialogY(kMarginDu, uy));
    return l;
}

// Where the focus goes when a page is shown: its first control that takes
// the focus, in template order; for a set of radio buttons its checked one.
QWidget *FirstFocus(QWidget *page)
{
    auto takesFocus = [page](const QWidget *w) {
        return w != nullptr && !w->isWindow() && w->isVisibleTo(page) && w->isEnabled() &&
               w->focusPolicy() != Qt::NoFocus;
    };
    for (QObject *child : page->children()) {
        auto *w = qobject_cast<QWidget *>(child);
        if (!takesFocus(w))
            continue;
        if (auto *radio = qobject_cast<QRadioButton *>(w); radio != nullptr && radio->group() != nullptr)
            if (QAbstractButton *checked = radio->group()->checkedButton(); takesFocus(checked))
                return checked;
        return w;
    }
    return nullptr;
}

}  // namespace

struct CPropertySheet::Impl {
    SheetLayout layout = LayOut(PageAreaOf({}), QSize(kDialogBaseX, kDialogBaseY));
    CString caption;
    CWnd *parent = nullptr;
    UINT startPage = 0;
    std::vector<CPropertyPage *> pages;
    int active = -1;
    QPointer<SheetWidget> widget;
    QPointer<QPushButton> back, next, finish, cancel;
    QPointer<QPushButton> markedDefault;   // the button last marked as the default
    // The focus rests on the window itself until a wizard button can take it.
    bool focusWaits = false;
    bool modal = false;
    int result = IDCANCEL;

    QWidget *ActivePageWidget() const;
    // The button that Enter presses when the focus is on no push button.
    QPushButton *DefaultButton() const;
    // Marks it as the default button, as it shows to the user and in the
    // accessibility tree.
    void MarkDefaultButton();
    void PressDefaultButton();

    // Where the focus goes when it has to leave a control that can no longer
    // hold it, or a page has no control to take it: the default wizard
    // button, Next or Finish, when enabled, else Back when enabled; null
    // when none of them is.
    QPushButton *FocusTarget() const;
    // Gives the focus to that button, or, while there is none, lets it rest
    // on the window until one is enabled.
    void FocusDefaultButton();
    // After the wizard buttons have changed: the focus that rests on the
    // window goes to the button that can now take it.
    void FocusWhenEnabled();
};

QWidget *CPropertySheet::Impl::ActivePageWidget() const
{
    if (active < 0 || active >= int(pages.size()))
        return nullptr;
    WindowRecord *r = FindRecord(pages[std::size_t(active)]->m_hWnd);
    return r != nullptr ? r->widget.data() : nullptr;
}

QPushButton *CPropertySheet::Impl::DefaultButton() const
{
    if (!widget)
        return nullptr;
    // The active page's own default button, while it shows.
    if (QWidget *page = ActivePageWidget()) {
        for (QObject *child : page->children()) {
            auto *button = qobject_cast<QPushButton *>(child);
            WindowRecord *r = button != nullptr ? FindRecord(button) : nullptr;
            if (r != nullptr && r->kind == WindowKind::Button && (r->style & 0xF) == BS_DEFPUSHBUTTON &&
                button->isVisibleTo(page))
                return button;
        }
    }
    return finish && finish->isVisibleTo(widget) ? finish.data() : next.data();
}

void CPropertySheet::Impl::MarkDefaultButton()
{
    QPushButton *button = DefaultButton();
    if (button == nullptr)
        return;
    // A focused push button is the default while it has the focus; the mark
    // comes back to the default button when the focus leaves it.
    auto *focused = qobject_cast<QPushButton *>(widget->focusWidget());
    if (button == markedDefault && (button->isDefault() || (focused != nullptr && focused->autoDefault())))
        return;
    button->setDefault(true);
    markedDefault = button;
}

void CPropertySheet::Impl::PressDefaultButton()
{
    QPushButton *button = DefaultButton();
    if (button != nullptr && button->isVisibleTo(widget) && button->isEnabled())
        button->click();
}

QPushButton *CPropertySheet::Impl::FocusTarget() const
{
    if (!widget)
        return nullptr;
    auto usable = [this](QPushButton *b) { return b != nullptr && b->isVisibleTo(widget) && b->isEnabled(); };
    QPushButton *forward = finish && finish->isVisibleTo(widget) ? finish.data() : next.data();
    if (usable(forward))
        return forward;
    return usable(back) ? back.data() : nullptr;
}

void CPropertySheet::Impl::FocusDefaultButton()
{
    if (!widget)
        return;
    if (QPushButton *button = FocusTarget()) {
        focusWaits = false;
        button->setFocus(Qt::OtherFocusReason);
    } else {
        // The window itself holds the focus: no button that Space would
        // press; Escape still cancels, and Enter finds the default button
        // disabled.
        focusWaits = true;
        widget->setFocus(Qt::OtherFocusReason);
    }
}

void CPropertySheet::Impl::FocusWhenEnabled()
{
    if (!focusWaits || !widget)
        return;
    if (widget->focusWidget() != widget) {
        focusWaits = false;   // the user has put the focus somewhere meanwhile
        return;
    }
    FocusDefaultButton();
}

bool SheetWidget::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress && !testAttribute(Qt::WA_KeyboardFocusChange) && watched->isWidgetType() &&
        static_cast<QWidget *>(watched)->window() == this) {
        setAttribute(Qt::WA_KeyboardFocusChange);
        if (QWidget *focus = focusWidget())
            focus->update();
    }
    return QDialog::eventFilter(watched, event);
}

bool SheetWidget::focusNextPrevChild(bool next)
{
    QWidget *focus = focusWidget();
    if (focus != nullptr && focus != this && (!focus->isEnabled() || !focus->isVisibleTo(this))) {
        sheet_->d_->FocusDefaultButton();
        return true;
    }
    return QDialog::focusNextPrevChild(next);
}

void SheetWidget::keyPressEvent(QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        event->accept();
        sheet_->d_->PressDefaultButton();
        return;
    }
    QDialog::keyPressEvent(event);   // Escape: reject(), that is Cancel
}

// ---- CDialog

const CRuntimeClass *CDialog::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CDialog", &CreateObjectOf<CDialog>, CWnd::GetRuntimeClass()};
    return &rc;
}

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG)
        return OnInitDialog();
    return CWnd::DefWindowProc(message, wParam, lParam);
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

// ---- CPropertyPage

CPropertyPage::CPropertyPage(UINT templateId, UINT captionId) : CDialog(templateId)
{
    if (captionId != 0)
        caption_ = LoadStringResource(captionId);
}

CPropertyPage::~CPropertyPage()
{
    if (sheet_ != nullptr)
        sheet_->ForgetPage(this);
}

const CRuntimeClass *CPropertyPage::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CPropertyPage", nullptr, CDialog::GetRuntimeClass()};
    return &rc;
}

BOOL CPropertyPage::OnSetActive()
{
    if (m_bFirstSetActive)
        m_bFirstSetActive = FALSE;
    else
        UpdateData(FALSE);
    return TRUE;
}

BOOL CPropertyPage::OnKillActive()
{
    return UpdateData(TRUE);
}

LRESULT CPropertyPage::OnWizardNext()
{
    return 0;
}

LRESULT CPropertyPage::OnWizardBack()
{
    return 0;
}

BOOL CPropertyPage::OnWizardFinish()
{
    return TRUE;
}

BOOL CPropertyPage::OnQueryCancel()
{
    return TRUE;
}

// ---- CPropertySheet

CPropertySheet::CPropertySheet(LPCTSTR caption, CWnd *parent, UINT selectPage) : d_(new Impl)
{
    d_->caption = caption;
    d_->parent = parent;
    d_->startPage = selectPage;
}

CPropertySheet::~CPropertySheet()
{
    if (m_hWnd != nullptr)
        DestroyWindow();
    for (CPropertyPage *page : d_->pages)
        page->sheet_ = nullptr;
    delete d_;
}

const CRuntimeClass *CPropertySheet::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CPropertySheet", nullptr, CWnd::GetRuntimeClass()};
    return &rc;
}

void CPropertySheet::AddPage(CPropertyPage *page)
{
    if (page == nullptr)
        return;
    if (page->sheet_ != nullptr && page->sheet_ != this)
        page->sheet_->RemovePage(page);
    page->sheet_ = this;
    d_->pages.push_back(page);
}

void CPropertySheet::RemovePage(CPropertyPage *page)
{
    int index = GetPageIndex(page);
    if (index >= 0)
        RemovePage(index);
}

void CPropertySheet::RemovePage(int index)
{
    if (index < 0 || index >= int(d_->pages.size()))
        return;
    CPropertyPage *page = d_->pages[std::size_t(index)];
    d_->pages.erase(d_->pages.begin() + index);
    page->sheet_ = nullptr;
    DestroyPageWindow(page);
    if (index < d_->active) {
        --d_->active;
    } else if (index == d_->active) {
        d_->active = -1;
        if (m_hWnd != nullptr && !d_->pages.empty())
            Activate(std::max(0, index - 1));
    }
}

void CPropertySheet::ForgetPage(CPropertyPage *page)
{
    int index = GetPageIndex(page);
    if (index < 0)
        return;
    d_->pages.erase(d_->pages.begin() + index);
    page->sheet_ = nullptr;
    if (index < d_->active)
        --d_->active;
    else if (index == d_->active)
        d_->active = -1;
}

int CPropertySheet::GetPageCount() const
{
    return int(d_->pages.size());
}

int CPropertySheet::GetActiveIndex() const
{
    if (m_hWnd == nullptr)
        return int(d_->startPage);
    return d_->active;
}

CPropertyPage *CPropertySheet::GetActivePage() const
{
    int index = GetActiveIndex();
    return GetPage(index);
}

CPropertyPage *CPropertySheet::GetPage(int index) const
{
    if (index < 0 || index >= int(d_->pages.size()))
        return nullptr;
    return d_->pages[std::size_t(index)];
}

int CPropertySheet::GetPageIndex(CPropertyPage *page) const
{
    auto it = std::find(d_->pages.begin(), d_->pages.end(), page);
    return it == d_->pages.end() ? -1 : int(it - d_->pages.begin());
}

BOOL CPropertySheet::SetActivePage(int index)
{
    if (index < 0 || index >= int(d_->pages.size()))
        return FALSE;
    if (m_hWnd == nullptr) {
        d_->startPage = UINT(index);
        return TRUE;
    }
    if (CPropertyPage *current = GetPage(d_->active); current != nullptr && !current->OnKillActive())
        return FALSE;
    return Activate(index) ? TRUE : FALSE;
}

BOOL CPropertySheet::SetActivePage(CPropertyPage *page)
{
    return SetActivePage(GetPageIndex(page));
}

int CPropertySheet::GetButtonTop() const
{
    return d_->layout.cancel.top();
}

void CPropertySheet::SetWizardButtons(DWORD flags)
{
    PostMessage(PSM_SETWIZBUTTONS, 0, LPARAM(flags));
}

void CPropertySheet::SetTitle(LPCTSTR title)
{
    d_->caption = title;
    if (d_->widget)
        d_->widget->setWindowTitle(ToQt(title));
}

void CPropertySheet::CreatePageWindow(CPropertyPage *page)
{
    auto *w = new WindowWidget(d_->widget);
    w->setGeometry(d_->layout.page);
    w->hide();
    if (d_->back)
        w->stackUnder(d_->back);   // the pages come before the wizard's buttons among the children
    RegisterWindow(w, page, WindowKind::Page, 0, WS_CHILD);
    page->m_ownsWindow = true;
    if (const DialogTemplate *dlg = FindDialogTemplate(page->GetTemplateId())) {
        if (page->caption_.IsEmpty())
            page->caption_ = dlg->caption;
    } else {
        std::fprintf(stderr, "dialog template %u not found\n", page->GetTemplateId());
    }
    w->setWindowTitle(ToQt(page->caption_.str()));
    CreateTemplateControls(w, page->GetTemplateId());
    page->SendMessage(WM_INITDIALOG, 0, 0);
}

void CPropertySheet::DestroyPageWindow(CPropertyPage *page)
{
    if (page->m_hWnd != nullptr)
        page->DestroyWindow();
}

bool CPropertySheet::Activate(int index)
{
    CPropertyPage *page = GetPage(index);
    if (page == nullptr || !d_->widget)
        return false;
    CPropertyPage *previous = GetPage(d_->active);
    if (page->m_hWnd == nullptr)
        CreatePageWindow(page);
    d_->active = index;
    if (!page->OnSetActive()) {
        int back = GetPageIndex(previous);
        d_->active = back;
        return false;
    }
    d_->active = GetPageIndex(page);   // the page's own activation may have changed the list
    // The page shows and takes the focus before the others hide, so that the
    // focus goes straight from the page left to the page shown.
    if (WindowRecord *r = FindRecord(page->m_hWnd)) {
        r->widget->show();
        d_->widget->setWindowTitle(ToQt(page->Caption().IsEmpty() ? d_->caption.str() : page->Caption().str()));
        if (QWidget *first = FirstFocus(r->widget)) {
            d_->focusWaits = false;
            first->setFocus(Qt::OtherFocusReason);
        } else {
            d_->FocusDefaultButton();   // a page with nothing to focus
        }
    }
    for (CPropertyPage *p : d_->pages) {
        if (p != page && p->m_hWnd != nullptr)
            if (WindowRecord *r = FindRecord(p->m_hWnd))
                r->widget->hide();
    }
    d_->MarkDefaultButton();
    return true;
}

void CPropertySheet::ApplyWizardButtons(DWORD flags)
{
    if (!d_->widget)
        return;
    // A button about to be disabled or hidden gives up the focus first: it
    // goes to the default button once the buttons are set, or waits for it.
    const bool finishShows = (flags & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH)) != 0;
    const QWidget *focus = d_->widget->focusWidget();
    if ((focus == d_->back && (flags & PSWIZB_BACK) == 0) ||
        (focus == d_->next && (finishShows || (flags & PSWIZB_NEXT) == 0)) ||
        (focus == d_->finish && (!finishShows || (flags & PSWIZB_FINISH) == 0))) {
        d_->focusWaits = true;
        d_->widget->setFocus(Qt::OtherFocusReason);
    }
    d_->back->setEnabled((flags & PSWIZB_BACK) != 0);
    if (finishShows) {
        d_->next->hide();
        d_->finish->show();
        d_->finish->setEnabled((flags & PSWIZB_FINISH) != 0);
    } else {
        d_->finish->hide();
        d_->next->show();
        d_->next->setEnabled((flags & PSWIZB_NEXT) != 0);
    }
    d_->cancel->setEnabled(true);
    d_->MarkDefaultButton();
    d_->FocusWhenEnabled();
}

void CPropertySheet::CreateSheetWindow(bool modal)
{
    QWidget *parentWidget = nullptr;
    if (d_->parent != nullptr)
        if (WindowRecord *r = FindRecord(d_->parent->m_hWnd))
            parentWidget = r->widget;
    auto *w = new SheetWidget(this, parentWidget);
    d_->widget = w;
    d_->modal = modal;
    d_->result = IDCANCEL;
    d_->active = -1;
    w->setFont(DialogFont(8, QStringLiteral("MS Sans Serif")));
    d_->layout = LayOut(PageAreaOf(d_->pages), DialogBaseUnits(w->font()));
    const SheetLayout &layout = d_->layout;
    w->setFixedSize(layout.client);
    w->setWindowTitle(ToQt(d_->caption.str()));
    RegisterWindow(w, this, WindowKind::Sheet, 0, WS_POPUP | WS_CAPTION | WS_SYSMENU);
    m_ownsWindow = true;

    CREATESTRUCT cs{nullptr, nullptr, layout.client.height(), layout.client.width(), 0, 0,
                    LONG(WS_POPUP | WS_CAPTION), d_->caption.c_str(), "#32770"};
    if (SendMessage(WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow();
        return;
    }

    auto *rule = new QFrame(w);
    rule->setFrameStyle(QFrame::HLine | QFrame::Sunken);
    rule->setGeometry(layout.rule);
    auto makeButton = [w](const char *text, int id, const QRect &rect) {
        auto *b = new QPushButton(ToQt(text), w);
        b->setAutoDefault(true);   // takes Enter while it has the focus
        b->setGeometry(rect);
        RegisterWindow(b, nullptr, WindowKind::Button, id, WS_CHILD | WS_VISIBLE | WS_TABSTOP);
        QObject::connect(b, &QAbstractButton::clicked, b, [b] { SendCommand(b, BN_CLICKED); });
        return b;
    };
    d_->back = makeButton("< &Back", ID_WIZBACK, layout.back);
    d_->next = makeButton("&Next >", ID_WIZNEXT, layout.next);
    d_->finish = makeButton("Finish", ID_WIZFINISH, layout.next);
    d_->cancel = makeButton("Cancel", IDCANCEL, layout.cancel);
    ApplyWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
}

INT_PTR CPropertySheet::DoModal()
{
    if (m_hWnd != nullptr)
        return -1;
    CreateSheetWindow(true);
    if (m_hWnd == nullptr)
        return -1;
    QPointer<SheetWidget> w = d_->widget;
    w->show();
    if (!d_->pages.empty())
        Activate(std::min(int(d_->startPage), int(d_->pages.size()) - 1));
    if (std::function<void()> script = TakeModalScript()) {
        QMetaObject::invokeMethod(
            w, [this, script] {
                test::Pump();
                script();
                if (d_->widget && d_->widget->isVisible()) {
                    std::fprintf(stderr, "test script left the sheet open; cancelling it\n");
                    Close(IDCANCEL);
                }
            },
            Qt::QueuedConnection);
    }
    if (w)
        w->exec();
    int result = d_->result;
    if (m_hWnd != nullptr)
        DestroyWindow();
    return result;
}

BOOL CPropertySheet::Create(CWnd *parent)
{
    if (m_hWnd != nullptr)
        return FALSE;
    if (parent != nullptr)
        d_->parent = parent;
    CreateSheetWindow(false);
    if (m_hWnd == nullptr)
        return FALSE;
    d_->widget->show();
    if (!d_->pages.empty())
        Activate(std::min(int(d_->startPage), int(d_->pages.size()) - 1));
    return TRUE;
}

void CPropertySheet::EndDialog(int result)
{
    Close(result);
}

void CPropertySheet::Close(int result)
{
    d_->result = result;
    if (!d_->widget)
        return;
    if (d_->modal) {
        d_->widget->done(result);
    } else {
        // Not from inside the click that asked for it: the button is a child.
        d_->widget->hide();
        QMetaObject::invokeMethod(d_->widget, [this] { DestroyWindow(); }, Qt::QueuedConnection);
    }
}

BOOL CPropertySheet::DestroyWindow()
{
    d_->active = -1;
    return CWnd::DestroyWindow();
}

BOOL CPropertySheet::PressButton(int id)
{
    if (!d_->widget)
        return FALSE;
    QPushButton *button = id == ID_WIZBACK     ? d_->back.data()
                          : id == ID_WIZNEXT   ? d_->next.data()
                          : id == ID_WIZFINISH ? d_->finish.data()
                          : id == IDCANCEL     ? d_->cancel.data()
                                               : nullptr;
    if (button == nullptr || !button->isVisibleTo(d_->widget) || !button->isEnabled())
        return FALSE;
    button->click();
    return TRUE;
}

LRESULT CPropertySheet::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case PSM_SETWIZBUTTONS:
        ApplyWizardButtons(DWORD(lParam));
        return 0;
    case PSM_SETCURSEL:
        return SetActivePage(int(wParam));
    case WM_CLOSE:
        return SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    case WM_COMMAND: {
        const int id = LOWORD(wParam);
        CPropertyPage *page = GetActivePage();
        if (HIWORD(wParam) == BN_CLICKED && (id == ID_WIZBACK || id == ID_WIZNEXT || id == ID_WIZFINISH || id == IDCANCEL)) {
            if (id == IDCANCEL) {
                if (page == nullptr || page->OnQueryCancel())
                    Close(IDCANCEL);
                return 0;
            }
            if (page == nullptr)
                return 0;
            if (id == ID_WIZFINISH) {
                if (page->OnKillActive() && page->OnWizardFinish())
                    Close(ID_WIZFINISH);
                return 0;
            }
            LRESULT r = id == ID_WIZNEXT ? page->OnWizardNext() : page->OnWizardBack();
            if (r == -1)
                return 0;
            int current = GetPageIndex(page);
            int target = -1;
            if (r == 0) {
                target = current < 0 ? -1 : current + (id == ID_WIZNEXT ? 1 : -1);
            } else {
                for (int i = 0; i < GetPageCount(); ++i)
                    if (GetPage(i)->GetTemplateId() == UINT(r))
                        target = i;
            }
            if (target < 0 || target >= GetPageCount())
                return 0;
            if (GetPage(d_->active) != nullptr && !GetPage(d_->active)->OnKillActive())
                return 0;
            Activate(target);
            return 0;
        }
        // Commands the sheet does not handle itself go to the active page.
        if (page != nullptr && page->m_hWnd != nullptr)
            return page->SendMessage(WM_COMMAND, wParam, lParam);
        return 0;
    }
    default:
        return CWnd::DefWindowProc(message, wParam, lParam);
    }
}
