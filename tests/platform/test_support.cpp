// Times, texts, threads, message boxes, file dialogs and drawing.
#include <QAbstractButton>
#include <QApplication>
#include <QColor>
#include <QFontMetrics>
#include <QImage>
#include <QMessageBox>
#include <QMetaObject>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform.h"
#include "test_seam.h"

namespace {

using platform::test::FileDialogAnswer;
using platform::test::FileDialogCall;
using platform::test::MessageBoxCall;

TEST(Time, LocalDatesThroughTheCLibrary)
{
    // The CTime and the struct tm below name the same local midnight. tm_year 127 is 2027 - 1900
    // and tm_mon 2 is March, counted from zero. A DST flag of -1 on both sides lets the library
    // decide daylight saving, so the two results agree.
    const CTime start(2027, 3, 1, 0, 0, 0, -1);
    struct tm t;
    std::memset(&t, 0, sizeof t);
    t.tm_year = 127;
    t.tm_mon = 2;
    t.tm_mday = 1;
    t.tm_isdst = -1;
    EXPECT_EQ(start.GetTime(), std::mktime(&t));
    struct tm local;
    ASSERT_NE(start.GetLocalTm(&local), nullptr);
    EXPECT_EQ(local.tm_hour, 0);
    EXPECT_EQ(start.GetYear(), 2027);
    // 3650 days of 86400 seconds each come to 315360000 seconds. The difference gives back exactly
    // the seconds the span added.
    const CTime later = start + CTimeSpan(3650, 0, 0, 0);
    EXPECT_EQ((later - start).GetTotalSeconds(), 315360000);

    // Days that do not exist make an invalid date.
    EXPECT_EQ(COleDateTime(2024, 2, 29, 12, 0, 0).GetStatus(), COleDateTime::valid);
    // 2058 is not divisible by 4, so it has no 29 February. 2000 is divisible by 400, so it does,
    // and the next check expects valid. April has only 30 days.
    EXPECT_EQ(COleDateTime(2058, 2, 29, 12, 0, 0).GetStatus(), COleDateTime::invalid);
    EXPECT_EQ(COleDateTime(2030, 4, 31, 0, 0, 0).GetStatus(), COleDateTime::invalid);
    EXPECT_EQ(COleDateTime(2000, 2, 29, 23, 59, 59).GetStatus(), COleDateTime::valid);
    // A default-constructed date has the null status, which differs from invalid.
    EXPECT_EQ(COleDateTime().GetStatus(), COleDateTime::null);
    // Built from a CTime, the date keeps the local calendar fields of the start time: March 1.
    const COleDateTime fromTime(start);
    EXPECT_EQ(fromTime.GetMonth(), 3);
    EXPECT_EQ(fromTime.GetDay(), 1);
}

TEST(Text, FormatAndParts)
{
    CString s;
    // "Step 1 of 5" is 11 characters. "of" starts at index 7 and "1" sits at index 5.
    s.Format("Step %d of %d", 1, 5);
    EXPECT_EQ(s, "Step 1 of 5");
    EXPECT_EQ(s.GetLength(), 11);
    EXPECT_EQ(s.Left(4), "Step");
    EXPECT_EQ(s.Right(3), "f 5");
    // Asking for more characters than the string holds gives back the whole string.
    EXPECT_EQ(s.Right(50), s);
    EXPECT_EQ(s.Mid(5, 1), "1");
    EXPECT_EQ(s.Find("of"), 7);
    EXPECT_EQ(s.Find('x'), -1);
    // A null pointer builds an empty string.
    EXPECT_EQ(CString(nullptr), "");
    // The string converts implicitly to a C string, so strcmp can read it directly.
    EXPECT_EQ(std::strcmp(CString("GB Great Britain"), "GB Great Britain"), 0);
    // A 5000-character argument checks that Format keeps all of its output rather than cutting it
    // short.
    std::string big(5000, 'a');
    s.Format("%s", big.c_str());
    EXPECT_EQ(s.GetLength(), 5000);
}

// The thread routine writes this value and the test thread reads it, so it is atomic.
std::atomic<int> ranWith{0};

DWORD Routine(LPVOID parameter)
{
    // The pointer parameter carries a small integer, which the routine turns back into an int.
    ranWith = int(reinterpret_cast<std::uintptr_t>(parameter));
    return 0;
}

TEST(Threads, OneDetachedThreadPerCallAndAFailureSeam)
{
    ranWith = 0;
    DWORD id = 0;
    // The value 0x104 comes back through ranWith only if the routine ran with this parameter.
    HANDLE h = CreateThread(nullptr, 0, Routine, reinterpret_cast<LPVOID>(std::uintptr_t{0x104}), 0, &id);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(id, 0u);
    // The handle is closed while the thread may still run. WaitForThreads below still has to
    // account for that thread.
    EXPECT_TRUE(CloseHandle(h));
    ASSERT_TRUE(platform::test::WaitForThreads(10000));
    EXPECT_EQ(ranWith, 0x104);
    EXPECT_EQ(platform::test::RunningThreads(), 0);

    ranWith = 0;
    // While the seam is on, CreateThread returns null and the routine must not run. ranWith
    // staying 0 after the wait proves it did not.
    platform::test::SetCreateThreadFails(true);
    EXPECT_EQ(CreateThread(nullptr, 0, Routine, reinterpret_cast<LPVOID>(std::uintptr_t{8}), 0, nullptr), nullptr);
    // Turning the seam off before asserting keeps later code creating threads normally.
    platform::test::SetCreateThreadFails(false);
    ASSERT_TRUE(platform::test::WaitForThreads(1000));
    EXPECT_EQ(ranWith, 0);
}

class TitledApp : public CWinApp {
public:
    // The name given to CWinApp becomes the caption that message boxes expect when no caption is
    // passed.
    TitledApp() : CWinApp("Test Title") {}
};

TEST(Dialogs, MessageBoxesCarryTheApplicationTitle)
{
    TitledApp app;
    CPropertySheet sheet("owner");
    ASSERT_TRUE(sheet.Create());
    // Making the sheet the main window is why the AfxMessageBox below is owned by the sheet, not
    // the page.
    app.m_pMainWnd = &sheet;
    CWnd page;
    ASSERT_TRUE(page.Create("STATIC", "", WS_VISIBLE, CRect(0, 0, 10, 10), &sheet, 5));
    {
        // Inside this block the recorder captures each message box instead of showing it, and each
        // call returns IDOK.
        platform::test::MessageBoxRecorder boxes;
        EXPECT_EQ(page.MessageBox("Please select an option."), IDOK);
        EXPECT_EQ(AfxMessageBox("Enter a path and file name for the new file.", MB_ICONHAND), IDOK);
        // An explicit caption takes the place of the application title.
        page.MessageBox("own caption", "Caption", MB_OK);
        ASSERT_EQ(boxes.calls.size(), 3u);
        const MessageBoxCall &plain = boxes.calls[0];
        EXPECT_EQ(plain.kind, MessageBoxCall::Plain);
        EXPECT_EQ(plain.text, "Please select an option.");
        EXPECT_EQ(plain.caption, "Test Title");
        EXPECT_EQ(plain.type, MB_OK);
        EXPECT_EQ(plain.owner, page.m_hWnd);
        const MessageBoxCall &error = boxes.calls[1];
        EXPECT_EQ(error.kind, MessageBoxCall::Error);
        EXPECT_EQ(error.caption, "Test Title");
        EXPECT_EQ(error.type, MB_ICONHAND);
        EXPECT_EQ(error.owner, sheet.m_hWnd);
        EXPECT_EQ(boxes.calls[2].caption, "Caption");
    }
    // The child page is destroyed before its parent sheet.
    page.DestroyWindow();
    sheet.DestroyWindow();
    EXPECT_EQ(AfxGetApp(), &app);
}

// A message box as the system's own: wide enough for its whole title beside
// a title bar's icon and buttons, fixed in size, offering no minimise or
// maximise button; its buttons carry no picture; its icon and text are
// those asked for.
TEST(Dialogs, RealMessageBoxesFitTheirTitle)
{
    CPropertySheet sheet("owner");
    ASSERT_TRUE(sheet.Create());
    struct Case {
        const char *caption;
        const char *text;
        UINT type;
        QMessageBox::Icon icon;
    } cases[] = {
        {"Kestrova Quorindelvanth", "Please select an option.", MB_OK, QMessageBox::NoIcon},
        {"Kestrova Quorindelvanth", "File ca.p15 does not exist !", MB_ICONHAND, QMessageBox::Critical},
        {"A title longer than any line of the box's text, so that the title sets the width", "Short.", MB_OK,
         QMessageBox::NoIcon},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.caption);
        // The title bar font is taken from the QMdiSubWindowTitleBar class font, made bold, and
        // used to measure how wide the title needs the box to be.
        QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
        titleFont.setBold(true);
        const QFontMetrics title(titleFont);
        // Once the box shows: look at it, then press its button.
        QMetaObject::invokeMethod(
            qApp,
            [&] {
                // The queued lambda runs from the event loop that sheet.MessageBox enters, so the
                // box should be the active modal widget by then.
                auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
                // Without a box the lambda still closes any other modal widget, so the MessageBox
                // call below returns instead of waiting.
                if (box == nullptr) {
                    ADD_FAILURE() << "no message box shows";
                    if (QWidget *modal = QApplication::activeModalWidget())
                        modal->close();
                    return;
                }
                EXPECT_EQ(box->windowTitle().toStdString(), c.caption);
                EXPECT_EQ(box->text().toStdString(), c.text);
                EXPECT_EQ(box->icon(), c.icon);
                // The title and, beside it, an icon and three buttons as wide as the bar is high.
                EXPECT_GE(box->width(), title.horizontalAdvance(box->windowTitle()) + 4 * (title.height() + 4));
                // Equal minimum and maximum sizes mean the box cannot be resized.
                EXPECT_EQ(box->minimumSize(), box->maximumSize());
                const Qt::WindowFlags flags = box->windowFlags();
                EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
                EXPECT_TRUE(flags & Qt::WindowTitleHint);
                EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
                EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
                EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
                ASSERT_EQ(box->buttons().size(), 1);
                EXPECT_TRUE(box->buttons()[0]->icon().isNull());
                // Clicking the only button ends the box, which makes MessageBox return IDOK.
                box->buttons()[0]->click();
            },
            Qt::QueuedConnection);
        EXPECT_EQ(sheet.MessageBox(c.text, c.caption, c.type), IDOK);
    }
    sheet.DestroyWindow();
}

