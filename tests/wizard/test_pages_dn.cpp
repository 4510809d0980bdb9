// The distinguished-name page: its checks in their order with their texts,
// the country list, the date pickers' range and first dates, the entry
// limit, help, and the entries across Back and Next.
#include <QDate>

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "country_table.h"
#include "create_dn.h"
#include "test_pages_support.h"

namespace {

using namespace pages_test;
using platform::test::ControlText;
using platform::test::MessageBoxRecorder;
using platform::test::SetControlText;

// Dialog control identifiers of the page's entries, which SetControlText and ControlText address.
// kCountry is the drop-down country list; the others are edit fields.
constexpr int kCommonName = 1008, kState = 1004, kLocality = 1005, kOrganization = 1006, kUnit = 1007,
              kEmail = 1009, kCountry = 1017;

// The refusal texts are compared whole against the recorded message boxes, so they must match the
// page's texts character for character, including spacing and line breaks.
const char kCommonNameRefusal[] =
    "In Common Name Field: \nDo not use special charactures such as !, @, #, &, space  etc... ";
const char kEmailRefusal[] =
    "In Contact Email Information Field: \nDo not use special charactures such as !, #, &, space  etc...";
const char kEmailInvalid[] = "Invalid Contact info, \nYou need you@example.com, Minimum 8 chars.";
const char kBefore2001[] = " Dates before 01/01/2001 are invalid ";
const char kStartAfterEnd[] = " The validity period start must be \nbefore validity period end ";
const char kOneYear[] = " The validity period must be at least on year ";

// Sets TZ for the life of the object.
class TimeZoneGuard {
public:
    explicit TimeZoneGuard(const char *tz)
    {
        // The old value is copied into a std::string because the pointer from getenv may not stay
        // valid once setenv changes the environment.
        if (const char *old = std::getenv("TZ"))
            old_ = old, had_ = true;
        setenv("TZ", tz, 1);
        // tzset makes the C library read TZ again, so later local-time conversions such as those
        // inside CTime use the new zone.
        tzset();
    }
    ~TimeZoneGuard()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string old_;
    // Tells "TZ was unset" apart from "TZ was set to an empty value", so the destructor can unset
    // it instead of setting it to an empty string.
    bool had_ = false;
};

// The current local year. The cases build their dates from it so that each stays inside the
// pickers' range from today onward.
int Year() { return CTime::GetCurrentTime().GetYear(); }

// Opens the CA root job's distinguished-name page, with an inert page in the
// place of the job page.
bool OpenPage(CCertWizard &sheet, InertPage &inert)
{
    if (!ChooseJob(sheet, 1002) || !SetControlText(&sheet.m_createFile, 1003, "root.p15") ||
        !Press(sheet, WizardButton::Next) || sheet.GetActivePage() != &sheet.m_createDN)
        return false;
    SkipJobAfter(sheet, 3, inert);
    return true;
}

// Sets both date pickers directly. The page reads them when Next is pressed.
void SetDates(CCreateDN &page, COleDateTime start, COleDateTime end)
{
    page.m_validityStart.SetTime(start);
    page.m_validityEnd.SetTime(end);
}

// Entries that pass every check.
void FillValid(CCreateDN &page)
{
    const int y = Year();
    SetDates(page, COleDateTime::GetCurrentTime(), COleDateTime(y + 2, 6, 1, 12, 0, 0));
    SetControlText(&page, kCommonName, "host.example.com");
    SetControlText(&page, kCountry, "US");
    for (int id : {kState, kLocality, kOrganization, kUnit, kEmail})
        SetControlText(&page, id, "");
}

// One Next attempt: `change` is applied on top of FillValid, and `refusal` is the single message
// box text the page must show, or empty if the page must move on.
struct Case {
    const char *what;
    std::function<void(CCreateDN &)> change;
    std::string refusal;   // empty: accepted
};

std::vector<Case> Cases()
{
    const int y = Year();
    // Builds a change that sets both pickers to 09:00 on the given days.
    auto dates = [](int y0, int m0, int d0, int y1, int m1, int d1) {
        return [=](CCreateDN &p) { SetDates(p, COleDateTime(y0, m0, d0, 9, 0, 0), COleDateTime(y1, m1, d1, 9, 0, 0)); };
    };
    auto text = [](int id, std::string value) {
        return [=](CCreateDN &p) { SetControlText(&p, id, value); };
    };
    // Chains two changes in order, so a case can break several fields at once and show which check
    // the page makes first.
    auto both = [](std::function<void(CCreateDN &)> a, std::function<void(CCreateDN &)> b) {
        return [=](CCreateDN &p) {
            a(p);
            b(p);
        };
    };
    // CB_SETCURSEL with -1 clears the selection, which leaves the country empty.
    auto noCountry = [](CCreateDN &p) { p.GetDlgItem(kCountry)->SendMessage(CB_SETCURSEL, WPARAM(-1)); };
    // Several cases break a second, later-checked field as well. The expected text then shows that
    // the earlier check wins. For example, "no common name" also clears the country, yet it
    // expects the common-name message.
    return {
        {"valid", [](CCreateDN &) {}, ""},
        // The dates come first, and only their years count.
        {"start before 2001",
         both([](CCreateDN &p) { p.m_validityStart.SetRange(static_cast<const COleDateTime *>(nullptr), nullptr); },
              both(dates(2000, 12, 31, y + 2, 1, 1), text(kCommonName, ""))),
         kBefore2001},
        {"start year after end year", dates(y + 2, 1, 1, y + 1, 12, 31), kStartAfterEnd},
        {"same year, end before start", both(dates(y + 1, 6, 15, y + 1, 3, 1), text(kCommonName, "")), kOneYear},
        {"same year", dates(y + 1, 1, 1, y + 1, 12, 31), kOneYear},
        {"31 December to 1 January", dates(y + 1, 12, 31, y + 2, 1, 1), ""},
        // Then the common name and the country.
        {"no common name", both(text(kCommonName, ""), noCountry), "The Common Name field requires a value."},
        {"two words", text(kCommonName, "my host"), kCommonNameRefusal},
        {"an @", text(kCommonName, "admin@host"), kCommonNameRefusal},
        {"dots, hyphens, underscores", text(kCommonName, "web-1_a.example.com"), ""},
        {"no country", both(noCountry, text(kEmail, "bad address")), "The Country field requires a value."},
        // Then the e-mail address: characters first, then the @ and the length.
        {"e-mail with a blank", text(kEmail, "a b@example.com"), kEmailRefusal},
        {"e-mail with an !", text(kEmail, "a!b@example.com"), kEmailRefusal},
        {"e-mail of 7 with @", text(kEmail, "a@b.com"), kEmailInvalid},
        {"e-mail of 8 with @", text(kEmail, "ab@c.com"), ""},
        {"e-mail with @ first", text(kEmail, "@abcdefg"), ""},
        {"e-mail without @", text(kEmail, "admin.example.com"), kEmailInvalid},
        {"e-mail of one @", text(kEmail, "@"), kEmailInvalid},
        // The other fields take any text.
        {"free fields", both(both(text(kState, "a, b; c: d!"), text(kLocality, "#1 @ [x]")),
                             both(text(kOrganization, "O'Brien & Sons (\"OBS\")"), text(kUnit, "R&D / {IT} <*>"))),
         ""},
    };
}

// For each case: valid entries, the case's change, Next; then either the
// case's one message box with the page staying, or the next page (and Back).
void PressNextForEach(CCertWizard &sheet, InertPage &inert, MessageBoxRecorder &boxes, const std::vector<Case> &cases)
{
    CCreateDN &page = sheet.m_createDN;
    for (const Case &c : cases) {
        // SCOPED_TRACE labels any failure in this iteration with the case's name.
        SCOPED_TRACE(c.what);
        FillValid(page);
        c.change(page);
        // Boxes from the previous case are dropped, so only this Next attempt's boxes are checked.
        boxes.calls.clear();
        ASSERT_TRUE(Press(sheet, WizardButton::Next));
        if (c.refusal.empty()) {
            // The streamed text is only evaluated when the expectation fails. At that point calls
            // is non-empty, so index 0 exists and shows the unexpected box.
            EXPECT_TRUE(boxes.calls.empty()) << boxes.calls[0].text;
            ASSERT_EQ(sheet.GetActivePage(), &inert);
            // Back returns from the inert page, so the next case starts on the same page again.
            ASSERT_TRUE(Press(sheet, WizardButton::Back));
        } else {
            ExpectOneBox(boxes, c.refusal, MessageBoxCall::Plain, MB_OK);
        }
        ASSERT_EQ(sheet.GetActivePage(), &page);
        // Puts the start picker's range back to today through the default upper bound. Without
        // this, the range cleared by the "start before 2001" case would carry over into later
        // cases.
        const ValidityDefaults range = ValidityDefaultsAt(CTime::GetCurrentTime());
        page.m_validityStart.SetRange(&range.lower, &range.upper);
    }
}

// Concatenates text `times` times. A multi-byte sequence repeated n times gives n characters of n
// times its byte length.
std::string Repeat(const std::string &text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// What the library would refuse, or the job record could not hold: each
// field at its limit passes, one past it is refused; then the e-mail
// address's characters, and the order of the fields.
std::vector<Case> LibraryCases()
{
    auto text = [](int id, std::string value) {
        return [=](CCreateDN &p) { SetControlText(&p, id, value); };
    };
    auto both = [](std::function<void(CCreateDN &)> a, std::function<void(CCreateDN &)> b) {
        return [=](CCreateDN &p) {
            a(p);
            b(p);
        };
    };
    // Per the literals, e and greek are two bytes each, cjk three and key four.
    const std::string e = "\xC3\xA9", greek = "\xCE\xB1", cjk = "\xE6\x9D\xB1", key = "\xF0\x9F\x94\x90";
    const std::string tooLongCn = "The Common Name field is too long: at most 64 characters.";
    const std::string tooLongSt = "The State or Province field is too long: at most 128 characters.";
    const std::string tooLongL = "The Locality field is too long: at most 128 characters.";
    const std::string tooLongO = "The Organization field is too long: at most 64 characters.";
    const std::string tooLongOu = "The Organizational Unit field is too long: at most 64 characters.";
    const std::string tooLongEmail = "The Contact Email Address field is too long: at most 255 characters.";
    const std::string domain = "@example.com";
    return {
        {"common name of 64", text(kCommonName, std::string(64, 'c')), ""},
        {"common name of 65", text(kCommonName, std::string(65, 'c')), tooLongCn},
        {"common name of 64 two-byte letters", text(kCommonName, Repeat(e, 64)), ""},
        {"common name of 65 two-byte letters", text(kCommonName, Repeat(e, 65)), tooLongCn},
        {"common name of 64 emoji", text(kCommonName, Repeat(key, 64)), ""},
        {"state of 128", text(kState, std::string(128, 's')), ""},
        {"state of 129", text(kState, std::string(129, 's')), tooLongSt},
        {"state of 256 bytes", text(kState, Repeat(cjk, 85) + "s"), ""},
        {"state of 258 bytes", text(kState, Repeat(cjk, 86)), tooLongSt},
        {"locality of 128", text(kLocality, Repeat(greek, 128)), ""},
        {"locality of 129", text(kLocality, Repeat(greek, 129)), tooLongL},
        {"locality of 258 bytes", text(kLocality, Repeat(cjk, 86)), tooLongL},
        {"organization of 64", text(kOrganization, Repeat(cjk, 64)), ""},
        {"organization of 65", text(kOrganization, Repeat(cjk, 65)), tooLongO},
        {"unit of 64", text(kUnit, std::string(64, 'u')), ""},
        {"unit of 65", text(kUnit, std::string(65, 'u')), tooLongOu},
        {"e-mail of 255", text(kEmail, std::string(255 - domain.size(), 'm') + domain), ""},
        {"e-mail of 256", text(kEmail, std::string(256 - domain.size(), 'm') + domain), tooLongEmail},
        // Characters the library refuses in an address, beyond the page's own.
        {"e-mail with a backquote", text(kEmail, "a`b@example.com"), kEmailRefusal},
        {"e-mail with a bar", text(kEmail, "a|b@example.com"), kEmailRefusal},
        {"e-mail with a letter beyond ASCII", text(kEmail, "m" + e + "ller@example.com"), kEmailRefusal},
        {"e-mail with CJK", text(kEmail, cjk + cjk + "@example.com"), kEmailRefusal},
        {"e-mail with the signs the library takes", text(kEmail, "a.b-c_d+e=f?g~h@example.com"), ""},
        // The page's own checks first, then the fields in their order.
        {"bad e-mail form before a long common name",
         both(text(kCommonName, std::string(65, 'c')), text(kEmail, "nobody.example.com")), kEmailInvalid},
        {"common name before organization", both(text(kOrganization, std::string(65, 'o')),
                                                 text(kCommonName, std::string(65, 'c'))), tooLongCn},
        {"state before locality", both(text(kLocality, std::string(129, 'l')), text(kState, std::string(129, 's'))),
         tooLongSt},
        {"locality before organization", both(text(kOrganization, std::string(65, 'o')),
                                              text(kLocality, std::string(129, 'l'))), tooLongL},
        {"unit before e-mail", both(text(kEmail, "a|b@example.com"), text(kUnit, std::string(65, 'u'))), tooLongOu},
    };
}

TEST(DistinguishedNamePage, NextRefusesWhatTheLibraryWouldRefuse)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    InertPage inert;
    MessageBoxRecorder boxes;
    RunWizard(sheet, [&] {
        ASSERT_TRUE(OpenPage(sheet, inert));
        ASSERT_NO_FATAL_FAILURE(PressNextForEach(sheet, inert, boxes, LibraryCases()));
        // What passed went into the members whole.
        FillValid(sheet.m_createDN);
        // 256 bytes, the most the locality may hold. The check below shows the stored member keeps
        // all of it, with nothing cut.
        SetControlText(&sheet.m_createDN, kLocality, Repeat("\xE6\x9D\xB1", 85) + "s");
        ASSERT_TRUE(Press(sheet, WizardButton::Next));
        ASSERT_EQ(sheet.GetActivePage(), &inert);
        EXPECT_EQ(sheet.m_createDN.m_locality, Repeat("\xE6\x9D\xB1", 85) + "s");
        // Cancel closes the wizard so that RunWizard can return. Its result is not checked.
        Press(sheet, WizardButton::Cancel);
    });
}

TEST(DistinguishedNamePage, NextTestsTheEntriesInOrder)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    InertPage inert;
    MessageBoxRecorder boxes;
    RunWizard(sheet, [&] {
        ASSERT_TRUE(OpenPage(sheet, inert));
        CCreateDN &page = sheet.m_createDN;
        // ASSERT_NO_FATAL_FAILURE stops the test here if any case hit a fatal assertion inside
        // PressNextForEach.
        ASSERT_NO_FATAL_FAILURE(PressNextForEach(sheet, inert, boxes, Cases()));

        // Each of the 24 characters is refused in the common name, each but
        // the @ in the e-mail address.
        const std::string specials = " ,\"'!@#$%^&*()\\/<>[]{};:";
        // Guards the list itself, so a changed literal is noticed, not silently tested with fewer
        // characters.
        ASSERT_EQ(specials.size(), 24u);
        for (char ch : specials) {
            SCOPED_TRACE(std::string(1, ch));
            FillValid(page);
            SetControlText(&page, kCommonName, std::string("a") + ch + "b");
            // OnWizardNext is called directly. A return of -1 keeps the page, and 0 lets the
            // wizard move on. Because the sheet itself is not moved, the page stays active for the
            // next character either way.
            EXPECT_EQ(page.OnWizardNext(), -1);
            ExpectOneBox(boxes, kCommonNameRefusal, MessageBoxCall::Plain, MB_OK);
            FillValid(page);
            SetControlText(&page, kEmail, std::string("me@") + ch + "example.com");
            // With '@' the address becomes "me@@example.com". It has no refused character and is
            // long enough, so it passes.
            EXPECT_EQ(page.OnWizardNext(), ch == '@' ? 0 : -1);
            if (ch != '@')
                ExpectOneBox(boxes, kEmailRefusal, MessageBoxCall::Plain, MB_OK);
            // No box may remain recorded beyond the one expected for this character.
            EXPECT_TRUE(boxes.calls.empty());
        }
        Press(sheet, WizardButton::Cancel);
    });
}

