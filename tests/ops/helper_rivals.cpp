/*
 * Supports tests in which a certificate job meets a rival over one of its output files. Roles
 * lists, for each file a job writes, the runner that makes it and the status and message expected
 * in that test, with %F filled in by WithFolder. Input builds the shared inputs once: a CA key
 * file, a request key file, and a certificate signed by an OpenSSL-made CA. It then hands that
 * folder to the ordinary user. Runners return their outcome as text through Outcome so it can come
 * back from RunAs, and ParseOutcome reads it back. PreloadedEnvironment and ForExec build an exec
 * environment that preloads a library.
 */
#include "helper_rivals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "helper_ops_certs.h"
#include "helper_ops_common.h"
#include "helper_writer.h"

// Needed to walk the process's whole environment in PreloadedEnvironment.
extern char **environ;

namespace rivals {

namespace fs = std::filesystem;

void PrintTo(const Facts &facts, std::ostream *os)
{
    filetest::PrintTo(facts.entry, os);
    *os << ", owner " << facts.owner << ", group " << facts.group;
}

std::map<std::string, Facts> Look(const std::string &dir)
{
    std::map<std::string, Facts> facts;
    for (const auto &[name, entry] : filetest::Snapshot(dir)) {
        struct stat st {};
        // lstat describes a symbolic link itself rather than its target.
        lstat((dir + "/" + name).c_str(), &st);
        facts[name] = Facts{entry, st.st_uid, st.st_gid};
    }
    return facts;
}

std::vector<std::string> WritersFiles(const std::string &dir) { return filetest::HiddenNames(dir); }

std::string Input(const std::string &name)
{
    // A static unique_ptr keeps the folder for the life of the executable.
    static std::unique_ptr<filetest::TempDir> inputs;
    static std::once_flag once;
    std::call_once(once, [] {
        using opscerts::Shell;
        if (opstest::StartCryptLibrary() != CRYPT_OK)
            ADD_FAILURE() << "the crypto layer did not start";
        inputs = std::make_unique<filetest::TempDir>();
        const auto in = [](const std::string &file) { return inputs->file(file); };
        CertJobRecord job = opscerts::FilledJob("rivals.ca.test");
        int32_t handle = CreateCaRootCertificate(&job, opstest::kCaPassword, kKeyLabel,
                                                 in("ca.p15").c_str(), nullptr);
        // A negative status means the job failed and its handle is not destroyed; the same rule
        // holds below.
        if (job.status < 0)
            ADD_FAILURE() << job.message;
        else
            cryptDestroyCert(handle);
        job = opscerts::FilledJob("rivals.request.test");
        handle = CreateSigningRequest(&job, opstest::kServerPassword, kKeyLabel,
                                      in("req.p15").c_str(), nullptr);
        if (job.status < 0)
            ADD_FAILURE() << job.message;
        else
            cryptDestroyCert(handle);
        // OpenSSL makes its own self-signed CA, separate from ca.p15.
        opscerts::CommandResult r =
            Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=Rivals CA' "
                  "-keyout " + in("oca.key") + " -out " + in("oca.pem"));
        if (r.exitCode != 0)
            ADD_FAILURE() << r.output;
        // Signs req.csr with that CA using serial 9; the PEM result feeds ImportSignedCertificate,
        // and a DER copy follows.
        r = Shell("openssl x509 -req -days 30 -set_serial 9 -CA " + in("oca.pem") + " -CAkey " +
                  in("oca.key") + " -in " + in("req.csr") + " -out " + in("signed.pem"));
        if (r.exitCode != 0)
            ADD_FAILURE() << r.output;
        r = Shell("openssl x509 -outform DER -in " + in("signed.pem") + " -out " +
                  in("signed.der"));
        if (r.exitCode != 0)
            ADD_FAILURE() << r.output;
        // Read by the jobs that run as the ordinary user.
        filetest::GiveToOrdinaryUser(inputs->path());
    });
    // Only the first call builds the folder, and every call returns a path inside it.
    return inputs->file(name);
}

std::string Outcome(const CertJobRecord &job)
{
    // The status goes on the first line and the message after it; −21 with "x" gives "-21\nx".
    return std::to_string(job.status) + "\n" + job.message;
}

Result ParseOutcome(const std::string &text)
{
    const size_t cut = text.find('\n');
    Result result;
    // Text without a newline becomes status 1, with the whole text as the message.
    result.status = cut == std::string::npos ? 1 : std::stoi(text.substr(0, cut));
    result.message = cut == std::string::npos ? text : text.substr(cut + 1);
    return result;
}

std::string WithFolder(std::string message, const std::string &folder)
{
    // Only the first %F is replaced; "%F/ca.p15" with folder "/tmp/a" gives "/tmp/a/ca.p15".
    if (const size_t at = message.find("%F"); at != std::string::npos)
        message.replace(at, 2, folder);
    return message;
}