TEST(Dialogs, FileDialogsGoThroughTheSeam)
{
    // The handler records each call. It answers the first with IDOK and a chosen path, and every
    // later call with IDCANCEL.
    std::vector<FileDialogCall> calls;
    platform::test::SetFileDialogHandler([&](const FileDialogCall &call) {
        calls.push_back(call);
        return calls.size() == 1 ? FileDialogAnswer{IDOK, "/tmp/chosen/key.p15"} : FileDialogAnswer{IDCANCEL, ""};
    });
    // FALSE makes this a save dialog, and the handler sees open as false.
    CFileDialog save(FALSE, "p15", ".\\Default.p15", 0x80E, "PKCS 15 Format (*.p15)|*.p15||");
    EXPECT_EQ(save.DoModal(), IDOK);
    // The chosen path is split into the last component and its extension, which comes without the
    // dot.
    EXPECT_EQ(save.GetPathName(), "/tmp/chosen/key.p15");
    EXPECT_EQ(save.GetFileName(), "key.p15");
    EXPECT_EQ(save.GetFileExt(), "p15");
    // The flags given here must reach the handler unchanged; they are checked below against the
    // OFN constants.
    CFileDialog open(TRUE, "crt", nullptr, 0x1804, "Cert Files(*.crt;*.cer)|*.crt;*.cer|All Files (*.*)|*.*||");
    EXPECT_EQ(open.DoModal(), IDCANCEL);
    // A cancelled dialog leaves the path empty.
    EXPECT_EQ(open.GetPathName(), "");
    // The handler captures calls by reference, so it is removed before calls goes out of scope.
    platform::test::SetFileDialogHandler(nullptr);

    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].open);
    EXPECT_EQ(calls[0].defaultExt, "p15");
    EXPECT_EQ(calls[0].initialName, ".\\Default.p15");
    EXPECT_EQ(calls[0].flags, 0x80Eu);
    EXPECT_EQ(calls[0].filter, "PKCS 15 Format (*.p15)|*.p15||");
    EXPECT_TRUE(calls[1].open);
    EXPECT_EQ(calls[1].flags, DWORD(OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST));
}

