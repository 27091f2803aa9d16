// Counts the registry blocks alive by walking every structure, independently
// of the accounting counters, and checks the links between index blocks and
// requests on the way.
#pragma once

#include "fixture.h"

namespace regtest {

struct Live {
    int32_t blocks = 0, bytes = 0;
    void add(size_t size) {
        ++blocks;
        bytes += static_cast<int32_t>(size);
    }
};

inline Live live_blocks() {
    Live live;
    for (tp_tpdir *d = tp_root.tpr_tpdirs; d != nullptr; d = d->tpd_next) {
        live.add(sizeof(tp_tpdir));
        if (d->tpd_tplist != nullptr) live.add((TP_AUTO_MAX + 1) * sizeof(tp_listblk));
    }
    for (tp_tpdir *d = tp_root.tpr_actdirs; d != nullptr; d = d->tpd_next) live.add(sizeof(tp_tpdir));
    for (tp_tpdir *d = tp_root.tpr_tgtdirs; d != nullptr; d = d->tpd_next) {
        live.add(sizeof(tp_tpdir));
        live.add(sizeof(tp_target));
    }
    for (tp_iblk *head : tp_root.tpr_index)
        for (tp_iblk *b = head; b != nullptr; b = b->tpi_next) {
            live.add(sizeof(tp_iblk));
            if (b->tpi_parms != nullptr) { EXPECT_EQ(b->tpi_parms->ap_index, b); }
        }
    for (tp_actparms *list : {tp_root.tpr_wait, tp_root.tpr_active})
        for (tp_actparms *p = list; p != nullptr; p = p->ap_next) {
            live.add(sizeof(tp_actparms));
            if (p->ap_argv != nullptr) live.add(p->ap_argvsize);
            if (p->ap_index != nullptr) { EXPECT_EQ(p->ap_index->tpi_parms, p); }
            if (list == tp_root.tpr_wait) { EXPECT_EQ(p->ap_index, nullptr); }
        }
    return live;
}

}  // namespace regtest
