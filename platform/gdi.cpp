// Fonts, bitmaps, image lists and device contexts.
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cstring>
#include <map>

#include "gdi.h"
#include "internal.h"

namespace platform {
namespace {

// The widget whose paint event is running, or null outside one; CPaintDC draws straight onto a
// widget only when it is this one.
QWidget *paintingWidget = nullptr;

std::map<HWND, test::PaintRecord> &PaintRecords()
{
    // Allocated once and never freed, so it stays usable while other statics are destroyed at
    // exit.
    static auto *records = new std::map<HWND, test::PaintRecord>;
    return *records;
}

// The requested face comes first and "sans-serif" last; a face outside the listed ones gets only
// itself and sans-serif, while "Arial" gets the faces with its measures in between.
QStringList FamiliesFor(const QString &face)
{
    QStringList families{face};
    const QString f = face.toLower();
    // Faces with Arial's measures first, so that drawn texts take the room
    // they were laid out for.
    if (f == "arial" || f == "helvetica" || f == "ms sans serif" || f == "microsoft sans serif" || f == "system")
        families << "Liberation Sans" << "Arimo" << "Nimbus Sans" << "Helvetica" << "Arial" << "DejaVu Sans";
    families << "sans-serif";
    return families;
}

// The em size of a font whose character cell (ascent + descent) is `cell`
// pixels, in the proportions of Arial (cell = 2288/2048 em).
int PixelSizeForCell(int cell)
{
    // Adding 1144, half of 2288, rounds to the nearest pixel: a 16-pixel cell gives (32768 + 1144)
    // / 2288 = 14; the max keeps a cell of 0 at 1.
    return std::max(1, (cell * 2048 + 1144) / 2288);
}

}  // namespace

QWidget *PaintingWidget()
{
    return paintingWidget;
}

void SetPaintingWidget(QWidget *widget)
{
    paintingWidget = widget;
}

void WindowWidget::paintEvent(QPaintEvent *)
{
    // A widget not registered as a window gets no WM_PAINT.
    WindowRecord *record = FindRecord(this);
    if (record == nullptr)
        return;
    // The outer painting widget is saved and restored, so a paint event raised inside another
    // leaves the outer one current again once the inner handler returns.
    QWidget *outer = PaintingWidget();
    SetPaintingWidget(this);
    ::SendMessage(record->handle, WM_PAINT, 0, 0);
    SetPaintingWidget(outer);
}

test::PaintRecord &PaintRecordOf(HWND window)
{
    // operator[] creates an empty record the first time a window is seen.
    return PaintRecords()[window];
}

void ForgetPaintRecord(HWND window)
{
    PaintRecords().erase(window);
}

}  // namespace platform

using namespace platform;

// ---- CFont

CFont::CFont() = default;
CFont::~CFont() = default;

// Width, escapement, orientation, character set, precision, quality and pitch are accepted and
// ignored.
BOOL CFont::CreateFont(int height, int, int, int, int weight, BYTE italic, BYTE underline, BYTE strikeOut, BYTE,
                       BYTE, BYTE, BYTE, BYTE, LPCTSTR faceName)
{
    auto font = std::make_unique<QFont>();
    QString face = ToQt(faceName);
    font->setFamilies(FamiliesFor(face));
    font->setStyleHint(QFont::SansSerif);
    // Weight 600 and above is bold, 1 to 349 light, anything else, 0 included, normal.
    font->setWeight(weight >= 600 ? QFont::Bold : weight > 0 && weight < 350 ? QFont::Light : QFont::Normal);
    font->setItalic(italic != 0);
    font->setUnderline(underline != 0);
    font->setStrikeOut(strikeOut != 0);
    // A positive height is a cell and is scaled down to an em size, a negative one is the pixel
    // size itself, and 0 gets a 16-pixel cell, that is 14 pixels.
    if (height > 0)
        font->setPixelSize(PixelSizeForCell(height));
    else if (height < 0)
        font->setPixelSize(-height);
    else
        font->setPixelSize(PixelSizeForCell(16));
    // Replaces any earlier font, so creating twice needs no DeleteObject between.
    font_ = std::move(font);
    face_ = faceName;
    height_ = height;
    weight_ = weight;
    italic_ = italic != 0;
    return TRUE;
}