// A window that draws with the device context's defaults and a masked picture.
class Canvas : public CWnd {
public:
    // The font is selected into the paint DC for the first text.
    CFont font;
    // masked is created with ILC_MASK, so its mask colour is left out. whole has no mask, so it
    // draws every pixel.
    CImageList masked, whole;
    const MessageMap *GetMessageMap() const override
    {
        // The map chains to CWnd's map and adds only the paint handler.
        static const MessageMap map{CWnd::GetMessageMap(), {MapPaint(&Canvas::OnPaint)}};
        return &map;
    }
    void OnPaint()
    {
        CPaintDC dc(this);
        masked.Draw(&dc, 0, CPoint(10, 10), ILD_TRANSPARENT);
        whole.Draw(&dc, 0, CPoint(10, 30), ILD_TRANSPARENT);
        // The first TextOut runs with the DC's default black text and opaque background, as
        // checked below.
        dc.SelectObject(&font);
        dc.TextOut(40, 10, "plain");
        dc.SetBkMode(TRANSPARENT);
        dc.SetTextColor(RGB(255, 255, 0));
        dc.TextOut(40, 30, CString("yellow"));
        // Selecting the stock font last leaves the canvas font no longer selected when dc ends.
        dc.SelectStockObject(DEVICE_DEFAULT_FONT);
    }
};

