// The key-set calls: opening, adding, reading back, refusals and writing.
#include "crypt_api.h"
#include "helper_files.h"
#include "helper_keyset_common.h"
#include "keyset.h"
#include "objects.h"
#include "pkcs15.h"
#include "seams.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace cryptlayer;
using namespace keyset_test;

namespace {

// kPassword is the password the write and read helpers use by default.
const char kLabel[] = "Private key";
const char kPassword[] = "test-key-pw";

// Each test starts the library and gets its own temporary folder in dir. TearDown clears any
// injected file faults so a fault set by one test cannot reach the next.
class KeysetTest : public ::testing::Test {
protected:
    void SetUp() override { StartLibrary(); }
    void TearDown() override { fileseams::ClearFaults(); }
    TempDir dir;
};

// The key set is always a file, opened with CRYPT_UNUSED as the user. The status is returned
// unchanged so each test can compare it.
int Open(CRYPT_KEYSET &ks, const std::string &path, int options) {
    return cryptKeysetOpen(&ks, CRYPT_UNUSED, CRYPT_KEYSET_FILE, path.c_str(), options);
}

// Writes a key file with key (and a certificate for it when cert >= 0).
void WriteKeyFile(const std::string &path, EVP_PKEY *key, int cert = -1, const char *pw = kPassword) {
    // A failing ASSERT here returns only from this helper, not from the calling test, so callers
    // check the file afterwards.
    CRYPT_KEYSET ks = 0;
    ASSERT_EQ(Open(ks, path, CRYPT_KEYOPT_CREATE), CRYPT_OK);
    ASSERT_EQ(cryptAddPrivateKey(ks, MakeContext(key, kLabel), pw), CRYPT_OK);
    // The certificate is added after the key because a key set with no matching key refuses a
    // certificate with PARAM2, as AddPublicKeyRefusals shows.
    if (cert >= 0) {
        ASSERT_EQ(cryptAddPublicKey(ks, cert), CRYPT_OK);
    }
    // The file is written only at close. Before that, the target is left as it was.
    ASSERT_EQ(cryptKeysetClose(ks), CRYPT_OK);
}

// Reads the key back; the context is checked and destroyed here.
struct ReadBack {
    // This holds the status of the open or of cryptGetPrivateKey. The other fields are filled only
    // when it is CRYPT_OK, and are otherwise left empty.
    int status = 0;
    std::string label;
    std::string modulusSha1;
    // This stays empty when the key read back has no certificate attached.
    Bytes certDer;
};
// The key set is opened read-only and closed before the context is inspected, which also shows the
// context stays valid after its key set closes. The context is then unregistered, so callers only
// see the copied values.
ReadBack ReadKey(const std::string &path, const char *pw = kPassword, const char *label = kLabel) {
    ReadBack r;
    CRYPT_KEYSET ks = 0;
    r.status = Open(ks, path, CRYPT_KEYOPT_READONLY);
    if (r.status != CRYPT_OK) return r;
    CRYPT_CONTEXT ctx = 0;
    r.status = cryptGetPrivateKey(ks, &ctx, CRYPT_KEYID_NAME, label, pw);
    EXPECT_EQ(cryptKeysetClose(ks), CRYPT_OK);
    if (r.status != CRYPT_OK) return r;
    auto obj = LookupAs<ContextObject>(ctx, ObjectKind::Context);
    EXPECT_TRUE(obj);
    // If the handle does not resolve, the status stays CRYPT_OK but the fields stay empty, so the
    // caller's comparisons fail too.
    if (!obj) return r;
    EXPECT_EQ(obj->algo, CRYPT_ALGO_RSA);
    r.label = obj->label;
    r.modulusSha1 = ModulusSha1(obj->key.get());
    if (obj->cert) r.certDer = obj->cert->der;
    UnregisterObject(ctx);
    return r;
}

// ---- reading the reference library's files -------------------------------------

TEST_F(KeysetTest, FixturesOpenWithKeyAndCertificate) {
    // These files come from the reference library. certSha1 is empty for a file without a
    // certificate. request-key and request-imported share a modulus digest because the second is
    // the first with its signed certificate added.
    struct Case {
        const char *file, *password, *modulusSha1, *certSha1;
    } cases[] = {
        {"ca-root.p15", "fixture-ca-pw", "4E:96:D9:13:55:E6:BA:7C:7C:68:7A:9C:30:37:8C:E0:B1:36:F1:4F",
         "70:37:50:C5:7D:19:86:FE:03:A6:90:58:8B:E5:94:74:83:EB:3C:E2"},
        {"host-key.p15", "fixture-server-pw", "56:00:1E:91:53:25:72:20:5D:D1:B3:3C:8E:E7:C7:C9:27:7A:07:8B", ""},
        {"request-key.p15", "fixture-server-pw", "28:1E:85:2C:D6:B9:46:03:FF:3B:D2:AB:BC:04:3A:92:02:E0:8D:DE", ""},
        {"request-imported.p15", "fixture-server-pw", "28:1E:85:2C:D6:B9:46:03:FF:3B:D2:AB:BC:04:3A:92:02:E0:8D:DE",
         "30:B3:E4:EC:F5:80:72:8C:04:A8:63:65:D3:66:2A:84:66:D1:BC:E0"},
        {"server.p15", "fixture-server-pw", "4D:80:66:F5:00:52:E9:BB:DB:6F:B1:30:FE:F7:D2:77:EF:23:54:F8",
         "4D:AE:41:7D:60:E5:7D:7D:90:97:AC:8F:3A:E4:B0:CC:6D:85:7F:DC"},
        {"default-settings.p15", "fixture-server-pw", "DD:55:0D:34:5F:58:51:51:AF:ED:12:6D:E2:8D:66:C6:EB:D4:DC:08",
         "38:D1:7D:A4:EF:4D:67:7E:DE:E2:E5:4B:25:EA:99:6D:A4:C9:68:7F"},
        {"older-release.p15", "fixture-ca-pw", "C6:15:4C:03:6A:26:17:07:14:0A:5F:FF:84:04:30:EB:E4:E3:14:27",
         "1F:3C:A0:DE:69:F2:3F:F2:1A:12:E2:D1:88:ED:EC:F7:6C:A5:2D:1E"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        // Each fixture has its own password, and all use the default label.
        const ReadBack r = ReadKey(Fixture(c.file), c.password);
        ASSERT_EQ(r.status, CRYPT_OK);
        EXPECT_EQ(r.label, kLabel);
        EXPECT_EQ(r.modulusSha1, c.modulusSha1);
        EXPECT_EQ(r.certDer.empty() ? "" : Sha1Hex(r.certDer), c.certSha1);
    }
}

// ---- statuses of opening -----------------------------------------------------------

TEST_F(KeysetTest, OpenStatuses) {
    // The variants below are built from one valid key file so that each tests a single kind of
    // damage.
    const Bytes key = ReadBytes(Fixture("host-key.p15"));
    WriteBytes(dir.File("empty.p15"), {});
    WriteBytes(dir.File("text.p15"), Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    WriteBytes(dir.File("cert.p15"), ReadBytes(Fixture("ca-root.crt")));
    // A valid file placed after 228 zero bytes is not found at an offset, so the whole file is bad
    // data.
    Bytes headed(228 + key.size(), 0);
    std::copy(key.begin(), key.end(), headed.begin() + 228);
    WriteBytes(dir.File("headed.p15"), headed);
    // A file cut to half its length, or short by one byte, gives CRYPT_ERROR_UNDERFLOW. That sets
    // truncated key data apart from data that is not a key file at all, such as empty, text or
    // certificate files.
    WriteBytes(dir.File("half.p15"), Bytes(key.begin(), key.begin() + static_cast<long>(key.size() / 2)));
    WriteBytes(dir.File("short.p15"), Bytes(key.begin(), key.end() - 1));
    WriteBytes(dir.File("key.p15"), key);
    ::mkdir(dir.File("folder").c_str(), 0700);

    struct Case {
        const char *name;
        int options;
        int expect;
    } cases[] = {
        {"missing.p15", CRYPT_KEYOPT_READONLY, CRYPT_ERROR_NOTFOUND},
        {"missing.p15", CRYPT_KEYOPT_NONE, CRYPT_ERROR_NOTFOUND},
        {"no-folder/new.p15", CRYPT_KEYOPT_CREATE, CRYPT_ERROR_OPEN},
        {"no-folder/new.p15", CRYPT_KEYOPT_READONLY, CRYPT_ERROR_NOTFOUND},
        {"folder", CRYPT_KEYOPT_READONLY, CRYPT_ERROR_OPEN},
        {"folder", CRYPT_KEYOPT_CREATE, CRYPT_ERROR_OPEN},
        {"empty.p15", CRYPT_KEYOPT_READONLY, CRYPT_ERROR_BADDATA},
        {"empty.p15", CRYPT_KEYOPT_NONE, CRYPT_ERROR_BADDATA},
        {"text.p15", CRYPT_KEYOPT_NONE, CRYPT_ERROR_BADDATA},
        {"cert.p15", CRYPT_KEYOPT_READONLY, CRYPT_ERROR_BADDATA},
        {"headed.p15", CRYPT_KEYOPT_READONLY, CRYPT_ERROR_BADDATA},
        {"headed.p15", CRYPT_KEYOPT_NONE, CRYPT_ERROR_BADDATA},
        {"half.p15", CRYPT_KEYOPT_READONLY, CRYPT_ERROR_UNDERFLOW},
        {"short.p15", CRYPT_KEYOPT_READONLY, CRYPT_ERROR_UNDERFLOW},
        {"key.p15", CRYPT_KEYOPT_READONLY, CRYPT_OK},
        {"key.p15", CRYPT_KEYOPT_NONE, CRYPT_OK},
        {"key.p15", 7, CRYPT_ERROR_PARAM5},
    };
    // Only opens that succeed are closed. The failed ones leave ks unused.
    for (const Case &c : cases) {
        CRYPT_KEYSET ks = 0;
        const int st = Open(ks, dir.File(c.name), c.options);
        EXPECT_EQ(st, c.expect) << c.name << " options " << c.options;
        if (st == CRYPT_OK) {
            EXPECT_EQ(cryptKeysetClose(ks), CRYPT_OK);
        }
    }
    CRYPT_KEYSET ks = 0;
    // An empty or null name is refused as the fourth argument whatever the options.
    EXPECT_EQ(cryptKeysetOpen(&ks, CRYPT_UNUSED, CRYPT_KEYSET_FILE, "", CRYPT_KEYOPT_READONLY), CRYPT_ERROR_PARAM4);
    EXPECT_EQ(cryptKeysetOpen(&ks, CRYPT_UNUSED, CRYPT_KEYSET_FILE, "", CRYPT_KEYOPT_CREATE), CRYPT_ERROR_PARAM4);
    EXPECT_EQ(cryptKeysetOpen(&ks, CRYPT_UNUSED, CRYPT_KEYSET_FILE, nullptr, CRYPT_KEYOPT_READONLY), CRYPT_ERROR_PARAM4);
    // A null handle pointer gives PARAM1, a user other than CRYPT_UNUSED gives PARAM2, and key set
    // type 5 gives PARAM3.
    EXPECT_EQ(cryptKeysetOpen(nullptr, CRYPT_UNUSED, CRYPT_KEYSET_FILE, "x", CRYPT_KEYOPT_READONLY), CRYPT_ERROR_PARAM1);
    EXPECT_EQ(cryptKeysetOpen(&ks, 0, CRYPT_KEYSET_FILE, "x", CRYPT_KEYOPT_READONLY), CRYPT_ERROR_PARAM2);
    EXPECT_EQ(cryptKeysetOpen(&ks, CRYPT_UNUSED, 5, "x", CRYPT_KEYOPT_READONLY), CRYPT_ERROR_PARAM3);
    // Opening to create leaves no trace in the folder until something is written.
    EXPECT_EQ(ListFolder(dir.path()).size(), 8u);
}

// A key set is written where its name leads: through a link into the file
// it leads to, the link staying a link. A link that leads nowhere or to what
// is not a file cannot be created, and a file the user may not write is
// refused with CRYPT_ERROR_PERMISSION to create or to update and stays as
// it is; reading it is still allowed.
TEST_F(KeysetTest, OpenToWriteFollowsTheFileRule) {
    const std::string other = dir.File("other");
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    WriteBytes(other + "/real.p15", ReadBytes(Fixture("host-key.p15")));
    // Both links lead to the same real file, so the second open can show the lock follows the
    // file, not its name.
    ASSERT_EQ(::symlink("other/real.p15", dir.File("link.p15").c_str()), 0);
    ASSERT_EQ(::symlink("other/real.p15", dir.File("second-link.p15").c_str()), 0);
    // One link leads to no file and one leads to a device. Neither can be opened to create.
    ASSERT_EQ(::symlink("nowhere.p15", dir.File("dangling.p15").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", dir.File("device.p15").c_str()), 0);

    CRYPT_KEYSET ks = 0;
    ASSERT_EQ(Open(ks, dir.File("link.p15"), CRYPT_KEYOPT_CREATE), CRYPT_OK);
    // The same file under another name is open to be created already.
    CRYPT_KEYSET second = 0;
    // The second open names a different link to the same file, yet it is refused with
    // CRYPT_ERROR_PERMISSION while the first is still open to create.
    EXPECT_EQ(Open(second, dir.File("second-link.p15"), CRYPT_KEYOPT_CREATE), CRYPT_ERROR_PERMISSION);
    ASSERT_EQ(cryptAddPrivateKey(ks, MakeContext(SharedKey(0), kLabel), kPassword), CRYPT_OK);
    ASSERT_EQ(cryptKeysetClose(ks), CRYPT_OK);
    struct stat st {};
    // lstat inspects the link itself, so this confirms the close did not replace the link with a
    // plain file.
    ASSERT_EQ(::lstat(dir.File("link.p15").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadKey(other + "/real.p15").modulusSha1, ModulusSha1(SharedKey(0)));
    // The written file gets mode 0600. Its folder holds only real.p15, so nothing written on the
    // way is left beside it.
    EXPECT_EQ(FileMode(other + "/real.p15"), 0600u);
    EXPECT_EQ(ListFolder(other), std::vector<std::string>{"real.p15"});

    // ks is reused since neither open succeeds, so there is nothing to close.
    for (const char *name : {"dangling.p15", "device.p15"}) {
        EXPECT_EQ(Open(ks, dir.File(name), CRYPT_KEYOPT_CREATE), CRYPT_ERROR_OPEN) << name;
    }

    // Read-only, for an ordinary user.
    if (const std::string why = filetest::OrdinaryUserUnavailable(); !why.empty())
        GTEST_SKIP() << "read-only files not tried: " << why;
    const Bytes old = ReadBytes(Fixture("host-key.p15"));
    const std::string readOnly = dir.File("read-only.p15");
    WriteBytes(readOnly, old);
    // The file is made read-only for everyone. The next line hands the folder to the ordinary user
    // so that the file mode is the only thing stopping a write.
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
    filetest::GiveToOrdinaryUser(dir.path());
    // The lambda records each status in order, with a space after each. An empty optional means
    // the run as the ordinary user did not happen.
    const auto seen = filetest::RunAsOrdinaryUser([&] {
        std::string statuses;
        for (const int options : {CRYPT_KEYOPT_CREATE, CRYPT_KEYOPT_NONE, CRYPT_KEYOPT_READONLY}) {
            CRYPT_KEYSET opened = 0;
            const int status = Open(opened, readOnly, options);
            if (status == CRYPT_OK) cryptKeysetClose(opened);
            statuses += std::to_string(status) + " ";
        }
        return statuses;
    });
    ASSERT_TRUE(seen.has_value());
    // One status per option, in loop order. Create and update are refused alike, and the trailing
    // 0 is the read-only open succeeding.
    EXPECT_EQ(*seen, "-21 -21 0 ");
    // The refused opens changed neither the bytes nor the mode.
    EXPECT_EQ(ReadBytes(readOnly), old);
    EXPECT_EQ(FileMode(readOnly), 0444u);
}

TEST_F(KeysetTest, CloseTwiceOrOfNothing) {
    CRYPT_KEYSET ks = 0;
    ASSERT_EQ(Open(ks, Fixture("host-key.p15"), CRYPT_KEYOPT_READONLY), CRYPT_OK);
    EXPECT_EQ(cryptKeysetClose(ks), CRYPT_OK);
    EXPECT_EQ(cryptKeysetClose(ks), CRYPT_ERROR_PARAM1);
    EXPECT_EQ(cryptKeysetClose(-1), CRYPT_ERROR_PARAM1);
    // A handle of another kind is no key set.
    const int ctx = MakeContext(SharedKey(0), kLabel);
    EXPECT_EQ(cryptKeysetClose(ctx), CRYPT_ERROR_PARAM1);
    UnregisterObject(ctx);
}

// A file open to be created is replaced when that key set closes, so no
// other key set may open it meanwhile; one open to read does not stop that.
TEST_F(KeysetTest, FileOpenToCreateIsLocked) {
    // The test uses a copy so the key set open to create can never replace the fixture itself.
    const std::string path = dir.File("ca.p15");
    WriteBytes(path, ReadBytes(Fixture("ca-root.p15")));
    CRYPT_KEYSET reader = 0, creator = 0, other = 0;
    // A reader opened first does not stop the creator. Once the creator is open, every further
    // open is refused, in any mode and even through a path spelled with "/./".
    ASSERT_EQ(Open(reader, path, CRYPT_KEYOPT_READONLY), CRYPT_OK);
    ASSERT_EQ(Open(creator, path, CRYPT_KEYOPT_CREATE), CRYPT_OK);
    EXPECT_EQ(Open(other, path, CRYPT_KEYOPT_CREATE), CRYPT_ERROR_PERMISSION);
    EXPECT_EQ(Open(other, path, CRYPT_KEYOPT_READONLY), CRYPT_ERROR_PERMISSION);
    EXPECT_EQ(Open(other, dir.path() + "/./ca.p15", CRYPT_KEYOPT_NONE), CRYPT_ERROR_PERMISSION);
    // The reader still has the keys it read when it was opened.
    CRYPT_CONTEXT ctx = 0;
    // The reader still yields the key after the creator opened, since it holds what it read at its
    // own open.
    EXPECT_EQ(cryptGetPrivateKey(reader, &ctx, CRYPT_KEYID_NAME, kLabel, "fixture-ca-pw"), CRYPT_OK);
    UnregisterObject(ctx);
    // The creator added nothing, so its close leaves the file as it was. With both closed, the
    // lock is gone and a new open succeeds.
    EXPECT_EQ(cryptKeysetClose(creator), CRYPT_OK);
    EXPECT_EQ(cryptKeysetClose(reader), CRYPT_OK);
    ASSERT_EQ(Open(other, path, CRYPT_KEYOPT_READONLY), CRYPT_OK);
    EXPECT_EQ(cryptKeysetClose(other), CRYPT_OK);
}

// ---- reading a key: refusals ------------------------------------------------------------

TEST_F(KeysetTest, GetPrivateKeyStatuses) {
    // Labels are matched case-sensitively. A wrong label gives NOTFOUND even with a wrong
    // password, so the label is looked up first. An empty password gives PARAM5, but a null one is
    // treated as a wrong password. An empty or null label gives PARAM4.
    CRYPT_KEYSET ks = 0;
    ASSERT_EQ(Open(ks, Fixture("host-key.p15"), CRYPT_KEYOPT_READONLY), CRYPT_OK);
    struct Case {
        const char *what;
        const char *label;
        const char *password;
        int expect;
    } cases[] = {
        {"right", "Private key", "fixture-server-pw", CRYPT_OK},
        {"wrong password", "Private key", "fixture-ca-pw", CRYPT_ERROR_WRONGKEY},
        {"wrong label", "Public key", "fixture-server-pw", CRYPT_ERROR_NOTFOUND},
        {"label in other case", "private key", "fixture-server-pw", CRYPT_ERROR_NOTFOUND},
        {"wrong label and password", "Other", "nope", CRYPT_ERROR_NOTFOUND},
        {"empty password", "Private key", "", CRYPT_ERROR_PARAM5},
        {"no password", "Private key", nullptr, CRYPT_ERROR_WRONGKEY},
        {"empty label", "", "fixture-server-pw", CRYPT_ERROR_PARAM4},
        {"no label", nullptr, "fixture-server-pw", CRYPT_ERROR_PARAM4},
    };
    for (const Case &c : cases) {
        // ctx starts at -7 so a failing call can be shown to leave it unwritten.
        CRYPT_CONTEXT ctx = -7;
        EXPECT_EQ(cryptGetPrivateKey(ks, &ctx, CRYPT_KEYID_NAME, c.label, c.password), c.expect) << c.what;
        if (c.expect == CRYPT_OK) {
            // UnregisterObject returns true here, which confirms the call registered a real
            // handle.
            EXPECT_TRUE(UnregisterObject(ctx));
        } else {
            EXPECT_EQ(ctx, -7) << c.what;
        }
    }
    CRYPT_CONTEXT ctx = 0;
    // These are refused for their argument positions even though the password "x" is wrong, so
    // arguments are checked before any key is opened.
    EXPECT_EQ(cryptGetPrivateKey(ks, nullptr, CRYPT_KEYID_NAME, kLabel, "x"), CRYPT_ERROR_PARAM2);
    EXPECT_EQ(cryptGetPrivateKey(ks, &ctx, CRYPT_KEYID_NONE, kLabel, "x"), CRYPT_ERROR_PARAM3);
    EXPECT_EQ(cryptGetPrivateKey(-1, &ctx, CRYPT_KEYID_NAME, kLabel, "x"), CRYPT_ERROR_PARAM1);
    EXPECT_EQ(cryptKeysetClose(ks), CRYPT_OK);
}

// ---- writing: round trips ------------------------------------------------------------

TEST_F(KeysetTest, KeyOnlyFileRoundTrip) {
    // A fresh key file gets mode 0600, can be read back only with its own password, and leaves
    // nothing else in the folder.
    const std::string path = dir.File("host.p15");
    WriteKeyFile(path, SharedKey(0));
    EXPECT_EQ(FileMode(path), 0600u);
    const ReadBack r = ReadKey(path);
    ASSERT_EQ(r.status, CRYPT_OK);
    EXPECT_EQ(r.label, kLabel);
    EXPECT_EQ(r.modulusSha1, ModulusSha1(SharedKey(0)));
    EXPECT_TRUE(r.certDer.empty());
    EXPECT_EQ(ReadKey(path, "other-pw").status, CRYPT_ERROR_WRONGKEY);
    // Nothing but the key file is left in the folder.
    EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{"host.p15"});
    // The openssl command line reads it as DER.
    const std::string cmd = "openssl asn1parse -inform DER -in '" + path + "' > /dev/null 2>&1";
    // std::system returns the command's exit status, so 0 means openssl parsed the file as DER.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// The certificate goes in beside the key either while the file is still
// open, or by reopening the key-only file to update it; both give the same
// file apart from the random values.
TEST_F(KeysetTest, CertificateAddedBothWays) {
    EVP_PKEY *key = SharedKey(0);
    const Bytes certDer = CertificateDer(key, true, "ca.example");
    const int cert = MakeCertificateFromDer(certDer);

    const std::string once = dir.File("once.p15");
    WriteKeyFile(once, key, cert);

    const std::string twice = dir.File("twice.p15");
    WriteKeyFile(twice, key);
    ::chmod(twice.c_str(), 0644);
    CRYPT_KEYSET ks = 0;
    ASSERT_EQ(Open(ks, twice, CRYPT_KEYOPT_NONE), CRYPT_OK);
    EXPECT_EQ(cryptAddPublicKey(ks, cert), CRYPT_OK);
    // The same certificate again is refused as a duplicate before anything is written.
    EXPECT_EQ(cryptAddPublicKey(ks, cert), CRYPT_ERROR_DUPLICATE);
    ASSERT_EQ(cryptKeysetClose(ks), CRYPT_OK);
    EXPECT_EQ(FileMode(twice), 0600u);

    // Both files must parse the same way: one personality, no separate public object, sign and
    // verify usage, and the private tag shown.
    for (const std::string &path : {once, twice}) {
        SCOPED_TRACE(path);
        const ReadBack r = ReadKey(path);
        ASSERT_EQ(r.status, CRYPT_OK);
        EXPECT_EQ(r.modulusSha1, ModulusSha1(key));
        EXPECT_EQ(r.certDer, certDer);
        // The certificate object: same iD as the key, authority flag, plain value.
        const Bytes data = ReadBytes(path);
        pkcs15::KeyFile file;
        ASSERT_EQ(pkcs15::ParseKeyFile(data.data(), data.size(), file), CRYPT_OK);
        ASSERT_EQ(file.personalities.size(), 1u);
        const auto &p = file.personalities[0];
        EXPECT_TRUE(p.publicObject.empty());
        EXPECT_EQ(p.usage, pkcs15::kUsageSign | pkcs15::kUsageVerify);
        EXPECT_EQ(p.privateTag, 0x30);
    }
    // The sizes match even though the random values make the bytes differ.
    EXPECT_EQ(ReadBytes(once).size(), ReadBytes(twice).size());
    // Reading the certificate back with the openssl command line.
    const std::string crt = dir.File("out.der");
    WriteBytes(crt, ReadKey(twice).certDer);
    // The certificate read back is written out and parsed by openssl x509 as DER.
    EXPECT_EQ(std::system(("openssl x509 -inform DER -noout -in '" + crt + "' > /dev/null 2>&1").c_str()), 0);
    UnregisterObject(cert);
}

TEST_F(KeysetTest, ImportIntoCopyOfReferenceKeyFile) {
    // A copy of the reference library's request key file, with the signed
    // certificate added: the reference's own result, less the [0] around the
    // certificate.
    const std::string path = dir.File("imported.p15");
    // The key file is copied so that writing the certificate leaves the fixture as it is.
    WriteBytes(path, ReadBytes(Fixture("request-key.p15")));
    const int cert = MakeCertificateFromDer(ReadBytes(Fixture("request-signed.crt")));
    CRYPT_KEYSET ks = 0;
    ASSERT_EQ(Open(ks, path, CRYPT_KEYOPT_NONE), CRYPT_OK);
    EXPECT_EQ(cryptAddPublicKey(ks, cert), CRYPT_OK);
    ASSERT_EQ(cryptKeysetClose(ks), CRYPT_OK);
    const ReadBack r = ReadKey(path, "fixture-server-pw");
    ASSERT_EQ(r.status, CRYPT_OK);
    EXPECT_EQ(Sha1Hex(r.certDer), "30:B3:E4:EC:F5:80:72:8C:04:A8:63:65:D3:66:2A:84:66:D1:BC:E0");
    // The reference's own imported file is 4 bytes longer. Those bytes are the [0] around the
    // certificate, which this write leaves out.
    EXPECT_EQ(ReadBytes(path).size() + 4, ReadBytes(Fixture("request-imported.p15")).size());
    UnregisterObject(cert);
}

// ---- adding: refusals -------------------------------------------------------------------

TEST_F(KeysetTest, AddPrivateKeyRefusals) {
    // The cases run in order on one key set, and the key added by "the key" is what makes the two
    // later cases duplicates. Passwords of length 0 and 1 are refused while "xy" is accepted. A
    // password one longer than kMaxKeysetPassword is refused.
    CRYPT_KEYSET ks = 0;
    ASSERT_EQ(Open(ks, dir.File("new.p15"), CRYPT_KEYOPT_CREATE), CRYPT_OK);
    const int ctx = MakeContext(SharedKey(0), kLabel);
    const int noLabel = MakeContext(SharedKey(1), "");
    const int noKey = MakeContext(nullptr, "Another");
    const int sameLabel = MakeContext(SharedKey(1), kLabel);
    const int cert = MakeCertificate(SharedKey(0), false);
    const std::string longPw(kMaxKeysetPassword + 1, 'x');
    struct Case {
        const char *what;
        int key;
        const char *password;
        int expect;
    } cases[] = {
        {"password of length 0", ctx, "", CRYPT_ERROR_PARAM3},
        {"password of length 1", ctx, "x", CRYPT_ERROR_PARAM3},
        {"no password", ctx, nullptr, CRYPT_ERROR_PARAM3},
        {"password too long", ctx, longPw.c_str(), CRYPT_ERROR_PARAM3},
        {"context without a label", noLabel, kPassword, CRYPT_ERROR_PARAM2},
        {"context without a key", noKey, kPassword, CRYPT_ERROR_PARAM2},
        {"handle -1", -1, kPassword, CRYPT_ERROR_PARAM2},
        {"a certificate", cert, kPassword, CRYPT_ERROR_PARAM2},
        {"the key", ctx, "xy", CRYPT_OK},
        {"the same key again", ctx, kPassword, CRYPT_ERROR_DUPLICATE},
        {"another key, same label", sameLabel, kPassword, CRYPT_ERROR_DUPLICATE},
    };
    for (const Case &c : cases) EXPECT_EQ(cryptAddPrivateKey(ks, c.key, c.password), c.expect) << c.what;
    EXPECT_EQ(cryptAddPrivateKey(-1, ctx, kPassword), CRYPT_ERROR_PARAM1);
    EXPECT_EQ(cryptKeysetClose(ks), CRYPT_OK);
    // The key went in with the password "xy", so it reads back only with "xy".
    EXPECT_EQ(ReadKey(dir.File("new.p15"), "xy").status, CRYPT_OK);

    // A key set opened to read takes nothing.
    ASSERT_EQ(Open(ks, dir.File("new.p15"), CRYPT_KEYOPT_READONLY), CRYPT_OK);
    // A read-only key set refuses with CRYPT_ERROR_PERMISSION even though this label would
    // otherwise be a duplicate.
    EXPECT_EQ(cryptAddPrivateKey(ks, sameLabel, kPassword), CRYPT_ERROR_PERMISSION);
    EXPECT_EQ(cryptKeysetClose(ks), CRYPT_OK);
    // Every handle made for the cases is released, including the ones the key set refused.
    for (int h : {ctx, noLabel, noKey, sameLabel, cert}) UnregisterObject(h);
}

TEST_F(KeysetTest, AddPublicKeyRefusals) {
    EVP_PKEY *key = SharedKey(0);
    const std::string path = dir.File("key.p15");
    WriteKeyFile(path, key);
    const Bytes before = ReadBytes(path);

    const int otherCert = MakeCertificate(SharedKey(1), false);
    const int ctx = MakeContext(key, kLabel);
    // These two objects are registered directly with only the fields set here. The request is
    // marked signed, so it is refused for its type alone.
    auto unsignedCert = std::make_shared<CertObject>();
    unsignedCert->type = CRYPT_CERTTYPE_CERTIFICATE;
    const int unsignedHandle = RegisterObject(unsignedCert);
    auto request = std::make_shared<CertObject>();
    request->type = CRYPT_CERTTYPE_CERTREQUEST;
    request->isSigned = true;
    const int requestHandle = RegisterObject(request);
    // good is certified for the same key as the file, so it is the one certificate that can be
    // added.
    const int good = MakeCertificate(key, false);

    CRYPT_KEYSET ks = 0;
    ASSERT_EQ(Open(ks, path, CRYPT_KEYOPT_NONE), CRYPT_OK);
    struct Case {
        const char *what;
        int cert;
        int expect;
    } cases[] = {
        {"handle -1", -1, CRYPT_ERROR_PARAM2},
        {"handle 0", 0, CRYPT_ERROR_PARAM2},
        {"a request", requestHandle, CRYPT_ERROR_PARAM2},
        {"an unsigned certificate", unsignedHandle, CRYPT_ERROR_PARAM2},
        {"a key context", ctx, CRYPT_ERROR_PARAM2},
        {"another key's certificate", otherCert, CRYPT_ERROR_PARAM2},
    };
    // Each refusal is PARAM2, including a certificate for a different key.
    for (const Case &c : cases) EXPECT_EQ(cryptAddPublicKey(ks, c.cert), c.expect) << c.what;
    EXPECT_EQ(cryptAddPublicKey(-1, good), CRYPT_ERROR_PARAM1);
    EXPECT_EQ(cryptKeysetClose(ks), CRYPT_OK);
    EXPECT_EQ(ReadBytes(path), before);  // nothing was added, nothing written

    // Into a new, empty file: no key for it.
    ASSERT_EQ(Open(ks, dir.File("empty.p15"), CRYPT_KEYOPT_CREATE), CRYPT_OK);
    // A new key set with no key has nothing for the certificate to belong to. Closing it then
    // writes no file at all.
    EXPECT_EQ(cryptAddPublicKey(ks, good), CRYPT_ERROR_PARAM2);
    EXPECT_EQ(cryptKeysetClose(ks), CRYPT_OK);
    EXPECT_FALSE(FileExists(dir.File("empty.p15")));

    // Read-only: refused; the same certificate again is a duplicate even there.
    ASSERT_EQ(Open(ks, path, CRYPT_KEYOPT_READONLY), CRYPT_OK);
    EXPECT_EQ(cryptAddPublicKey(ks, good), CRYPT_ERROR_PERMISSION);
    EXPECT_EQ(cryptKeysetClose(ks), CRYPT_OK);
    WriteKeyFile(path, key, good);
    ASSERT_EQ(Open(ks, path, CRYPT_KEYOPT_READONLY), CRYPT_OK);
    // Once the file holds this certificate, a read-only key set reports CRYPT_ERROR_DUPLICATE
    // instead of CRYPT_ERROR_PERMISSION.
    EXPECT_EQ(cryptAddPublicKey(ks, good), CRYPT_ERROR_DUPLICATE);
    EXPECT_EQ(cryptKeysetClose(ks), CRYPT_OK);
    for (int h : {otherCert, ctx, unsignedHandle, requestHandle, good}) UnregisterObject(h);
}

// ---- writing: all or nothing ---------------------------------------------------------

TEST_F(KeysetTest, CreateDoesNotTouchTheTargetUntilClose) {
    const std::string path = dir.File("existing.p15");
    const Bytes old = ReadBytes(Fixture("host-key.p15"));
    WriteBytes(path, old);
    CRYPT_KEYSET ks = 0;
    // Opening to create leaves the old content in place until close, and a close with nothing
    // added keeps it.
    ASSERT_EQ(Open(ks, path, CRYPT_KEYOPT_CREATE), CRYPT_OK);
    EXPECT_EQ(ReadBytes(path), old);
    EXPECT_EQ(cryptKeysetClose(ks), CRYPT_OK);  // nothing added: nothing written
    EXPECT_EQ(ReadBytes(path), old);

    ASSERT_EQ(Open(ks, path, CRYPT_KEYOPT_CREATE), CRYPT_OK);
    ASSERT_EQ(cryptAddPrivateKey(ks, MakeContext(SharedKey(0), kLabel), kPassword), CRYPT_OK);
    EXPECT_EQ(ReadBytes(path), old);
    ASSERT_EQ(cryptKeysetClose(ks), CRYPT_OK);
    // Only what was added: the earlier key is gone.
    EXPECT_EQ(ReadKey(path).modulusSha1, ModulusSha1(SharedKey(0)));
    // The file now holds only the new key, so the old key's password finds nothing that decrypts.
    EXPECT_EQ(ReadKey(path, "fixture-server-pw").status, CRYPT_ERROR_WRONGKEY);
}

// Each case makes one step of the close's write fail with EIO. Create gives CRYPT_ERROR_OPEN and
// every other step gives CRYPT_ERROR_WRITE. Afterwards an earlier file is intact with nothing
// beside it, and where no file existed the folder is empty.
TEST_F(KeysetTest, FailedWriteLeavesTheTargetAsItWas) {
    const Bytes old = ReadBytes(Fixture("host-key.p15"));
    struct Case {
        fileseams::Step fault;
        int expect;
    } cases[] = {
        {fileseams::Step::Create, CRYPT_ERROR_OPEN},
        {fileseams::Step::Write, CRYPT_ERROR_WRITE},
        {fileseams::Step::Flush, CRYPT_ERROR_WRITE},
        {fileseams::Step::Keep, CRYPT_ERROR_WRITE},
        {fileseams::Step::Switch, CRYPT_ERROR_WRITE},
        {fileseams::Step::FolderFlush, CRYPT_ERROR_WRITE},
    };
    for (const Case &c : cases) {
        for (bool existed : {true, false}) {
            // Only an earlier file is kept aside.
            if (c.fault == fileseams::Step::Keep && !existed) continue;
            // Each case gets its own folder, so the folder listing sees only that case's files.
            TempDir d;
            const std::string path = d.File("key.p15");
            if (existed) WriteBytes(path, old);
            CRYPT_KEYSET ks = 0;
            ASSERT_EQ(Open(ks, path, CRYPT_KEYOPT_CREATE), CRYPT_OK);
            ASSERT_EQ(cryptAddPrivateKey(ks, MakeContext(SharedKey(0), kLabel), kPassword), CRYPT_OK);
            // The fault is set after the key is added, so only the write made by the close meets
            // it. It is cleared right after, so the checks can read the folder.
            fileseams::FailStep(c.fault, EIO);
            EXPECT_EQ(cryptKeysetClose(ks), c.expect) << static_cast<int>(c.fault);
            fileseams::ClearFaults();
            if (existed) {
                EXPECT_EQ(ReadBytes(path), old);
                EXPECT_EQ(ListFolder(d.path()), std::vector<std::string>{"key.p15"});
            } else {
                EXPECT_TRUE(ListFolder(d.path()).empty());
            }
        }
    }
    // A real failure: the target has become a folder by the time of the write.
    const std::string path = dir.File("later-a-folder.p15");
    CRYPT_KEYSET ks = 0;
    ASSERT_EQ(Open(ks, path, CRYPT_KEYOPT_CREATE), CRYPT_OK);
    ASSERT_EQ(cryptAddPrivateKey(ks, MakeContext(SharedKey(0), kLabel), kPassword), CRYPT_OK);
    // The target path is now a folder that is not empty, so the close cannot put the file in its
    // place.
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    WriteBytes(path + "/inside", {1});
    EXPECT_EQ(cryptKeysetClose(ks), CRYPT_ERROR_WRITE);
    // The failed write leaves only that folder, with no temporary file beside it.
    EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{"later-a-folder.p15"});
}

TEST_F(KeysetTest, CallsBeforeStartAreRefused) {
    // cryptEnd would affect the other tests of this process; the calls on a
    // started layer are covered above, so only the refusal is checked here
    // through a fresh start after an end.
    ASSERT_EQ(cryptEnd(), CRYPT_OK);
    // Handles 1 and 2 need not exist, because every call is refused as not started before any
    // handle is looked at.
    CRYPT_KEYSET ks = 0;
    CRYPT_CONTEXT ctx = 0;
    EXPECT_EQ(Open(ks, Fixture("host-key.p15"), CRYPT_KEYOPT_READONLY), CRYPT_ERROR_NOTINITED);
    EXPECT_EQ(cryptKeysetClose(1), CRYPT_ERROR_NOTINITED);
    EXPECT_EQ(cryptAddPrivateKey(1, 2, kPassword), CRYPT_ERROR_NOTINITED);
    EXPECT_EQ(cryptAddPublicKey(1, 2), CRYPT_ERROR_NOTINITED);
    EXPECT_EQ(cryptGetPrivateKey(1, &ctx, CRYPT_KEYID_NAME, kLabel, kPassword), CRYPT_ERROR_NOTINITED);
    // All the checks above are EXPECTs, so this restart always runs and later tests find the layer
    // started.
    ASSERT_EQ(cryptInit(), CRYPT_OK);
}

}  // namespace
