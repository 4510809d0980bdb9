// Runs one CA root certificate job on a key file, for the tests that preload
// a second program into it: `second_program_driver KEYFILE`. Prints the
// job's status, a new line and its message; exits with 0 once the job has
// run, whatever its outcome.
#include <cstdio>

#include "cert_ops.h"
#include "helper_ops_certs.h"
#include "helper_ops_common.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s KEYFILE\n", argv[0]);
        return 2;
    }
    if (InitCryptLibrary() != CRYPT_OK)
        return 3;
    CertJobRecord job = opscerts::FilledJob("second-program.test");
    const int32_t cert =
        CreateCaRootCertificate(&job, opstest::kCaPassword, kKeyLabel, argv[1], nullptr);
    if (job.status >= 0)
        cryptDestroyCert(cert);
    std::printf("%d\n%s", job.status, job.message);
    cryptEnd();
    return 0;
}
