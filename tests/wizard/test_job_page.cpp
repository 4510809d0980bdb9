// What the job page copies into the job record from the distinguished-name
// page: texts whole (UTF-8) or cut to their fields between characters, the country code of the selected row,
// empty optional fields, the validity at the start and the end of the local
// days (also across daylight-saving time); and a host-key job after it, which
// leaves the record as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cert_ops.h"
#include "create_gen.h"
#include "helper_wizard_driver.h"
#include "test_seam.h"

namespace {

using namespace wizard_test;
using platform::test::Press;
using platform::test::SetControlText;
using platform::test::WizardButton;

class JobPage : public ::testing::Test {
protected:
    std::string oldTz_;
    bool hadTz_ = false;

    void SetUp() override
    {
        if (const char *tz = std::getenv("TZ")) {
            hadTz_ = true;
            oldTz_ = tz;
        }
        // A zone with daylight-saving time: 1 July is in summer time.
        setenv("TZ", "GMT0BST,M3.5.0/1,M10.5.0", 1);
        tzset();
    }
    void TearDown() override
    {
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        EXPECT_EQ(ReportText, nullptr);
    }
};

TEST_F(JobPage, DistinguishedNameIntoTheJobRecord)
{
    WizardEnvironment env("job-page-server-pw", "job-page-ca-pw");
    platform::test::MessageBoxRecorder boxes;
    const std::time_t now = std::time(nullptr);
    struct tm today;
    localtime_r(&now, &today);
    const int startYear = today.tm_year + 1900 + 1, endYear = startYear + 2;
    // 64 characters of four bytes: what the page takes fills the field.
    std::string longName;
    for (int i = 0; i < 64; ++i)
        longName += "\xF0\x9F\x94\x90";

    CCertWizard sheet("Quorindelvanth", nullptr, 0);
    platform::test::RunInModalLoop([&] {
        ASSERT_NO_FATAL_FAILURE(LeaveWelcomePage(sheet));
        ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioCaRoot));
        ASSERT_NO_FATAL_FAILURE(EnterFileName(sheet, "ca.p15"));
        CCreateDN &dn = sheet.m_createDN;
        ASSERT_EQ(ActivePage(sheet), &dn);
        ASSERT_TRUE(SetControlText(&dn, 1008, longName));
        ASSERT_TRUE(SetControlText(&dn, 1017, "GB"));
        ASSERT_TRUE(dn.m_validityStart.SetTime(COleDateTime(startYear, 7, 1, 15, 30, 0)));
        ASSERT_TRUE(dn.m_validityEnd.SetTime(COleDateTime(endYear, 2, 28, 8, 0, 0)));
        {
            JobRun run(sheet);
            run.Wait();
        }
        EXPECT_TRUE(boxes.calls.empty());
        EXPECT_EQ(std::string(CertJob.commonName), longName);
        EXPECT_STREQ(CertJob.countryName, "GB");
        for (const char *field : {CertJob.stateOrProvinceName, CertJob.localityName, CertJob.organizationName,
                                  CertJob.organizationalUnitName, CertJob.email})
            EXPECT_STREQ(field, "");

        struct tm from, to;
        const std::time_t validFrom = CertJob.validFrom, validTo = CertJob.validTo;
        ASSERT_NE(localtime_r(&validFrom, &from), nullptr);
        ASSERT_NE(localtime_r(&validTo, &to), nullptr);
        EXPECT_EQ(std::vector<int>({from.tm_year + 1900, from.tm_mon + 1, from.tm_mday, from.tm_hour, from.tm_min,
                                    from.tm_sec, from.tm_isdst}),
                  std::vector<int>({startYear, 7, 1, 0, 0, 0, 1}));
        EXPECT_EQ(std::vector<int>({to.tm_year + 1900, to.tm_mon + 1, to.tm_mday, to.tm_hour, to.tm_min, to.tm_sec,
                                    to.tm_isdst}),
                  std::vector<int>({endYear, 2, 28, 23, 59, 59, 0}));
        const CertJobRecord afterCa = CertJob;

        // Texts longer than their fields (which the page refuses) are cut to
        // the field, never inside a character.
        dn.m_stateOrProvince = std::string(255, 's') + "\xC3\xA9";
        dn.m_locality = std::string(300, 'l');
        dn.m_organization = std::string(254, 'o') + "\xE6\x9D\xB1";
        CertJobRecord copy;
        sheet.m_createGen.CopyDistinguishedName(3, &copy);
        EXPECT_EQ(std::string(copy.stateOrProvinceName), std::string(255, 's'));
        EXPECT_EQ(std::string(copy.localityName), std::string(256, 'l'));
        EXPECT_EQ(std::string(copy.organizationName), std::string(254, 'o'));
        EXPECT_EQ(std::string(copy.commonName), longName);

        // Back to the choice page, then a host-key job: the record keeps the
        // subject and validity that the last job left.
        ASSERT_TRUE(Press(sheet, WizardButton::Back));
        ASSERT_TRUE(Press(sheet, WizardButton::Back));
        ASSERT_TRUE(Press(sheet, WizardButton::Back));
        ASSERT_EQ(ActivePage(sheet), &sheet.m_createMain);
        ASSERT_NO_FATAL_FAILURE(ChooseJob(sheet, kRadioHostKey));
        ASSERT_NO_FATAL_FAILURE(TypeFileName(sheet, "host.p15"));
        {
            JobRun run(sheet);
            run.Wait();
            EXPECT_EQ(run.Summary().rfind("--- Host Key's Fingerprints ---\r\n", 0), 0u) << run.Summary();
        }
        EXPECT_EQ(std::memcmp(CertJob.commonName, afterCa.commonName, sizeof CertJob.commonName), 0);
        EXPECT_EQ(CertJob.validFrom, afterCa.validFrom);
        EXPECT_EQ(CertJob.validTo, afterCa.validTo);
        EXPECT_STREQ(KeyFilePath, "host.p15");
        EXPECT_TRUE(Press(sheet, WizardButton::Cancel));
    });
    EXPECT_EQ(sheet.DoModal(), INT_PTR(IDCANCEL));
}

}  // namespace
