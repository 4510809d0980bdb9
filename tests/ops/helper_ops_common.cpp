/*
 * Implements the shared test helpers: a guard that restores the working directory, a process-wide
 * recorder for progress callbacks, whole-file I/O, fixture copying from FIXTURE_DIR, a one-time
 * library start, and a patterned job record. All three Progress members share one vector behind
 * one mutex, so a test calls Clear before a job and Calls after it. Write and fixture problems are
 * reported with ADD_FAILURE, which fails the test without stopping it.
 */
#include "helper_ops_common.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace opstest {

CurrentDirGuard::CurrentDirGuard()
{
    char buffer[4096];
    // If getcwd fails, saved_ stays empty and the destructor changes nothing.
    if (getcwd(buffer, sizeof(buffer)) != nullptr)
        saved_ = buffer;
}

CurrentDirGuard::~CurrentDirGuard()
{
    // ADD_FAILURE reports the failure without throwing, which a destructor must not do.
    if (!saved_.empty() && chdir(saved_.c_str()) != 0)
        ADD_FAILURE() << "could not return to " << saved_;
}

namespace {
std::mutex progressMutex;
std::vector<std::pair<int32_t, int32_t>> progressCalls;
}  // namespace

int32_t Progress::Callback(int32_t step, int32_t total)
{
    std::lock_guard<std::mutex> lock(progressMutex);
    progressCalls.emplace_back(step, total);
    return 0;
}

void Progress::Clear()
{
    std::lock_guard<std::mutex> lock(progressMutex);
    progressCalls.clear();
}

std::vector<std::pair<int32_t, int32_t>> Progress::Calls()
{
    std::lock_guard<std::mutex> lock(progressMutex);
    // The caller gets a copy taken under the lock, so later callbacks do not change it.
    return progressCalls;
}

std::vector<unsigned char> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const std::vector<unsigned char> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out)
        ADD_FAILURE() << "could not write " << path;
}

bool FileExists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void CopyFixture(const std::string &name, const std::string &target)
{
    const std::string source = std::string(FIXTURE_DIR) + "/" + name;
    std::vector<unsigned char> bytes = ReadFile(source);
    if (bytes.empty())
        ADD_FAILURE() << "fixture missing or empty: " << source;
    WriteFile(target, bytes);
}

int32_t StartCryptLibrary()
{
    static std::once_flag once;
    static int32_t result = 0;
    // call_once makes concurrent first callers wait, and every later call returns the stored
    // result.
    std::call_once(once, [] { result = InitCryptLibrary(); });
    return result;
}

CertJobRecord PatternJob()
{
    CertJobRecord job;
    unsigned char *bytes = reinterpret_cast<unsigned char *>(&job);
    for (size_t i = 0; i < sizeof(job); ++i)
        bytes[i] = static_cast<unsigned char>(0x41 + i % 23);
    return job;
}

}  // namespace opstest