TEST(DistinguishedNamePage, CountryListAndTheCodeOfTheChosenRow)
{
    // The table: 239 rows in code order, each a code, a blank and a name.
    int rows = 0;
    // The table ends with a null pointer, so the loop counts rows until it reaches it.
    for (; CountryTable[rows] != nullptr; ++rows) {
        const std::string row = CountryTable[rows];
        SCOPED_TRACE(row);
        ASSERT_GE(row.size(), 4u);
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(row[0])) && std::isupper(static_cast<unsigned char>(row[1])));
        EXPECT_EQ(row[2], ' ');
        for (char c : row)
            EXPECT_TRUE(c >= 32 && c < 127);
        if (rows > 0) {
            // Each row's two-letter code must be strictly below the next row's. This proves both
            // the sorted order and that no code repeats.
            EXPECT_LT(std::strncmp(CountryTable[rows - 1], row.c_str(), 2), 0);
        }
    }
    EXPECT_EQ(rows, 239);
    EXPECT_EQ(rows, kCountryCount);

    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    InertPage inert;
    MessageBoxRecorder boxes;
    RunWizard(sheet, [&] {
        ASSERT_TRUE(OpenPage(sheet, inert));
        CCreateDN &page = sheet.m_createDN;
        CWnd *list = page.GetDlgItem(kCountry);
        ASSERT_NE(list, nullptr);
        // The list shows the rows in the table's order, none selected.
        ASSERT_EQ(list->SendMessage(CB_GETCOUNT), 239);
        for (int i = 0; i < 239; ++i) {
            char row[64] = {};
            // Each row's length must fit the 64-byte buffer, including its terminating null,
            // before CB_GETLBTEXT copies it.
            ASSERT_LT(list->SendMessage(CB_GETLBTEXTLEN, WPARAM(i)), LRESULT(sizeof row));
            list->SendMessage(CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(row));
            EXPECT_STREQ(row, CountryTable[i]);
        }
        EXPECT_EQ(list->SendMessage(CB_GETCURSEL), CB_ERR);
        EXPECT_EQ(ControlText(&page, kCountry), "");
        // A start index of -1 makes CB_FINDSTRING search the whole list from the top.
        EXPECT_NE(list->SendMessage(CB_FINDSTRING, WPARAM(-1), reinterpret_cast<LPARAM>("GB Great Britain (UK)")),
                  CB_ERR);

        // The chosen row goes into m_country whole; its first two letters are the code.
        FillValid(page);
        // Only the two letters are given. The member then holds the whole row, so the list is
        // expected to pick the row that begins with them.
        ASSERT_TRUE(SetControlText(&page, kCountry, "GB"));
        ASSERT_TRUE(Press(sheet, WizardButton::Next));
        EXPECT_TRUE(boxes.calls.empty());
        EXPECT_EQ(page.m_country, "GB Great Britain (UK)");
        EXPECT_EQ(page.m_country.Left(2), "GB");
        Press(sheet, WizardButton::Cancel);
    });
}

