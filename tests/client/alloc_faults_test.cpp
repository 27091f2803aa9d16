// Memory exhausted at each allocation of a registration and of an
// activation in turn: the result of the step that failed, nothing half
// filed, and the accounting counters back where a clean run leaves them
// (also counted by walking the registry, so a block lost from the lists
// shows; under AddressSanitizer a leaked one fails the run).
#include "client_fixture.h"

#include <ruved/tp_cmd.h>

using namespace clienttest;
using ruved::detail::alloc_failures_injected;
using ruved::detail::set_alloc_fail_after;

namespace {

tp_listblk three[] = {
    {"p0", nullptr, nullptr}, {"p1", nullptr, nullptr}, {"p2", nullptr, nullptr}, {}};

struct Counters {
    int32_t blocks, bytes;
    bool operator==(const Counters &) const = default;
};
Counters counters() { return {tp_root.tpr_nblocks, tp_root.tpr_nbytes}; }

// The accounting counters agree with the blocks the registry holds.
void expect_consistent() {
    const regtest::Live live = regtest::live_blocks();
    EXPECT_EQ(live.blocks, tp_root.tpr_nblocks);
    EXPECT_EQ(live.bytes, tp_root.tpr_nbytes);
}

class AllocFaults : public ClientTest {
protected:
    // The registration of kH with three points and the recording table.
    tp_regdesc desc() {
        rec_ = tp_tgtrec{};
        std::snprintf(rec_.class_, sizeof rec_.class_, "cls");
        std::snprintf(rec_.unit, sizeof rec_.unit, "u");
        std::snprintf(rec_.instance, sizeof rec_.instance, "1");
        rec_.tgr_handle = kH;
        return tp_regdesc{kH, three, record_table, &rec_};
    }
    // Runs fn with allocation k failing; whether it was reached.
    template <typename Fn>
    bool failing_at(int32_t k, Fn fn) {
        const int32_t before = alloc_failures_injected();
        set_alloc_fail_after(k, 1);
        fn();
        set_alloc_fail_after(-1);
        return alloc_failures_injected() != before;
    }
};

// The registration's allocations in order: the automatic directory and its
// entry array, the caller's action directory, the target's id buffer and
// directory, the built-in, chance and fabric-state action directories.
TEST_F(AllocFaults, EachAllocationOfARegistrationFailsInTurn) {
    struct Expect {
        int32_t rc;
        int points;
        bool caller_acts, target, builtins, chance, fss;
    };
    const Expect clean{0, 3, true, true, true, true, true};
    const Expect at[] = {
        {TP_ERR_NOMEM, 0, false, false, false, false, false},
        {TP_ERR_NOMEM, 0, false, false, false, false, false},
        {TP_ERR_NOMEM, 3, false, false, false, false, false},
        {0, 3, true, false, true, true, true},
        {0, 3, true, false, true, true, true},
        {0, 3, true, true, false, false, true},
        {0, 3, true, true, true, false, true},
        {TP_ERR_NOMEM, 3, true, true, true, true, false},
    };
    // What a clean registration and deregistration leave behind.
    tp_regdesc d = desc();
    ASSERT_EQ(tp_register(&d), 0);
    ASSERT_EQ(tp_deregister(&d), 0);
    const Counters steady = counters();
    release_all();

    int32_t k = 0;
    for (;; ++k) {
        SCOPED_TRACE(k);
        release_all();
        d = desc();
        int32_t rc = 1;
        if (!failing_at(k, [&] { rc = tp_register(&d); })) {
            EXPECT_EQ(rc, clean.rc);
            break;
        }
        ASSERT_LT(k, static_cast<int32_t>(std::size(at))) << "more allocations than expected";
        const Expect &e = at[k];
        EXPECT_EQ(rc, e.rc);
        int points = 0;
        for (const char *p : {"p0", "p1", "p2"})
            points += tp_tpid_find(kH, p, TP_FIND_EXACT) != nullptr;
        EXPECT_EQ(points, e.points);
        EXPECT_EQ(tp_action_find(kH, "T:record", TP_FIND_EXACT) != nullptr, e.caller_acts);
        uint32_t h = 0;
        EXPECT_EQ(tp_handle_find("clsu:1", &h, nullptr) == 0, e.target);
        EXPECT_EQ(tp_action_find(kH, "TP:sleepms", TP_FIND_EXACT) != nullptr, e.builtins);
        EXPECT_EQ(tp_action_find(kH, "TP:chance", TP_FIND_EXACT) != nullptr, e.chance);
        EXPECT_EQ(tp_action_find(kH, "FSS:no_op", TP_FIND_EXACT) != nullptr, e.fss);
        EXPECT_EQ(pthread_mutex_trylock(&tp_root.tpr_lock), 0) << "lock released";
        pthread_mutex_unlock(&tp_root.tpr_lock);
        expect_consistent();

        // Withdrawn and registered again cleanly, the registry is as a clean
        // run leaves it.
        tp_deregister(&d);
        d = desc();
        EXPECT_EQ(tp_register(&d), 0);
        EXPECT_EQ(tp_deregister(&d), 0);
        EXPECT_EQ(counters(), steady);
        expect_consistent();
    }
    EXPECT_EQ(k, static_cast<int32_t>(std::size(at)));
}

// An activation with arguments, of a point already reached (armed at once)
// and of one never reached (left waiting): whichever allocation fails, the
// command either reports no memory and leaves the counters where they were,
// or arms the request as a clean run does.
TEST_F(AllocFaults, EachAllocationOfAnActivationFailsInTurn) {
    static const char kSite[] = "p1";
    for (const char *point : {"p1", "p2"}) {
        SCOPED_TRACE(point);
        release_all();
        tp_regdesc d = desc();
        ASSERT_EQ(tp_register(&d), 0);
        testpoint(kH, kSite, "*", nullptr);  // p1 has its index block
        const auto activate = [&] {
            tp_cmdblk cmd{};
            cmd.tpc_cmd = TP_CMD_ACTIVATE;
            cmd.tpc_hndl = kH;
            std::snprintf(cmd.tpc_tpid, sizeof cmd.tpc_tpid, "%s", point);
            std::snprintf(cmd.tpc_actid, sizeof cmd.tpc_actid, "T:record");
            cmd.tpc_delay = 5;
            cmd.tpc_count = 1;
            std::snprintf(cmd.tpc_argvbuf, sizeof cmd.tpc_argvbuf, "one two");
            cmd.tpc_argc = 2;
            std::vector<char> reply(4096);
            tp_command(reply.data(), static_cast<uint32_t>(reply.size()), &cmd);
            return std::string(reply.data());
        };
        const auto disable = [] {
            tp_cmdblk cmd{};
            cmd.tpc_cmd = TP_CMD_DISABLE;
            cmd.tpc_hndl = TP_HNDL_ALL;
            char reply[256];
            tp_command(reply, sizeof reply, &cmd);
        };
        // A first round makes the index blocks of the interpreter's own test
        // point; the counters are measured after it.
        const std::string ok = activate();
        ASSERT_EQ(ok, std::string("Test point ") + point + " activated\n");
        disable();
        const Counters before = counters();
        ASSERT_EQ(activate(), ok);
        const Counters armed = counters();
        disable();
        ASSERT_EQ(counters(), before);

        int32_t k = 0;
        for (std::string got;; ++k) {
            SCOPED_TRACE(k);
            ASSERT_LT(k, 16) << "the activation never ran without a failure";
            regtest::clear_asserts();
            if (!failing_at(k, [&] { got = activate(); })) {
                EXPECT_EQ(got, ok);
                break;
            }
            EXPECT_EQ(got, "Request failed: no memory\n");
            EXPECT_TRUE(regtest::asserted("pblk && (myargvbuf || (argc == 0))"));
            EXPECT_EQ(counters(), before);
            EXPECT_EQ(tp_root.tpr_wait, nullptr);
            EXPECT_EQ(tp_root.tpr_active, nullptr);
            expect_consistent();
        }
        EXPECT_EQ(k, 2) << "the argument block and the request";
        EXPECT_EQ(counters(), armed);
        disable();
        EXPECT_EQ(counters(), before);
        expect_consistent();
    }
}

}  // namespace
