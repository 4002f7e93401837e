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

// User commands of the recorder's device (IoctlRequestHeader.Code of an
// IOCTL_DEVICE_REQUEST); Param1 names the client where one is needed.
constexpr uint32_t RECAGENT_ENABLE_CLIENT = 0xF001;
constexpr uint32_t RECAGENT_DISABLE_CLIENT = 0xF002;
constexpr uint32_t RECAGENT_READ = 0xF003;
constexpr uint32_t RECAGENT_OPEN_CLIENT = 0xF004;
constexpr uint32_t RECAGENT_CLOSE_CLIENT = 0xF005;
constexpr uint32_t RECAGENT_SET_FILTER = 0xF006;
constexpr uint32_t RECAGENT_LOG_TEXT = 0xF007;
constexpr uint32_t RECAGENT_APP_EVENT = 0xF008;

// RecAgentFilter.FilterEnabled and Mode
constexpr uint32_t RECAGENT_FILTER_ON = 1;
constexpr uint32_t RECAGENT_FILTER_EXCLUDE = 1;  // any other Mode: include only the names
constexpr size_t kRecAgentFilterNames = 16;

// A client's filter of channel names (144 bytes on the wire).
struct RecAgentFilter {
    uint32_t FilterEnabled;  // 1: the filter applies; else every name passes
    int32_t Count;           // valid entries of Names; the bus clamps it to 0..16
    uint32_t Mode;           // 1 exclude the names, else include only them
    uint32_t Reserved;
    char Names[kRecAgentFilterNames][8];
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

constexpr size_t kRecAgentFilterSize = 144;
constexpr size_t kRecAgentClientRequestSize = 148;  // a filter, then i32 ClientIndex
constexpr size_t kRecAgentOffClientIndex = 144;
// A client's FIFO: a 200000-byte ring that holds at most one byte less, so
// the largest record that ever fits carries 199959 data bytes.
constexpr size_t kRecAgentFifoSize = 200000;
constexpr size_t kRecAgentMaxRecordData = kRecAgentFifoSize - 1 - kRecAgentHeaderSize;

// The overrun notice the bus posts on "MDMEVT": 24 data bytes.
constexpr size_t kRecAgentOverrunSize = 24;
constexpr uint32_t kRecAgentOverrunEvent = 3;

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

// Writes / reads the 144 bytes of a filter (the stored form, as sent).
void RecAgentFilterEncode(const RecAgentFilter& filter, uint8_t out[kRecAgentFilterSize]);
// False (and filter cleared) when in is null or shorter than 144 bytes.
bool RecAgentFilterDecode(const uint8_t* in, size_t len, RecAgentFilter& filter);
// An enabled filter of mode over names (each cut to 7 characters; at most 16).
RecAgentFilter RecAgentFilterOf(uint32_t mode, const char* const* names, size_t count);

// Splits what a read returned: the next whole record at in (len bytes left)
// into header and data (pointing into in); advances in and len. False at the
// end, or when the rest is not a whole record (cut header or data).
bool RecAgentNextRecord(const uint8_t*& in, size_t& len, RecAgentRecordHeader& header,
                        const uint8_t*& data);

// The overrun notice's data for a record lost on channel lost_name.
void RecAgentOverrunEncode(const char lost_name[kRecAgentNameSize],
                           uint8_t out[kRecAgentOverrunSize]);

}  // namespace mirel::protocol

static_assert(sizeof(RecAgentFilter) == mirel::protocol::kRecAgentFilterSize);
static_assert(offsetof(RecAgentFilter, Names) == 16);
static_assert(offsetof(RecAgentRecordHeader, Kind) == mirel::protocol::kRecAgentOffKind);
static_assert(offsetof(RecAgentRecordHeader, DataLength) ==
              mirel::protocol::kRecAgentOffDataLength);
static_assert(offsetof(RecAgentRecordHeader, Data) == mirel::protocol::kRecAgentOffData);
