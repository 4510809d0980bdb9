// The window at its own size, page by page through every job: each control
// inside its page and inside the window with the dialog margin, no two
// controls on top of each other unless their template puts them so, each
// text within its control, the drawn texts inside the page (the step texts on
// the banner), the sheet's own buttons and rule inside the window and clear of
// the page; and the country list dropped down at its template's height.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDateEdit>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionComboBox>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cert_ops.h"
#include "helper_wizard_driver.h"
#include "test_seam.h"

namespace {

using namespace wizard_test;
using platform::test::MessageBoxRecorder;
using platform::test::Press;
using platform::test::WizardButton;
using platform::test::WidgetOf;

// The fixtures' key passwords, so that the reference library's CA root key
// file and request key file serve the server certificate and the import.
constexpr const char *kServerPassword = "fixture-server-pw";
constexpr const char *kCaPassword = "fixture-ca-pw";

// The margin between the sheet window's edges and what it holds, in dialog
// units.
constexpr int kMarginDu = 7;
// The width of the banner strip that the pages draw on the left, in pixels.
constexpr int kBannerWidth = 150;
// Every page is this many dialog units.
constexpr int kPageWidthDu = 350;
constexpr int kPageHeightDu = 225;

QRect InSheet(const QWidget *w, const QWidget *sheet)
{
    return QRect(w->mapTo(sheet, QPoint(0, 0)), w->size());
}

std::string Text(const QRect &r)
{
    return "(" + std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height()) + ")";
}

bool TemplatesOverlap(const platform::ControlTemplate &a, const platform::ControlTemplate &b)
{
    return a.x < b.x + b.cx && b.x < a.x + a.cx && a.y < b.y + b.cy && b.y < a.y + a.cy;
}

std::string Describe(const platform::ControlTemplate &t)
{
    return "control " + std::to_string(t.id) + " \"" + t.text.str() + "\"";
}

// Whether the control's text shows whole: a label's lines within its
// height, a button's or a radio button's text within its width, a date
// picker's longest date and a drop-down list's rows within the box.
void ExpectTextFits(QWidget *w, const std::string &what)
{
    if (auto *label = qobject_cast<QLabel *>(w)) {
        if (label->text().isEmpty())
            return;
        const int needed = label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
        EXPECT_LE(needed, label->height()) << what << ": the text needs more lines than the label holds";
        if (!label->wordWrap()) {
            EXPECT_LE(label->sizeHint().width(), label->width()) << what;
        }
        // No word is wider than the label.
        const QStringList words = label->text().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        for (const QString &word : words) {
            EXPECT_LE(label->fontMetrics().horizontalAdvance(word), label->contentsRect().width()) << what;
        }
    } else if (auto *radio = qobject_cast<QRadioButton *>(w)) {
        EXPECT_LE(radio->sizeHint().width(), radio->width()) << what << ": the text is cut off";
        EXPECT_LE(radio->fontMetrics().height(), radio->height()) << what;
    } else if (auto *button = qobject_cast<QPushButton *>(w)) {
        QString text = button->text();
        text.remove('&');
        // The text with a few pixels of the button's face on either side.
        EXPECT_LE(button->fontMetrics().horizontalAdvance(text) + 8, button->width()) << what << ": the text is cut off";
        EXPECT_LE(button->fontMetrics().height() + 4, button->height()) << what;
    } else if (auto *date = qobject_cast<QDateEdit *>(w)) {
        EXPECT_LE(date->sizeHint().width(), date->width()) << what << ": a long date does not fit";
        EXPECT_LE(date->fontMetrics().height() + 4, date->height()) << what;
    } else if (auto *combo = qobject_cast<QComboBox *>(w)) {
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.editable = combo->isEditable();
        const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                           QStyle::SC_ComboBoxEditField, combo);
        EXPECT_LE(combo->fontMetrics().horizontalAdvance(combo->currentText()), field.width()) << what;
        EXPECT_LE(combo->fontMetrics().height(), field.height()) << what;
    } else if (auto *edit = qobject_cast<QLineEdit *>(w)) {
        EXPECT_LE(edit->fontMetrics().height() + 4, edit->height()) << what << ": the line is cut off";
    }
}

