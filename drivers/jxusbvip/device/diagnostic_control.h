// The adapter's diagnostic and service requests: what Control does with an
// IOCTL_DEVICE_REQUEST whose lengths the entry point (or the monitor device)
// has checked. It serves the USB, register, FIFO, event-capture, load and
// transfer-test requests of the adapter itself and hands every other code to
// the card's request entry (cVoIPHWCard::HandleIoQuery), whose result it
// returns. The result goes into the header's Status.
//
// Requests that change the adapter or reach beyond it (transfers, raw
// control requests, pipe abort and reset, parameters, iso start and stop,
// event masks, FIFO writes, load actions, opening a device, register writes,
// the transfer test's start, stop and parameters) answer
// STATUS_ACCESS_DENIED unless the adapter's driver key holds the DWORD
// option "Debug.Diagnostics" non-zero (read at each request). Reading
// requests stay open.
//
// Busy loops (the DPC loop, DoCLI, the disturber, the modem's property 93)
// last at most kLongestBusyLoopMs.
//
// Meeting points for the device's other parts:
// - the worker raises RestartCount at each restart of the configuration and
//   keeps WorkerRunning non-zero while it runs; it calls DisturberSchedule
//   every round;
// - the client-event DPC runs BusyLoop for its event 4;
// - the tick calls OnInterruptReport with every interrupt report;
// - the device sets the channels (SetChannels) once they exist.
#pragma once

#include <atomic>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/hwcard/voip_io_handler.h"
#include "platform/kernel/kit_fifo.h"
#include "platform/kernel/pnp.h"
#include "platform/usb/usb.h"

class BasicUsbDevice;
class KIsoBidiChannel;
class UsbPipe;

// Request codes the adapter serves itself.
constexpr ULONG CTL_CHECK_DEVICE = 256;
constexpr ULONG CTL_GET_INFO = 257;
constexpr ULONG CTL_TRANSFER_DATA = 258;
constexpr ULONG CTL_TRANSFER_DATA_ASYNC = 259;
constexpr ULONG CTL_GET_STATUS = 260;
constexpr ULONG CTL_SUBMIT_REQUEST = 261;
constexpr ULONG CTL_ABORT_PIPE = 262;
constexpr ULONG CTL_RESET_PIPE = 263;
constexpr ULONG CTL_SET_PARAMETER = 264;
constexpr ULONG CTL_DEBUG_QUERY = 265;
constexpr ULONG CTL_ISO_TRANSFER = 266;
constexpr ULONG CTL_SET_EVENT_MASKS = 267;
constexpr ULONG CTL_READ_EVENTS = 268;
constexpr ULONG CTL_READ_INPUT_FIFO = 269;
constexpr ULONG CTL_WRITE_OUTPUT_FIFO = 270;
constexpr ULONG CTL_DEBUG_ACTION = 271;
constexpr ULONG CTL_OPEN_DEVICE = 272;
constexpr ULONG CTL_READ_REGISTER = 0xF0000000;
constexpr ULONG CTL_WRITE_REGISTER = 0xF0000001;
constexpr ULONG CTL_TEST_START = 0xF0000003;
constexpr ULONG CTL_TEST_STOP = 0xF0000004;
constexpr ULONG CTL_TEST_SET_PARAMS = 0xF0000007;
constexpr ULONG CTL_TEST_GET_PARAMS = 0xF0000008;

constexpr ULONG kLongestBusyLoopMs = 100;
constexpr ULONG kEventFifoBytes = 600;

class DiagnosticControl {
  public:
    explicit DiagnosticControl(BasicUsbDevice& device);
    ~DiagnosticControl();
    DiagnosticControl(const DiagnosticControl&) = delete;
    DiagnosticControl& operator=(const DiagnosticControl&) = delete;

    // One checked request: buffer holds the 32-byte header and its Length
    // data bytes (length = 32 + Length); who: the handle it came through.
    // PASSIVE_LEVEL. The request's result.
    NTSTATUS Control(UCHAR* buffer, ULONG length, const VoipRequester& who);
    // Whether a code is refused without the option.
    static bool IsGuarded(ULONG code);

    // ---- Meeting points ----
    void SetChannels(KIsoBidiChannel* modem, KIsoBidiChannel* voice) {
        m_Channels[0] = modem;
        m_Channels[1] = voice;
    }
    void OnInterruptReport(ULONG report);
    // Spins ms (at most kLongestBusyLoopMs) milliseconds: the DPC's event 4.
    void BusyLoop(ULONG ms);
    void DisturberSchedule();
    std::atomic<LONG> RestartCount{0};
    std::atomic<LONG> WorkerRunning{0};
    ULONG CurrentAlternateSetting() const;

  private:
    struct Request;
    NTSTATUS GetInfo(Request& r);
    NTSTATUS TransferData(Request& r, bool async);
    // Sends urb with a completion and waits until it has run; with
    // timeoutMs > 0 each time out aborts pipe and fails the transfer.
    NTSTATUS SubmitAndWait(const UsbPipe& pipe, PURB urb, ULONG timeoutMs);
    NTSTATUS GetStatus(Request& r);
    NTSTATUS SubmitRequest(Request& r);
    NTSTATUS PipeRequest(Request& r, USHORT function);
    NTSTATUS SendPipeRequest(const UsbPipe& pipe, USHORT function);
    NTSTATUS SetParameter(Request& r);
    NTSTATUS IsoTransfer(Request& r);
    NTSTATUS SetEventMasks(Request& r);
    NTSTATUS ReadEvents(Request& r);
    NTSTATUS MoveFifo(Request& r, bool write);
    NTSTATUS DebugAction(Request& r);
    NTSTATUS OpenDevice(Request& r);
    NTSTATUS ReadRegister(Request& r);
    NTSTATUS WriteRegister(Request& r);
    // Enables the first interface of class guid registered for the adapter,
    // active or not.
    void EnableDeviceInterface(const GUID& guid);
    NTSTATUS TestRequest(Request& r);
    // The bus's frame length: take or release its control, read it, change
    // it one bit time down or up (the new length into *length).
    NTSTATUS FrameLengthControl(bool take);
    NTSTATUS GetFrameLength(ULONG* length);
    NTSTATUS ChangeFrameLength(bool down, ULONG* length);
    void DoCLI(ULONG ms);
    bool Allowed();

    BasicUsbDevice& m_Device;
    cTraceChannel& m_Trace;
    KIsoBidiChannel* m_Channels[2] = {nullptr, nullptr};
    std::atomic<LONG> m_BusyPipes{0};
    std::atomic<ULONG> m_EventCapture{0};
    KLockableFifo<UCHAR> m_Events;
    // The disturber: duration and period in ms, next due time (0: off).
    std::atomic<ULONG> m_DisturbDuration{0};
    std::atomic<ULONG> m_DisturbPeriod{0};
    std::atomic<int64_t> m_DisturbDue{0};
};
