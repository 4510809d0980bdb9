// The distinguished-name page.
#include "create_dn.h"

#include <cstdint>
#include <cstring>
#include <ctime>

#include "cert_wizard.h"
#include "country_table.h"
#include "name_text.h"

namespace {

constexpr int kCommonName = 1008;
constexpr int kStateOrProvince = 1004;
constexpr int kLocality = 1005;
constexpr int kOrganization = 1006;
constexpr int kOrganizationalUnit = 1007;
constexpr int kEmail = 1009;
constexpr int kCountry = 1017;
constexpr int kValidityStart = 1030;
constexpr int kValidityEnd = 1032;

// Characters that no common name may hold; the e-mail address may hold the @.
constexpr char kCommonNameSpecials[] = " ,\"'!@#$%^&*()\\/<>[]{};:";
constexpr char kEmailSpecials[] = " ,\"'!#$%^&*()\\/<>[]{};:";

constexpr long kDefaultValidityDays = 3650;

const char kEmailCharactersText[] =
    "In Contact Email Information Field: \nDo not use special charactures such as !, #, &, space  etc...";

// The fields whose text goes to the library as it stands, in their order on
// the page, with the names the messages give them.
struct LibraryField {
    int id;
    CRYPT_ATTRIBUTE_TYPE attribute;
    const char *name;
};
constexpr LibraryField kLibraryFields[] = {
    {kCommonName, CRYPT_CERTINFO_COMMONNAME, "Common Name"},
    {kStateOrProvince, CRYPT_CERTINFO_STATEORPROVINCENAME, "State or Province"},
    {kLocality, CRYPT_CERTINFO_LOCALITYNAME, "Locality"},
    {kOrganization, CRYPT_CERTINFO_ORGANIZATIONNAME, "Organization"},
    {kOrganizationalUnit, CRYPT_CERTINFO_ORGANIZATIONALUNITNAME, "Organizational Unit"},
    {kEmail, CRYPT_CERTINFO_RFC822NAME, "Contact Email Address"},
};

bool HoldsAnyOf(const CString &text, const char *characters)
{
    return std::strpbrk(text.c_str(), characters) != nullptr;
}

int DateKey(int year, int month, int day)
{
    return year * 10000 + month * 100 + day;
}

int DateKey(const COleDateTime &t)
{
    return DateKey(t.GetYear(), t.GetMonth(), t.GetDay());
}

}  // namespace

const char kDistinguishedNameHelpText[] =
    "          -- Enter the Distinguished Name information --\n"
    "\n"
    "\n"
    "Important Note:\n"
    "    The Distinguished Name is part of the certificate's signature and must\n"
    "    be unique to each certificate: the Distinguished Name of the CA Root\n"
    "    certificate must differ from that of the Server certificate it signs.\n"
    "    The date is not part of the Distinguished Name.\n"
    "\n"
    "Common name: \n"
    "    Usually made of the host and domain name, or an IP address,\n"
    "    for example www.example.com or strallix.example.org.\n"
    "    Shift characters such as @, #, & and ! are illegal; the underscore _ is valid.\n"
    "    This field is required.\n"
    "Country:\n"
    "    Scroll down the list and find your country code. Required.\n"
    "State or Province:\n"
    "    The state or province. Optional.\n"
    "Locality:\n"
    "    The city or town. Optional.\n"
    "Organization:\n"
    "    The company name. Optional.\n"
    "Organizational Unit:\n"
    "    The subgroup within an organization. Optional.\n"
    "Contact Email Address:\n"
    "    The address to contact about the certificate. Optional.\n"
    "Validity Period Start:\n"
    "    The date from which the certificate is valid. Required.\n"
    "    Note: the start date must match the current system time.\n"
    "Validity Period End:\n"
    "    The date until which the certificate is valid. Required.\n"
    "    Note: the validity period must be one year or greater.\n";

COleDateTime LastValidityDate()
{
    const std::time_t limit = INT32_MAX;
    struct tm day{};
    localtime_r(&limit, &day);
    day.tm_hour = 23;
    day.tm_min = 59;
    day.tm_sec = 59;
    day.tm_isdst = -1;
    struct tm probe = day;
    if (std::mktime(&probe) > limit) {
        // The limit falls inside its local day: that day's end is past it.
        day.tm_mday -= 1;
        day.tm_isdst = -1;
        std::mktime(&day);
    }
    return COleDateTime(day.tm_year + 1900, day.tm_mon + 1, day.tm_mday, 0, 0, 0);
}

ValidityDefaults ValidityDefaultsAt(const CTime &now)
{
    // Both pickers run from now to 34 years on (no bound on 29 February,
    // whose date does not exist then), but never past the last day that the
    // job record's validity can hold.
    ValidityDefaults dates;
    dates.lower = COleDateTime(now);
    const COleDateTime &lower = dates.lower;
    const COleDateTime last = LastValidityDate();
    dates.upper = COleDateTime(lower.GetYear() + 34, lower.GetMonth(), lower.GetDay(), lower.GetHour(),
                               lower.GetMinute(), lower.GetSecond());
    if (dates.upper.GetStatus() != COleDateTime::valid || DateKey(last) < DateKey(dates.upper))
        dates.upper = COleDateTime(last.GetYear(), last.GetMonth(), last.GetDay(), lower.GetHour(), lower.GetMinute(),
                                   lower.GetSecond());
    // The end picker starts ten years on, less the leap days in between; past
    // the upper bound it starts there.
    dates.end = COleDateTime(now + CTimeSpan(kDefaultValidityDays, 0, 0, 0));
    if (DateKey(dates.end) > DateKey(dates.upper))
        dates.end = dates.upper;
    return dates;
}

