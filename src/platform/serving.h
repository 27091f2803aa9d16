// Which thread is serving the bus right now. The channel's request callback
// marks its thread while it runs a request (on the library's service thread
// or on the process's own loop), so that what runs inside it, such as the
// action of the interpreter's own test point, can keep from stalling the
// channel: every other request of the process waits behind it.
#pragma once

namespace ruved::detail {

inline thread_local int serving_depth = 0;

// Marks the calling thread as serving the bus for the life of the object.
class ServingScope {
public:
    ServingScope() { ++serving_depth; }
    ~ServingScope() { --serving_depth; }
    ServingScope(const ServingScope &) = delete;
    ServingScope &operator=(const ServingScope &) = delete;
};

inline bool on_serving_thread() { return serving_depth > 0; }

}  // namespace ruved::detail
