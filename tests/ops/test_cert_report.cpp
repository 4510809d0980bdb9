// Certificate report: the 26 lines for a CA root certificate, a server
// certificate, a request and a handle that names nothing; the validity
// handed back, the buffer, and the object's end.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "helper_ops_certs.h"
#include "helper_ops_common.h"

using namespace opstest;
using namespace opscerts;

namespace {

// Size of the report buffer that Report checks. The text must end before this many bytes, and
// every byte from its terminating zero up to this size must be zero.
constexpr size_t kReportSize = 12825;

// One string per name component, in the order Section prints them.
struct Names {
    std::string cn, c, st, l, o, ou, email;
};

Names JobNames(const CertJobRecord &job)
{
    // An empty job field becomes "n/a", which is what the report prints for a component the
    // certificate lacks. For example, the CA root test clears localityName, so its report should
    // read "Locality: n/a".
    auto value = [](const char *s) { return *s ? std::string(s) : std::string("n/a"); };
    return {value(job.commonName), value(job.countryName), value(job.stateOrProvinceName),
            value(job.localityName), value(job.organizationName),
            value(job.organizationalUnitName), value(job.email)};
}

// A null pointer stands for "no validity", as for requests and unknown handles, and prints as
// "n/a".
std::string Date(const time_t *t)
{
    if (t == nullptr)
        return "n/a";
    // ctime_r needs at least 26 bytes. It writes a 24-character date, then '\n' and '\0'.
    char text[64];
    ctime_r(t, text);
    // Keeping exactly 24 characters drops ctime_r's trailing newline. The report ends each line
    // with "\r\n" instead.
    return std::string(text, 24);
}

// Both the subject section and the issuer section print the same validity dates, so each call gets
// the same from and to.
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
    // A blank line ("\r\n") separates each section from the next header.
    return "--- Certificate's Subject Information ---\r\n" + Section(subject, from, to) +
           "\r\n--- Certificate's Issuer Information ---\r\n" + Section(issuer, from, to) +
           "\r\n--- Certificate's General Information ---\r\n" + "Serial number: " + serial +
           "\r\nSHA Fingerprint: " + sha + "\r\nMD5 Fingerprint: " + md5 + "\r\n";
}

// The serial as the report shows it, from `openssl x509 -serial`.
std::string OpensslSerial(const std::string &der)
{
    // Drops the 7-character "serial=" prefix from the openssl output.
    std::string hex = X509Field(der, "-serial").substr(7);
    // Pads to whole bytes so the pairs line up. For example, "ABC" becomes "0A:BC" and "1234"
    // becomes "12:34".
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
        // Expected dates come from ctime_r, which follows the local time zone, so the zone is
        // fixed before any report is built.
        UseUtc();
        ASSERT_EQ(StartCryptLibrary(), 0);
    }

    // Builds the report; checks the buffer's tail and that the object is gone.
    std::string Report(CRYPT_CERTIFICATE object, time_t *from, time_t *to)
    {
        char *report = nullptr;
        // A status of 0 is expected even for handles that name no object.
        EXPECT_EQ(BuildCertificateReport(&report, object, from, to), 0);
        if (report == nullptr) {
            ADD_FAILURE() << "no report";
            return {};
        }
        // The text must leave room in the buffer. The loop below checks that the rest of the
        // buffer is zero-filled.
        const size_t length = std::strlen(report);
        EXPECT_LT(length, kReportSize);
        for (size_t i = length; i < kReportSize; ++i)
            if (report[i] != 0) {
                ADD_FAILURE() << "byte " << i << " after the text is not zero";
                break;
            }
        std::string text(report, length);
        // The buffer is released with free, so it must come from a malloc-compatible allocator.
        free(report);
        int type = 0;
        // Building the report must also destroy the object. Reading any attribute afterwards must
        // fail.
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
        // A colon-separated SHA-1 fingerprint has 20 bytes, giving 40 hex digits and 19 colons,
        // which is 59 characters. MD5 has 16 bytes, giving 32 digits and 15 colons, which is 47.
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

    // Sentinel values, so the test can tell that the report overwrote them.
    time_t from = 1, to = 2;
    const std::string report = Report(cert, &from, &to);
    EXPECT_EQ(from, job.validFrom);
    EXPECT_EQ(to, job.validTo);
    const Names names = JobNames(job);
    // A CA root is self-signed, so the issuer section repeats the subject.
    EXPECT_EQ(report, Expected(names, names, &from, &to, serial, sha, md5));
    // ctime_r pads a one-digit day with a space. Index 8 is the tens place of the day, so it must
    // be blank.
    EXPECT_EQ(Date(&from)[8], ' ');
}

TEST_F(CertReportTest, ServerCertificateShowsTheCaAsIssuer)
{
    const std::string caFile = dir_.file("ca.p15");
    // The CA names expected below are those stored in this fixture.
    CopyFixture("ca-root.p15", caFile);
    CertJobRecord job = FilledJob("report.example.test");
    // The subject has no e-mail, so its line reads "n/a".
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

    // A request has no validity. These values must come back untouched.
    time_t from = 11, to = 22;
    const std::string report = Report(request, &from, &to);
    EXPECT_EQ(from, 11);  // no validity read: left as it was
    EXPECT_EQ(to, 22);
    const Names names = JobNames(job);
    // Requests have no serial and no fingerprints in the report, so all three read "n/a".
    EXPECT_EQ(report, Expected(names, names, nullptr, nullptr, "n/a", "n/a", "n/a"));
}