BOOL CFont::CreatePointFont(int pointSize, LPCTSTR faceName, CDC *)
{
    QString face = ToQt(faceName).toLower();
    // "MS Sans Serif" is a raster face whose smallest size is 8 points: a
    // smaller size asked for gets that one.
    if ((face == "ms sans serif" || face == "system") && pointSize < 80)
        pointSize = 80;
    // Points to pixels at 96 dots per inch: the character height.
    int cell = (pointSize * 96 + 360) / 720;
    // The 8-point dialog face is given a 13-pixel height in place of the computed 11.
    if (face == "ms sans serif" && pointSize == 80)
        cell = 13;
    // The dialog face comes from DialogFont in whole points; every other face gets the family list
    // and the pixel size below.
    auto font = std::make_unique<QFont>(face == "ms sans serif" ? DialogFont(pointSize / 10, ToQt(faceName)) : QFont());
    if (face != "ms sans serif") {
        font->setFamilies(FamiliesFor(ToQt(faceName)));
        font->setPixelSize(std::max(1, cell));
    }
    font_ = std::move(font);
    face_ = faceName;
    // Stored negative, in CreateFont's convention for a character height.
    height_ = -cell;
    weight_ = FW_NORMAL;
    italic_ = false;
    return TRUE;
}

BOOL CFont::DeleteObject()
{
    if (!font_)
        return FALSE;
    font_.reset();
    return TRUE;
}

CFont *CFont::Stock(int object)
{
    // Both stock fonts are made on the first call and live until exit; callers never own them.
    static CFont *deviceDefault = [] {
        auto *f = new CFont;
        f->CreateFont(16, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, "System");
        return f;
    }();
    static CFont *gui = [] {
        auto *f = new CFont;
        f->CreatePointFont(80, "MS Sans Serif");
        return f;
    }();
    // Any object other than DEFAULT_GUI_FONT returns the device default font.
    return object == DEFAULT_GUI_FONT ? gui : deviceDefault;
}

// ---- CBitmap

CBitmap::CBitmap() = default;
CBitmap::~CBitmap() = default;

namespace platform {
std::map<UINT, QImage> &RegisteredBitmaps()
{
    static auto *bitmaps = new std::map<UINT, QImage>;
    return *bitmaps;
}
void test::RegisterBitmap(UINT id, const QImage &image)
{
    // A null image removes the registration, so the id falls back to the resource file.
    if (image.isNull())
        RegisteredBitmaps().erase(id);
    else
        RegisteredBitmaps()[id] = image;
}
}  // namespace platform

BOOL CBitmap::LoadBitmap(UINT id)
{
    auto found = RegisteredBitmaps().find(id);
    // A registered image wins over the resource ":/bitmaps/<id>.bmp"; a missing one leaves the
    // bitmap as it was and returns FALSE.
    auto image = found != RegisteredBitmaps().end()
                     ? std::make_unique<QImage>(found->second)
                     : std::make_unique<QImage>(QStringLiteral(":/bitmaps/%1.bmp").arg(id));
    if (image->isNull())
        return FALSE;
    bitsPerPixel_ = image->depth();
    // Palette images of at most 16 colours report 4 bits per pixel and 32-bit images 24 unless
    // they carry alpha; other formats report Qt's depth.
    if (image->format() == QImage::Format_Indexed8 && image->colorCount() <= 16)
        bitsPerPixel_ = 4;
    else if (image->format() == QImage::Format_RGB32 || image->format() == QImage::Format_ARGB32)
        bitsPerPixel_ = image->hasAlphaChannel() ? 32 : 24;
    image_ = std::move(image);
    return TRUE;
}

