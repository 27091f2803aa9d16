// The two reply-buffer rules by which a command or a report appends text to
// a caller's buffer, one writer each.
//
// ReserveRuleBuf (reports, the list step of show, the unknown-target reply)
// keeps 32 bytes back so that "Not enough show buf\n" always fits where a
// piece does not; the first piece that does not fit ends the function with
// its whole room. ClampRuleBuf (command bodies) cuts a piece that does not
// fit and saturates at the buffer's size. Neither ever writes past its room,
// and the text written is always NUL-terminated.
#pragma once

#include <cstdint>

namespace ruved::detail {

inline constexpr uint32_t kShowReserve = 32;

// Reserve-rule writer over (buf, room). Pieces go at buf + used() with the
// limit room - 32 - used(); a printer it calls gets (rest(), rest_room()).
class ReserveRuleBuf {
public:
    // Starts the text empty. A function entered with less than the reserve
    // writes nothing and returns its room: check lacks_reserve() first.
    ReserveRuleBuf(char *buf, uint32_t room);

    static bool lacks_reserve(uint32_t room) { return room < kShowReserve; }

    // Formats one piece. Returns false when it did not fit: the notice then
    // stands in its place and the buffer counts as full.
    [[gnu::format(printf, 2, 3)]] bool put(const char *fmt, ...);

    // Adds a callee's result for (rest(), rest_room()). Returns false when
    // the callee used up the room.
    bool add(int32_t written);

    char *rest() const { return buf_ + used_; }
    uint32_t rest_room() const { return room_ - used_; }
    uint32_t used() const { return used_; }
    bool full() const { return used_ >= room_; }

    // Bytes written, or the room once it has run out.
    int32_t result() const { return static_cast<int32_t>(used_); }

private:
    void fill_up();

    char *buf_;
    uint32_t room_;
    uint32_t used_ = 0;
};

// Clamp-rule writer over (sbuf, bsize): used() stays within 0..bsize and
// reaches bsize once a piece was cut or a printer used up its room.
class ClampRuleBuf {
public:
    ClampRuleBuf(char *sbuf, uint32_t bsize);

    [[gnu::format(printf, 2, 3)]] void put(const char *fmt, ...);
    // Adds a printer's result for (rest(), rest_room()).
    void add(int32_t written);

    char *rest() const { return sbuf_ + used_; }
    uint32_t rest_room() const { return bsize_ - used_; }
    int32_t result() const { return static_cast<int32_t>(used_); }

private:
    char *sbuf_;
    uint32_t bsize_;
    uint32_t used_ = 0;
};

}  // namespace ruved::detail
