// The reserve rule and the clamp rule of the reply buffers, implemented once
// for every command and printer. Rooms above INT32_MAX are taken as INT32_MAX
// so that a result, which is a signed 32-bit count, is never negative.
#include "command/reply_rules.h"

#include "platform/debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ruved::detail {

namespace {

constexpr char kNoRoomNotice[] = "Not enough show buf\n";
constexpr uint32_t kMaxRoom = INT32_MAX;

uint32_t capped(uint32_t room) { return room > kMaxRoom ? kMaxRoom : room; }

// used + written, saturating at room; a negative count adds nothing.
uint32_t advanced(uint32_t used, uint32_t room, int32_t written) {
    if (written <= 0) return used;
    const uint32_t n = static_cast<uint32_t>(written);
    return n >= room - used ? room : used + n;
}

}  // namespace

// A null buffer has no room at all.
ReserveRuleBuf::ReserveRuleBuf(char *buf, uint32_t room)
    : buf_(buf), room_(buf != nullptr ? capped(room) : 0) {
    if (room_ > 0) buf_[0] = '\0';
}

void ReserveRuleBuf::fill_up() {
    // The reserve makes the notice fit wherever a piece can start; the check
    // only guards callers that bypassed the reserve.
    if (room_ - used_ >= sizeof kNoRoomNotice)
        std::memcpy(buf_ + used_, kNoRoomNotice, sizeof kNoRoomNotice);
    TP_DBG(7, "Not enough show buf rc=%d\n", static_cast<int32_t>(room_));
    used_ = room_;
}

bool ReserveRuleBuf::put(const char *fmt, ...) {
    if (full()) return false;
    const int64_t limit = int64_t{room_} - kShowReserve - used_;
    if (limit <= 0) {
        fill_up();
        return false;
    }
    va_list ap;
    va_start(ap, fmt);
    const int len = std::vsnprintf(buf_ + used_, static_cast<size_t>(limit), fmt, ap);
    va_end(ap);
    if (len < 0 || len >= limit) {
        fill_up();
        return false;
    }
    used_ += static_cast<uint32_t>(len);
    return true;
}

bool ReserveRuleBuf::add(int32_t written) {
    used_ = advanced(used_, room_, written);
    return !full();
}

ClampRuleBuf::ClampRuleBuf(char *sbuf, uint32_t bsize) : sbuf_(sbuf), bsize_(capped(bsize)) {}

void ClampRuleBuf::put(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int len = std::vsnprintf(sbuf_ + used_, rest_room(), fmt, ap);
    va_end(ap);
    add(len);
}

void ClampRuleBuf::add(int32_t written) { used_ = advanced(used_, bsize_, written); }

}  // namespace ruved::detail
