/*
 * Faults are kept per thread and keyed by step, while the lacked features sit in one atomic word
 * that every thread shares.
 */
#include "seams.h"

#include <atomic>
#include <map>

namespace fileseams {

namespace {

struct Fault {
    int error = 0;
    int countdown = 0;  // runs left before the failing one; -1: every run
};

thread_local std::map<Step, Fault> faults;
std::atomic<unsigned> lacks{0};

}  // namespace

// With nth 3 the countdown is 2, so two runs pass and the third fails and removes the fault. With
// nth 0 the countdown is -1, which never reaches 0, so every run fails.
void FailStep(Step step, int error, int nth) { faults[step] = {error, nth <= 0 ? -1 : nth - 1}; }

void ClearFaults() { faults.clear(); }

void SetLacks(unsigned value) { lacks.store(value); }

bool Fails(Step step, int *error)
{
    const auto it = faults.find(step);
    if (it == faults.end())
        return false;
    Fault &fault = it->second;
    if (fault.countdown > 0) {
        --fault.countdown;
        return false;
    }
    *error = fault.error;
    if (fault.countdown == 0)
        faults.erase(it);
    return true;
}

bool Lacks(Lack lack) { return (lacks.load() & lack) != 0; }

}  // namespace fileseams
