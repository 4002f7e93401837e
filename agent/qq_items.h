// QQ's data messages: WM_COPYDATA {dwData = event code, cbData, lpData = the
// items}, each item a tag (1 byte), the value's length (u32, little-endian,
// not aligned) and the value, one after another without gaps.
//
// The reader keeps at most 20 bytes of a value (the rest is skipped) and
// never reads outside cbData: an item whose header or value runs past the end
// ends the message, and every item after the end reads as tag 0, length 0,
// no value. Texts are the kept bytes up to the first zero, always terminated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// QQ's event codes.
constexpr uint32_t EVENT_QQAPI_SET_AUDIO_DEVICE = 10;
constexpr uint32_t EVENT_QQAPI_KEY = 12;
constexpr uint32_t EVENT_QQAPI_CALL = 13;
constexpr uint32_t EVENT_QQAPI_STATUS_CHANGE = 17;
constexpr uint32_t EVENT_QQAPI_SHUTDOWN = 18;
constexpr uint32_t EVENT_QQAPI_CALL_STATUS = 19;
constexpr uint32_t EVENT_QQAPI_ERROR = 20;

// Item tags.
constexpr uint8_t QQ_TAG_NUMBER = 1;        // a dialled number of more than 2 characters
constexpr uint8_t QQ_TAG_SHORT_NUMBER = 3;  // 1 or 2 characters
constexpr uint8_t QQ_TAG_DEVICE_NAME = 5;
constexpr uint8_t QQ_TAG_DEVICE_ID = 6;
constexpr uint8_t QQ_TAG_KEY = 7;
constexpr uint8_t QQ_TAG_CALL_STATUS = 8;
constexpr uint8_t QQ_TAG_CALL_HANDLE = 9;

// Key codes of EVENT_QQAPI_KEY.
constexpr uint8_t QQ_KEY_ACCEPT = 145;
constexpr uint8_t QQ_KEY_FINISH = 146;

// QQ call statuses.
constexpr uint32_t QQ_CALL_STATUS_CONNECTING = 1;
constexpr uint32_t QQ_CALL_STATUS_RINGING = 2;
constexpr uint32_t QQ_CALL_STATUS_BUSY = 3;
constexpr uint32_t QQ_CALL_STATUS_ACCEPT = 4;
constexpr uint32_t QQ_CALL_STATUS_REJECT = 5;
constexpr uint32_t QQ_CALL_STATUS_FINISH = 6;
constexpr uint32_t QQ_CALL_STATUS_FAIL = 7;
constexpr uint32_t QQ_CALL_STATUS_HOLD = 8;
constexpr uint32_t QQ_CALL_STATUS_RESUME = 9;
constexpr uint32_t QQ_CALL_STATUS_MUTE = 10;

constexpr uint32_t kQQItemHeaderSize = 5;
constexpr uint32_t kQQKeptValueSize = 20;

struct QQTlvItem {
    uint8_t tag = 0;
    uint32_t length = 0;  // as declared
    uint32_t kept = 0;    // value bytes kept, at most 20
    uint8_t value[kQQKeptValueSize] = {};
    char text[kQQKeptValueSize + 1] = {};

    // The first four value bytes, little-endian; missing ones read as 0.
    uint32_t U32() const;
};

class QQTlvReader {
  public:
    QQTlvReader(const void* data, uint32_t size);
    // The next item; tag 0, length 0 and no value once past the end.
    QQTlvItem Next();
    bool AtEnd() const { return m_Offset >= m_Size; }

  private:
    const uint8_t* m_Data;
    uint32_t m_Size;
    uint32_t m_Offset = 0;
};

class QQTlvWriter {
  public:
    void Add(uint8_t tag, const void* value, uint32_t length);
    void AddU8(uint8_t tag, uint8_t value) { Add(tag, &value, 1); }
    void AddU32(uint8_t tag, uint32_t value);
    const std::vector<uint8_t>& Bytes() const { return m_Bytes; }

  private:
    std::vector<uint8_t> m_Bytes;
};

// "08 01 00 00 00 02 ..." of at most max_bytes bytes, "..." after a longer run.
std::string QQHexBytes(const void* data, uint32_t size, uint32_t max_bytes);
