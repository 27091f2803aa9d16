// Reading the files the host trace service writes (tvo/host_control.h: the
// magic TVO_TRACE_FILE_MAGIC, then records of a big-endian id, level word
// and length and that many bytes) from a byte buffer, and each record as a
// line of text or as JSON. Nothing here touches a file, so a fuzzer can
// drive it on any bytes; tracedump.cpp does the reading and printing.
#pragma once

#include "json_writer.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tracedump {

constexpr int32_t kTextId = 100;
constexpr uint32_t kMaxRecord = 4096;  // longer lengths mean a damaged file
constexpr size_t kHeaderSize = 12;

// One record, pointing into the buffer it was read from.
struct Record {
    int32_t id = 0;
    uint32_t level = 0;  // switch number in bits 8 to 15, level in the low byte
    const uint8_t *data = nullptr;
    uint32_t len = 0;
};

// Whether buf (n bytes) starts with the file's magic; magic_size() bytes.
bool has_magic(const uint8_t *buf, size_t n);
size_t magic_size();

enum class Parse { kRecord, kNeedMore, kDamaged };
// Reads the record at the start of buf (n bytes): kRecord with *r and *used
// (its whole size) set, kNeedMore when buf holds only part of it, kDamaged
// when its length is beyond kMaxRecord.
Parse parse_record(const uint8_t *buf, size_t n, Record *r, size_t *used);

// The record of module as one line of text (no newline), safe for a
// terminal: text records as their text, allocation records (module 222)
// decoded, the others as hex.
std::string record_text(long module, const Record &r);
// The same as one JSON object, texts exactly as stored.
void record_json(tools::JsonWriter &w, long module, const Record &r);

}  // namespace tracedump
