// Certificate report: the 26 lines for a CA root certificate, a server
// certificate, a request and a handle that names nothing; the validity
// handed back, the buffer, and the object's end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "helper_ops_certs.h"
#include "helper_ops_common.h"

using namespace opstest;
using namespace opscerts;

namespace {

constexpr size_t kReportSize = 12825;

struct Names {
    std::string cn, c, st, l, o, ou, email;
};

Names JobNames(const CertJobRecord &job)
{
    auto value = [](const char *s) { return *s ? std::string(s) : std::string("n/a"); };
    return {value(job.commonName), value(job.countryName), value(job.stateOrProvinceName),
            value(job.localityName), value(job.organizationName),
            value(job.organizationalUnitName), value(job.email)};
}

std::string Date(const time_t *t)
{
    if (t == nullptr)
        return "n/a";
    char text[64];
    ctime_r(t, text);
    return std::string(text, 24);
}

std::string Section(const Names &n, const time_t *from, const time_t *to)
{
    return "Common name: " + n.cn + "\r\nCountry: " + n.c + "\r\nState / Province: " + n.st +
           "\r\nLocality: " + n.l + "\r\nOrganization: " + n.o +
           "\r\nOrganizational unit: " + n.ou + "\r\nEmail address: " + n.email +
           "\r\nValid from: " + Date(from) + "\r\nValid to: " + Date(to) + "\r\n";
}

std::string Expected(const Names &subject, const Names &issuer, const time_t *from,
                     const time_t *to, const std::string &serial, const std::string &sha,
                     const std::string &md5)
{
    return "--- Certificate's Subject Information ---\r\n" + Section(subject, from, to) +
           "\r\n--- Certificate's Issuer Information ---\r\n" + Section(issuer, from, to) +
           "\r\n--- Certificate's General Information ---\r\n" + "Serial number: " + serial +
           "\r\nSHA Fingerprint: " + sha + "\r\nMD5 Fingerprint: " + md5 + "\r\n";
}

// The serial as the report shows it, from `openssl x509 -serial`.
std::string OpensslSerial(const std::string &der)
{
    std::string hex = X509Field(der, "-serial").substr(7);
    if (hex.size() % 2)
        hex = "0" + hex;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2)
        out += (i ? ":" : "") + hex.substr(i, 2);
    return out;
}

class CertReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseUtc();
        ASSERT_EQ(StartCryptLibrary(), 0);
    }

    // Builds the report; checks the buffer's tail and that the object is gone.
    std::string Report(CRYPT_CERTIFICATE object, time_t *from, time_t *to)
    {
        char *report = nullptr;
        EXPECT_EQ(BuildCertificateReport(&report, object, from, to), 0);
        if (report == nullptr) {
            ADD_FAILURE() << "no report";
            return {};
        }
        const size_t length = std::strlen(report);
        EXPECT_LT(length, kReportSize);
        for (size_t i = length; i < kReportSize; ++i)
            if (report[i] != 0) {
                ADD_FAILURE() << "byte " << i << " after the text is not zero";
                break;
            }
        std::string text(report, length);
        free(report);
        int type = 0;
        EXPECT_NE(cryptGetAttribute(object, CRYPT_CERTINFO_CERTTYPE, &type), CRYPT_OK)
            << "the object outlived its report";
        return text;
    }

    // Writes the certificate's DER and gives serial and fingerprints as
    // OpenSSL sees them.
    void OpensslView(CRYPT_CERTIFICATE cert, std::string &serial, std::string &sha,
                     std::string &md5)
    {
        const std::string der = dir_.file("view.der");
        WriteFile(der, ExportDer(cert));
        serial = OpensslSerial(der);
        sha = OpensslFingerprint(der, "sha1");
        md5 = OpensslFingerprint(der, "md5");
        ASSERT_EQ(sha.size(), 59u);
        ASSERT_EQ(md5.size(), 47u);
    }

    TempDir dir_;
};

