// Fuzzes the message bus broker's frame handling without sockets. The input
// is a script of steps, each a one-byte opcode and, for frames, a two-byte
// length and the frame's bytes: frames arrive on one of a few connections
// (two of the same process, one of another), connections close and new ones
// open. After the script every connection closes; the broker must then hold
// no process and no connection, and must never have crashed or read past a
// frame on the way.
#include "isc_broker.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace tvo::isc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    BrokerCore core;
    std::vector<BrokerCore::ConnId> conns;
    const PeerCred creds[] = {{100, 1000, 1000}, {100, 1000, 1000}, {200, 1000, 1000}};
    for (const PeerCred &c : creds) conns.push_back(core.add_conn(-1, c));

    size_t at = 0;
    std::vector<uint8_t> frame;
    while (at < size && conns.size() < 64) {
        const uint8_t op = data[at++];
        if (op >= 0xF0) {
            // Close one connection, or open one for a process id chosen by
            // the low bits.
            if (op & 1) {
                if (!conns.empty()) {
                    core.remove_conn(conns[op % conns.size()]);
                    conns.erase(conns.begin() + static_cast<long>(op % conns.size()));
                }
            } else {
                conns.push_back(core.add_conn(-1, creds[op % 3]));
            }
            continue;
        }
        if (at + 2 > size || conns.empty()) break;
        size_t len = static_cast<size_t>(data[at]) << 8 | data[at + 1];
        at += 2;
        if (len > size - at) len = size - at;
        // A private copy of exactly the frame's length, as recv leaves it.
        frame.assign(data + at, data + at + len);
        at += len;
        core.handle_frame(conns[op % conns.size()], frame.data(), frame.size());
    }
    for (BrokerCore::ConnId id : conns) core.remove_conn(id);
    if (core.process_count() != 0 || core.conn_count() != 0) std::abort();
    return 0;
}
