// Handle table of the crypto layer.
#include "objects.h"

#include <openssl/crypto.h>

#include <atomic>
#include <unordered_map>

namespace cryptlayer {

void SecureWipe(void *p, size_t n) {
    if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

namespace {
std::mutex g_tableMutex;
std::unordered_map<int, std::shared_ptr<ObjectBase>> g_table;
int g_nextHandle = 1;
}  // namespace

int RegisterObject(std::shared_ptr<ObjectBase> obj) {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    // Handles are never reused, so a stale handle never names a new object.
    int handle = g_nextHandle++;
    g_table.emplace(handle, std::move(obj));
    return handle;
}

std::shared_ptr<ObjectBase> LookupObject(int handle) {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    auto it = g_table.find(handle);
    return it == g_table.end() ? nullptr : it->second;
}

bool UnregisterObject(int handle) {
    std::shared_ptr<ObjectBase> doomed;  // released outside the lock
    std::lock_guard<std::mutex> lock(g_tableMutex);
    auto it = g_table.find(handle);
    if (it == g_table.end()) return false;
    doomed = std::move(it->second);
    g_table.erase(it);
    return true;
}

}  // namespace cryptlayer
