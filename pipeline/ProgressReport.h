// What a long call reports to its caller while it runs: a count of the work
// done since the last report (files, documents), handed to the caller's
// callback at most once per interval and once more at the end. The callback
// answers whether the call goes on: a caller that wants it stopped (an
// interrupted command line) returns false, and the call stops at its next
// safe point.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace quorvel::tulmex {

class ProgressReport {
public:
    // Receives the work done since its last call; false stops the call.
    using Callback = std::function<bool(uint64_t done)>;
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds DEFAULT_INTERVAL{100};

    explicit ProgressReport(Callback callback, Clock::duration interval = DEFAULT_INTERVAL);

    // Counts `done` more; reports when the interval has passed since the
    // last report. False once the callback asked to stop.
    bool add(uint64_t done);
    // Reports what is counted and not yet reported.
    bool flush();
    bool stopped() const { return stop; }

private:
    void report();

    Callback callback;
    Clock::duration interval;
    Clock::time_point last;
    uint64_t pending = 0;
    bool stop = false;
};

}  // namespace quorvel::tulmex
