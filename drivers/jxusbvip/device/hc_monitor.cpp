/*
 * Polls two I/O ports from a system thread and traces a line when either value differs from the
 * read before. StartOnSuspend claims m_bRunning and starts Thread, which calls Run; Run loops
 * until m_bStop has been set for a number of passes. Thread then clears m_bRunning and ends
 * itself. The flags are atomics because the callers and the thread use them without a lock.
 */
#include "drivers/jxusbvip/device/hc_monitor.h"

#include "platform/kernel/interlocked.h"
#include "platform/kernel/poll.h"
#include "platform/kernel/port_io.h"

HCMonitor::HCMonitor() : m_Trace("HCMonitor") {}

HCMonitor::~HCMonitor() {
    // A thread nobody stopped (the adapter went while the PC slept) would
    // poll for ever: stop it before waiting for it. Its last reads watch
    // the clock, so the wait lets time run.
    m_bStop = 1;
    while (m_bRunning != 0) mirel::kernel::PollPass();
    m_Thread.Wait();
}

void HCMonitor::ReadOptions(KRegistryKey& key) {
    auto read = [&key](PCWSTR name) {
        ULONG v = 0;
        if (!NT_SUCCESS(key.QueryValue(name, v))) v = 0;
        return v;
    };
    m_Monitor = read(u"Debug.HCMon");
    m_Suspend = read(u"Debug.HCMon.Suspend");
    m_IoBase = read(u"Debug.HCIO");
}

void HCMonitor::StartOnSuspend(ULONG value) {
    m_Value = value;
    if (m_Monitor == 0 || m_Suspend == 0 || m_IoBase == 0) return;
    // Cleared before the exchange, so a thread still counting down its last passes goes on
    // watching.
    m_bStop = 0;
    if (InterlockedExchange(&m_bRunning, 1) != 0) return;
    // The former thread may have cleared m_bRunning without having ended yet; m_Thread is used
    // again only after it has.
    m_Thread.Wait();
    if (!NT_SUCCESS(m_Thread.Start(Thread, this, THREAD_ALL_ACCESS))) m_bRunning = 0;
}

namespace {

// The register texts: command into cmd (4 bytes), status into sts (7).
void Describe(USHORT command, USHORT status, char cmd[4], char sts[7]) {
    // Bits in the order of the letters; taking 32 from a lower-case ASCII letter gives the
    // capital, so status 0x0024 reads "HpsRei".
    static const struct {
        int bit;
        char letter;
    } kCommand[] = {{4, 'w'}, {3, 's'}, {0, 'r'}},
      kStatus[] = {{5, 'h'}, {4, 'p'}, {3, 's'}, {2, 'r'}, {1, 'e'}, {0, 'i'}};
    for (int i = 0; i < 3; ++i)
        cmd[i] = static_cast<char>((command >> kCommand[i].bit) & 1 ? kCommand[i].letter - 32
                                                                    : kCommand[i].letter);
    cmd[3] = '\0';
    for (int i = 0; i < 6; ++i)
        sts[i] = static_cast<char>((status >> kStatus[i].bit) & 1 ? kStatus[i].letter - 32
                                                                  : kStatus[i].letter);
    sts[6] = '\0';
}

}  // namespace

void HCMonitor::Thread(PVOID self) {
    auto* monitor = static_cast<HCMonitor*>(self);
    monitor->Run();
    InterlockedExchange(&monitor->m_bRunning, 0);
    monitor->m_Thread.Terminate(STATUS_SUCCESS);
}

void HCMonitor::Run() {
    TRACE_CH(m_Trace, 0, "SuspendThread started...");
    // Taken once, so a later ReadOptions does not move the ports under a running thread.
    const ULONG base = m_IoBase;
    auto* commandPort = reinterpret_cast<PUSHORT>(static_cast<uintptr_t>(base));
    auto* statusPort = reinterpret_cast<PUSHORT>(static_cast<uintptr_t>(base + 2));
    LONG remaining = kPassesAfterStop;
    USHORT previousCommand = 0;
    USHORT previousStatus = 0;
    long unchanged = 0;
    for (;;) {
        // The countdown moves only in passes that find m_bStop set; the pass that reaches 0 reads
        // nothing.
        if (m_bStop != 0 && --remaining == 0) break;
        const USHORT command = READ_PORT_USHORT(commandPort);
        const USHORT status = READ_PORT_USHORT(statusPort);
        if (command == previousCommand && status == previousStatus) {
            ++unchanged;
        } else {
            previousCommand = command;
            previousStatus = status;
            char cmd[4];
            char sts[7];
            Describe(command, status, cmd, sts);
            TRACE_CH(m_Trace, 0, "%ld %s - %s", unchanged, cmd, sts);
            // The read that brought the change is not counted: a state seen in 10 reads gives 9 in
            // the next line.
            unchanged = 0;
        }
        // No wait between reads; on the virtual clock one read per
        // millisecond that passes.
        mirel::kernel::WatchPass();
    }
    TRACE_CH(m_Trace, 0, "SuspendThread finished...");
}
