// Dialog templates, strings and their lookup in the program's resources.
#include <QFile>

#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "internal.h"
#include "resources.h"

namespace platform {
namespace {

// One lexical unit of a template or string-table line; `number` holds the parsed value only for a
// Number token, while `text` keeps the spelling that error messages quote.
struct Token {
    enum Kind { Word, Number, String, Comma, Bar, End } kind;
    std::string text;
    long number = 0;
};

// On success the vector always ends with one End token, which lets the Parser read the current
// token without a bounds check; on failure it stops at the first bad character with `tokens`
// partly filled.
bool Tokenize(std::string_view line, std::vector<Token> *tokens, std::string *error)
{
    std::size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == ',') {
            tokens->push_back({Token::Comma, ",", 0});
            ++i;
        } else if (c == '|') {
            tokens->push_back({Token::Bar, "|", 0});
            ++i;
        } else if (c == '"') {
            std::string s;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char d = line[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d == '\\' && i < line.size()) {
                    char e = line[i++];
                    switch (e) {
                    case 'n': s += '\n'; break;
                    case 'r': s += '\r'; break;
                    case 't': s += '\t'; break;
                    default: s += e; break;
                    }
                } else {
                    s += d;
                }
            }
            // A quote with no closing quote on the same line fails the whole line, because a
            // template text cannot span lines.
            if (!closed) {
                *error = "unterminated text";
                return false;
            }
            tokens->push_back({Token::String, s, 0});
        } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
            // The run takes letters as well as digits, so 0x1F and -0x10 stay single tokens;
            // strtol with base 0 then accepts decimal, 0x hex and leading-0 octal ("010" is 8).
            std::size_t j = i + 1;
            while (j < line.size() && std::isalnum(static_cast<unsigned char>(line[j])))
                ++j;
            std::string s(line.substr(i, j - i));
            char *end = nullptr;
            long v = std::strtol(s.c_str(), &end, 0);
            // The whole run must convert: "12ab" stops at 'a' and a lone "-" converts nothing, so
            // both are reported as bad numbers.
            if (end == nullptr || *end != '\0') {
                *error = "bad number " + s;
                return false;
            }
            tokens->push_back({Token::Number, s, v});
            i = j;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            std::size_t j = i + 1;
            while (j < line.size() && (std::isalnum(static_cast<unsigned char>(line[j])) || line[j] == '_'))
                ++j;
            tokens->push_back({Token::Word, std::string(line.substr(i, j - i)), 0});
            i = j;
        } else {
            *error = std::string("unexpected character '") + c + "'";
            return false;
        }
    }
    tokens->push_back({Token::End, "", 0});
    return true;
}

// Built once on first use; the DS_ names map to plain numbers here because messages.h has no
// constants for them.
const std::map<std::string, DWORD> &StyleNames()
{
    static const std::map<std::string, DWORD> names{
        {"WS_CHILD", WS_CHILD}, {"WS_VISIBLE", WS_VISIBLE}, {"WS_DISABLED", WS_DISABLED},
        {"WS_CAPTION", WS_CAPTION}, {"WS_BORDER", WS_BORDER}, {"WS_VSCROLL", WS_VSCROLL},
        {"WS_HSCROLL", WS_HSCROLL}, {"WS_SYSMENU", WS_SYSMENU}, {"WS_GROUP", WS_GROUP},
        {"WS_TABSTOP", WS_TABSTOP}, {"WS_POPUP", WS_POPUP}, {"SS_LEFT", SS_LEFT},
        {"SS_CENTER", SS_CENTER}, {"SS_RIGHT", SS_RIGHT}, {"SS_NOPREFIX", SS_NOPREFIX},
        {"SS_SUNKEN", SS_SUNKEN}, {"ES_LEFT", ES_LEFT}, {"ES_MULTILINE", ES_MULTILINE},
        {"ES_AUTOVSCROLL", ES_AUTOVSCROLL}, {"ES_AUTOHSCROLL", ES_AUTOHSCROLL},
        {"ES_READONLY", ES_READONLY}, {"BS_PUSHBUTTON", BS_PUSHBUTTON},
        {"BS_DEFPUSHBUTTON", BS_DEFPUSHBUTTON}, {"BS_AUTORADIOBUTTON", BS_AUTORADIOBUTTON},
        {"CBS_DROPDOWNLIST", CBS_DROPDOWNLIST}, {"CBS_SORT", CBS_SORT}, {"PBS_SMOOTH", PBS_SMOOTH},
        {"DTS_LONGDATEFORMAT", DTS_LONGDATEFORMAT}, {"DTS_RIGHTALIGN", DTS_RIGHTALIGN},
        {"DS_MODALFRAME", 0x80}, {"DS_SETFONT", 0x40}, {"DS_3DLOOK", 0x4}, {"DS_CONTROL", 0x400},
    };
    return names;
}

