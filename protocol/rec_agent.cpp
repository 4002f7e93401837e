/*
 * Turns recorder record headers and channel-name filters into fixed little-endian bytes and back,
 * and walks a buffer of stored records. Nothing here keeps state; the functions work on the
 * caller's memory alone. Both decoders clear their result before they check the input, so a failed
 * call leaves no old values in it. RecAgentNextRecord builds on RecAgentHeaderDecode and hands out
 * pointers into the caller's buffer, which must therefore outlive them.
 */
#include "protocol/rec_agent.h"

#include <cstring>

#include "protocol/le.h"

namespace mirel::protocol {

void RecAgentSetName(RecAgentRecordHeader& header, const char* name) {
    // Clearing all 8 bytes first pads a short name and ends a cut one, as the loop stores at most
    // 7 characters. A null name leaves the field empty.
    std::memset(header.Name, 0, kRecAgentNameSize);
    if (name == nullptr) return;
    for (size_t i = 0; i + 1 < kRecAgentNameSize && name[i] != 0; ++i) header.Name[i] = name[i];
}

bool RecAgentNameIs(const RecAgentRecordHeader& header, const char* name) {
    if (name == nullptr) return false;
    // The first 7 characters are compared, then the length test turns down a longer name that
    // merely starts alike: stored "TOOLONG" does not match "TOOLONGNAME".
    return std::strncmp(header.Name, name, kRecAgentNameSize - 1) == 0 &&
           (std::strlen(name) < kRecAgentNameSize);
}

void RecAgentHeaderEncode(const RecAgentRecordHeader& header, uint8_t out[kRecAgentHeaderSize]) {
    std::memcpy(out + kRecAgentOffName, header.Name, kRecAgentNameSize);
    le::Put32(out + kRecAgentOffKind, header.Kind);
    le::Put32(out + kRecAgentOffTimeMs, header.TimeMs);
    le::Put32(out + kRecAgentOffTimeMsHigh, header.TimeMsHigh);
    le::Put32(out + kRecAgentOffDataLength, header.DataLength);
    le::Put32(out + kRecAgentOffData, 0);
    le::Put32(out + kRecAgentOffIrql, header.Irql);
    le::Put32(out + kRecAgentOffReserved, header.Reserved[0]);
    le::Put32(out + kRecAgentOffReserved + 4, header.Reserved[1]);
}

bool RecAgentHeaderDecode(const uint8_t* in, size_t len, RecAgentRecordHeader& header) {
    header = RecAgentRecordHeader{};
    if (in == nullptr || len < kRecAgentHeaderSize) return false;
    std::memcpy(header.Name, in + kRecAgentOffName, kRecAgentNameSize);
    header.Name[kRecAgentNameSize - 1] = 0;
    header.Kind = le::Get32(in + kRecAgentOffKind);
    header.TimeMs = le::Get32(in + kRecAgentOffTimeMs);
    header.TimeMsHigh = le::Get32(in + kRecAgentOffTimeMsHigh);
    header.DataLength = le::Get32(in + kRecAgentOffDataLength);
    header.Data = nullptr;
    header.Irql = le::Get32(in + kRecAgentOffIrql);
    header.Reserved[0] = le::Get32(in + kRecAgentOffReserved);
    header.Reserved[1] = le::Get32(in + kRecAgentOffReserved + 4);
    return true;
}

void RecAgentFilterEncode(const RecAgentFilter& filter, uint8_t out[kRecAgentFilterSize]) {
    le::Put32(out + 0, filter.FilterEnabled);
    le::Put32(out + 4, static_cast<uint32_t>(filter.Count));
    le::Put32(out + 8, filter.Mode);
    le::Put32(out + 12, filter.Reserved);
    std::memcpy(out + 16, filter.Names, sizeof(filter.Names));
}

bool RecAgentFilterDecode(const uint8_t* in, size_t len, RecAgentFilter& filter) {
    filter = RecAgentFilter{};
    if (in == nullptr || len < kRecAgentFilterSize) return false;
    filter.FilterEnabled = le::Get32(in + 0);
    // Count is taken as it comes, negative or above 16 included, so whoever walks Names has to
    // bound it first.
    filter.Count = static_cast<int32_t>(le::Get32(in + 4));
    filter.Mode = le::Get32(in + 8);
    filter.Reserved = le::Get32(in + 12);
    std::memcpy(filter.Names, in + 16, sizeof(filter.Names));
    return true;
}

RecAgentFilter RecAgentFilterOf(uint32_t mode, const char* const* names, size_t count) {
    RecAgentFilter filter{};
    filter.FilterEnabled = RECAGENT_FILTER_ON;
    filter.Mode = mode;
    // Clamped before the loop, so pointers past the 16th are not read; those before it must not be
    // null.
    if (count > kRecAgentFilterNames) count = kRecAgentFilterNames;
    filter.Count = static_cast<int32_t>(count);
    for (size_t i = 0; i < count; ++i)
        for (size_t k = 0; k + 1 < kRecAgentNameSize && names[i][k] != 0; ++k)
            filter.Names[i][k] = names[i][k];
    return filter;
}

bool RecAgentNextRecord(const uint8_t*& in, size_t& len, RecAgentRecordHeader& header,
                        const uint8_t*& data) {
    data = nullptr;
    if (!RecAgentHeaderDecode(in, len, header)) return false;
    // The decode has ensured at least 40 bytes, so this subtraction cannot wrap. On failure in and
    // len stay put, though header may already hold the cut record's fields.
    if (len - kRecAgentHeaderSize < header.DataLength) return false;
    data = in + kRecAgentHeaderSize;
    in += kRecAgentHeaderSize + header.DataLength;
    len -= kRecAgentHeaderSize + header.DataLength;
    return true;
}

void RecAgentOverrunEncode(const char lost_name[kRecAgentNameSize],
                           uint8_t out[kRecAgentOverrunSize]) {
    // Bytes 0..3 take the event number, 4..11 the text with its NUL, 12 the colon and 13..19 seven
    // name bytes. Bytes 20..23 stay zero and end the name.
    std::memset(out, 0, kRecAgentOverrunSize);
    le::Put32(out, kRecAgentOverrunEvent);
    std::memcpy(out + 4, "OVERRUN", 8);
    out[12] = ':';
    std::memcpy(out + 13, lost_name, 7);
}

}  // namespace mirel::protocol
