// vadov: the kernel host and the adapter service (vadov --help).
//
// Runs the kernel layer on the real clock with the adapter's USB driver and
// the simulated adapter on its bus (host/usb_adapter_host.h), the
// device-request endpoint for other programs, the adapter service's
// pipes (VADOV\IOMAN, VADOV\HWENUM, VADOV\CALLMUX) and the virtual audio
// device's endpoints (VoIPAudio\Wave1, VoIPAudio\Wave2). The simulated world
// (telephone and line) takes commands on \\.\PIPE\VADOV\WORLD
// (host/world_control.h).
//
// Before it loads a driver it checks the registry and the pipe folder
// (common/start_checks.h, start_checks.h) and refuses to start, saying why, when either is not fit.
// Standard error carries its status lines ("VADOV: ready" once everything
// serves) and its errors; the drivers' trace and the service's log lines go
// to the trace file (trace_log.h). SIGTERM or SIGINT ends it cleanly.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/pipe_folder_mark.h"
#include "common/start_checks.h"
#include "common/stop_signals.h"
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
#include "host/vadov/start_checks.h"
#include "host/vadov/trace_log.h"
#include "host/vadov/vadov_options.h"
#include "host/world_control.h"
#include "platform/clock/clock.h"
#include "platform/kernel/unicode_string.h"
#include "platform/winbase/registry_store.h"

namespace {

using mirel::vadov::TraceLog;

TraceLog g_trace;

void Error(const std::string& text) {
    g_trace.Status("vadov: " + text);
}

// The trace goes to its file from here on: the service's log lines, the
// drivers' trace (what a debug-output device would show, taken beside the
// recorder agent's trace channel), and the kernel debugger's copy of it,
// which the capture already holds.
void RouteTrace() {
    LogSetSink([](const char* line, void*) { g_trace.Line(line); }, nullptr);
    mirel::trace::SetCaptureSink([](const char* line) { g_trace.Trace(line); });
    mirel::trace::SetKernelDebuggerOutput([](const char*) {});
}

// The three drivers: the recorder agent (an automatic-start service, so
// first), the virtual audio driver (installed before the adapter's device
// reports its child audio device, so Plug and Play starts it there) and the
// adapter's USB driver with the adapter on its bus.
class Drivers {
  public:
    explicit Drivers(const mirel::host::TelephoneOptions& telephone) : adapter_(telephone) {
        RtlInitUnicodeString(&recorder_, kMrlRecAgentServicePath);
    }

    bool Start(const std::string& ear, std::string& error) {
        mirel::win32::SetDeviceBackend(&backend_);
        MrlRecAgentRegisterService();
        const NTSTATUS loaded = ZwLoadDriver(&recorder_);
        if (!NT_SUCCESS(loaded))
            Error("the recorder agent driver could not be loaded (status " + Hex(loaded) +
                  "); calls are not recorded");
        const NTSTATUS installed = JxvadInstall(&jxvad_);
        if (!NT_SUCCESS(installed))
            Error("the virtual audio driver could not be loaded (status " + Hex(installed) +
                  "); softphones get no audio device");
        adapter_.SetBusLog([](const std::string& line) { LogMessage("%s", line.c_str()); });
        if (!adapter_.Start(error)) {
            error = "the adapter did not start: " + error;
            return false;
        }
        int why = 0;
        if (!ear.empty() && !adapter_.RecordEar(ear, &why)) {
            error = "cannot write what the telephone hears to " + ear + " (" +
                    (why != 0 ? std::strerror(why) : "it cannot be written") + ")";
            return false;
        }
        return true;
    }

    void Stop() {
        adapter_.RecordEar("");
        adapter_.Stop();
        JxvadUninstall(jxvad_);
        RecAgentDisconnect();
        ZwUnloadDriver(&recorder_);
        mirel::win32::SetDeviceBackend(nullptr);
    }

    mirel::host::UsbAdapterHost& Adapter() { return adapter_; }
    mirel::host::KernelDeviceBackend& Backend() { return backend_; }

  private:
    static std::string Hex(NTSTATUS status) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
        return text;
    }

    mirel::host::KernelDeviceBackend backend_;
    UNICODE_STRING recorder_{};
    PDRIVER_OBJECT jxvad_ = nullptr;
    mirel::host::UsbAdapterHost adapter_;
};

// The service's pipes, the device-request endpoint, the world's control
// socket and the audio endpoints.
class Services {
  public:
    explicit Services(Drivers& drivers)
        : endpoint_(drivers.Backend(), &services_),
          world_(&drivers.Adapter()),
          wave1_(u"Wave1", "VoIPAudio\\Wave1"),
          wave2_(u"Wave2", "VoIPAudio\\Wave2") {
        world_.AddEndpoint(&wave1_);
        world_.AddEndpoint(&wave2_);
    }

