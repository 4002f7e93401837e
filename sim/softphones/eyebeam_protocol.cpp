/*
 * Turns WM_COPYDATA messages into events for the peer, and a script's text into WM_COPYDATA
 * messages for the client. OnCopyData decodes what came and describes it as text; Notify reads
 * text of the same form and encodes it. Both use the IMM codec and its zero IMM: one as the
 * measure for fields that must stay empty, the other as the base that a script's numbers are
 * written over.
 */
#include "sim/softphones/eyebeam_protocol.h"

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/desktop/window.h"
#include "protocol/imm.h"
#include "sim/softphones/message_words.h"
#include "sim/softphones/scripted_softphone.h"

namespace mirel::sim {

EyeBeamProtocol::EyeBeamProtocol()
    : RegisteringProtocol({"EyeBeam", "m_WM_EYEBEAM_API_REGISTER", nullptr,
                           "m_WM_EYEBEAM_API_AVAILABLE", 0, false, 1, 0}) {}

LRESULT EyeBeamProtocol::OnCopyData(ScriptedSoftphone& peer, HWND from,
                                    const COPYDATASTRUCT& data) {
    PeerEvent event = CopyDataCommand(from, data);
    IMM imm{};
    // Bytes that do not decode still become an event, with "! N bytes" as its text, so a broken
    // message is both a violation and visible to the script.
    if (mirel::protocol::ImmDecode(reinterpret_cast<const uint8_t*>(event.bytes.data()),
                                   event.bytes.size(), imm)) {
        event.text = std::to_string(imm.Type) + " " + std::to_string(imm.Message) + " " +
                     std::to_string(imm.Info);
        const IMM zero = mirel::protocol::ImmZero();
        // The arrays are compared at their full size, so stray bytes behind a terminating NUL
        // count as well.
        if (std::string(imm.Str1, sizeof imm.Str1) != std::string(zero.Str1, sizeof zero.Str1) ||
            std::string(imm.Str2, sizeof imm.Str2) != std::string(zero.Str2, sizeof zero.Str2) ||
            std::string(imm.Str3, sizeof imm.Str3) != std::string(zero.Str3, sizeof zero.Str3) ||
            std::string(reinterpret_cast<const char*>(imm.Data), sizeof imm.Data) !=
                std::string(reinterpret_cast<const char*>(zero.Data), sizeof zero.Data))
            peer.Violation("an IMM with strings or data: " + event.text);
    } else {
        event.text = "! " + std::to_string(event.bytes.size()) + " bytes";
        peer.Violation("a message of " + std::to_string(event.bytes.size()) +
                       " bytes, not an IMM of 620");
    }
    if (data.dwData != 0) peer.Violation("a message with dwData " + std::to_string(data.dwData));
    peer.Record(event);
    return 1;
}

bool EyeBeamProtocol::Notify(ScriptedSoftphone& peer, const std::string& text, std::string& error) {
    const HWND client = RegisteredClient(peer, error);
    if (client == 0) return false;
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    std::string bytes;
    if (words.size() == 1 && words[0][0] == '#') {
        if (!ParseHexWord(words[0], &bytes, error)) return false;
    } else {
        IMM imm = mirel::protocol::ImmZero();
        // The word count is tested first, so words[1] and words[2] are read only when they exist.
        // "0 4 1000" gives Type 0, Message 4, Info 1000; "0 4" keeps the Info of the zero IMM.
        if ((words.size() != 2 && words.size() != 3) || !ParseMessageNumber(words[0], &imm.Type) ||
            !ParseMessageNumber(words[1], &imm.Message) ||
            (words.size() == 3 && !ParseMessageNumber(words[2], &imm.Info)))
            return error = "an EyeBeam message is TYPE MESSAGE [INFO] or #HEX: " + text, false;
        uint8_t wire[mirel::protocol::kImmSize];
        mirel::protocol::ImmEncode(imm, wire);
        bytes.assign(reinterpret_cast<const char*>(wire), sizeof wire);
    }
    // The 0 is dwData, the same value that OnCopyData demands of the client.
    SendCopyData(peer, client, 0, bytes);
    return true;
}

}  // namespace mirel::sim