TEST(Drawing, TextsAndMaskedPictures)
{
    // A 4 x 2 picture: red (the mask colour) on the left, blue on the right.
    QImage picture(4, 2, QImage::Format_RGB32);
    picture.fill(QColor(255, 0, 0));
    // Columns 2 and 3 of both rows become blue, while columns 0 and 1 stay red.
    for (int y = 0; y < 2; ++y)
        for (int x = 2; x < 4; ++x)
            picture.setPixelColor(x, y, QColor(0, 0, 255));
    // The picture is registered under id 9901. 9902 is never registered, so loading it fails.
    platform::test::RegisterBitmap(9901, picture);
    CBitmap bitmap;
    ASSERT_TRUE(bitmap.LoadBitmap(9901));
    EXPECT_FALSE(CBitmap().LoadBitmap(9902));
    BITMAP info{};
    ASSERT_GT(bitmap.GetBitmap(&info), 0);
    EXPECT_EQ(info.bmWidth, 4);
    EXPECT_EQ(info.bmHeight, 2);

    CPropertySheet sheet("canvas");
    ASSERT_TRUE(sheet.Create());
    Canvas canvas;
    ASSERT_TRUE(canvas.Create("", "", WS_VISIBLE, CRect(0, 0, 200, 60), &sheet, 1));
    ASSERT_TRUE(canvas.masked.Create(4, 2, ILC_MASK | ILC_COLOR4, 1, 0));
    // Red is the mask colour, so the red half of the picture becomes transparent in this list.
    EXPECT_EQ(canvas.masked.Add(&bitmap, RGB(255, 0, 0)), 0);
    ASSERT_TRUE(canvas.whole.Create(4, 2, ILC_COLOR24, 1, 0));
    // whole has no ILC_MASK, so the green mask colour removes nothing and red stays.
    EXPECT_EQ(canvas.whole.Add(&bitmap, RGB(0, 255, 0)), 0);
    ASSERT_TRUE(canvas.font.CreateFont(20, 0, 0, 0, FW_BOLD, TRUE, FALSE, FALSE, DEFAULT_CHARSET,
                                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH,
                                       "Arial"));

    // Grabbing the widget makes it paint, and LastPaint then holds what that paint drew.
    QImage shot = platform::test::WidgetOf(canvas.m_hWnd)->grab().toImage();
    const auto paint = platform::test::LastPaint(canvas.m_hWnd);
    EXPECT_GE(paint.paints, 1);
    ASSERT_EQ(paint.texts.size(), 2u);
    EXPECT_EQ(paint.texts[0].text, "plain");
    EXPECT_EQ(paint.texts[0].color, RGB(0, 0, 0));
    EXPECT_EQ(paint.texts[0].bkMode, OPAQUE);
    EXPECT_EQ(paint.texts[0].face, "Arial");
    EXPECT_EQ(paint.texts[0].height, 20);
    // The sixth CreateFont argument, TRUE, asks for italic.
    EXPECT_TRUE(paint.texts[0].italic);
    EXPECT_EQ(paint.texts[1].color, RGB(255, 255, 0));
    EXPECT_EQ(paint.texts[1].bkMode, TRANSPARENT);
    ASSERT_EQ(paint.images.size(), 2u);
    // Image 0 is the masked one, drawn at x 10 in OnPaint.
    EXPECT_EQ(paint.images[0].x, 10);

    // The masked list leaves the red out; the other draws it.
    const QColor background = shot.pixelColor(150, 50);
    // Pixel (10, 10) is red in the masked image, so the background shows through. (12, 10) is
    // picture column 2, which is blue. The unmasked image at y 30 keeps its red.
    EXPECT_EQ(shot.pixelColor(10, 10), background);
    EXPECT_EQ(shot.pixelColor(12, 10), QColor(0, 0, 255));
    EXPECT_EQ(shot.pixelColor(10, 30), QColor(255, 0, 0));
    // The opaque text cell is white behind the black text.
    EXPECT_EQ(shot.pixelColor(40, 10), QColor(255, 255, 255));

    canvas.DestroyWindow();
    sheet.DestroyWindow();
    // Replaces the picture under 9901 with an empty image before the test ends.
    platform::test::RegisterBitmap(9901, QImage());
}

}  // namespace
