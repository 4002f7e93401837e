/*
 * Walks a message's items front to back with one offset, and builds messages by appending to a
 * byte vector. Next either returns an item and steps past it, or jumps to the end, where it stays.
 * The reader borrows the caller's buffer, which must outlive it.
 */
#include "agent/qq_items.h"

#include <cstdio>
#include <cstring>

uint32_t QQTlvItem::U32() const {
    uint32_t v = 0;
    // Bytes 01 02 give 0x0201, 513; the cast keeps the shift by 24 unsigned.
    for (uint32_t i = 0; i < 4 && i < kept; ++i) v |= static_cast<uint32_t>(value[i]) << (8 * i);
    return v;
}

QQTlvReader::QQTlvReader(const void* data, uint32_t size)
    : m_Data(static_cast<const uint8_t*>(data)), m_Size(data != nullptr ? size : 0) {}

QQTlvItem QQTlvReader::Next() {
    QQTlvItem item;
    // The first test keeps the subtraction from wrapping.
    if (m_Offset >= m_Size || m_Size - m_Offset < kQQItemHeaderSize) {
        m_Offset = m_Size;
        return item;
    }
    const uint8_t* p = m_Data + m_Offset;
    const uint32_t length = static_cast<uint32_t>(p[1]) | static_cast<uint32_t>(p[2]) << 8 |
                            static_cast<uint32_t>(p[3]) << 16 | static_cast<uint32_t>(p[4]) << 24;
    const uint32_t left = m_Size - m_Offset - kQQItemHeaderSize;
    // Comparing with what is left avoids a sum that a huge length could wrap.
    if (length > left) {  // runs past cbData: the message ends here
        m_Offset = m_Size;
        return item;
    }
    item.tag = p[0];
    item.length = length;
    item.kept = length < kQQKeptValueSize ? length : kQQKeptValueSize;
    std::memcpy(item.value, p + kQQItemHeaderSize, item.kept);
    const size_t text = strnlen(reinterpret_cast<const char*>(item.value), item.kept);
    std::memcpy(item.text, item.value, text);
    item.text[text] = '\0';
    // Steps by the declared length, not the kept one: a 25-byte value moves the offset 30.
    m_Offset += kQQItemHeaderSize + length;
    return item;
}

void QQTlvWriter::Add(uint8_t tag, const void* value, uint32_t length) {
    m_Bytes.push_back(tag);
    // Low byte first, as Next reassembles it.
    for (int i = 0; i < 4; ++i) m_Bytes.push_back(static_cast<uint8_t>(length >> (8 * i)));
    const auto* bytes = static_cast<const uint8_t*>(value);
    if (bytes != nullptr) m_Bytes.insert(m_Bytes.end(), bytes, bytes + length);
}

void QQTlvWriter::AddU32(uint8_t tag, uint32_t value) {
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    Add(tag, bytes, 4);
}

std::string QQHexBytes(const void* data, uint32_t size, uint32_t max_bytes) {
    std::string out;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (bytes == nullptr) return out;
    for (uint32_t i = 0; i < size && i < max_bytes; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        if (!out.empty()) out += ' ';
        out += hex;
    }
    // Three bytes with max_bytes 2 end as "08 01 ...".
    if (size > max_bytes) out += " ...";
    return out;
}
