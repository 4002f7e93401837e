// The device's trace line: gated by the device's level (its "UsbDevice"
// channel), printed through the driver's channel "UsbDriver". For the
// device's own source files.
#pragma once

#include "drivers/jxusbvip/base/trace.h"

#define DEV_TRACE(n, ...)                                               \
    do {                                                                \
        if (m_Trace.m_Level >= (n)) g_DriverChannel.Print(__VA_ARGS__); \
    } while (0)
