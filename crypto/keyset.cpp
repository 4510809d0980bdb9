// Key sets: PKCS #15 key files opened to read, to update or to create.
//
// A key set reads the whole file when it is opened and keeps it in memory;
// keys and certificates added to it are written when it is closed. The file
// is written as every file of a job is (job_files.h): where the name leads,
// completely or not at all, and readable and writable by its owner alone. A
// key set opened to create or to update a file that the user may not write
// is refused with CRYPT_ERROR_PERMISSION, and the file stays as it is.
#include "crypt_api.h"
#include "job_files.h"
#include "keyset.h"
#include "objects.h"
#include "pkcs15.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace cryptlayer {

namespace {

using pkcs15::Bytes;

struct KeysetObject : ObjectBase {
    KeysetObject() : ObjectBase(ObjectKind::Keyset) {}
    std::string path;
    std::shared_ptr<FileTarget> target;  // where its name leads; for a read alone, only
                                         // when a job writes that name
    std::string fileKey;   // the file the name leads to, among open key sets
    int options = CRYPT_KEYOPT_READONLY;
    pkcs15::KeyFile file;
    bool modified = false;  // something was added: write at close
    bool closed = false;    // the close has begun: nothing more is added
};

// Files that a key set has open to create: no other key set may open them
// until it is closed, since its close replaces them.
std::mutex g_creatingMutex;
std::set<std::string> g_creating;

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { Close(); }
    int Close() {
        int rc = 0;
        if (fd >= 0) rc = ::close(fd);
        fd = -1;
        return rc;
    }
};

// Replaces the file the key set's name leads to with data, or leaves it as
// it was. A name that has come to lead nowhere, or to something other than a
// file, since the key set was opened is a failed write.
int WriteKeyFile(const std::shared_ptr<FileTarget> &target, const Bytes &data) {
    NewFile file;
    TargetCheck why = TargetCheck::Writable;
    if (!file.Create(target, NewFile::Mode::OwnerOnly, &why))
        return why == TargetCheck::Writable ? CRYPT_ERROR_OPEN : CRYPT_ERROR_WRITE;
    return file.Write(data.data(), data.size()) && file.Finish() ? CRYPT_OK : CRYPT_ERROR_WRITE;
}

// Reads an existing key file into memory and parses it: through the target
// when the name is one that a job writes, else by its name.
int ReadKeyFile(const std::string &path, const FileTarget *target, pkcs15::KeyFile &file) {
    Fd fd(target != nullptr ? target->OpenToRead()
                            : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.fd < 0)
        return (errno == ENOENT || errno == ENOTDIR) ? CRYPT_ERROR_NOTFOUND : CRYPT_ERROR_OPEN;
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return CRYPT_ERROR_OPEN;
    if (st.st_size > static_cast<off_t>(pkcs15::kMaxFileSize)) return CRYPT_ERROR_BADDATA;
    // Read up to one byte past the limit, so that a file that grew is noticed.
    Bytes data(pkcs15::kMaxFileSize + 1);
    size_t got = 0;
    while (got < data.size()) {
        const ssize_t r = ::read(fd.fd, data.data() + got, data.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return CRYPT_ERROR_READ;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    if (got > pkcs15::kMaxFileSize) return CRYPT_ERROR_BADDATA;
    return pkcs15::ParseKeyFile(data.data(), got, file);
}

// Checks that the key set's name can take a new key file: it leads to a
// file the user may write, or to a new name in an existing folder, where a
// new file can be made.
int CheckCreatable(const std::shared_ptr<FileTarget> &target, TargetCheck check) {
    if (check == TargetCheck::ReadOnly) return CRYPT_ERROR_PERMISSION;
    if (check != TargetCheck::Writable) return CRYPT_ERROR_OPEN;
    NewFile probe;  // made and removed again
    return probe.Create(target, NewFile::Mode::OwnerOnly) ? CRYPT_OK : CRYPT_ERROR_OPEN;
}

// Length of a zero-terminated text of at most max bytes; max + 1 when longer.
size_t BoundedLength(const char *s, size_t max) { return ::strnlen(s, max + 1); }

std::shared_ptr<KeysetObject> LookupKeyset(CRYPT_KEYSET handle) {
    return LookupAs<KeysetObject>(handle, ObjectKind::Keyset);
}

}  // namespace

void SetKeysetWriteFaultForTesting(KeysetWriteFault fault) {
    FileWriteFault writerFault = FileWriteFault::None;
    switch (fault) {
    case KeysetWriteFault::None: writerFault = FileWriteFault::None; break;
    case KeysetWriteFault::Create: writerFault = FileWriteFault::Create; break;
    case KeysetWriteFault::Write: writerFault = FileWriteFault::Write; break;
    case KeysetWriteFault::Sync: writerFault = FileWriteFault::Sync; break;
    case KeysetWriteFault::Rename: writerFault = FileWriteFault::Rename; break;
    }
    SetFileWriteFaultForTesting(writerFault);
}

}  // namespace cryptlayer