// A cursor over one line's tokens. Each method reads t_[i_] unchecked and advances only past a
// token of the kind it wants, never past End, so the final End token keeps every read in range.
class Parser {
public:
    Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

    bool AtEnd() const { return t_[i_].kind == Token::End; }
    const Token &Peek() const { return t_[i_]; }

    bool Word(std::string *out, std::string *error)
    {
        if (t_[i_].kind != Token::Word) {
            *error = "expected a name, found '" + t_[i_].text + "'";
            return false;
        }
        *out = t_[i_++].text;
        return true;
    }
    bool Text(std::string *out, std::string *error)
    {
        if (t_[i_].kind != Token::String) {
            *error = "expected a text in double quotes";
            return false;
        }
        *out = t_[i_++].text;
        return true;
    }
    bool Number(int *out, std::string *error)
    {
        // IDC_STATIC is read as -1, the id meaning no id.
        if (t_[i_].kind == Token::Word && t_[i_].text == "IDC_STATIC") {
            ++i_;
            *out = -1;
            return true;
        }
        if (t_[i_].kind != Token::Number) {
            *error = "expected a number, found '" + t_[i_].text + "'";
            return false;
        }
        *out = int(t_[i_++].number);
        return true;
    }
    bool Comma(std::string *error)
    {
        if (t_[i_].kind != Token::Comma) {
            *error = "expected ','";
            return false;
        }
        ++i_;
        return true;
    }
    bool OptionalComma()
    {
        if (t_[i_].kind == Token::Comma) {
            ++i_;
            return true;
        }
        return false;
    }
    // styles: name ('|' name)*, where a name may be NOT name or a number.
    bool Styles(DWORD *add, DWORD *remove, std::string *error)
    {
        *add = 0;
        *remove = 0;
        // NOT applies only to the name right after it. Added and removed bits are returned apart
        // so the caller can apply the removals after its own defaults: "WS_TABSTOP | NOT
        // WS_VISIBLE" gives add 0x10000 and remove 0x10000000.
        for (;;) {
            bool negate = false;
            if (t_[i_].kind == Token::Word && t_[i_].text == "NOT") {
                negate = true;
                ++i_;
            }
            DWORD value = 0;
            if (t_[i_].kind == Token::Number) {
                value = DWORD(t_[i_++].number);
            } else if (t_[i_].kind == Token::Word) {
                auto it = StyleNames().find(t_[i_].text);
                if (it == StyleNames().end()) {
                    *error = "unknown style " + t_[i_].text;
                    return false;
                }
                value = it->second;
                ++i_;
            } else {
                *error = "expected a style";
                return false;
            }
            (negate ? *remove : *add) |= value;
            // Any token other than '|' ends the list and is left for the caller, such as the ','
            // before a control's rectangle.
            if (t_[i_].kind != Token::Bar)
                return true;
            ++i_;
        }
    }
    bool Rect(ControlTemplate *c, std::string *error)
    {
        // The order is x, y, width, height; && stops at the first failure, so `error` holds that
        // first cause.
        return Number(&c->x, error) && Comma(error) && Number(&c->y, error) && Comma(error) &&
               Number(&c->cx, error) && Comma(error) && Number(&c->cy, error);
    }

private:
    std::vector<Token> t_;
    std::size_t i_ = 0;
};

