// What the dump requester (oddump) and the trace collector (trcd) share:
// assembling the OD messages of each producer's data ids into files, with
// every block checked (order, sequence counter, sizes, the zlib stream of
// compressed blocks, which is inflated here), and JSON text quoting.
// A Collector is fed from the library's callbacks on the serving thread and
// read by the tool's main thread: its own lock guards it.
#pragma once

#include <ruved/rasod.h>

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace odstream {

// One data id of one producer, written to a file as it arrives.
struct Stream {
    std::string producer;  // "%s%s:%s" of class, unit and instance
    uint32_t mid = 0, did = 0;
    std::string path;
    bool begun = false, ended = false, compressed = false, finished = false;
    uint64_t blocks = 0, wire_bytes = 0, bytes = 0;  // bytes: written to the file
    std::string error;                               // the first bad block, empty when none
    bool reported = false;                           // for the tool's own use
    FILE *file = nullptr;
    std::unique_ptr<z_stream> z;

    Stream() = default;
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    ~Stream();
    bool complete() const { return begun && ended && error.empty() && (!compressed || finished); }
};

class Collector {
public:
    // Files go to dir as <producer>.m<mid>.d<did>.<suffix> (the producer name
    // with ':' and '/' replaced by '_').
    Collector(std::string dir, std::string suffix);

    // Feeds one message's data header (len: header plus data, as the
    // callbacks are told). Meta records are counted, not stored.
    void feed(const rasod_dhdr *hdr, uint32_t len);
    // Drops the open streams of producer (a new trace stream starts over):
    // each becomes an error "cut short" and its file stays as far as it got.
    void restart(const std::string &producer);

    // A snapshot, under the lock.
    struct Totals {
        uint64_t messages = 0, bytes = 0;
        size_t streams = 0, complete = 0, bad = 0;
    };
    Totals totals();
    // Calls fn on every stream under the lock.
    template <typename Fn>
    void each(Fn fn) {
        std::lock_guard<std::mutex> g(mu_);
        for (auto &kv : streams_) fn(*kv.second);
    }

private:
    Stream &stream_of(const std::string &producer, uint32_t mid, uint32_t did);
    void data(Stream &s, const uint8_t *d, uint32_t dsz, uint32_t zdsz, uint32_t flags);
    void fail(Stream &s, const std::string &why);

    std::string dir_, suffix_;
    std::mutex mu_;
    std::map<std::string, std::unique_ptr<Stream>> streams_;  // by producer, mid, did
    std::map<std::string, uint32_t> last_seq_;                // by producer and mid
    Totals totals_;
};

// The producer name of a data header: "%s%s:%s".
std::string producer_of(const rasod_dhdr *hdr);

}  // namespace odstream