TEST_F(CertReportTest, CaRootIsItsOwnIssuer)
{
    CertJobRecord job = FilledJob("Report Root CA");
    job.localityName[0] = '\0';  // a component the certificate lacks
    // A start on the 1st to 9th of a month: its day shows as " d".
    for (int d = 0;; --d) {
        const time_t t = DayStart(d);
        struct tm tm;
        gmtime_r(&t, &tm);
        if (tm.tm_mday <= 9) {
            job.validFrom = DayStart(d);
            break;
        }
    }
    const int32_t cert = CreateCaRootCertificate(&job, kCaPassword, kKeyLabel,
                                                 dir_.file("ca.p15").c_str(), nullptr);
    ASSERT_GT(cert, 0) << job.message;
    std::string serial, sha, md5;
    OpensslView(cert, serial, sha, md5);

    time_t from = 1, to = 2;
    const std::string report = Report(cert, &from, &to);
    EXPECT_EQ(from, job.validFrom);
    EXPECT_EQ(to, job.validTo);
    const Names names = JobNames(job);
    EXPECT_EQ(report, Expected(names, names, &from, &to, serial, sha, md5));
    EXPECT_EQ(Date(&from)[8], ' ');
}

TEST_F(CertReportTest, ServerCertificateShowsTheCaAsIssuer)
{
    const std::string caFile = dir_.file("ca.p15");
    CopyFixture("ca-root.p15", caFile);
    CertJobRecord job = FilledJob("report.example.test");
    job.email[0] = '\0';
    job.validFrom = DayStart(0);
    job.validTo = DayEnd(30);
    const int32_t cert = CreateServerCertificate(&job, kServerPassword, kKeyLabel,
                                                 dir_.file("server.p15").c_str(),
                                                 kFixtureCaPassword, kKeyLabel, caFile.c_str(),
                                                 nullptr);
    ASSERT_GT(cert, 0) << job.message;
    std::string serial, sha, md5;
    OpensslView(cert, serial, sha, md5);

    time_t from = 1, to = 2;
    const std::string report = Report(cert, &from, &to);
    EXPECT_EQ(from, job.validFrom);
    EXPECT_EQ(to, job.validTo);
    const Names ca{"ca.example.test", "GB",  "Testshire", "Exampleton", "Example Test Org",
                   "Test Certification Unit",
                   "n/a"};  // the e-mail line is the subject's, which has none
    EXPECT_EQ(report, Expected(JobNames(job), ca, &from, &to, serial, sha, md5));
}

TEST_F(CertReportTest, RequestRepeatsItsSubjectAndHasNoValidityOrSerial)
{
    CertJobRecord job = FilledJob("request.example.test");
    const int32_t request = CreateSigningRequest(&job, kServerPassword, kKeyLabel,
                                                 dir_.file("web.p15").c_str(), nullptr);
    ASSERT_GT(request, 0) << job.message;

    time_t from = 11, to = 22;
    const std::string report = Report(request, &from, &to);
    EXPECT_EQ(from, 11);  // no validity read: left as it was
    EXPECT_EQ(to, 22);
    const Names names = JobNames(job);
    EXPECT_EQ(report, Expected(names, names, nullptr, nullptr, "n/a", "n/a", "n/a"));
}

TEST_F(CertReportTest, HandleThatNamesNoObject)
{
    for (const CRYPT_CERTIFICATE handle : {CRYPT_ERROR, 0, 0x7ffffff0}) {
        SCOPED_TRACE(handle);
        time_t from = 11, to = 22;
        const std::string report = Report(handle, &from, &to);
        const Names none{"n/a", "n/a", "n/a", "n/a", "n/a", "n/a", "n/a"};
        EXPECT_EQ(report, Expected(none, none, nullptr, nullptr, "n/a", "n/a", "n/a"));
        EXPECT_EQ(from, 11);
        EXPECT_EQ(to, 22);
    }
}

}  // namespace