// The active page and the sheet's own controls at the window's own size.
void ExpectLayout(CCertWizard &sheet, const std::string &where)
{
    SCOPED_TRACE(where);
    platform::test::Pump();
    QWidget *window = WidgetOf(sheet.m_hWnd);
    CPropertyPage *page = sheet.GetActivePage();
    ASSERT_NE(window, nullptr);
    ASSERT_NE(page, nullptr);
    QWidget *pageWidget = WidgetOf(page->m_hWnd);
    ASSERT_NE(pageWidget, nullptr);
    const platform::DialogTemplate *dlg = platform::FindDialogTemplate(page->GetTemplateId());
    ASSERT_NE(dlg, nullptr);

    // Pixels per dialog unit, from the page area (every page is 350 x 225 units).
    const double sx = pageWidget->width() / double(kPageWidthDu);
    const double sy = pageWidget->height() / double(kPageHeightDu);
    EXPECT_GE(sx, 1.0);
    EXPECT_GE(sy, 1.0);
    const int marginX = int(std::floor(kMarginDu * sx));
    const int marginY = int(std::floor(kMarginDu * sy));
    const QRect client(0, 0, window->width(), window->height());
    const QRect inner = client.adjusted(marginX, marginY, -marginX, -marginY);
    const QRect pageRect = InSheet(pageWidget, window);
    EXPECT_TRUE(inner.contains(pageRect)) << "the page " << Text(pageRect) << " is not inside the window "
                                          << Text(client) << " with its margin";

    // The page's controls, one widget per template control in template order.
    std::vector<QWidget *> controls;
    for (QObject *child : pageWidget->children()) {
        if (auto *w = qobject_cast<QWidget *>(child); w != nullptr && !w->isWindow())
            controls.push_back(w);
    }
    ASSERT_EQ(controls.size(), dlg->controls.size());

    struct Shown {
        QWidget *w;
        QRect rect;   // in the window
        const platform::ControlTemplate *t;
    };
    std::vector<Shown> shown;
    for (std::size_t i = 0; i < controls.size(); ++i) {
        QWidget *w = controls[i];
        const platform::ControlTemplate &t = dlg->controls[i];
        if (!w->isVisible())
            continue;
        const std::string what = Describe(t);
        const QRect local = w->geometry();
        const QRect rect = InSheet(w, window);
        shown.push_back({w, rect, &t});
        // Inside the page, with at least the template's own distance to
        // each edge of the page (less a pixel for rounding).
        EXPECT_TRUE(QRect(QPoint(0, 0), pageWidget->size()).contains(local))
            << what << " " << Text(local) << " runs out of the page";
        EXPECT_GE(local.left(), int(t.x * sx) - 1) << what;
        EXPECT_GE(local.top(), int(t.y * sy) - 1) << what;
        EXPECT_GE(pageWidget->width() - (local.x() + local.width()), int((kPageWidthDu - t.x - t.cx) * sx) - 1)
            << what;
        // (A drop-down list's template height is that of its list dropped down.)
        if (t.kind != platform::ControlKind::ComboBox) {
            EXPECT_GE(pageWidget->height() - (local.y() + local.height()),
                      int((kPageHeightDu - t.y - t.cy) * sy) - 1)
                << what;
        }
        // Inside the window with the dialog margin.
        EXPECT_TRUE(inner.contains(rect)) << what << " " << Text(rect) << " is not inside the window "
                                          << Text(client) << " with its margin";
        ExpectTextFits(w, what);
    }
    for (std::size_t i = 0; i < shown.size(); ++i) {
        for (std::size_t j = i + 1; j < shown.size(); ++j) {
            if (shown[i].rect.intersects(shown[j].rect)) {
                EXPECT_TRUE(TemplatesOverlap(*shown[i].t, *shown[j].t))
                    << Describe(*shown[i].t) << " " << Text(shown[i].rect) << " and " << Describe(*shown[j].t)
                    << " " << Text(shown[j].rect) << " overlap";
            }
        }
    }

    // What the page drew: inside the page; the step caption and the step
    // names on the banner; the pictures clear of the controls.
    platform::test::PaintNow(page);
    const platform::test::PaintRecord paint = platform::test::LastPaint(page->m_hWnd);
    for (const auto &text : paint.texts) {
        const QRect r(text.x, text.y, text.cx, text.cy);
        EXPECT_TRUE(QRect(QPoint(0, 0), pageWidget->size()).contains(r))
            << "drawn text \"" << text.text << "\" " << Text(r) << " runs out of the page";
        if (text.x < kBannerWidth) {
            EXPECT_LE(text.x + text.cx, kBannerWidth) << "drawn text \"" << text.text << "\" runs off the banner";
        }
    }
    for (const auto &image : paint.images) {
        const QRect r(image.x, image.y, image.width, image.height);
        EXPECT_TRUE(QRect(QPoint(0, 0), pageWidget->size()).contains(r)) << "a picture runs out of the page";
        if (image.x < kBannerWidth)
            continue;
        for (const Shown &s : shown) {
            EXPECT_FALSE(s.w->geometry().intersects(r)) << "a picture " << Text(r) << " lies under "
                                                        << Describe(*s.t);
        }
    }

    // The sheet's own controls (the wizard's buttons, the rule above them,
    // the Help button): inside the window with the margin, clear of the page
    // and of each other, their texts whole.
    std::vector<QWidget *> pages;
    for (int i = 0; i < sheet.GetPageCount(); ++i)
        pages.push_back(WidgetOf(sheet.GetPage(i)->m_hWnd));
    std::vector<QRect> own;
    for (QObject *child : window->children()) {
        auto *w = qobject_cast<QWidget *>(child);
        if (w == nullptr || w->isWindow() || !w->isVisible() || std::count(pages.begin(), pages.end(), w) != 0)
            continue;
        const QRect rect = InSheet(w, window);
        const std::string what = "the sheet's " + std::string(w->metaObject()->className()) + " \"" +
                                 (qobject_cast<QAbstractButton *>(w) != nullptr
                                      ? qobject_cast<QAbstractButton *>(w)->text().toStdString()
                                      : std::string()) +
                                 "\"";
        EXPECT_TRUE(inner.contains(rect)) << what << " " << Text(rect) << " is not inside the window with its margin";
        EXPECT_FALSE(rect.intersects(pageRect)) << what << " " << Text(rect) << " lies on the page";
        for (const QRect &other : own) {
            EXPECT_FALSE(rect.intersects(other)) << what << " " << Text(rect) << " overlaps another";
        }
        own.push_back(rect);
        ExpectTextFits(w, what);
    }
    Screenshot(sheet, "layout-" + where);
}

