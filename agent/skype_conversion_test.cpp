// What reaches a scripted Skype of the texts the Skype client sends, against
// iconv's conversion of the same code-page-1252 bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "agent/skype_api_client.h"
#include "common/log_capture.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/win32/registry_test_support.h"
#include "sim/softphones/scripted_softphone.h"

namespace {

// iconv -f CP1252 -t UTF-8 of the bytes.
std::string Iconv(const std::string& cp1252, const std::string& dir) {
    const std::string in = dir + "/iconv.in";
    std::ofstream(in, std::ios::binary) << cp1252;
    FILE* pipe = popen(("iconv -f CP1252 -t UTF-8 " + in).c_str(), "r");
    std::string out;
    if (pipe == nullptr) return out;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
    return out;
}

TEST(SkypeConversion, BytesAsIconvMakesThemAndTheLimits) {
    mirel::desktop::testing::PrivatePipeDir();
    mirel::registry::TempRegistry registry;
    mirel::sim::ScriptedSoftphone peer;
    std::string error;
    ASSERT_TRUE(peer.Start("skype", mirel::sim::PeerOptions{}, error)) << error;
    CSkypeApiClient client;
    client.SetAdapterTransport([](uint32_t, uint32_t, const IMM*) { return 1; });
    client.Init(nullptr, "SOFTWARE\\Adapter");
    // Attached to the peer's window (the handshake has its own tests).
    client.Engine()->SetSoftphoneWindow(peer.Window());
    client.SetConnectionStatus(STATUS_SOFTPHONE_ATTACHED | STATUS_SOFTPHONE_CONNECTED, 0, 0);

    // Texts of code page 1252; a command goes out when its UTF-8 form and
    // its NUL fit 256 bytes, and then byte for byte as iconv makes it.
    const std::string texts[] = {
        "chat caf\xE9",
        "chat Stra\xDF"
        "e",
        "chat 5 \x80",
        "\xE9\xDF\x80\xA0\xFF",
        std::string(255, 'a'),
        std::string(253, 'a') + "\xE9",
        std::string(252, 'a') + "\x80",
    };
    for (const std::string& text : texts) {
        const size_t before = peer.EventCount();
        client.SendMessageToApiServer(text.c_str());
        const std::vector<mirel::sim::PeerEvent> events = peer.Events();
        ASSERT_EQ(events.size(), before + 1) << text;
        EXPECT_EQ(events.back().bytes, Iconv(text, registry.dir()) + '\0') << text;
    }
    // 256 characters do not fit; 255 whose UTF-8 form takes 256 bytes do not
    // either (iconv agrees on the length): neither is sent, each is logged.
    const std::string tooLong = std::string(254, 'a') + "\xE9";
    EXPECT_EQ(Iconv(tooLong, registry.dir()).size(), 256u);
    LogCapture log;
    const size_t before = peer.EventCount();
    client.SendMessageToApiServer(std::string(256, 'a').c_str());
    EXPECT_TRUE(
        log.Has("CSkypeApiClient::SendMessageToApiServer(char *): MultiByteToWideChar returned "
                "error!"));
    client.SendMessageToApiServer(tooLong.c_str());
    EXPECT_TRUE(
        log.Has("CSkypeApiClient::SendMessageToApiServer(char *): WideCharToMultiByte returned "
                "error!"));
    EXPECT_EQ(peer.EventCount(), before);
    EXPECT_TRUE(peer.Violations().empty());
    peer.Stop();
}

}  // namespace