// Handles one line. BEGIN and END are accepted anywhere, even before DIALOG; a second DIALOG line
// overwrites the id and rectangle but keeps the controls already read.
bool ParseStatement(Parser &p, DialogTemplate *dlg, bool *sawDialog, std::string *error)
{
    std::string keyword;
    if (!p.Word(&keyword, error))
        return false;
    if (keyword == "BEGIN" || keyword == "END")
        return true;
    if (keyword == "DIALOG" || keyword == "DIALOGEX") {
        int id;
        if (!p.Number(&id, error) || !p.Comma(error) || !p.Number(&dlg->x, error) || !p.Comma(error) ||
            !p.Number(&dlg->y, error) || !p.Comma(error) || !p.Number(&dlg->cx, error) || !p.Comma(error) ||
            !p.Number(&dlg->cy, error))
            return false;
        dlg->id = UINT(id);
        *sawDialog = true;
        return true;
    }
    if (!*sawDialog) {
        *error = "DIALOG must come first";
        return false;
    }
    if (keyword == "STYLE") {
        DWORD add, remove;
        if (!p.Styles(&add, &remove, error))
            return false;
        // The dialog's own style has no defaults, so NOT can only cancel a name on the same line:
        // "WS_CHILD | NOT WS_CHILD" gives 0.
        dlg->style = add & ~remove;
        return true;
    }
    if (keyword == "CAPTION") {
        std::string text;
        if (!p.Text(&text, error))
            return false;
        dlg->caption = text;
        return true;
    }
    if (keyword == "FONT") {
        std::string face;
        if (!p.Number(&dlg->fontPoints, error) || !p.Comma(error) || !p.Text(&face, error))
            return false;
        dlg->fontFace = face;
        return true;
    }
    ControlTemplate c;
    // Every control starts as WS_CHILD | WS_VISIBLE; each statement below adds its own defaults
    // before the template's styles are applied.
    DWORD defaults = WS_CHILD | WS_VISIBLE;
    std::string text;
    bool hasText = false, classForm = false;
    if (keyword == "LTEXT" || keyword == "RTEXT" || keyword == "CTEXT") {
        c.kind = ControlKind::Static;
        // LTEXT adds SS_LEFT, which is 0, so only WS_GROUP is really added; RTEXT and CTEXT also
        // set their alignment bit.
        defaults |= WS_GROUP | (keyword == "RTEXT" ? SS_RIGHT : keyword == "CTEXT" ? SS_CENTER : SS_LEFT);
        hasText = true;
    } else if (keyword == "EDITTEXT") {
        c.kind = ControlKind::Edit;
        defaults |= WS_BORDER | WS_TABSTOP;
    } else if (keyword == "PUSHBUTTON" || keyword == "DEFPUSHBUTTON") {
        c.kind = ControlKind::Button;
        defaults |= WS_TABSTOP | (keyword == "DEFPUSHBUTTON" ? BS_DEFPUSHBUTTON : 0);
        hasText = true;
    } else if (keyword == "COMBOBOX") {
        c.kind = ControlKind::ComboBox;
        defaults |= WS_TABSTOP;
    } else if (keyword == "CONTROL") {
        // CONTROL adds no defaults of its own; its kind comes from the class name read below.
        classForm = true;
        hasText = true;
    } else {
        *error = "unknown statement " + keyword;
        return false;
    }
    if (hasText) {
        if (!p.Text(&text, error) || !p.Comma(error))
            return false;
        c.text = text;
    }
    if (!p.Number(&c.id, error) || !p.Comma(error))
        return false;
    DWORD add = 0, remove = 0;
    if (classForm) {
        std::string cls;
        // The class form fixes the order text, id, class, styles, rectangle, and its styles are
        // required, unlike the short forms.
        if (!p.Text(&cls, error) || !p.Comma(error) || !p.Styles(&add, &remove, error) || !p.Comma(error) ||
            !p.Rect(&c, error))
            return false;
        // The class name is compared in lower case, so "Button", "BUTTON" and "button" all match.
        std::string lower;
        for (char ch : cls)
            lower += char(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == "static") {
            c.kind = ControlKind::Static;
        } else if (lower == "edit") {
            c.kind = ControlKind::Edit;
        } else if (lower == "button") {
            c.kind = (add & 0xF) == BS_AUTORADIOBUTTON ? ControlKind::Radio : ControlKind::Button;
        } else if (lower == "combobox") {
            c.kind = ControlKind::ComboBox;
        } else if (lower == "msctls_progress32") {
            c.kind = ControlKind::Progress;
        } else if (lower == "sysdatetimepick32") {
            c.kind = ControlKind::DateTime;
        } else {
            *error = "unknown control class " + cls;
            return false;
        }
    } else {
        if (!p.Rect(&c, error))
            return false;
        // In the short forms the styles are optional, but a trailing comma with nothing after it
        // fails with "expected a style".
        if (p.OptionalComma() && !p.Styles(&add, &remove, error))
            return false;
    }
    // Removals win over defaults: EDITTEXT with "NOT WS_BORDER | ES_READONLY" starts at
    // 0x50810000, becomes 0x50810800 with ES_READONLY, then 0x50010800 once WS_BORDER is cleared.
    c.style = (defaults | add) & ~remove;
    dlg->controls.push_back(std::move(c));
    return true;
}

// Guards the template map; FindDialogTemplate holds it while reading and parsing a file, so each
// id is loaded by one caller while the others wait.
std::mutex templatesMutex;
std::map<UINT, std::unique_ptr<DialogTemplate>> &Templates()
{
    // The map is never destroyed, so a template pointer handed out stays valid until the program
    // exits, even during static destruction.
    static auto *templates = new std::map<UINT, std::unique_ptr<DialogTemplate>>;
    return *templates;
}