int CBitmap::GetBitmap(BITMAP *info) const
{
    if (info == nullptr || !image_)
        return 0;
    std::memset(info, 0, sizeof *info);
    info->bmWidth = image_->width();
    info->bmHeight = image_->height();
    info->bmPlanes = 1;
    info->bmBitsPixel = WORD(bitsPerPixel_);
    // Rows round up to whole 16-bit words: 10 pixels at 4 bits is 40 bits, (40 + 15) / 16 = 3
    // words, 6 bytes.
    info->bmWidthBytes = ((image_->width() * bitsPerPixel_ + 15) / 16) * 2;
    return int(sizeof *info);
}

BOOL CBitmap::DeleteObject()
{
    if (!image_)
        return FALSE;
    image_.reset();
    return TRUE;
}

// ---- CImageList

struct CImageList::Impl {
    int cx = 0, cy = 0;
    UINT flags = 0;
    std::vector<QImage> images;
};

CImageList::CImageList() = default;
CImageList::~CImageList() = default;

BOOL CImageList::Create(int cx, int cy, UINT flags, int, int)
{
    if (cx <= 0 || cy <= 0)
        return FALSE;
    // Calling Create again drops every image added before.
    d_ = std::make_unique<Impl>();
    d_->cx = cx;
    d_->cy = cy;
    d_->flags = flags;
    return TRUE;
}

int CImageList::Add(CBitmap *bitmap, COLORREF maskColor)
{
    if (!d_ || bitmap == nullptr || bitmap->image() == nullptr)
        return -1;
    // Kept in the format the window surfaces blend without converting: the
    // images are drawn as they are, pixel by pixel copied here once.
    const QImage &source = *bitmap->image();
    const bool masked = (d_->flags & ILC_MASK) != 0;
    const QRgb mask = qRgb(GetRValue(maskColor), GetGValue(maskColor), GetBValue(maskColor));
    QImage image(source.size(), masked ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    for (int y = 0; y < source.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < source.width(); ++x) {
            // Alpha is forced opaque and only the RGB part is compared with the mask colour; a
            // match becomes 0, fully transparent in the premultiplied format.
            const QRgb pixel = source.pixel(x, y) | 0xFF000000u;
            line[x] = masked && (pixel & 0xFFFFFF) == (mask & 0xFFFFFF) ? 0u : pixel;
        }
    }
    // Pictures wider than the list's image size hold several images.
    int count = std::max(1, image.width() / d_->cx);
    for (int i = 0; i < count; ++i)
        d_->images.push_back(image.copy(i * d_->cx, 0, d_->cx, d_->cy));
    // The index of the first image added: a list holding 2 that gains 4 returns 2.
    return int(d_->images.size()) - count;
}

BOOL CImageList::Draw(CDC *dc, int image, POINT point, UINT style)
{
    if (!d_ || dc == nullptr || dc->painter() == nullptr || image < 0 || image >= int(d_->images.size()))
        return FALSE;
    // The image is drawn as stored; style only goes into the paint record.
    dc->painter()->drawImage(QPoint(point.x, point.y), d_->images[std::size_t(image)]);
    if (dc->window() != nullptr)
        PaintRecordOf(dc->window()).images.push_back({point.x, point.y, d_->cx, d_->cy, style});
    return TRUE;
}

int CImageList::GetImageCount() const
{
    return d_ ? int(d_->images.size()) : 0;
}

BOOL CImageList::DeleteImageList()
{
    if (!d_)
        return FALSE;
    d_.reset();
    return TRUE;
}

// ---- CDC

CDC::CDC() = default;
CDC::~CDC() = default;

CFont *CDC::SelectObject(CFont *font)
{
    // Each setter returns the previous value so the caller can put it back.
    CFont *old = font_;
    font_ = font;
    return old;
}