using namespace cryptlayer;

extern "C" int cryptKeysetOpen(CRYPT_KEYSET *keyset, CRYPT_USER user, CRYPT_KEYSET_TYPE keysetType,
                               const char *name, CRYPT_KEYOPT_TYPE options) {
    if (!LayerInitialised()) return CRYPT_ERROR_NOTINITED;
    if (keyset == nullptr) return CRYPT_ERROR_PARAM1;
    if (user != CRYPT_UNUSED) return CRYPT_ERROR_PARAM2;
    if (keysetType != CRYPT_KEYSET_FILE) return CRYPT_ERROR_PARAM3;
    if (name == nullptr || name[0] == '\0' || BoundedLength(name, 4095) > 4095)
        return CRYPT_ERROR_PARAM4;
    if (options != CRYPT_KEYOPT_NONE && options != CRYPT_KEYOPT_READONLY &&
        options != CRYPT_KEYOPT_CREATE)
        return CRYPT_ERROR_PARAM5;

    auto ks = std::make_shared<KeysetObject>();
    ks->path = name;
    ks->options = options;
    // Opened to read, a name that no job writes is read by its name; opened
    // to write, it is looked up once and written where that look found it.
    ks->target = options == CRYPT_KEYOPT_READONLY ? FileTarget::OfJob(name)
                                                  : FileTarget::Find(name);
    const TargetCheck check = ks->target ? ks->target->Check() : TargetCheck::Writable;
    const std::string key =
        ks->target ? ks->target->Key() : FileTarget::Resolve(name)->Key();
    ks->fileKey = key.empty() ? ks->path : key;
    std::lock_guard<std::mutex> lock(g_creatingMutex);
    if (g_creating.count(ks->fileKey) != 0) return CRYPT_ERROR_PERMISSION;
    // Opened to update: the close writes the file, so the user must be
    // allowed to.
    int status = options == CRYPT_KEYOPT_CREATE ? CheckCreatable(ks->target, check)
                 : options == CRYPT_KEYOPT_NONE && check == TargetCheck::ReadOnly
                     ? CRYPT_ERROR_PERMISSION
                     : ReadKeyFile(ks->path, ks->target.get(), ks->file);
    if (status != CRYPT_OK) return status;
    if (options == CRYPT_KEYOPT_CREATE) g_creating.insert(ks->fileKey);
    *keyset = RegisterObject(ks);
    return CRYPT_OK;
}

