// What a stand-in for one call keeps of it (sleep, reboot): how many calls
// were made, the argument of the last one, and the one setting a test
// controls (a cap, a failure), all under a mutex of its own that nothing
// else is taken under.
#pragma once

#include "thread_safety.h"

namespace tvo::host {

template <typename Arg, typename Control>
class CallRecord {
public:
    // none: the last argument before any call; initial: the control's value
    // before a test sets it, and after a reset.
    constexpr CallRecord(Arg none, Control initial) : none_(none), initial_(initial) {}

    // Counts a call with arg; returns the control as it stands.
    Control record(Arg arg) {
        ruved::detail::MutexLock g(mu_);
        ++count_;
        last_ = arg;
        return control_;
    }
    void set_control(Control c) {
        ruved::detail::MutexLock g(mu_);
        control_ = c;
    }
    int count() {
        ruved::detail::MutexLock g(mu_);
        return count_;
    }
    Arg last() {
        ruved::detail::MutexLock g(mu_);
        return last_;
    }
    void reset() {
        ruved::detail::MutexLock g(mu_);
        count_ = 0;
        last_ = none_;
        control_ = initial_;
    }

private:
    const Arg none_;
    const Control initial_;
    ruved::detail::Mutex mu_;
    int count_ GUARDED_BY(mu_) = 0;
    Arg last_ GUARDED_BY(mu_) = none_;
    Control control_ GUARDED_BY(mu_) = initial_;
};

}  // namespace tvo::host
