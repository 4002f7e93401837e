// The monitor's pages and dialogs as a user meets them, worked through the
// inspection requests mirel-monitor-cli sends: their text renderings kept as
// golden files (MIREL_UPDATE_GOLDEN=1 writes them anew), and the table of
// cases in testdata/page_cases.txt (its format is at its top).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/softphone_type.h"
#include "monitor/monitor_ui_test_support.h"
#include "protocol/imm_codes.h"

namespace {

using monitor_testing::MonitorWorld;
using monitor_testing::RunningMonitor;

std::string TestData(const std::string& name) {
    const char* source = getenv("MIREL_SOURCE_DIR");
    return std::string(source != nullptr ? source : ".") + "/monitor/testdata/" + name;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The registry line of a SoftPhoneType supporting the given softphones and
// selecting one of them.
std::string SoftphoneLine(DWORD selected, std::initializer_list<DWORD> supported) {
    uint8_t raw[8] = {};
    CSoftPhoneTypeMask mask(raw);
    for (DWORD i : supported) mask.SetSupported(i);
    mask.Select(selected);
    std::string line = "\"SoftPhoneType\"=hex:";
    for (int i = 0; i < 8; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, i == 0 ? "%02x" : ",%02x", raw[i]);
        line += b;
    }
    return line + "\n";
}

IMM Event(uint32_t type, uint32_t message, uint32_t info) {
    IMM imm = mirel::protocol::ImmZero();
    imm.Type = type;
    imm.Message = message;
    imm.Info = info;
    return imm;
}

const std::string kSkype = "[Config\\General]\n" + SoftphoneLine(0, {0, 1, 4, 8});
const std::string kBranding =
    "[]\n\"ProductName\"=\"Dovecall Gateway\"\n\"SWVersion\"=\"2.4.1\"\n"
    "\"AppProviderName\"=\"Mirel\"\n\"ProviderURL\"=\"http://www.example.com\"\n"
    "\"ShowLogoText\"=dword:00000001\n\"MonitorAppTitle\"=\"Mirel Agent configuration\"\n"
    "\"ApplicationName\"=\"MirelAgent\"\n";
const std::string kRingButton = "[Config\\General]\n\"RingGenButtonEnable\"=dword:00000001\n";

// Configure, then each page of the sheet.
std::string Pages(RunningMonitor& m) {
    m.Call([](CPropSheet& s) { s.OnConfigure(); });
    std::string out;
    const std::string first = m.Ask("show");
    out += first;
    for (int page = 1; first.find("items=[") != std::string::npos && page < 3; ++page) {
        if (m.Ask("select 12320 " + std::to_string(page)).rfind("ok", 0) != 0) break;
        out += m.Ask("show");
    }
    return out;
}

// The tray icon without its window and callback numbers, which depend on
// what ran before in the process.
std::string Tray(RunningMonitor& m) {
    std::string line = m.Ask("tray", m.SheetWindow());
    const size_t from = line.find(" window=");
    const size_t to = line.find(" image=");
    if (from != std::string::npos && to != std::string::npos) line.erase(from, to - from);
    return line;
}

struct GoldenCase {
    const char* file;
    std::string settings;
    bool low_cost;
    std::function<std::string(RunningMonitor&)> render;
};

TEST(MonitorGolden, Renderings) {
    const GoldenCase cases[] = {
        {"pages.txt", kSkype + kBranding + kRingButton, false, Pages},
        {"low_cost.txt", kSkype + kBranding, true, Pages},
        {"translation_off.txt",
         kSkype + kBranding + kRingButton + "[]\n\"DoNotTranslate\"=dword:00000001\n", false,
         Pages},
        {"call_active.txt", kSkype + kBranding, false,
         [](RunningMonitor& m) {
             m.Feed(Event(1, NOTIFY_OPEN_DEVICE, 0));
             m.Feed(Event(0, CALL_STATUS_INPROGRESS, 0));
             return Pages(m);
         }},
        {"ring_dialog.txt", kSkype + kBranding + kRingButton, false,
         [](RunningMonitor& m) {
             m.Call([](CPropSheet& s) { s.OnConfigure(); });
             std::string out = m.Ask("click 2025");  // Advanced opens the modal dialog
             out += m.Ask("show");
             out += m.Ask("click 2");
             return out;
         }},
        {"customer_dialog.txt", kSkype + kBranding + "[]\n\"MonitorCustomerGUI\"=dword:00000001\n",
         false,
         [](RunningMonitor& m) {
             m.Call([](CPropSheet& s) { s.OnConfigure(); });
             return m.Ask("show");
         }},
        {"answering_machine_dialog.txt", kBranding + "[Config\\General]\n" + SoftphoneLine(8, {8}),
         false,
         [](RunningMonitor& m) {
             m.Call([](CPropSheet& s) { s.OnConfigure(); });
             return m.Ask("show");
         }},
        {"about_dialog.txt", kSkype + kBranding, false,
         [](RunningMonitor& m) {
             m.Begin([](CPropSheet& s) { s.OnAbout(); });
             std::string out = m.Ask("show");
             out += m.Ask("click 1");
             return out;
         }},
        {"tray.txt", kSkype, false,
         [](RunningMonitor& m) {
             const IMM steps[] = {
                 Event(1, NOTIFY_OPEN_DEVICE, 0),   Event(3, NotifyAgentStatus, 1),
                 Event(1, NOTIFY_HOOK_STATE, 0),    Event(1, NOTIFY_HOOK_STATE, 2),
                 Event(0, CALL_STATUS_RINGING, 0),  Event(0, CALL_STATUS_INPROGRESS, 0),
                 Event(0, CALL_STATUS_FINISHED, 0), Event(3, NotifyAgentStatus, 6),
             };
             std::string out = Tray(m);
             for (const IMM& imm : steps) {
                 m.Feed(imm);
                 out += Tray(m);
             }
             return out;
         }},
    };
    const bool update = getenv("MIREL_UPDATE_GOLDEN") != nullptr;
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.file);
        MonitorWorld world(c.settings, c.low_cost);
        std::string rendering;
        {
            RunningMonitor monitor;
            rendering = c.render(monitor);
            EXPECT_EQ(monitor.TakeBoxes(), std::vector<std::string>{});
        }
        const std::string path = TestData(std::string("golden/") + c.file);
        if (update) {
            std::ofstream(path) << rendering;
            continue;
        }
        EXPECT_EQ(rendering, ReadFile(path)) << "rendering:\n" << rendering;
    }
}

}  // namespace
