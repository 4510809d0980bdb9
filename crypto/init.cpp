// Start and end of the crypto layer.
#include "crypt_api.h"
#include "objects.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>

namespace cryptlayer {
namespace {
std::atomic<bool> g_initialised{false};
}  // namespace

bool LayerInitialised() { return g_initialised.load(std::memory_order_acquire); }

}  // namespace cryptlayer

extern "C" int cryptInit(void)
{
    if (cryptlayer::LayerInitialised()) return CRYPT_OK;
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
        return CRYPT_ERROR_FAILED;
    // Keys and serial numbers need a seeded generator.
    if (RAND_status() != 1) return CRYPT_ERROR_RANDOM;
    cryptlayer::g_initialised.store(true, std::memory_order_release);
    return CRYPT_OK;
}

extern "C" int cryptEnd(void)
{
    // Objects still registered stay in the handle table; every call but
    // cryptInit fails with CRYPT_ERROR_NOTINITED until the next cryptInit.
    bool expected = true;
    if (!cryptlayer::g_initialised.compare_exchange_strong(expected, false))
        return CRYPT_ERROR_NOTINITED;
    return CRYPT_OK;
}
