/*
 * Runs the monitor from start to end. InitInstance first looks for a running monitor and, if there
 * is one, broadcasts the request to it and leaves; otherwise it builds the device and the sheet
 * and stays in DoModal until the sheet ends. Both ways free what they made and return false.
 */
#include "monitor/monitor_app.h"

#include "common/app_manager.h"
#include "common/language_table.h"
#include "common/language_tables.h"
#include "common/program_send.h"
#include "monitor/mirel_device.h"
#include "monitor/monitor_log.h"
#include "monitor/prop_sheet.h"

bool CMirelMonitorApp::InitInstance(const std::string& command_line) {
    CLanguageTable::UseBuiltInTable(kMonitorLanguageTable);
    auto* device = new CMirelDevice(0, APM_APP_ID_MONITOR);
    if (device->IsAppRunning(APM_APP_ID_MONITOR)) {
        const UINT channel = RegisterWindowMessageA(kAppMessageChannel);
        MonitorLogMessage("Sending message to - %x", channel);
        const bool reload = command_line.find("-reload") != std::string::npos;
        m_HandedOver = reload ? MonitorNotifyReload : MonitorNotifyBringToFront;
        // The channel number comes from a registered name, so the running monitor gets the same
        // number and recognizes the broadcast.
        SendToProgram(HWND_BROADCAST, channel, 0, m_HandedOver);
        delete device;
        return false;
    }
    const uint32_t mask = PageMaskFromCommandLine(command_line.c_str());
    MonitorLogMessage("CMD: %s \n", command_line.c_str());
    MonitorLogMessage("Page Mask: %d \n", static_cast<int>(mask));
    MonitorLogMessage("bHideDialog: %d", 0);
    MonitorLogMessage(
        "InitInstance() - Device registry installation path found - starting monitor.");
    auto* sheet = new CPropSheet("Mirel Agent configuration", device, mask);
    // The sheet needs the device to be built and the device sends through the sheet, so the link
    // can only be set now.
    device->AttachLink(sheet);
    if (sheet->InitOk()) {
        MonitorLogMessage(
            "InitInstance() - Monitor page initialized successfully - starting "
            "monitor.");
        sheet->SetVisible(true);
        sheet->DoModal();
    }
    MonitorLogMessage("InitInstance() - Done. Terminating monitor application.");
    // The sheet was built on the device and therefore goes first.
    delete sheet;
    delete device;
    return false;
}

int CMirelMonitorApp::ExitInstance() {
    CLanguageTable::DeleteInstance();
    return 0;
}
