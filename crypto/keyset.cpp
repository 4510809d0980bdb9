// Key sets: PKCS #15 key files opened to read, to update or to create.
//
// A key set reads the whole file when it is opened and keeps it in memory;
// keys and certificates added to it are written when it is closed. The file
// is read and written as every file of a job is (transaction.h): through the
// job's one look at the name, and written as a new file that takes the
// name, readable and writable by its owner alone, when the job ends (at
// once for a key set used outside any job). Within a job, a key set opened
// on a name that the job has written reads the job's new file. A key set
// opened to create or to update a file that the user may not write is
// refused with CRYPT_ERROR_PERMISSION, and so is one opened on a name that
// the rules for links refuse; the file stays as it is.
#include "crypt_api.h"
#include "keyset.h"
#include "objects.h"
#include "pkcs15.h"
#include "transaction.h"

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

// The status of a name that could not be read.
int ReadStatus(const FileResult &result) {
    switch (result.verdict) {
    case Verdict::Done: return CRYPT_OK;
    case Verdict::Refused: return CRYPT_ERROR_PERMISSION;
    case Verdict::Unreachable:
        return result.error == ENOENT || result.error == ENOTDIR ? CRYPT_ERROR_NOTFOUND
                                                                 : CRYPT_ERROR_OPEN;
    case Verdict::NotAFile:
    case Verdict::Taken: return CRYPT_ERROR_OPEN;
    case Verdict::Failed: return CRYPT_ERROR_READ;
    }
    return CRYPT_ERROR_OPEN;
}

// Reads an existing key file into memory and parses it, as the job on this
// thread sees it.
int ReadKeyFile(Transaction *files, const std::string &path, pkcs15::KeyFile &file) {
    Bytes data;
    // Up to one byte past the limit, so that a file too large is noticed.
    const FileResult read = files->Read(path.c_str(), &data, pkcs15::kMaxFileSize + 1);
    if (!read) return ReadStatus(read);
    if (data.size() > pkcs15::kMaxFileSize) return CRYPT_ERROR_BADDATA;
    return pkcs15::ParseKeyFile(data.data(), data.size(), file);
}

// Writes the key file, whole or not at all.
int WriteKeyFile(const std::string &path, const Bytes &data) {
    NewFile file;
    const FileResult made = file.Create(path.c_str(), NewFile::Mode::OwnerOnly);
    if (!made) return made.verdict == Verdict::Failed ? CRYPT_ERROR_OPEN : CRYPT_ERROR_WRITE;
    return file.Write(data.data(), data.size()) && file.Finish() ? CRYPT_OK : CRYPT_ERROR_WRITE;
}

// Length of a zero-terminated text of at most max bytes; max + 1 when longer.
size_t BoundedLength(const char *s, size_t max) { return ::strnlen(s, max + 1); }

std::shared_ptr<KeysetObject> LookupKeyset(CRYPT_KEYSET handle) {
    return LookupAs<KeysetObject>(handle, ObjectKind::Keyset);
}

}  // namespace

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
    JobFiles files;
    int status = CRYPT_OK;
    if (options == CRYPT_KEYOPT_CREATE) {
        // The close will make the file: a new file must be possible there.
        const FileResult probe = files->Probe(name);
        status = probe ? CRYPT_OK
                 : probe.verdict == Verdict::Refused ? CRYPT_ERROR_PERMISSION
                                                     : CRYPT_ERROR_OPEN;
    } else if (options == CRYPT_KEYOPT_NONE &&
               files->CheckWrite(name).verdict == Verdict::Refused) {
        // Opened to update: the close writes the file, so the user must be
        // allowed to.
        status = CRYPT_ERROR_PERMISSION;
    }
    if (status == CRYPT_OK && options != CRYPT_KEYOPT_CREATE)
        status = ReadKeyFile(files.get(), ks->path, ks->file);
    const std::string key = files->Place(name);
    ks->fileKey = key.empty() ? ks->path : key;
    std::lock_guard<std::mutex> lock(g_creatingMutex);
    if (g_creating.count(ks->fileKey) != 0) return CRYPT_ERROR_PERMISSION;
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
        status = WriteKeyFile(ks->path, pkcs15::EncodeKeyFile(ks->file));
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