extern "C" int cryptKeysetClose(CRYPT_KEYSET keyset) {
    if (!LayerInitialised()) return CRYPT_ERROR_NOTINITED;
    auto ks = LookupKeyset(keyset);
    if (!ks) return CRYPT_ERROR_PARAM1;
    // From here on an addition on another thread fails: what was added
    // before is written, nothing added after is lost unseen.
    std::lock_guard<std::mutex> lock(ks->mutex);
    if (ks->closed || !UnregisterObject(keyset)) return CRYPT_ERROR_PARAM1;
    ks->closed = true;
    int status = CRYPT_OK;
    if (ks->options != CRYPT_KEYOPT_READONLY && ks->modified) {
        status = WriteKeyFile(ks->target, pkcs15::EncodeKeyFile(ks->file));
        ks->modified = false;
    }
    if (ks->options == CRYPT_KEYOPT_CREATE) {
        std::lock_guard<std::mutex> creatingLock(g_creatingMutex);
        g_creating.erase(ks->fileKey);
    }
    return status;
}

extern "C" int cryptAddPrivateKey(CRYPT_KEYSET keyset, CRYPT_HANDLE cryptKey, const char *password) {
    if (!LayerInitialised()) return CRYPT_ERROR_NOTINITED;
    auto ks = LookupKeyset(keyset);
    if (!ks) return CRYPT_ERROR_PARAM1;
    auto ctx = LookupAs<ContextObject>(cryptKey, ObjectKind::Context);
    if (!ctx) return CRYPT_ERROR_PARAM2;
    if (password == nullptr) return CRYPT_ERROR_PARAM3;
    const size_t pwLen = BoundedLength(password, kMaxKeysetPassword);
    if (pwLen < 2 || pwLen > static_cast<size_t>(kMaxKeysetPassword)) return CRYPT_ERROR_PARAM3;

    std::lock_guard<std::mutex> lock(ks->mutex);
    if (ks->closed) return CRYPT_ERROR_PARAM1;
    std::lock_guard<std::mutex> ctxLock(ctx->mutex);
    if (ctx->algo != CRYPT_ALGO_RSA || !ctx->key || ctx->label.empty()) return CRYPT_ERROR_PARAM2;
    if (ks->options == CRYPT_KEYOPT_READONLY) return CRYPT_ERROR_PERMISSION;

    Bytes spki, n, e;
    if (!pkcs15::RsaPublicParts(ctx->key.get(), spki, n, e)) return CRYPT_ERROR_PARAM2;
    const Bytes id = pkcs15::KeyId(spki);
    auto &ps = ks->file.personalities;
    pkcs15::Personality *existing = nullptr;
    for (auto &p : ps) {
        if (p.HasPrivateKey() && (p.id == id || p.label == ctx->label)) return CRYPT_ERROR_DUPLICATE;
        if (p.id == id) existing = &p;
    }
    if (!existing && ps.size() >= pkcs15::kMaxPersonalities) return CRYPT_ERROR_OVERFLOW;

    pkcs15::Personality added;
    int status = pkcs15::MakeKeyPersonality(ctx->key.get(), ctx->label,
                                            reinterpret_cast<const unsigned char *>(password),
                                            pwLen, added);
    if (status != CRYPT_OK) return status;
    if (existing) {
        // The file already held this key's certificate on its own.
        if (existing->HasCertificate()) {
            status = pkcs15::AttachCertificate(added, existing->certDer.data(),
                                               existing->certDer.size());
            if (status != CRYPT_OK) return status;
        }
        *existing = std::move(added);
    } else {
        ps.push_back(std::move(added));
    }
    ks->modified = true;
    return CRYPT_OK;
}

