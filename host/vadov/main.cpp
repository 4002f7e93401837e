// vadov: the kernel host and the adapter service.
//
//   vadov [--registry FILE] [--pipe-dir DIR] [--ear FILE.wav]
//         [--answer-after-rings N] [--hangup-after SECONDS]
//
// Runs the kernel layer on the real clock with the adapter's USB driver and
// the simulated adapter on its bus (host/usb_adapter_host.h), the
// device-request endpoint for other programs, the adapter service's
// pipes (VADOV\IOMAN, VADOV\HWENUM, VADOV\CALLMUX) and the virtual audio
// device's endpoints (VoIPAudio\Wave1, VoIPAudio\Wave2). --registry and
// --pipe-dir choose the registry file and the pipe directory (as
// MIREL_REGISTRY and MIREL_PIPE_DIR do); --ear writes what the telephone
// hears as a WAV file at the codec's rate; the simulated telephone lifts its
// handset after N rings and hangs up S seconds later. Prints "VADOV: ready" when
// everything serves; SIGTERM or SIGINT ends it cleanly. The service's and
// the USB bus's log lines and the drivers' trace lines go to standard error.
// The simulated world (telephone and line) takes commands on
// \\.\PIPE\VADOV\WORLD (host/world_control.h).
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/log.h"
#include "drivers/MrlRecAgent/mrl_rec_agent_device.h"
#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/hwcard/rec_agent_link.h"
#include "drivers/jxvad/jxvad_adapter.h"
#include "host/audio_endpoint.h"
#include "host/callmux_service.h"
#include "host/device_endpoint.h"
#include "host/hwenum_service.h"
#include "host/ioman_service.h"
#include "host/kernel_device_backend.h"
#include "host/kernel_service_backend.h"
#include "host/usb_adapter_host.h"
#include "host/world_control.h"
#include "platform/clock/clock.h"
#include "platform/kernel/unicode_string.h"

namespace {

std::mutex g_logMutex;

void PrintLine(const char* line, void*) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
}

// The drivers' trace lines (what a debug-output device would show), beside
// the recorder agent's trace channel, where the adapter's driver sends them.
void PrintTrace(const char* line) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::fputs(line, stderr);
    std::fflush(stderr);
}

// The usage text on out; 0 when asked for with --help (stdout), else 2.
int Usage(std::FILE* out = stderr) {
    std::fprintf(out,
                 "usage: vadov [--registry FILE] [--pipe-dir DIR] [--ear FILE.wav]\n"
                 "             [--answer-after-rings N] [--hangup-after SECONDS]\n");
    return out == stdout ? 0 : 2;
}

bool ParseCount(const char* text, uint32_t* out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || *end != 0 || v > 1000000) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool ParseSeconds(const char* text, uint32_t* ms) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != 0 || !(v >= 0) || v > 86400) return false;
    *ms = static_cast<uint32_t>(v * 1000.0 + 0.5);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        return Usage(stdout);
    }
    std::string earPath;
    mirel::host::TelephoneOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value == nullptr) return Usage();
        ++i;
        if (arg == "--registry") {
            setenv("MIREL_REGISTRY", value, 1);
        } else if (arg == "--pipe-dir") {
            setenv("MIREL_PIPE_DIR", value, 1);
        } else if (arg == "--ear") {
            earPath = value;
        } else if (arg == "--answer-after-rings") {
            if (!ParseCount(value, &options.answerAfterRings)) return Usage();
        } else if (arg == "--hangup-after") {
            if (!ParseSeconds(value, &options.hangupAfterMs)) return Usage();
        } else {
            return Usage();
        }
    }

    // Every thread inherits the mask; main takes the signals with sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    LogSetSink(&PrintLine, nullptr);
    mirel::trace::SetCaptureSink(&PrintTrace);
    mirel::clock::UseReal();

    mirel::host::KernelDeviceBackend backend;
    mirel::win32::SetDeviceBackend(&backend);
    // The recorder agent is an automatic-start service: it comes first.
    MrlRecAgentRegisterService();
    UNICODE_STRING recorder;
    RtlInitUnicodeString(&recorder, kMrlRecAgentServicePath);
    if (!NT_SUCCESS(ZwLoadDriver(&recorder)))
        std::fprintf(stderr, "vadov: the recorder agent driver could not be loaded\n");
    // The virtual audio driver is installed before the adapter's device
    // reports its child audio device, so Plug and Play starts it there.
    PDRIVER_OBJECT jxvad = nullptr;
    if (!NT_SUCCESS(JxvadInstall(&jxvad)))
        std::fprintf(stderr, "vadov: the virtual audio driver could not be loaded\n");
    mirel::host::UsbAdapterHost adapter(options);
    adapter.SetBusLog([](const std::string& line) { LogMessage("%s", line.c_str()); });
    std::string error;
    if (!adapter.Start(error) || (!earPath.empty() && !adapter.RecordEar(earPath))) {
        if (error.empty()) error = "cannot write " + earPath;
        std::fprintf(stderr, "vadov: %s\n", error.c_str());
        adapter.Stop();
        JxvadUninstall(jxvad);
        ZwUnloadDriver(&recorder);
        return 1;
    }
    auto stop_drivers = [&] {
        adapter.RecordEar("");
        adapter.Stop();
        JxvadUninstall(jxvad);
        RecAgentDisconnect();
        ZwUnloadDriver(&recorder);
    };
    mirel::host::KernelServiceBackend services;
    mirel::win32::SetServiceBackend(&services);
    mirel::host::DeviceEndpoint endpoint(backend, &services);
    mirel::host::IomanService ioman;
    mirel::host::HwEnumService hwenum;
    mirel::host::CallmuxService callmux;
    mirel::host::WorldControl world(&adapter);
    mirel::host::AudioEndpoint wave1(u"Wave1", "VoIPAudio\\Wave1");
    mirel::host::AudioEndpoint wave2(u"Wave2", "VoIPAudio\\Wave2");
    world.AddEndpoint(&wave1);
    world.AddEndpoint(&wave2);
    if (!endpoint.Start() || !ioman.Start() || !hwenum.Start() || !callmux.Start() ||
        !world.Start() || !wave1.Start() || !wave2.Start()) {
        std::fprintf(stderr, "vadov: the service's pipes cannot be served (another vadov?)\n");
        wave2.Stop();
        wave1.Stop();
        world.Stop();
        callmux.Stop();
        hwenum.Stop();
        ioman.Stop();
        endpoint.Stop();
        stop_drivers();
        return 1;
    }
    LogMessage("VADOV: ready");

    int signal = 0;
    sigwait(&signals, &signal);
    LogMessage("VADOV: stopping");
    wave2.Stop();
    wave1.Stop();
    world.Stop();
    ioman.Stop();
    hwenum.Stop();
    callmux.Stop();
    endpoint.Stop();
    stop_drivers();
    mirel::win32::SetDeviceBackend(nullptr);
    mirel::win32::SetServiceBackend(nullptr);
    LogMessage("VADOV: stopped");
    return 0;
}
