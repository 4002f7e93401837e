// The host-controller monitor: a debugging aid for suspend problems. While
// the PC sleeps, a thread watches the UHCI host controller's command and
// status registers (two 16-bit I/O ports at Debug.HCIO and Debug.HCIO + 2)
// and traces every change in letters, a set bit in upper case: command
// "wsr" (force global resume, enter global suspend, run/stop), status
// "hpsrei" (halted, process error, system error, resume detect, error
// interrupt, interrupt), after the count of unchanged reads before it, e.g.
// "0 wSR - Hpsrei" for 0x0009 / 0x0020.
//
// It is the adapter device's sleep observer (power_observer.h): the system
// power handler's OnSystemSleep(state) on sleeping 1 to 3 starts it
// (StartOnSuspend), OnSystemWorking back at working stops it (Stop). Nothing runs unless the driver
// key's DWORDs "Debug.HCMon", "Debug.HCMon.Suspend" and "Debug.HCIO" are all non-zero (ReadOptions,
// with the device's other options). After Stop the thread makes 100 more reads, traces
// "SuspendThread finished..." and ends.
#pragma once

#include <atomic>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/device/power_observer.h"
#include "platform/kernel/kit_registry_key.h"
#include "platform/kernel/kit_thread.h"

class HCMonitor final : public SystemSleepObserver {
  public:
    static constexpr LONG kPassesAfterStop = 100;

    HCMonitor();
    // Tells a running thread to stop and waits for it.
    ~HCMonitor();
    HCMonitor(const HCMonitor&) = delete;
    HCMonitor& operator=(const HCMonitor&) = delete;

    void ReadOptions(KRegistryKey& key);
    // value is kept (not used). A thread still running goes on instead of a
    // second one.
    void StartOnSuspend(ULONG value);
    void Stop() { m_bStop = 1; }
    void OnSystemSleep(ULONG state) override { StartOnSuspend(state); }
    void OnSystemWorking() override { Stop(); }
    bool Running() const { return m_bRunning != 0; }

    cTraceChannel m_Trace;

  private:
    static void Thread(PVOID self);
    void Run();

    KSystemThread m_Thread;
    // Read again by the worker's option reads while a thread may run.
    std::atomic<ULONG> m_IoBase{0};
    std::atomic<ULONG> m_Monitor{0};
    std::atomic<ULONG> m_Suspend{0};
    std::atomic<LONG> m_bStop{0};
    std::atomic<LONG> m_bRunning{0};
    ULONG m_Value = 0;
};
