#include "protocol/rec_agent.h"

#include <cstring>

#include "protocol/le.h"

namespace mirel::protocol {

void RecAgentSetName(RecAgentRecordHeader& header, const char* name) {
    std::memset(header.Name, 0, kRecAgentNameSize);
    if (name == nullptr) return;
    for (size_t i = 0; i + 1 < kRecAgentNameSize && name[i] != 0; ++i) header.Name[i] = name[i];
}

bool RecAgentNameIs(const RecAgentRecordHeader& header, const char* name) {
    if (name == nullptr) return false;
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

}  // namespace mirel::protocol