CCreateDN::CCreateDN() : CPropertyPage(106, 0) {}

CCreateDN::~CCreateDN() = default;

const CRuntimeClass *CCreateDN::GetRuntimeClass() const
{
    static const CRuntimeClass rc{"CCreateDN", &CreateObjectOf<CCreateDN>, CPropertyPage::GetRuntimeClass()};
    return &rc;
}

const MessageMap *CCreateDN::GetMessageMap() const
{
    static const MessageMap map{CPropertyPage::GetMessageMap(), {
        MapPaint(&CCreateDN::OnPaint),
        MapClicked(IDC_SHEET_HELP, &CCreateDN::OnHelp),
    }};
    return &map;
}

void CCreateDN::DoDataExchange(CDataExchange *dx)
{
    DDX_Control(dx, kValidityStart, m_validityStart);
    DDX_Control(dx, kValidityEnd, m_validityEnd);
    DDX_Text(dx, kCommonName, m_commonName);
    DDX_Text(dx, kEmail, m_email);
    DDX_Text(dx, kLocality, m_locality);
    DDX_Text(dx, kOrganization, m_organization);
    DDX_Text(dx, kOrganizationalUnit, m_organizationalUnit);
    DDX_Text(dx, kStateOrProvince, m_stateOrProvince);
    DDX_CBString(dx, kCountry, m_country);
}

BOOL CCreateDN::OnInitDialog()
{
    // Puts the members into the controls while the country list is still
    // empty, so no row is selected.
    CPropertyPage::OnInitDialog();

    if (CWnd *country = GetDlgItem(kCountry))
        for (int i = 0; CountryTable[i] != nullptr; ++i)
            country->SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(CountryTable[i]));

    // The job record holds this much of each text.
    for (int id : {kCommonName, kStateOrProvince, kLocality, kOrganization, kOrganizationalUnit, kEmail})
        if (CWnd *edit = GetDlgItem(id))
            edit->SendMessage(EM_LIMITTEXT, kMaxEntryLength);

    const CTime now = CTime::GetCurrentTime();
    const ValidityDefaults dates = ValidityDefaultsAt(now);
    m_validityStart.SetRange(&dates.lower, &dates.upper);
    m_validityEnd.SetRange(&dates.lower, &dates.upper);
    m_validityStart.SetTime(&now);
    m_validityEnd.SetTime(dates.end);
    return TRUE;
}

LRESULT CCreateDN::OnWizardNext()
{
    // Only the years count.
    CTime start, end;
    m_validityStart.GetTime(start);
    m_validityEnd.GetTime(end);
    const int startYear = start.GetYear();
    const int endYear = end.GetYear();
    if (startYear < 2001) {
        MessageBox(" Dates before 01/01/2001 are invalid ");
        return -1;
    }
    if (startYear > endYear) {
        MessageBox(" The validity period start must be \nbefore validity period end ");
        return -1;
    }
    if (startYear == endYear) {
        MessageBox(" The validity period must be at least on year ");
        return -1;
    }

    CString commonName;
    GetDlgItemText(kCommonName, commonName);
    if (commonName.IsEmpty()) {
        MessageBox("The Common Name field requires a value.");
        return -1;
    }
    if (HoldsAnyOf(commonName, kCommonNameSpecials)) {
        MessageBox("In Common Name Field: \nDo not use special charactures such as !, @, #, &, space  etc... ");
        return -1;
    }

    CString country;
    GetDlgItemText(kCountry, country);
    if (country.IsEmpty()) {
        MessageBox("The Country field requires a value.");
        return -1;
    }

    CString email;
    GetDlgItemText(kEmail, email);
    if (HoldsAnyOf(email, kEmailSpecials)) {
        MessageBox(kEmailCharactersText);
        return -1;
    }
    if (!email.IsEmpty() && (email.Find('@') < 0 || email.GetLength() < 8)) {
        MessageBox("Invalid Contact info, \nYou need you@example.com, Minimum 8 chars.");
        return -1;
    }

    // Nothing the library would refuse, and nothing the job record cannot
    // hold, goes on to the job: an entry left out of the certificate would
    // not show until the certificate is used.
    for (const LibraryField &field : kLibraryFields) {
        CString text;
        GetDlgItemText(field.id, text);
        if (text.IsEmpty())
            continue;
        const SubjectFieldCheck check = CheckSubjectField(field.attribute, text);
        if (check == SubjectFieldCheck::Fits)
            continue;
        if (check == SubjectFieldCheck::RefusedCharacter && field.attribute == CRYPT_CERTINFO_RFC822NAME) {
            MessageBox(kEmailCharactersText);
            return -1;
        }
        // Text from a window is always well-formed UTF-8, so in a name only
        // its length can fail.
        CString message;
        message.Format("The %s field is too long: at most %d characters.", field.name,
                       SubjectFieldLimit(field.attribute));
        MessageBox(message);
        return -1;
    }
    return 0;
}

void CCreateDN::OnPaint()
{
    CPaintDC dc(this);
    if (CCertWizard *sheet = WizardOf(this)) {
        // The page has no activation of its own: painting enables Back and Next.
        sheet->PostMessage(PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_NEXT);
        sheet->DrawBanner(&dc);
        sheet->DrawStepCaption(&dc);
        sheet->DrawStepList(&dc);
    }
}

void CCreateDN::OnHelp()
{
    MessageBox(kDistinguishedNameHelpText);
}