// A file that cannot be opened and an empty file both give an empty array; callers treat either as
// no resource.
QByteArray ReadResource(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

}  // namespace

// Parses into a local template and writes *out only on success, so a failing parse leaves *out as
// it was; `error` may be null.
bool ParseDialogTemplate(std::string_view text, DialogTemplate *out, std::string *error)
{
    DialogTemplate dlg;
    bool sawDialog = false;
    int lineNumber = 0;
    std::string cause;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The last line may lack a newline; a trailing \r stays in the line and Tokenize skips it
        // as white space. Blank and comment lines still count toward the line number given in
        // errors.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++lineNumber;
        std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos || line[first] == '#' || line.substr(first, 2) == "//")
            continue;
        std::vector<Token> tokens;
        bool ok = Tokenize(line, &tokens, &cause);
        if (ok) {
            Parser p(std::move(tokens));
            ok = ParseStatement(p, &dlg, &sawDialog, &cause);
            // A statement must use every token on its line: "EDITTEXT 1, 0, 0, 10, 10, WS_BORDER
            // 5" fails on the stray 5.
            if (ok && !p.AtEnd()) {
                ok = false;
                cause = "unexpected '" + p.Peek().text + "' at the end";
            }
        }
        if (!ok) {
            if (error != nullptr)
                *error = "line " + std::to_string(lineNumber) + ": " + cause;
            return false;
        }
    }
    if (!sawDialog) {
        if (error != nullptr)
            *error = "no DIALOG statement";
        return false;
    }
    *out = std::move(dlg);
    return true;
}

bool RegisterDialogTemplate(std::string_view text, std::string *error)
{
    // Parsing happens before the lock is taken, so a template that does not parse never touches
    // the map.
    auto dlg = std::make_unique<DialogTemplate>();
    if (!ParseDialogTemplate(text, dlg.get(), error))
        return false;
    std::lock_guard<std::mutex> lock(templatesMutex);
    UINT id = dlg->id;
    Templates()[id] = std::move(dlg);
    return true;
}

const DialogTemplate *FindDialogTemplate(UINT id)
{
    std::lock_guard<std::mutex> lock(templatesMutex);
    auto it = Templates().find(id);
    if (it != Templates().end())
        return it->second.get();
    // Neither a missing file nor a failed parse is stored, so each later call for that id reads
    // the file again and prints the message again.
    QByteArray data = ReadResource(QStringLiteral(":/dialogs/%1.dlg").arg(id));
    if (data.isEmpty())
        return nullptr;
    auto dlg = std::make_unique<DialogTemplate>();
    std::string error;
    if (!ParseDialogTemplate(std::string_view(data.constData(), std::size_t(data.size())), dlg.get(), &error)) {
        std::fprintf(stderr, "dialog template %u: %s\n", id, error.c_str());
        return nullptr;
    }
    // The file name and the DIALOG id must agree: 105.dlg holding DIALOG 106 gives null rather
    // than a template stored under the wrong id.
    if (dlg->id != id) {
        std::fprintf(stderr, "dialog template file %u.dlg holds dialog %u\n", id, dlg->id);
        return nullptr;
    }
    const DialogTemplate *result = dlg.get();
    Templates()[id] = std::move(dlg);
    return result;
}

CString LoadStringResource(UINT id)
{
    // Read once, on the first call. A line counts when it starts with a number followed by a
    // quoted text, and further tokens are ignored: `12 "Ready"` stores "Ready" under 12. A line
    // that does not tokenize, such as one starting with //, is skipped, and a later duplicate id
    // overwrites the earlier one.
    static const std::map<UINT, std::string> strings = [] {
        std::map<UINT, std::string> table;
        QByteArray data = ReadResource(QStringLiteral(":/strings.txt"));
        std::string_view text(data.constData(), std::size_t(data.size()));
        while (!text.empty()) {
            std::size_t nl = text.find('\n');
            std::string_view line = text.substr(0, nl);
            text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
            std::vector<Token> tokens;
            std::string error;
            std::size_t first = line.find_first_not_of(" \t\r");
            if (first == std::string_view::npos || line[first] == '#' || !Tokenize(line, &tokens, &error))
                continue;
            if (tokens.size() >= 2 && tokens[0].kind == Token::Number && tokens[1].kind == Token::String)
                table[UINT(tokens[0].number)] = tokens[1].text;
        }
        return table;
    }();
    auto it = strings.find(id);
    // An id that is not in the table gives an empty CString rather than an error.
    return it != strings.end() ? CString(it->second) : CString();
}

}  // namespace platform
