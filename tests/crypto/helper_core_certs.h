// Test helpers for the context and certificate tests: objects made through
// the public interface, temporary folders, and running OpenSSL's command line.
#pragma once

#include "crypt_api.h"

#include <ctime>
#include <string>
#include <vector>

namespace coretest {

// Subject fields for a certificate or request; empty fields are left unset.
struct Subject {
    std::string country, state, locality, organization, unit, commonName, email;
};
Subject ExampleSubject(const std::string &commonName);

// An RSA context with the label "Private key" and a generated key (-1 on failure).
CRYPT_CONTEXT NewRsaKey();
// A certificate or request object with the subject set (-1 on failure).
CRYPT_CERTIFICATE NewCertWithSubject(int type, const Subject &subject);
// Sets the validity as time_t values; 0 leaves one unset.
int SetValidity(CRYPT_CERTIFICATE cert, time_t from, time_t to);

// A self-signed CA certificate (key usage keyCertSign | cRLSign, cA true),
// signed with key; -1 on failure.
CRYPT_CERTIFICATE NewSignedCa(CRYPT_CONTEXT key, const Subject &subject);
// A request for key, signed with it; -1 on failure.
CRYPT_CERTIFICATE NewSignedRequest(CRYPT_CONTEXT key, const Subject &subject);
// A context holding a copy of caKey's key pair with caCert attached, as a
// key read back from a key file would be; -1 on failure.
CRYPT_CONTEXT AttachCertificate(CRYPT_CONTEXT caKey, CRYPT_CERTIFICATE caCert);

// Export as bytes / text (empty on failure).
std::vector<unsigned char> Export(CRYPT_CERTIFICATE cert, int format);
// A string attribute, or the status text "<error n>" when the read fails.
std::string ReadString(CRYPT_HANDLE object, int attribute);
std::vector<unsigned char> ReadBytes(CRYPT_HANDLE object, int attribute);

std::string Hex(const std::vector<unsigned char> &bytes);  // "AB:CD:..."
std::vector<unsigned char> Sha1(const std::vector<unsigned char> &data);
std::vector<unsigned char> ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::vector<unsigned char> &data);
void WriteFile(const std::string &path, const std::string &text);

// A temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string File(const std::string &name) const { return path_ + "/" + name; }
private:
    std::string path_;
};

// Runs a shell command; returns its exit status and its output (stdout and
// stderr together).
int RunCommand(const std::string &command, std::string *output);

}  // namespace coretest
