// The assertion handler stand-in: records every report with the value
// arguments its kind announces, answers the result a test set (0 unless
// told otherwise) and, with TVO_ASSERT_ABORT=1, aborts on the assert kind.
#include "settings.h"
#include "thread_safety.h"

#include <tvo/assert.h>
#include <tvo/host_control.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

using ruved::detail::Mutex;
using ruved::detail::MutexLock;

namespace tvo::host {
namespace {

// Guards both the report list and the answer; do_assert builds its report before taking it and
// drops it before it may abort.
Mutex mu;
std::vector<tvo_assert_report> reports GUARDED_BY(mu);
int result GUARDED_BY(mu) = 0;

// The top byte of kind_line picks the count and the low 24 bits are ignored. An unlisted kind
// gives 0, so do_assert then reads no variadic arguments.
int values_of_kind(uint32_t kind_line) {
    switch (kind_line & 0xFF000000u) {
        case TVO_VERIFY_KIND1:
            return 1;
        case TVO_VERIFY_KIND2:
            return 2;
        default:
            return 0;
    }
}

}  // namespace

void assert_reset() {
    MutexLock g(mu);
    reports.clear();
    result = 0;
}

}  // namespace tvo::host

using namespace tvo::host;

extern "C" {

int do_assert(const char *expr, const char *file, uint32_t kind_line, ...) {
    tvo_assert_report r{};
    copy_text(r.expr, sizeof r.expr, expr);
    copy_text(r.file, sizeof r.file, file);
    r.kind_line = kind_line;
    r.nvals = values_of_kind(kind_line);
    va_list ap;
    va_start(ap, kind_line);
    // Reading more values than the caller passed would be undefined, so the kind alone bounds this
    // loop.
    for (int i = 0; i < r.nvals; ++i) r.vals[i] = va_arg(ap, int32_t);
    va_end(ap);
    int res;
    {
        MutexLock g(mu);
        reports.push_back(r);
        res = result;
    }
    // The report is already stored here. The low 24 bits print as the line, so 0x00012C there
    // shows 300.
    if ((kind_line & TVO_ASSERT_KIND) && setting_is("TVO_ASSERT_ABORT", "1")) {
        std::fprintf(stderr, "host: assertion \"%s\" failed at %s:%u\n", r.expr, r.file,
                     static_cast<unsigned>(kind_line & 0x00FFFFFFu));
        std::abort();
    }
    return res;
}

int tvo_host_assert_count(void) {
    MutexLock g(mu);
    return static_cast<int>(reports.size());
}

int tvo_host_assert_get(int i, tvo_assert_report *out) {
    MutexLock g(mu);
    // The negative test comes before the cast, which would turn -1 into a huge index. Holding the
    // lock through the copy keeps a concurrent clear from emptying the list in between.
    if (!out || i < 0 || static_cast<size_t>(i) >= reports.size()) return -1;
    *out = reports[static_cast<size_t>(i)];
    return 0;
}

// Unlike assert_reset, keeps the result a test set.
void tvo_host_assert_clear(void) {
    MutexLock g(mu);
    reports.clear();
}

void tvo_host_assert_set_result(int r) {
    MutexLock g(mu);
    result = r;
}

}  // extern "C"
