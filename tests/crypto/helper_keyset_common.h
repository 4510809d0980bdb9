// Shared helpers of the key-file and key-set tests.
#pragma once

#include "objects.h"

#include <string>
#include <vector>

namespace keyset_test {

using Bytes = std::vector<unsigned char>;

std::string Fixture(const std::string &name);  // path under FIXTURE_DIR
Bytes ReadBytes(const std::string &path);      // whole file; empty when unreadable
void WriteBytes(const std::string &path, const Bytes &data);
bool FileExists(const std::string &path);
unsigned FileMode(const std::string &path);    // permission bits
std::vector<std::string> ListFolder(const std::string &dir);

// A fresh folder under the system's temporary folder, removed with its
// contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string File(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// "AB:CD:..." of bytes.
std::string Hex(const Bytes &b);
std::string Sha1Hex(const Bytes &b);
// SHA-1 of an RSA key's modulus (unsigned big-endian), as fixtures.md gives it.
std::string ModulusSha1(EVP_PKEY *key);

// A 1024-bit RSA key pair (e = 65537). Fresh keys are slow to make, so
// SharedKey(i) hands out a few made once per process.
cryptlayer::PkeyPtr NewRsaKey(int bits = 1024);
EVP_PKEY *SharedKey(int index);

// Handles made directly through the object table, without the context and
// certificate calls.
int MakeContext(EVP_PKEY *key, const std::string &label);  // key is shared (up-ref)
// A signed certificate object for key; ca: basicConstraints cA and
// keyCertSign|cRLSign, else digitalSignature|keyEncipherment.
int MakeCertificate(EVP_PKEY *key, bool ca, const std::string &cn = "test.example");
int MakeCertificateFromDer(const Bytes &der);
Bytes CertificateDer(EVP_PKEY *key, bool ca, const std::string &cn = "test.example");

// Starts the library once.
void StartLibrary();

}  // namespace keyset_test
