// Provisional pool: plain system allocation until the pool proper lands.
#include "drivers/jxusbvip/base/osdep.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "drivers/jxusbvip/base/trace.h"
#include "platform/clock/clock.h"

LONG g_DspTraceLevel = 0;

BOOLEAN SDAllocMainPool() { return TRUE; }
void SDFreeMainPool() {}
void* SDAllocMemory(size_t size) { return size ? std::calloc(1, size) : nullptr; }
void SDFreeMemory(void* pointer) { std::free(pointer); }
void SDPrintMemoryInfo(const char*) {}
ULONG SDCountUnfreedBlocks() { return 0; }
void SDReportUnfreedBlocks() {}
BOOLEAN SDCheckBlockOrder() { return TRUE; }
ULONG SDPoolUse(int) { return 0; }
ULONG SDPoolPeak(int) { return 0; }

int64_t GetTimeInMs() {
    int64_t freq = mirel::clock::PerformanceFrequency() / 1000;
    return mirel::clock::PerformanceCounter() / freq;
}

void SDPrint(const char* format, ...) {
    char line[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    DspTrace("%s", line);
}

void* SDPoolObject::operator new(size_t size) {
    void* p = SDAllocMemory(size);
    if (!p) throw std::bad_alloc();
    return p;
}
void* SDPoolObject::operator new[](size_t size) { return operator new(size); }
void SDPoolObject::operator delete(void* p) noexcept { SDFreeMemory(p); }
void SDPoolObject::operator delete[](void* p) noexcept { SDFreeMemory(p); }