    // False with the pipe that could not be served (the ones before it serve).
    bool Start(std::string& error) {
        mirel::win32::SetServiceBackend(&services_);
        const std::pair<const char*, std::function<bool()>> steps[] = {
            {"VADOV\\DEVICE", [this] { return endpoint_.Start(); }},
            {"VADOV\\HWENUM", [this] { return hwenum_.Start(); }},
            {"VADOV\\CALLMUX", [this] { return callmux_.Start(); }},
            {"VADOV\\WORLD", [this] { return world_.Start(); }},
            {"VoIPAudio\\Wave1", [this] { return wave1_.Start(); }},
            {"VoIPAudio\\Wave2", [this] { return wave2_.Start(); }},
            // Last: a program that hears of the adapter on the I/O manager's
            // pipe goes on at once to the enumerator and the audio devices.
            {"VADOV\\IOMAN", [this] { return ioman_.Start(); }},
        };
        for (const auto& [pipe, start] : steps) {
            if (start()) continue;
            error = std::string("the pipe \\\\.\\pipe\\") + pipe + " cannot be served";
            return false;
        }
        return true;
    }

    void Stop() {
        wave2_.Stop();
        wave1_.Stop();
        world_.Stop();
        ioman_.Stop();
        hwenum_.Stop();
        callmux_.Stop();
        endpoint_.Stop();
        mirel::win32::SetServiceBackend(nullptr);
    }

  private:
    mirel::host::KernelServiceBackend services_;
    mirel::host::DeviceEndpoint endpoint_;
    mirel::host::IomanService ioman_;
    mirel::host::HwEnumService hwenum_;
    mirel::host::CallmuxService callmux_;
    mirel::host::WorldControl world_;
    mirel::host::AudioEndpoint wave1_;
    mirel::host::AudioEndpoint wave2_;
};

// The options in force: the environment carries the registry and the pipe
// folder to every part. False (and 2 in *code) on a usage error, or after
// --help (0).
bool TakeOptions(int argc, char** argv, mirel::vadov::Options& options, int* code) {
    std::string error;
    if (!mirel::vadov::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options,
                                    error)) {
        std::fprintf(stderr, "vadov: %s\n", error.c_str());
        mirel::vadov::PrintUsage(stderr, false);
        *code = 2;
        return false;
    }
    if (options.help) {
        mirel::vadov::PrintUsage(stdout, true);
        *code = 0;
        return false;
    }
    if (!options.registry.empty()) setenv("MIREL_REGISTRY", options.registry.c_str(), 1);
    if (!options.pipeDir.empty()) setenv("MIREL_PIPE_DIR", options.pipeDir.c_str(), 1);
    return true;
}

// The registry, the pipe folder (into *pipes) and the trace file, each fit
// for use; says where they are. False after saying what is wrong.
bool PrepareFiles(const mirel::vadov::Options& options, std::string* pipes_out) {
    const std::string registry = mirel::registry::Store::DefaultPath();
    std::string problem = mirel::DefaultRegistryProblem();
    std::string& pipes = *pipes_out;
    if (problem.empty()) problem = mirel::vadov::PipeFolderProblem(&pipes);
    if (problem.empty()) problem = mirel::vadov::RegistryClaimProblem(registry);
    const std::string trace =
        options.trace.empty() ? mirel::vadov::DefaultTracePath(registry) : options.trace;
    if (!problem.empty() || !g_trace.Open(trace, problem)) {
        Error(problem);
        return false;
    }
    g_trace.Status("VADOV: registry " + registry + ", pipes in " + pipes + ", trace " +
                   (trace == "-" ? std::string("on standard error") : "in " + trace));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    mirel::vadov::Options options;
    int code = 0;
    if (!TakeOptions(argc, argv, options, &code)) return code;
    // Every thread inherits the mask; main takes the signals with sigwait.
    // A signal that comes while vadov starts ends it once it serves, as
    // cleanly as later.
    sigset_t signals = BlockStopSignals();
    std::string pipes;
    if (!PrepareFiles(options, &pipes)) return 1;
    RouteTrace();
    mirel::clock::UseReal();

    Drivers drivers(options.telephone);
    std::string error;
    if (!drivers.Start(options.ear, error)) {
        Error(error);
        drivers.Stop();
        return 1;
    }
    Services services(drivers);
    if (!services.Start(error)) {
        Error(error);
        services.Stop();
        drivers.Stop();
        return 1;
    }
    // While it serves, its pipes' folder is marked: a program that finds
    // them removed is told that this vadov runs on without them. The mark
    // goes before the pipes do.
    mirel::PipeFolderMark served;
    served.Hold(pipes);
    g_trace.Status("VADOV: ready");

    int signal = 0;
    sigwait(&signals, &signal);
    served.Release();
    g_trace.Status("VADOV: stopping");
    services.Stop();
    drivers.Stop();
    g_trace.Status("VADOV: stopped");
    return 0;
}
