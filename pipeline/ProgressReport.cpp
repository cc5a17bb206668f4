/*
 * Adds up work and hands the sum to the callback, at intervals from add() and at once from
 * flush(), until the callback returns false.
 */
#include "pipeline/ProgressReport.h"

#include <utility>

namespace quorvel::tulmex {

ProgressReport::ProgressReport(Callback callback, Clock::duration interval)
    : callback(std::move(callback)), interval(interval), last(Clock::now()) {}

bool ProgressReport::add(uint64_t done) {
    pending += done;
    if (!stop && Clock::now() - last >= interval) report();
    return !stop;
}

bool ProgressReport::flush() {
    if (!stop) report();
    return !stop;
}

void ProgressReport::report() {
    last = Clock::now();
    if (pending == 0 || !callback) return;
    const uint64_t done = pending;
    // Cleared before the call, so a callback that throws is not given the same work twice.
    pending = 0;
    stop = !callback(done);
}

}  // namespace quorvel::tulmex
