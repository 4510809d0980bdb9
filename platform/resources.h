// The program's resources: dialog templates, strings and bitmaps, found by
// numeric id in the Qt resources (resources/ of the source tree, packed into
// the program):
//
//   :/dialogs/<id>.dlg   one dialog template per file
//   :/strings.txt        the string table
//   :/bitmaps/<id>.bmp   bitmaps
//
// Dialog template format (one statement a line; // or # starts a comment
// line; BEGIN and END lines are ignored). Numbers are dialog units; styles are
// names from messages.h joined by '|', "NOT name" removes a default style.
// Texts are in double quotes with C escapes (\n, \r, \t, \\, \").
//
//   DIALOG <id>, <x>, <y>, <width>, <height>
//   STYLE <styles>
//   CAPTION "<text>"
//   FONT <points>, "<face>"
//   LTEXT | RTEXT | CTEXT "<text>", <id>, <x>, <y>, <w>, <h> [, <styles>]   (static text; default SS_x | WS_GROUP)
//   EDITTEXT <id>, <x>, <y>, <w>, <h> [, <styles>]              (default WS_BORDER | WS_TABSTOP)
//   PUSHBUTTON | DEFPUSHBUTTON "<text>", <id>, <x>, <y>, <w>, <h> [, <styles>]   (default WS_TABSTOP)
//   COMBOBOX <id>, <x>, <y>, <w>, <h> [, <styles>]              (h: dropped-down height)
//   CONTROL "<text>", <id>, "<class>", <styles>, <x>, <y>, <w>, <h>
//       class: "Static", "Edit", "Button" (BS_AUTORADIOBUTTON for a radio
//       button), "ComboBox", "msctls_progress32", "SysDateTimePick32"
//
// Ids: a number, or -1 / IDC_STATIC for none. Every control is created
// visible unless its styles say NOT WS_VISIBLE. Auto radio buttons of one
// dialog form one group of exclusive choices; a radio button with WS_GROUP
// starts a new group.
//
// Pixels: x * baseX / 4 and y * baseY / 8 (rounded), where baseX and baseY
// are the dialog font's base units (DialogBaseUnits in internal.h); a
// control's four edges are mapped one by one, so controls that touch in the
// template touch on the screen and never overlap. The 8-point dialog font
// has 6 x 13: a 350 x 225 page is 525 x 366 pixels.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cstring.h"
#include "messages.h"

namespace platform {

enum class ControlKind { Static, Edit, Button, Radio, ComboBox, Progress, DateTime };

struct ControlTemplate {
    ControlKind kind = ControlKind::Static;
    int id = -1;
    CString text;
    DWORD style = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
};

struct DialogTemplate {
    UINT id = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    DWORD style = 0;
    CString caption;
    int fontPoints = 8;
    CString fontFace = "MS Sans Serif";
    std::vector<ControlTemplate> controls;
};

// Parses one template; false with a message (line number and cause) on error.
bool ParseDialogTemplate(std::string_view text, DialogTemplate *out, std::string *error);
// The template with that id: registered ones first, then :/dialogs/<id>.dlg.
// Null when there is none (or it does not parse; the cause goes to stderr).
const DialogTemplate *FindDialogTemplate(UINT id);
// Registers a template from its text (tests); replaces one with the same id.
bool RegisterDialogTemplate(std::string_view text, std::string *error = nullptr);

// String resource `id`; empty when there is none.
CString LoadStringResource(UINT id);

// Base units of the 8-point dialog font: pixels per 4 and per 8 dialog units.
constexpr int kDialogBaseX = 6;
constexpr int kDialogBaseY = 13;

// Dialog units to pixels (a coordinate or an edge), rounded half away from 0.
inline int DialogX(int du, int baseX = kDialogBaseX) { return (du * baseX + (du >= 0 ? 2 : -2)) / 4; }
inline int DialogY(int du, int baseY = kDialogBaseY) { return (du * baseY + (du >= 0 ? 4 : -4)) / 8; }

}  // namespace platform

constexpr UINT AFX_IDS_APP_TITLE = 57344;