CGdiObject *CDC::SelectStockObject(int object)
{
    CFont *old = font_;
    // Returns the previously selected font, which may be null.
    font_ = CFont::Stock(object);
    return old;
}

COLORREF CDC::SetTextColor(COLORREF color)
{
    COLORREF old = textColor_;
    textColor_ = color;
    return old;
}

COLORREF CDC::SetBkColor(COLORREF color)
{
    COLORREF old = bkColor_;
    bkColor_ = color;
    return old;
}

int CDC::SetBkMode(int mode)
{
    int old = bkMode_;
    bkMode_ = mode;
    return old;
}

BOOL CDC::TextOut(int x, int y, LPCTSTR text, int count)
{
    if (text == nullptr || count < 0)
        return FALSE;
    return TextOut(x, y, CString(text, count));
}

BOOL CDC::TextOut(int x, int y, const CString &text)
{
    if (painter_ == nullptr)
        return FALSE;
    // Falls back to the device default font when no font is selected or the selected one was never
    // created.
    CFont *font = (font_ != nullptr && font_->font() != nullptr) ? font_ : CFont::Stock(DEVICE_DEFAULT_FONT);
    QFont qfont = *font->font();
    QFontMetrics fm(qfont);
    QString s = ToQt(text.str());
    // OPAQUE fills a box of the text's advance width and line height whose top-left corner is (x,
    // y).
    if (bkMode_ == OPAQUE)
        painter_->fillRect(QRect(x, y, fm.horizontalAdvance(s), fm.height()),
                           QColor(GetRValue(bkColor_), GetGValue(bkColor_), GetBValue(bkColor_)));
    painter_->setFont(qfont);
    painter_->setPen(QColor(GetRValue(textColor_), GetGValue(textColor_), GetBValue(textColor_)));
    // drawText takes a baseline, so adding the ascent makes y the top of the text.
    painter_->drawText(QPoint(x, y + fm.ascent()), s);
    if (window_ != nullptr)
        PaintRecordOf(window_).texts.push_back({text.str(), x, y, fm.horizontalAdvance(s), fm.height(),
                                                font->FaceName().str(), font->Height(),
                                                font->Weight(), font->Italic(), textColor_, bkMode_});
    return TRUE;
}

// ---- CPaintDC

CPaintDC::CPaintDC(CWnd *window)
{
    // A null window, an unregistered one or one whose widget is gone draws on a 1x1 scratch image
    // and records nothing.
    WindowRecord *record = window != nullptr ? FindRecord(window->m_hWnd) : nullptr;
    if (record == nullptr || !record->widget) {
        scratch_ = std::make_unique<QImage>(1, 1, QImage::Format_RGB32);
        ownPainter_ = std::make_unique<QPainter>(scratch_.get());
        painter_ = ownPainter_.get();
        return;
    }
    window_ = record->handle;
    test::PaintRecord &rec = PaintRecordOf(window_);
    ++rec.paints;
    // Each new paint DC clears the window's texts and images, so the record holds only the latest
    // paint, while paints counts them all.
    rec.texts.clear();
    rec.images.clear();
    // Qt lets a painter open on a widget only inside that widget's paint event; elsewhere a
    // scratch image of the widget's size, at least 1x1, takes the drawing.
    if (PaintingWidget() == record->widget) {
        ownPainter_ = std::make_unique<QPainter>(record->widget.data());
    } else {
        scratch_ = std::make_unique<QImage>(record->widget->size().expandedTo(QSize(1, 1)), QImage::Format_RGB32);
        ownPainter_ = std::make_unique<QPainter>(scratch_.get());
    }
    painter_ = ownPainter_.get();
}

CPaintDC::~CPaintDC()
{
    // The painter is ended here because scratch_, declared after ownPainter_, would otherwise be
    // destroyed first while still being painted on; clearing painter_ keeps the base from pointing
    // at the freed painter.
    painter_ = nullptr;
    ownPainter_.reset();
}
