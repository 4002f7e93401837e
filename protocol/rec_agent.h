// The recorder agent's kernel interface and its record header.
//
// A kernel client obtains the recorder's RecAgentInterface with the internal
// request IOCTL_RECAGENT_GET_INTERFACE and hands it records: a
// RecAgentRecordHeader naming a channel, with a pointer to the data. Inside
// the process the header keeps that native pointer; in a reader's FIFO and in
// what user mode reads, a record is the 40-byte wire header followed directly
// by its DataLength bytes, encoded with RecAgentHeaderEncode.
#pragma once

#include <cstddef>
#include <cstdint>

// Internal device-control request to the recorder's device: the output buffer
// receives the address of its RecAgentInterface (a native pointer here).
constexpr uint32_t IOCTL_RECAGENT_GET_INTERFACE = 0x1B2004;

// RecAgentRecordHeader.Kind
constexpr uint32_t RECAGENT_KIND_SENT = 0;
constexpr uint32_t RECAGENT_KIND_POSTED = 1;

// Results of Send and Post.
constexpr int RECAGENT_REFUSED = 0;
constexpr int RECAGENT_DONE = 1;
constexpr int RECAGENT_VERSION = 2;  // Send of a "GETVER" record

// Channel names that the bus itself knows.
constexpr const char* RECAGENT_CHANNEL_GETVER = "GETVER";
constexpr const char* RECAGENT_CHANNEL_OVERRUN = "MDMEVT";
constexpr const char* RECAGENT_CHANNEL_TRACE = "TRACE";
constexpr const char* RECAGENT_CHANNEL_APPEVENT = "APPEVNT";

constexpr size_t kRecAgentNameSize = 8;  // at most 7 characters and a NUL

struct RecAgentRecordHeader {
    char Name[kRecAgentNameSize];  // channel name, NUL-padded
    uint32_t Kind;                 // RECAGENT_KIND_SENT or RECAGENT_KIND_POSTED
    uint32_t TimeMs;               // stamped by the bus
    uint32_t TimeMsHigh;           // stamped by the bus: 0
    uint32_t DataLength;
    const void* Data;  // the sender's bytes, valid during the call
    uint32_t Irql;     // stamped by the bus: the sender's IRQL
    uint32_t Reserved[2];
};

// Called once with its context when the recorder driver unloads.
using RecAgentCallback = void (*)(void* context);

// The recorder's kernel interface. The five operations keep this slot order:
// the two drivers depend on it.
class RecAgentInterface {
  public:
    // 0 refused (bus gone, or above DISPATCH_LEVEL without high-IRQL sending),
    // 2 for a "GETVER" record, else 1.
    virtual int Send(RecAgentRecordHeader* record) = 0;
    // As Send without the version probe and the overrun notice; 0 or 1.
    virtual int Post(RecAgentRecordHeader* record) = 0;
    // 1, or 0 when all 32 entries are taken; a registered callback gets its
    // context replaced.
    virtual int RegisterCallback(RecAgentCallback callback, void* context) = 0;
    // 1 when the callback was registered, else 0.
    virtual int UnregisterCallback(RecAgentCallback callback) = 0;
    virtual void SetHighIrqlSend(uint32_t value) = 0;

  protected:
    ~RecAgentInterface() = default;
};

namespace mirel::protocol {

constexpr size_t kRecAgentHeaderSize = 40;

constexpr size_t kRecAgentOffName = 0;
constexpr size_t kRecAgentOffKind = 8;
constexpr size_t kRecAgentOffTimeMs = 12;
constexpr size_t kRecAgentOffTimeMsHigh = 16;
constexpr size_t kRecAgentOffDataLength = 20;
constexpr size_t kRecAgentOffData = 24;  // 32 bits; 0 in a stored record
constexpr size_t kRecAgentOffIrql = 28;
constexpr size_t kRecAgentOffReserved = 32;

// Sets Name to at most 7 characters of name, NUL-padded.
void RecAgentSetName(RecAgentRecordHeader& header, const char* name);
// True when the header's channel name equals name (whole, case-sensitive,
// at most 7 characters compared).
bool RecAgentNameIs(const RecAgentRecordHeader& header, const char* name);

// Writes the 40-byte stored form of header into out (the Data field as 0).
void RecAgentHeaderEncode(const RecAgentRecordHeader& header, uint8_t out[kRecAgentHeaderSize]);
// Reads a stored header from the first 40 of len bytes at in; Data becomes
// null and Name is always terminated. False (and header cleared) when in is
// null or shorter than 40 bytes.
bool RecAgentHeaderDecode(const uint8_t* in, size_t len, RecAgentRecordHeader& header);

}  // namespace mirel::protocol

static_assert(offsetof(RecAgentRecordHeader, Kind) == mirel::protocol::kRecAgentOffKind);
static_assert(offsetof(RecAgentRecordHeader, DataLength) ==
              mirel::protocol::kRecAgentOffDataLength);
static_assert(offsetof(RecAgentRecordHeader, Data) == mirel::protocol::kRecAgentOffData);