// Names typed with characters beyond ASCII show as typed: a CA root whose
// names fill their fields, and a request (whose subject the job also reads
// back).
TEST_F(CertReportTest, Utf8NamesShowAsTyped)
{
    std::string commonName, locality;
    // 64 four-byte characters give 256 bytes. The locality below is 128 two-byte characters, also
    // 256 bytes.
    for (int i = 0; i < 64; ++i)
        commonName += "\xF0\x9F\x94\x90";  // 🔐, 256 bytes
    for (int i = 0; i < 128; ++i)
        locality += "\xC3\xA9";              // é, 256 bytes
    CertJobRecord job = FilledJob(commonName);
    // snprintf cuts at the field's size and always terminates the string.
    std::snprintf(job.countryName, sizeof job.countryName, "CH");
    std::snprintf(job.stateOrProvinceName, sizeof job.stateOrProvinceName, "Z\xC3\xBCrich");
    std::snprintf(job.localityName, sizeof job.localityName, "%s", locality.c_str());
    std::snprintf(job.organizationName, sizeof job.organizationName, "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1");
    std::snprintf(job.organizationalUnitName, sizeof job.organizationalUnitName, "\xE6\x9D\xB1\xE4\xBA\xAC");
    const int32_t cert = CreateCaRootCertificate(&job, kCaPassword, kKeyLabel,
                                                 dir_.file("ca.p15").c_str(), nullptr);
    ASSERT_GT(cert, 0) << job.message;
    std::string serial, sha, md5;
    OpensslView(cert, serial, sha, md5);
    time_t from = 1, to = 2;
    const std::string report = Report(cert, &from, &to);
    EXPECT_EQ(from, job.validFrom);
    const Names names = JobNames(job);
    EXPECT_EQ(report, Expected(names, names, &from, &to, serial, sha, md5));

    // Copy taken before CreateSigningRequest, which reads the subject back into job. The
    // comparisons below then show that the read-back matches what was typed.
    const CertJobRecord typed = job;
    const int32_t request = CreateSigningRequest(&job, kServerPassword, kKeyLabel,
                                                 dir_.file("web.p15").c_str(), nullptr);
    ASSERT_GT(request, 0) << job.message;
    EXPECT_EQ(JobNames(job).cn, JobNames(typed).cn);
    EXPECT_EQ(JobNames(job).l, JobNames(typed).l);
    // from and to still hold the root's dates. The request leaves them as they are and prints
    // "n/a".
    EXPECT_EQ(Report(request, &from, &to), Expected(names, names, nullptr, nullptr, "n/a", "n/a", "n/a"));
}

// A certificate from elsewhere: T61String (ISO 8859-1) and BMPString names
// show as UTF-8; a name longer than the value buffer is cut between two
// characters.
TEST_F(CertReportTest, NamesFromElsewhere)
{
    std::string longName;
    // 255 three-byte characters give 765 bytes. The expected report keeps the first 510 bytes,
    // which is 170 whole characters.
    for (int i = 0; i < 255; ++i)
        longName += "\xE6\x9D\xB1";  // 東: 765 bytes
    struct KeyFree { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
    struct CertFree { void operator()(X509 *p) const { X509_free(p); } };
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_RSA_gen(1024));
    std::unique_ptr<X509, CertFree> x509(X509_new());
    ASSERT_TRUE(key && x509);
    // Version value 2 is X.509 v3, since the field counts from zero.
    X509_set_version(x509.get(), 2);
    ASSERT_EQ(ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 0x1234), 1);
    // Valid from now until 86400 seconds, one day, later.
    X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509.get()), 86400);
    X509_set_pubkey(x509.get(), key.get());
    X509_NAME *name = X509_get_subject_name(x509.get());
    // BMPString is big-endian UCS-2: five characters in ten bytes.
    const std::string bmp("\x03\x91\x03\xB8\x03\xAE\x03\xBD\x03\xB1", 10);  // Αθήνα
    const struct {
        int nid, type;
        std::string bytes;
    } entries[] = {{NID_countryName, V_ASN1_PRINTABLESTRING, "CH"},
                   {NID_localityName, V_ASN1_T61STRING, "Z\xFCrich"},
                   {NID_organizationName, V_ASN1_BMPSTRING, bmp},
                   {NID_commonName, V_ASN1_UTF8STRING, longName}};
    for (const auto &e : entries)
        ASSERT_EQ(X509_NAME_add_entry_by_NID(name, e.nid, e.type,
                                             reinterpret_cast<const unsigned char *>(e.bytes.data()),
                                             static_cast<int>(e.bytes.size()), -1, 0),
                  1);
    // Issuer and subject are the same name, so both report sections must match shown.
    X509_set_issuer_name(x509.get(), name);
    ASSERT_GT(X509_sign(x509.get(), key.get(), EVP_sha256()), 0);
    unsigned char *der = nullptr;
    const int length = i2d_X509(x509.get(), &der);
    ASSERT_GT(length, 0);
    CRYPT_CERTIFICATE cert = CRYPT_ERROR;
    const int status = cryptImportCert(der, length, CRYPT_UNUSED, &cert);
    OPENSSL_free(der);
    ASSERT_EQ(status, 0);

    time_t from = 0, to = 0;
    const std::string report = Report(cert, &from, &to);
    // The report prints the common name first, although it was added last. The state is absent, so
    // it reads "n/a".
    const std::string shown = "Common name: " + longName.substr(0, 510) + "\r\nCountry: CH\r\n"
                              "State / Province: n/a\r\nLocality: Z\xC3\xBCrich\r\n"
                              "Organization: \xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1\r\n";
    EXPECT_NE(report.find("Subject Information ---\r\n" + shown), std::string::npos) << report;
    EXPECT_NE(report.find("Issuer Information ---\r\n" + shown), std::string::npos) << report;
}

TEST_F(CertReportTest, HandleThatNamesNoObject)
{
    // The three handles are CRYPT_ERROR, zero, and a large value that no object was given. Each
    // must yield an all-"n/a" report with status 0 and untouched dates.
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
