// What the dump requester (oddump) and the trace collector (trcd) share:
// assembling the OD messages of each producer's data ids into files, with
// every block checked (order, sequence counter, sizes, the zlib stream of
// compressed blocks, which is inflated here), within bounds per producer.
// Files are made only inside the output folder (made when the first data
// id begins), exclusively and never through a symlink; a name two
// producers would share is refused for the second. An output error fails
// that data id only, with a reason naming the file.
// Messages are read byte by byte from whatever buffer they are in, so a
// fuzzer can feed any bytes. A Collector is fed from the library's
// callbacks on the serving thread and read by the tool's main thread: its
// own lock guards it.
#pragma once

#include <zlib.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "thread_safety.h"

namespace odstream {

// A producer as the data headers name it: all four identity fields, so
// that two producers whose names agree are still told apart.
struct Producer {
    std::string cls, unit, instance;
    int32_t num = 0;
    // "%s%s:%s" of class, unit and instance, the name peers go by.
    std::string name() const { return cls + unit + ":" + instance; }
    auto operator<=>(const Producer &) const = default;
};

// The producer of the message whose data header is at hdr (at least the
// header's 92 bytes).
Producer producer_of(const uint8_t *hdr);

// What one producer may make a collector hold and write, counted over the
// streams the collector still holds (oddump: the whole dump; trcd: until
// its streams are reported and forgotten).
struct Limits {
    uint64_t bytes = 256ull << 20;  // bytes its streams write to files, inflated
    uint32_t dids = 1024;           // data ids
    uint32_t open = 64;             // data ids begun and not yet ended
    uint32_t producers = 1024;      // producers held at once, all together
};

// One data id of one producer, written to a file as it arrives.
struct Stream {
    Producer producer;
    uint32_t mid = 0, did = 0;
    std::string path;  // the output folder and the file's name
    bool begun = false, ended = false, cut = false, compressed = false, finished = false;
    uint64_t blocks = 0, wire_bytes = 0, bytes = 0;  // bytes: written to the file
    std::string error;                               // the first fault, empty when none
    bool output_fault =
        false;  // that fault is the collector's: its file could not be made or written
    std::chrono::steady_clock::time_point last;  // its last message

    Stream() = default;
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    ~Stream();
    // Begun, not ended and not cut short: more may come.
    bool open() const { return begun && !ended && !cut; }
    bool complete() const { return begun && ended && error.empty() && (!compressed || finished); }

    FILE *file = nullptr;
    std::unique_ptr<z_stream> z;
};

class Collector {
public:
    // Files go to dir as <producer>.m<mid>.d<did>.<suffix>, the producer's
    // name with every byte other than A-Z a-z 0-9 . _ - (and a leading
    // '.') made '_'.
    Collector(std::string dir, std::string suffix, Limits limits = {});
    ~Collector();
    Collector(const Collector &) = delete;
    Collector &operator=(const Collector &) = delete;

    // Feeds one message: hdr is its data header, len its header and data
    // (as the library's callbacks are told). Meta records are counted and
    // checked for sequence, not stored.
    void feed(const uint8_t *hdr, size_t len);
    // Sets the streams of producer aside (a new trace stream starts, which
    // makes its files over): the open ones are cut short. Set aside, they
    // are still held until forget_finished.
    void restart(const Producer &producer);
    // Cuts short every open stream that has had no message for idle.
    void cut_idle(std::chrono::steady_clock::duration idle);

    struct Totals {
        uint64_t messages = 0, bytes = 0;                     // bytes: data bytes as they came
        size_t streams = 0, open = 0, complete = 0, bad = 0;  // of the streams held
        size_t producers = 0;                                 // whose streams are held
        std::chrono::steady_clock::time_point last;           // the last message, or the start
    };
    Totals totals();
    // What went wrong beside any one stream (a producer past a bound, the
    // output folder), each said once, since the last call.
    std::vector<std::string> take_errors();

    // Calls fn on every stream held (those set aside first), under the lock.
    template <typename Fn>
    void each(Fn fn) {
        ruved::detail::MutexLock g(mu_);
        for (auto &s : aside_) fn(*s);
        for (auto &kv : streams_) fn(*kv.second);
    }
    // Calls fn on every stream that is over (not open) and forgets it, and
    // its producer once none of its streams is held.
    template <typename Fn>
    void forget_finished(Fn fn) {
        ruved::detail::MutexLock g(mu_);
        for (auto &s : aside_) {
            fn(*s);
            forget(*s);
        }
        aside_.clear();
        for (auto it = streams_.begin(); it != streams_.end();) {
            if (it->second->open()) {
                ++it;
                continue;
            }
            fn(*it->second);
            forget(*it->second);
            it = streams_.erase(it);
        }
    }

private:
    struct Key {
        Producer producer;
        uint32_t mid, did;
        auto operator<=>(const Key &) const = default;
    };
    using Streams = std::map<Key, std::unique_ptr<Stream>>;
    // What the collector holds for one producer.
    struct Held {
        uint64_t bytes = 0;
        uint32_t dids = 0, open = 0;
        std::map<uint32_t, uint32_t> last_seq;  // by module
        bool over_bytes = false, over_dids = false, over_open = false;
    };

    // The streams, and what is counted of them, change under mu_ alone.
    Held *held_of(const Producer &p) REQUIRES(mu_);
    Stream *stream_of(const Key &k, Held &h) REQUIRES(mu_);
    void begin(Stream &s, Held &h) REQUIRES(mu_);
    void data(Stream &s, Held &h, const uint8_t *d, uint32_t dsz, uint32_t zdsz, uint32_t flags)
        REQUIRES(mu_);
    bool write(Stream &s, Held &h, const uint8_t *d, size_t n) REQUIRES(mu_);
    void end(Stream &s, Held &h) REQUIRES(mu_);
    void fail(Stream &s, const std::string &why) REQUIRES(mu_);
    // The same, for a fault of the output.
    void fail_output(Stream &s, const std::string &why) REQUIRES(mu_);
    void cut(Stream &s, Held &h, const std::string &why) REQUIRES(mu_);
    void close_file(Stream &s) REQUIRES(mu_);
    int folder() REQUIRES(mu_);
    void forget(Stream &s) REQUIRES(mu_);

    const std::string dir_, suffix_;
    const Limits limits_;
    ruved::detail::Mutex mu_;
    Streams streams_ GUARDED_BY(mu_);
    std::vector<std::unique_ptr<Stream>> aside_ GUARDED_BY(mu_);  // set aside by restart, not
                                                                  // forgotten yet
    std::map<Producer, Held> held_ GUARDED_BY(mu_);
    std::map<std::string, Producer> names_ GUARDED_BY(mu_);  // file name stem: whose it is
    Totals totals_ GUARDED_BY(mu_);
    std::vector<std::string> errors_ GUARDED_BY(mu_);
    bool over_producers_ GUARDED_BY(mu_) = false;
    int dir_fd_ GUARDED_BY(mu_) = -1;
    std::string dir_error_ GUARDED_BY(mu_);  // why the folder cannot be used, once known
};

}  // namespace odstream