extern "C" int cryptAddPublicKey(CRYPT_KEYSET keyset, CRYPT_CERTIFICATE certificate) {
    if (!LayerInitialised()) return CRYPT_ERROR_NOTINITED;
    auto ks = LookupKeyset(keyset);
    if (!ks) return CRYPT_ERROR_PARAM1;
    auto cert = LookupAs<CertObject>(certificate, ObjectKind::Certificate);
    if (!cert) return CRYPT_ERROR_PARAM2;

    std::lock_guard<std::mutex> lock(ks->mutex);
    if (ks->closed) return CRYPT_ERROR_PARAM1;
    Bytes der;
    {
        std::lock_guard<std::mutex> certLock(cert->mutex);
        if (cert->type != CRYPT_CERTTYPE_CERTIFICATE || !cert->isSigned || !cert->x509)
            return CRYPT_ERROR_PARAM2;
        der = cert->der;
        if (der.empty()) {
            unsigned char *p = nullptr;
            const int len = i2d_X509(cert->x509.get(), &p);
            if (len <= 0) return CRYPT_ERROR_PARAM2;
            der.assign(p, p + len);
            OPENSSL_free(p);
        }
    }
    for (const auto &p : ks->file.personalities)
        if (p.certDer == der) return CRYPT_ERROR_DUPLICATE;
    if (ks->options == CRYPT_KEYOPT_READONLY) return CRYPT_ERROR_PERMISSION;

    // Only the certificate of a private key in this file can be added.
    for (auto &p : ks->file.personalities) {
        if (!p.HasPrivateKey()) continue;
        pkcs15::Personality updated = p;
        const int status = pkcs15::AttachCertificate(updated, der.data(), der.size());
        if (status == CRYPT_ERROR_PARAM2) continue;  // another key's personality
        if (status != CRYPT_OK) return CRYPT_ERROR_PARAM2;
        if (p.HasCertificate()) return CRYPT_ERROR_DUPLICATE;  // the key has its certificate
        p = std::move(updated);
        ks->modified = true;
        return CRYPT_OK;
    }
    return CRYPT_ERROR_PARAM2;
}

extern "C" int cryptGetPrivateKey(CRYPT_KEYSET keyset, CRYPT_CONTEXT *cryptContext,
                                  CRYPT_KEYID_TYPE keyIDtype, const void *keyID,
                                  const char *password) {
    if (!LayerInitialised()) return CRYPT_ERROR_NOTINITED;
    auto ks = LookupKeyset(keyset);
    if (!ks) return CRYPT_ERROR_PARAM1;
    if (cryptContext == nullptr) return CRYPT_ERROR_PARAM2;
    if (keyIDtype != CRYPT_KEYID_NAME) return CRYPT_ERROR_PARAM3;
    const char *label = static_cast<const char *>(keyID);
    if (label == nullptr || label[0] == '\0') return CRYPT_ERROR_PARAM4;
    const size_t labelLen = BoundedLength(label, kMaxKeysetLabel);
    if (labelLen > static_cast<size_t>(kMaxKeysetLabel)) return CRYPT_ERROR_PARAM4;
    if (password != nullptr && password[0] == '\0') return CRYPT_ERROR_PARAM5;

    std::lock_guard<std::mutex> lock(ks->mutex);
    const pkcs15::Personality *found = nullptr;
    for (const auto &p : ks->file.personalities) {
        if (p.HasPrivateKey() && p.label.size() == labelLen &&
            std::memcmp(p.label.data(), label, labelLen) == 0) {
            found = &p;
            break;
        }
    }
    if (!found || found->spki.empty()) return CRYPT_ERROR_NOTFOUND;
    if (password == nullptr) return CRYPT_ERROR_WRONGKEY;
    const size_t pwLen = BoundedLength(password, kMaxKeysetPassword);
    if (pwLen > static_cast<size_t>(kMaxKeysetPassword)) return CRYPT_ERROR_WRONGKEY;

    PkeyPtr key;
    const int status = pkcs15::DecryptPrivateKey(
        *found, reinterpret_cast<const unsigned char *>(password), pwLen, key);
    if (status != CRYPT_OK) return status;
    auto ctx = std::make_shared<ContextObject>();
    ctx->algo = CRYPT_ALGO_RSA;
    ctx->label = found->label;
    ctx->key = std::move(key);
    if (found->HasCertificate()) {
        ctx->cert = CertificateFromDer(found->certDer.data(), found->certDer.size());
        if (!ctx->cert) return CRYPT_ERROR_BADDATA;
    }
    *cryptContext = RegisterObject(ctx);
    return CRYPT_OK;
}
