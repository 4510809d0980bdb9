// The certificate's and the request's names are the key file's name with
// its last three characters replaced; for a key file named "….crt" (CA
// root) or "….csr" (request) that is the key file's own name. One file has
// one role in a job: such a job is refused before anything is written, and
// a file of that name keeps its bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "helper_ops_certs.h"
#include "helper_ops_common.h"
#include "helper_rivals.h"

using namespace rivals;

namespace {

namespace fs = std::filesystem;

// The last progress step a job reported.
int lastStep = 0;
int32_t RecordStep(int32_t step, int32_t)
{
    lastStep = step;
    return 0;
}

TEST(KeyFileSecondName, AKeyFileNamedAsItsOwnCertificateOrRequestIsRefusedFirst)
{
    ASSERT_EQ(opstest::StartCryptLibrary(), 0);
    struct Row {
        const char *situation;
        const char *keyFile;     // in the folder
        bool relative;           // given relative to the folder as the current one
        bool exists;             // a file of that name stands there
        bool request;            // the request job; else the CA root job
        const char *message;     // "%F": the folder
        int stepsBefore;         // steps reported before the refusal
    };
    const Row rows[] = {
        {"CA root, ca.crt there", "ca.crt", false, true, false, "Error Opening file , code: -40", 0},
        {"CA root, ca.crt new", "ca.crt", false, false, false, "Error Opening file , code: -40", 0},
        {"CA root, ./ca.crt", "./ca.crt", true, true, false, "Error Opening file , code: -40", 0},
        {"request, req.csr there", "req.csr", false, true, true,
         "Error Opening File %F/req.csr, code: -40 \r\n", 1},
        {"request, req.csr new", "req.csr", false, false, true,
         "Error Opening File %F/req.csr, code: -40 \r\n", 1},
        {"request, req.csr as given", "req.csr", true, true, true,
         "Error Opening File req.csr, code: -40 \r\n", 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.situation);
        const filetest::TempDir dir;
        if (row.exists) {
            const std::string path = dir.file(fs::path(row.keyFile).filename().string());
            std::ofstream(path) << "the user's earlier file of that name\n";
            chmod(path.c_str(), 0640);
        }
        filetest::GiveToOrdinaryUser(dir.path());
        const auto before = Look(dir.path());
        const std::string keyFile = row.relative ? row.keyFile : dir.file(row.keyFile);

        const auto outcome = filetest::RunAsOrdinaryUser([&] {
            opstest::CurrentDirGuard back;
            if (row.relative && chdir(dir.path().c_str()) != 0)
                return std::string("no folder");
            lastStep = 0;
            CertJobRecord job = opscerts::FilledJob("second-name.test");
            const int32_t handle =
                row.request ? CreateSigningRequest(&job, opstest::kServerPassword, kKeyLabel,
                                                   keyFile.c_str(), RecordStep)
                            : CreateCaRootCertificate(&job, opstest::kCaPassword, kKeyLabel,
                                                      keyFile.c_str(), RecordStep);
            if (job.status >= 0)
                cryptDestroyCert(handle);
            return std::to_string(lastStep) + "\n" + Outcome(job);
        });
        ASSERT_TRUE(outcome.has_value());
        const size_t cut = outcome->find('\n');
        ASSERT_NE(cut, std::string::npos) << *outcome;
        EXPECT_EQ(std::stoi(outcome->substr(0, cut)), row.stepsBefore);
        const Result result = ParseOutcome(outcome->substr(cut + 1));
        EXPECT_EQ(result.status, OPS_ERROR_OPEN);
        EXPECT_EQ(result.message, WithFolder(row.message, dir.path()));
        EXPECT_EQ(Look(dir.path()), before);
    }
}

}  // namespace