// The country list dropped down: as tall as its template gives (the box
// and its list together), within a row, with a scroll bar for the rows
// below.
void ExpectCountryListDropsDownToItsTemplateHeight(CCertWizard &sheet)
{
    CCreateDN &dn = sheet.m_createDN;
    CWnd *item = dn.GetDlgItem(1017);
    ASSERT_NE(item, nullptr);
    auto *combo = qobject_cast<QComboBox *>(WidgetOf(item->m_hWnd));
    ASSERT_NE(combo, nullptr);
    const platform::DialogTemplate *dlg = platform::FindDialogTemplate(106);
    ASSERT_NE(dlg, nullptr);
    int droppedDu = 0;
    for (const auto &c : dlg->controls)
        if (c.id == 1017)
            droppedDu = c.cy;
    ASSERT_EQ(droppedDu, 83);
    const int dropped = int(droppedDu * WidgetOf(dn.m_hWnd)->height() / double(kPageHeightDu));

    combo->showPopup();
    platform::test::Pump();
    QWidget *list = combo->view()->window();
    ASSERT_TRUE(list->isVisible());
    const int row = combo->view()->sizeHintForRow(0);
    ASSERT_GT(row, 0);
    const int height = combo->height() + list->height();
    EXPECT_LE(height, dropped) << "the list runs below its template's height";
    EXPECT_GT(height, dropped - row - 8) << "the list stops a row or more short of its template's height";
    EXPECT_GE(combo->view()->height() / row, 8) << "about ten rows";
    EXPECT_TRUE(combo->view()->verticalScrollBar()->isVisible());
    // Below the box, not over it.
    EXPECT_GE(list->mapToGlobal(QPoint(0, 0)).y(), combo->mapToGlobal(QPoint(0, combo->height())).y() - 1);
    // The list is a window of its own: drawn onto the window's picture.
    if (const char *dir = std::getenv("SCREENSHOT_DIR"); dir != nullptr && *dir != '\0') {
        QImage shot = platform::test::Grab(sheet);
        QPainter painter(&shot);
        const QWidget *window = WidgetOf(sheet.m_hWnd);
        painter.drawPixmap(list->mapToGlobal(QPoint(0, 0)) - window->mapToGlobal(QPoint(0, 0)), list->grab());
        painter.end();
        EXPECT_TRUE(shot.save(QString::fromUtf8(dir) + QStringLiteral("/layout-dn-country-list.png")));
    }
    combo->hidePopup();
    platform::test::Pump();
}

class WindowLayout : public ::testing::Test {
protected:
    WizardEnvironment env_{kServerPassword, kCaPassword};
    MessageBoxRecorder boxes_;

