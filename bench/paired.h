// Timing a subject against its floor in pairs: a round of one's calls, then
// a round of the other's, back to back on one core, many times, the order
// alternating. Other processes on a shared machine only ever add time, so
// each side's lowest round is its least disturbed measurement; since the
// rounds interleave, both lows come from the same stretch of the machine's
// state (a busy sibling thread, a frequency step lasts longer than a pair).
// The ratio of the two lows is the figure a goal is read from; the median of
// the pairs' own ratios says how typical it is. A round is timed by the
// thread's CPU clock: on a shared machine another process may share the core
// the thread is pinned to, and the time it runs there is not the subject's.
#pragma once

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <vector>

namespace benchpair {

// Keeps the calling thread on the core it runs on, so that the two halves
// of a pair never run on different cores.
inline void pin_to_this_cpu() {
    const int cpu = sched_getcpu();
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)sched_setaffinity(0, sizeof one, &one);
}

inline double thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// CPU ns of this thread per call of fn over calls calls.
template <typename F>
double ns_per_call(F &&fn, long calls) {
    const double t0 = thread_cpu_ns();
    for (long i = 0; i < calls; ++i) fn();
    return (thread_cpu_ns() - t0) / double(calls);
}

struct Ratio {
    double floor_ns = 0;    // the floor's lowest round
    double subject_ns = 0;  // the subject's lowest round
    double low = 0;         // subject_ns / floor_ns: the figure goals are read from
    double median = 0;      // median over the pairs of subject / floor
};

// The pairs of one subject and its floor so far. Pairs of several subjects
// may be taken in turns, so that each subject's pairs spread over the whole
// measurement rather than one stretch of it.
class Pairs {
public:
    // Times one pair of rounds of calls calls each, the order alternating
    // from pair to pair.
    template <typename Floor, typename Subject>
    void time(Floor &&floor, Subject &&subject, long calls) {
        double f, s;
        if (ratios_.size() % 2 == 0) {
            f = ns_per_call(floor, calls);
            s = ns_per_call(subject, calls);
        } else {
            s = ns_per_call(subject, calls);
            f = ns_per_call(floor, calls);
        }
        floor_low_ = std::min(floor_low_, f);
        subject_low_ = std::min(subject_low_, s);
        ratios_.push_back(s / f);
    }

    // The figures of the pairs timed (at least one).
    Ratio ratio() const {
        std::vector<double> sorted = ratios_;
        std::sort(sorted.begin(), sorted.end());
        return {floor_low_, subject_low_, subject_low_ / floor_low_, sorted[sorted.size() / 2]};
    }

private:
    double floor_low_ = 1e300, subject_low_ = 1e300;
    std::vector<double> ratios_;
};

// Times subject against floor in pairs pairs of rounds of calls calls each,
// after one call of each that is not timed.
template <typename Floor, typename Subject>
Ratio paired(Floor &&floor, Subject &&subject, int pairs, long calls) {
    floor();
    subject();
    Pairs p;
    for (int i = 0; i < pairs; ++i) p.time(floor, subject, calls);
    return p.ratio();
}

}  // namespace benchpair