TEST(DistinguishedNamePage, LastValidityDateFollowsTheTimeZone)
{
    // `day` is the last January 2038 day whose local 23:59:59 still fits a signed 32-bit time_t in
    // that zone.
    struct ZoneCase {
        const char *tz;
        int day;   // of January 2038
    };
    for (const ZoneCase &c : {ZoneCase{"UTC0", 18}, ZoneCase{"JST-9", 18}, ZoneCase{"XST-14", 18},
                              ZoneCase{"ART3", 18}, ZoneCase{"EST5EDT", 17}, ZoneCase{"HST10", 17}}) {
        SCOPED_TRACE(c.tz);
        TimeZoneGuard tz(c.tz);
        const COleDateTime last = LastValidityDate();
        EXPECT_EQ(last.GetYear(), 2038);
        EXPECT_EQ(last.GetMonth(), 1);
        EXPECT_EQ(last.GetDay(), c.day);
        // Its last second fits 32 bits; the next day's does not.
        EXPECT_LE(CTime(2038, 1, c.day, 23, 59, 59).GetTime(), std::time_t(INT32_MAX));
        EXPECT_GT(CTime(2038, 1, c.day + 1, 23, 59, 59).GetTime(), std::time_t(INT32_MAX));
    }
}

TEST(DistinguishedNamePage, PickerRangeAndFirstDates)
{
    // UTC0 fixes the last valid day at 18 January 2038, which the expected dates below depend on.
    TimeZoneGuard tz("UTC0");
    struct DateCase {
        CTime now;
        int upper[3];
        int end[3];
    };
    // Going by these cases: the upper bound is 34 years after now, and the default end is 3650
    // days after now. Both stop at the last valid day. For example, 2003-04-04 plus 3650 days
    // crosses the leap days of 2004, 2008 and 2012, which gives 2013-04-01.
    const DateCase cases[] = {
        {CTime(2003, 4, 4, 12, 0, 0), {2037, 4, 4}, {2013, 4, 1}},      // 3650 days, not ten calendar years
        {CTime(2004, 2, 29, 12, 0, 0), {2038, 1, 18}, {2014, 2, 26}},   // no bound 34 years on
        {CTime(2026, 12, 14, 8, 0, 0), {2038, 1, 18}, {2036, 12, 11}},
        {CTime(2030, 6, 1, 8, 0, 0), {2038, 1, 18}, {2038, 1, 18}},     // the end starts at the last day
    };
    for (const DateCase &c : cases) {
        SCOPED_TRACE(c.now.Format("%Y-%m-%d"));
        const ValidityDefaults d = ValidityDefaultsAt(c.now);
        // The lower bound is now itself, time of day included.
        EXPECT_EQ(d.lower, COleDateTime(c.now));
        EXPECT_EQ(d.upper.GetStatus(), COleDateTime::valid);
        EXPECT_EQ((std::vector<int>{d.upper.GetYear(), d.upper.GetMonth(), d.upper.GetDay()}),
                  (std::vector<int>{c.upper[0], c.upper[1], c.upper[2]}));
        EXPECT_EQ((std::vector<int>{d.end.GetYear(), d.end.GetMonth(), d.end.GetDay()}),
                  (std::vector<int>{c.end[0], c.end[1], c.end[2]}));
    }

    // The page applies them for the current time.
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    InertPage inert;
    RunWizard(sheet, [&] {
        ASSERT_TRUE(OpenPage(sheet, inert));
        CCreateDN &page = sheet.m_createDN;
        const ValidityDefaults d = ValidityDefaultsAt(CTime::GetCurrentTime());
        const QDate today = QDate::currentDate();
        for (CDateTimeCtrl *picker : {&page.m_validityStart, &page.m_validityEnd}) {
            COleDateTime lo, hi;
            // GDTR_MIN | GDTR_MAX means the picker has both a lower and an upper bound set.
            EXPECT_EQ(picker->GetRange(&lo, &hi), GDTR_MIN | GDTR_MAX);
            EXPECT_EQ(QDate(lo.GetYear(), lo.GetMonth(), lo.GetDay()), today);
            EXPECT_EQ(QDate(hi.GetYear(), hi.GetMonth(), hi.GetDay()),
                      QDate(d.upper.GetYear(), d.upper.GetMonth(), d.upper.GetDay()));
            // A date past the upper bound cannot be chosen.
            picker->SetTime(COleDateTime(2040, 1, 1, 0, 0, 0));
            CTime chosen;
            picker->GetTime(chosen);
            EXPECT_LE(CTime(chosen.GetYear(), chosen.GetMonth(), chosen.GetDay(), 23, 59, 59).GetTime(),
                      std::time_t(INT32_MAX));
        }
        Press(sheet, WizardButton::Cancel);
    });
    // A fresh page window starts at today and at the default end.
    CCertWizard again("Quorindelvanth", nullptr, 0);
    RunWizard(again, [&] {
        ASSERT_TRUE(OpenPage(again, inert));
        const ValidityDefaults d = ValidityDefaultsAt(CTime::GetCurrentTime());
        COleDateTime start, end;
        ASSERT_TRUE(again.m_createDN.m_validityStart.GetTime(start));
        ASSERT_TRUE(again.m_createDN.m_validityEnd.GetTime(end));
        EXPECT_EQ(QDate(start.GetYear(), start.GetMonth(), start.GetDay()), QDate::currentDate());
        EXPECT_EQ(QDate(end.GetYear(), end.GetMonth(), end.GetDay()),
                  QDate(d.end.GetYear(), d.end.GetMonth(), d.end.GetDay()));
        Press(again, WizardButton::Cancel);
    });
}

