// Drawing: fonts, bitmaps, image lists and device contexts.
#pragma once

#include <memory>

#include "wnd.h"

class QFont;
class QImage;
class QPainter;
class QWidget;

struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
};

class CGdiObject : public CObject {
public:
    ~CGdiObject() override = default;
};

class CFont : public CGdiObject {
public:
    CFont();
    ~CFont() override;

    // height: > 0 the character-cell height, < 0 the character height, in
    // pixels of the device context; weight 400 normal, 700 bold. A face the
    // machine lacks falls back to a similar one ("Arial" to a sans-serif).
    BOOL CreateFont(int height, int width, int escapement, int orientation, int weight, BYTE italic,
                    BYTE underline, BYTE strikeOut, BYTE charSet, BYTE outPrecision,
                    BYTE clipPrecision, BYTE quality, BYTE pitchAndFamily, LPCTSTR faceName);
    // Size in tenths of a point on the screen.
    BOOL CreatePointFont(int pointSize, LPCTSTR faceName, class CDC *dc = nullptr);
    BOOL DeleteObject();
    bool IsCreated() const { return font_ != nullptr; }

    // The layer's own: the Qt font and what it was made from.
    const QFont *font() const { return font_.get(); }
    const CString &FaceName() const { return face_; }
    int Height() const { return height_; }
    int Weight() const { return weight_; }
    bool Italic() const { return italic_; }

    // The stock fonts (DEVICE_DEFAULT_FONT and DEFAULT_GUI_FONT).
    static CFont *Stock(int object);

private:
    std::unique_ptr<QFont> font_;
    CString face_;
    int height_ = 0;
    int weight_ = 0;
    bool italic_ = false;
};

class CBitmap : public CGdiObject {
public:
    CBitmap();
    ~CBitmap() override;
    // Loads bitmap resource `id` from the program's resources.
    BOOL LoadBitmap(UINT id);
    int GetBitmap(BITMAP *info) const;
    BOOL DeleteObject();
    const QImage *image() const { return image_.get(); }

private:
    std::unique_ptr<QImage> image_;
    int bitsPerPixel_ = 0;
};

class CImageList : public CObject {
public:
    CImageList();
    ~CImageList() override;
    // flags: ILC_MASK (pixels of the mask colour are left out when drawn),
    // ILC_COLOR4 / ILC_COLOR24.
    BOOL Create(int cx, int cy, UINT flags, int initial, int grow);
    // Adds the bitmap with a mask colour (ImageList_AddMasked); returns the
    // image's index or -1.
    int Add(CBitmap *bitmap, COLORREF maskColor);
    BOOL Draw(class CDC *dc, int image, POINT point, UINT style);
    int GetImageCount() const;
    BOOL DeleteImageList();

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

// A device context: a painter on a window, with the selected font, text
// colour and background mode. TextOut places the text's top-left corner at
// the point; in OPAQUE mode (the default) the text cell is filled with the
// background colour (white by default). The default text colour is black.
class CDC : public CObject {
public:
    CDC();
    ~CDC() override;

    CFont *SelectObject(CFont *font);
    CGdiObject *SelectStockObject(int object);
    COLORREF SetTextColor(COLORREF color);
    COLORREF SetBkColor(COLORREF color);
    int SetBkMode(int mode);
    BOOL TextOut(int x, int y, LPCTSTR text, int count);
    BOOL TextOut(int x, int y, const CString &text);

    QPainter *painter() const { return painter_; }
    HWND window() const { return window_; }

protected:
    QPainter *painter_ = nullptr;
    HWND window_ = nullptr;
    CFont *font_ = nullptr;
    COLORREF textColor_ = RGB(0, 0, 0);
    COLORREF bkColor_ = RGB(255, 255, 255);
    int bkMode_ = OPAQUE;
};

// The device context of a window's WM_PAINT handler. Inside the window's
// paint event it draws on the window; outside one it draws on a scratch image
// (what it drew is still recorded for the tests).
class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd *window);
    ~CPaintDC() override;

private:
    std::unique_ptr<QPainter> ownPainter_;
    std::unique_ptr<QImage> scratch_;
};