    void SetUp() override
    {
        namespace fs = std::filesystem;
        for (const char *name : {"ca-root.p15", "request-key.p15", "request-signed.crt"})
            fs::copy_file(fs::path(FIXTURE_DIR) / name, env_.file(name), fs::copy_options::overwrite_existing);
    }

    void TearDown() override
    {
        for (const auto &call : boxes_.calls)
            ADD_FAILURE() << "unexpected message box: " << call.text;
    }
};

// A job's input pages, its job page while the job runs and once it is done,
// its final instructions and Start Over.
struct JobWalk {
    const char *name;
    int radio;
    std::vector<std::string> files;   // the names typed on its file-name pages, in order
    bool distinguishedName;           // the distinguished-name page follows the file-name pages
};

TEST_F(WindowLayout, EveryPageOfEveryJobInsideTheWindow)
{
    const JobWalk jobs[] = {
        {"server", kRadioServerCertificate, {"server.p15", "ca-root.p15"}, true},
        {"host-key", kRadioHostKey, {"host.p15"}, false},
        {"ca-root", kRadioCaRoot, {"ca.p15"}, true},
        {"request", kRadioSigningRequest, {"request.p15"}, true},
        {"import", kRadioImport, {"request-signed.crt", "request-key.p15", "imported.p15"}, false},
    };
    const std::time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    const int endYear = local.tm_year + 1900 + 3;

    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    platform::test::RunInModalLoop([&] {
        ASSERT_NO_FATAL_FAILURE(ExpectLayout(sheet, "welcome"));
        ASSERT_NO_FATAL_FAILURE(LeaveWelcomePage(sheet));
        ASSERT_NO_FATAL_FAILURE(ExpectLayout(sheet, "choice"));
        for (const JobWalk &job : jobs) {
            SCOPED_TRACE(job.name);
            const std::string prefix = std::string(job.name) + "-";
            ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, job.radio));
            for (std::size_t i = 0; i < job.files.size(); ++i) {
                const std::string step = prefix + "file-" + std::to_string(i + 1);
                ASSERT_NO_FATAL_FAILURE(ExpectLayout(sheet, step));
                ASSERT_NO_FATAL_FAILURE(TypeFileName(sheet, env_.file(job.files[i])));
                ASSERT_NO_FATAL_FAILURE(ExpectLayout(sheet, step + "-typed"));
                if (i + 1 < job.files.size() || job.distinguishedName) {
                    ASSERT_TRUE(Press(sheet, WizardButton::Next)) << step;
                }
            }
            if (job.distinguishedName) {
                ASSERT_EQ(sheet.GetActivePage(), &sheet.m_createDN);
                ASSERT_NO_FATAL_FAILURE(ExpectLayout(sheet, prefix + "dn"));
                ASSERT_NO_FATAL_FAILURE(ExpectCountryListDropsDownToItsTemplateHeight(sheet));
                std::time_t from = 0, to = 0;
                ASSERT_NO_FATAL_FAILURE(EnterSubject(sheet,
                                                     {"layout.example.test", "VA", "State of a long name",
                                                      "Locality", "Organization", "Unit", "layout@example.test"},
                                                     endYear, 9, 27, &from, &to));
                ASSERT_NO_FATAL_FAILURE(ExpectLayout(sheet, prefix + "dn-filled"));
            }
            JobRun run(sheet);
            run.progress->after = [&](const MessageRecorder::Message &m) {
                if (m.message == PBM_SETPOS && m.wParam == 1)
                    ExpectLayout(sheet, prefix + "job-running");
            };
            run.Wait();
            EXPECT_GE(CertJob.status, 0) << CertJob.message;
            ASSERT_NO_FATAL_FAILURE(ExpectLayout(sheet, prefix + "job-done"));
            ASSERT_TRUE(Press(sheet, WizardButton::Next));
            ASSERT_EQ(sheet.GetActivePage(), &sheet.m_createFinish);
            ASSERT_NO_FATAL_FAILURE(ExpectLayout(sheet, prefix + "finish"));
            ASSERT_TRUE(Press(sheet, WizardButton::Back));   // Start Over
            ASSERT_EQ(sheet.GetActivePage(), &sheet.m_createMain);
        }
        EXPECT_TRUE(Press(sheet, WizardButton::Cancel));
    });
    EXPECT_EQ(sheet.DoModal(), INT_PTR(IDCANCEL));
}

}  // namespace