namespace {

std::string Released(CertJobRecord &job, int32_t handle)
{
    // The certificate is destroyed only when the job succeeded.
    if (job.status >= 0)
        cryptDestroyCert(handle);
    return Outcome(job);
}

std::string CaRoot(const std::string &folder)
{
    CertJobRecord job = opscerts::FilledJob("rivals.test");
    return Released(job, CreateCaRootCertificate(&job, opstest::kCaPassword, kKeyLabel,
                                                 (folder + "/ca.p15").c_str(), nullptr));
}

std::string Request(const std::string &folder)
{
    CertJobRecord job = opscerts::FilledJob("rivals.test");
    return Released(job, CreateSigningRequest(&job, opstest::kServerPassword, kKeyLabel,
                                              (folder + "/r.p15").c_str(), nullptr));
}

std::string HostKey(const std::string &folder)
{
    CertJobRecord job = opscerts::FilledJob("rivals.test");
    const int32_t key = CreateHostKey(&job, opstest::kServerPassword, kKeyLabel,
                                      (folder + "/h.p15").c_str(), nullptr);
    if (job.status >= 0)
        cryptDestroyContext(key);
    return Outcome(job);
}

std::string Server(const std::string &folder)
{
    CertJobRecord job = opscerts::FilledJob("rivals.test");
    // The server job signs with the shared CA key file under the CA password.
    return Released(job, CreateServerCertificate(
                             &job, opstest::kServerPassword, kKeyLabel,
                             (folder + "/s.p15").c_str(), opstest::kCaPassword, kKeyLabel,
                             Input("ca.p15").c_str(), nullptr));
}

std::string Import(const std::string &folder)
{
    CertJobRecord job = opscerts::FilledJob("rivals.test");
    // The inputs are the shared request key file and the OpenSSL-signed PEM; only the output goes
    // to the folder.
    return Released(job, ImportSignedCertificate(&job, Input("req.p15").c_str(),
                                                 Input("signed.pem").c_str(),
                                                 (folder + "/i.p15").c_str(), nullptr));
}

std::string Header(const std::string &folder)
{
    CertJobRecord job = opscerts::FilledJob("rivals.test");
    // AddKeyFileHeader's return value becomes the status that Outcome reports.
    job.status = AddKeyFileHeader(&job, (folder + "/h.p15").c_str(), KEYFILE_KIND_HOSTKEY);
    return Outcome(job);
}

}  // namespace

const std::vector<Role> &Roles()
{
    // CaRoot serves two roles, ca.p15 and ca.crt, and h.p15 appears for both HostKey and Header.
    // Each expected message is compared as written, trailing spaces and \r\n included.
    static const std::vector<Role> roles = {
        {"CA root key file", "ca.p15", CaRoot, CRYPT_ERROR_PERMISSION,
         "Error Opening file %F/ca.p15\n code: -21"},
        {"CA root certificate", "ca.crt", CaRoot, OPS_ERROR_OPEN,
         "Error Opening file , code: -40"},
        {"request key file", "r.p15", Request, CRYPT_ERROR_PERMISSION,
         "Error Opening Key, check %F/r.p15, code: -21 \r\n"},
        {"request", "r.csr", Request, OPS_ERROR_OPEN,
         "Error Opening File %F/r.csr, code: -40 \r\n"},
        {"host key file", "h.p15", HostKey, CRYPT_ERROR_PERMISSION,
         "Error Opening Key file %F/h.p15, code: -21"},
        {"server key file", "s.p15", Server, CRYPT_ERROR_PERMISSION,
         "Error Open or add key info, code: -21"},
        {"import output", "i.p15", Import, OPS_ERROR_OPEN,
         "Error Opening output file name %F/i.p15, code: -40 \r\n make sure you have proper "
         "permissions"},
        {"key-file header", "h.p15", Header, OPS_ERROR_OPEN, "Error Opening %F/h.p15 , code: -40"},
    };
    return roles;
}

const Role &RoleOf(const std::string &kind)
{
    for (const Role &role : Roles())
        if (kind == role.kind)
            return role;
    // For an unknown kind, the failure is recorded and the first role is returned so the caller
    // still gets a reference.
    ADD_FAILURE() << "no role " << kind;
    return Roles().front();
}

std::vector<std::string> PreloadedEnvironment(const char *library,
                                              const std::vector<std::string> &replaced,
                                              const std::vector<std::string> &added)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string item = *e;
        // An existing LD_PRELOAD or ASAN_OPTIONS is always dropped, along with every name in
        // replaced; replaced {"HOME"} drops "HOME=/root".
        bool kept = !item.starts_with("LD_PRELOAD=") && !item.starts_with("ASAN_OPTIONS=");
        for (const std::string &name : replaced)
            kept = kept && !item.starts_with(name + "=");
        if (kept)
            env.push_back(item);
    }
    // A sanitized program would refuse a library loaded ahead of its runtime.
    const char *asan = getenv("ASAN_OPTIONS");
    // Existing ASAN options are kept ahead of the new one, so "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0". Added entries come last.
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
    env.push_back(std::string("LD_PRELOAD=") + library);
    env.insert(env.end(), added.begin(), added.end());
    return env;
}

std::vector<char *> ForExec(std::vector<std::string> &strings)
{
    // The pointers point into strings, which must outlive them and stay unchanged; the final null
    // ends the list, as exec calls need.
    std::vector<char *> pointers;
    for (std::string &item : strings)
        pointers.push_back(item.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::optional<std::string> RunAs(bool superuser, const std::function<std::string()> &work)
{
    // As superuser, work runs in this process and always yields a value; otherwise
    // RunAsOrdinaryUser's optional result is passed through.
    if (superuser)
        return work();
    return filetest::RunAsOrdinaryUser(work);
}

}  // namespace rivals