TEST(DistinguishedNamePage, EntriesHoldAtMost256Characters)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    InertPage inert;
    RunWizard(sheet, [&] {
        ASSERT_TRUE(OpenPage(sheet, inert));
        for (int id : {kCommonName, kState, kLocality, kOrganization, kUnit, kEmail}) {
            SCOPED_TRACE(id);
            // 300 characters are typed, but each entry keeps only the first 256.
            ASSERT_TRUE(SetControlText(&sheet.m_createDN, id, std::string(300, 'x')));
            EXPECT_EQ(ControlText(&sheet.m_createDN, id), std::string(256, 'x'));
        }
        Press(sheet, WizardButton::Cancel);
    });
}

TEST(DistinguishedNamePage, HelpAndTheEntriesAcrossBackAndNext)
{
    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    InertPage inert;
    MessageBoxRecorder boxes;
    RunWizard(sheet, [&] {
        ASSERT_TRUE(OpenPage(sheet, inert));
        CCreateDN &page = sheet.m_createDN;

        ASSERT_TRUE(Press(sheet, WizardButton::Help));
        ASSERT_EQ(boxes.calls.size(), 1u);
        const std::string help = boxes.calls[0].text;
        // The full help text must match. The checks below also pin its length, its opening and the
        // order of its headings.
        ExpectOneBox(boxes, kDistinguishedNameHelpText, MessageBoxCall::Plain, MB_OK);
        EXPECT_EQ(LineCount(help), 32);
        EXPECT_EQ(help.rfind("          -- Enter the Distinguished Name information --\n\n\nImportant Note:\n", 0), 0u);
        std::size_t at = 0;
        // `at` moves to each heading found, so the next one must appear after it. A missing
        // heading leaves `at` unchanged, so the remaining headings are still searched from the
        // previous position.
        for (const char *heading : {"\nCommon name: \n", "\nCountry:\n", "\nState or Province:\n", "\nLocality:\n",
                                    "\nOrganization:\n", "\nOrganizational Unit:\n", "\nContact Email Address:\n",
                                    "\nValidity Period Start:\n", "\nValidity Period End:\n"}) {
            const std::size_t found = help.find(heading, at);
            EXPECT_NE(found, std::string::npos) << heading;
            at = found == std::string::npos ? at : found;
        }

        // Entries survive Back and Next within the job; the pickers keep their dates.
        const int y = Year();
        // Dates other than the defaults, so the check after Back and Next shows the pickers kept
        // them and were not reset.
        SetDates(page, COleDateTime(y + 1, 3, 1, 0, 0, 0), COleDateTime(y + 3, 2, 28, 0, 0, 0));
        const std::vector<std::pair<int, std::string>> entries = {
            {kCommonName, "www.example.com"}, {kState, "Bavaria"}, {kLocality, "Munich"},
            {kOrganization, "Example GmbH"},  {kUnit, "IT"},       {kEmail, "admin@example.com"}};
        for (const auto &[id, value] : entries)
            SetControlText(&page, id, value);
        SetControlText(&page, kCountry, "DE");
        platform::test::SaveScreenshot(sheet, "pages_distinguished_name");
        // Back stores the entries into the page's members, which the following checks read.
        ASSERT_TRUE(Press(sheet, WizardButton::Back));
        EXPECT_EQ(page.m_commonName, "www.example.com");
        EXPECT_EQ(page.m_stateOrProvince, "Bavaria");
        EXPECT_EQ(page.m_email, "admin@example.com");
        // The two typed letters chose the row, and the member holds the whole row.
        EXPECT_EQ(page.m_country, "DE Germany");
        // Next from the earlier page comes back to this page, which shows the members again.
        ASSERT_TRUE(Press(sheet, WizardButton::Next));
        ASSERT_EQ(sheet.GetActivePage(), &page);
        for (const auto &[id, value] : entries)
            EXPECT_EQ(ControlText(&page, id), value) << id;
        EXPECT_EQ(ControlText(&page, kCountry), "DE Germany");
        COleDateTime start, end;
        page.m_validityStart.GetTime(start);
        page.m_validityEnd.GetTime(end);
        EXPECT_EQ(QDate(start.GetYear(), start.GetMonth(), start.GetDay()), QDate(y + 1, 3, 1));
        EXPECT_EQ(QDate(end.GetYear(), end.GetMonth(), end.GetDay()), QDate(y + 3, 2, 28));
        EXPECT_TRUE(boxes.calls.empty());
        Press(sheet, WizardButton::Cancel);
    });
}

}  // namespace
