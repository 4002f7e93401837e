/*
 * Turns the script text of a message into tag-length-value bytes and back, and checks what a
 * client sends. An incoming message enters at OnCopyData, is formatted, checked against the layout
 * of its event code and then recorded, whether or not a violation was reported. An outgoing text
 * goes through Notify and ParseQQMessage to the registered client. Parser and formatter share one
 * item layout, so a change to either needs the same change in the other.
 */
#include "sim/softphones/qq_protocol.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/desktop/window.h"
#include "sim/softphones/message_words.h"
#include "sim/softphones/scripted_softphone.h"

namespace mirel::sim {

namespace {

// One tag byte and a four-byte length stand before each item's value.
constexpr size_t kHeader = 5;
// EVENT_QQAPI_SHUTDOWN: QQ quits.
constexpr uint32_t kShutdownEvent = 18;

bool IsTextTag(uint8_t tag) {
    return tag == 1 || tag == 3 || tag == 5;
}

bool IsByteTag(uint8_t tag) {
    return tag == 7 || tag == 8;
}

std::string Hex(const std::string& bytes) {
    std::string out = "#";
    char two[3];
    // The unsigned type matters: a signed byte such as 0xE4 would be widened to ffffffe4 and lose
    // its last digits in the three-character buffer.
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// Escapes exactly what ParseQuoted can undo, so a shown text can be sent again: a newline becomes
// \x0a, and the bytes from 0x7F up are escaped too.
std::string Quoted(const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == 0) {
            out += "\\0";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + '"';
}

void PutU32(std::string* out, uint32_t v) {
    // Low byte first: 555 is 0x22B and becomes 2B 02 00 00.
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

// A quoted text at text[*pos] (on its opening quote); its bytes.
bool ParseQuoted(const std::string& text, size_t* pos, std::string* bytes, std::string& error) {
    // On success *pos moves just past the closing quote; on failure it stays, though bytes may
    // already hold a part of the text.
    size_t i = *pos + 1;
    while (i < text.size() && text[i] != '"') {
        if (text[i] != '\\') {
            bytes->push_back(text[i++]);
            continue;
        }
        if (i + 1 >= text.size()) break;
        const char e = text[i + 1];
        if (e == '0') {
            bytes->push_back('\0');
            i += 2;
        } else if (e == '"' || e == '\\') {
            bytes->push_back(e);
            // Exactly two digits are taken, so \x412 is the byte 0x41 followed by the character 2.
            // The length test comes first, before both digits are read.
            i += 2;
        } else if (e == 'x' && i + 3 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            bytes->push_back(
                static_cast<char>(std::strtoul(text.substr(i + 2, 2).c_str(), nullptr, 16)));
            i += 4;
        } else {
            error = "bad escape in " + text;
            return false;
        }
    }
    if (i >= text.size()) {
        error = "a quote left open in " + text;
        return false;
    }
    *pos = i + 1;
    return true;
}

}  // namespace

// An event code alone is a whole message with no bytes. On failure event and bytes may be partly
// filled, so use them only after true.
bool ParseQQMessage(const std::string& text, uint32_t* event, std::string* bytes,
                    std::string& error) {
    bytes->clear();
    size_t i = 0;
    auto skip = [&] {
        while (i < text.size() && text[i] == ' ') ++i;
    };
    skip();
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (!ParseMessageNumber(text.substr(start, i - start), event)) {
        error = "a QQ message starts with its event code: " + text;
        return false;
    }
    for (skip(); i < text.size(); skip()) {
        if (text[i] == '#') {
            start = i;
            while (i < text.size() && text[i] != ' ') ++i;
            if (!ParseHexWord(text.substr(start, i - start), bytes, error)) return false;
            continue;
        }
        if (text[i] != '[') {
            error = "expected [TAG:VALUE] at " + text.substr(i);
            return false;
        }
        const size_t colon = text.find(':', i);
        uint32_t tag = 0;
        // The missing colon must be tested first, as the tag's length is computed from it. The
        // upper bound holds because a tag is stored in one byte.
        if (colon == std::string::npos ||
            !ParseMessageNumber(text.substr(i + 1, colon - i - 1), &tag) || tag > 0xFF) {
            error = "bad item tag at " + text.substr(i);
            return false;
        }
        i = colon + 1;
        std::string value;
        // A quoted value is read by its own parser because a ] inside the quotes does not end the
        // item.
        if (i < text.size() && text[i] == '"') {
            if (!ParseQuoted(text, &i, &value, error)) return false;
        } else {
            start = i;
            while (i < text.size() && text[i] != ']') ++i;
            const std::string word = text.substr(start, i - start);
            uint32_t number = 0;
            if (!word.empty() && word[0] == '#') {
                if (!ParseHexWord(word, &value, error)) return false;
            } else if (ParseMessageNumber(word, &number)) {
                // The tag decides a number's width: [8:2] holds the single byte 02, [9:7] holds 07
                // 00 00 00.
                if (IsByteTag(static_cast<uint8_t>(tag))) {
                    if (number > 0xFF) {
                        error = "tag " + std::to_string(tag) + " takes one byte: " + word;
                        return false;
                    }
                    value.push_back(static_cast<char>(number));
                } else {
                    PutU32(&value, number);
                }
            } else {
                error = "bad item value " + word;
                return false;
            }
        }
        if (i >= text.size() || text[i] != ']') {
            error = "an item without its ] in " + text;
            return false;
        }
        ++i;
        bytes->push_back(static_cast<char>(tag));
        // The length goes before the value, which is why the value is built in a string of its own
        // first.
        PutU32(bytes, static_cast<uint32_t>(value.size()));
        *bytes += value;
    }
    return true;
}

// Walks the items until one does not fit in the bytes that remain; everything from there on is
// shown as one broken rest.
std::string FormatQQMessage(uint32_t event, const std::string& bytes) {
    std::string out = std::to_string(event);
    size_t i = 0;
    while (i < bytes.size()) {
        if (bytes.size() - i < kHeader) break;
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + i);
        // The top byte is widened before its shift, since 0x80 or more would run into the sign bit
        // of an int.
        const uint32_t length = p[1] | p[2] << 8 | p[3] << 16 | static_cast<uint32_t>(p[4]) << 24;
        // Compared with what remains, not added to i, so a huge length cannot wrap around and
        // pass.
        if (length > bytes.size() - i - kHeader) break;
        const std::string value = bytes.substr(i + kHeader, length);
        const auto* v = reinterpret_cast<const unsigned char*>(value.data());
        out += " [" + std::to_string(p[0]) + ':';
        // The text tags are tested before the length, so a four-character text is not shown as a
        // number.
        if (IsTextTag(p[0])) {
            out += Quoted(value);
        } else if (length == 1) {
            out += std::to_string(v[0]);
        } else if (length == 4) {
            out +=
                std::to_string(v[0] | v[1] << 8 | v[2] << 16 | static_cast<uint32_t>(v[3]) << 24);
        } else {
            out += value.empty() ? "#" : Hex(value);
        }
        out += ']';
        i += kHeader + length;
    }
    if (i < bytes.size()) out += " [!" + Hex(bytes.substr(i)) + ']';
    return out;
}

// The values follow RegistrationRules: 100 in the client's lParam, the status in the answer's
// wParam, 2 to accept. No quit status is set, as Quit here sends a data message.
QQProtocol::QQProtocol()
    : RegisteringProtocol({"QQ", "WM_QQAPI_REGISTER", "WM_QQAPI_REGISTER_RESP",
                           "WM_QQAPI_AVAILABLE", 100, true, 2, std::nullopt}) {}

LRESULT QQProtocol::OnCopyData(ScriptedSoftphone& peer, HWND from, const COPYDATASTRUCT& data) {
    PeerEvent event = CopyDataCommand(from, data);
    event.text = FormatQQMessage(event.data, event.bytes);
    if (event.text.find("[!") != std::string::npos)
        peer.Violation("bytes that make no whole item: " + event.text);
    const auto* b = reinterpret_cast<const unsigned char*>(event.bytes.data());
    const size_t n = event.bytes.size();
    switch (event.data) {
        case 10: {
            // The device's name with its zero, then its id; or only id 0.
            const size_t name = n >= kHeader ? (b[1] | b[2] << 8 | b[3] << 16) : 0;
            // The total length is checked before the name's end is indexed. A name of 3 bytes with
            // its zero makes 5 + 3 + 5 + 4 = 17 bytes, with the zero at b[7] and the tag 6 at
            // b[8].
            const bool with_name = n >= kHeader && b[0] == 5 && name > 0 && b[4] == 0 &&
                                   n == kHeader + name + kHeader + 4 &&
                                   b[kHeader + name - 1] == 0 && b[kHeader + name] == 6;
            // Comparing the text checks the item's length and its zero value in one step.
            const bool bare = n == 9 && b[0] == 6 && event.text == "10 [6:0]";
            if (!with_name && !bare)
                peer.Violation("event 10 is not [5:name\\0] [6:id] or [6:0]: " + event.text);
            break;
        }
        case 12:
            if (n != 6 || b[0] != 7 || (b[5] != 145 && b[5] != 146))
                peer.Violation("event 12 is not [7:145] or [7:146]: " + event.text);
            break;
        case 13:
            // n counts the header too: [1:"555"] has 8 bytes and passes, as does [3:"55"] with 7.
            // Below 6 the value is empty.
            if (n < 6 || !((b[0] == 1 && n > 7) || (b[0] == 3 && n <= 7)))
                peer.Violation("event 13's tag does not fit its number's length: " + event.text);
            break;
        case 19:
            // 15 is 6 bytes for the one-byte status and 9 for the handle, whose tag is therefore
            // at b[6].
            if (n != 15 || b[0] != 8 || b[6] != 9)
                peer.Violation("event 19 is not [8:status] [9:handle]: " + event.text);
            break;
        default:
            peer.Violation("QQ takes no event " + std::to_string(event.data));
            break;
    }
    // Recorded after the checks, so a thread woken by this event already finds its violations.
    peer.Record(event);
    return 1;
}

bool QQProtocol::Notify(ScriptedSoftphone& peer, const std::string& text, std::string& error) {
    const HWND client = RegisteredClient(peer, error);
    if (client == 0) return false;
    uint32_t code = 0;
    std::string bytes;
    if (!ParseQQMessage(text, &code, &bytes, error)) return false;
    SendCopyData(peer, client, code, bytes);
    return true;
}

QuitWord QQProtocol::Quit(ScriptedSoftphone& peer, std::string& said) {
    const HWND client = peer.Client();
    if (client == 0) return QuitWord::kNone;
    // Set before the send, so said names the message even if the client does not take it.
    said = std::to_string(kShutdownEvent);
    return SendCopyData(peer, client, kShutdownEvent, "", kQuitWaitMs) ? QuitWord::kTaken
                                                                       : QuitWord::kNotTaken;
}

}  // namespace mirel::sim
