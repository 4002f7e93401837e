// For tests: collects the driver's trace lines printed while alive.
#pragma once

#include <string>
#include <vector>

#include "drivers/jxusbvip/base/trace.h"

struct TestTraceLines {
    TestTraceLines() {
        mirel::trace::SetCaptureSink([this](const char* line) { lines.emplace_back(line); });
    }
    ~TestTraceLines() { mirel::trace::SetCaptureSink({}); }
    TestTraceLines(const TestTraceLines&) = delete;
    TestTraceLines& operator=(const TestTraceLines&) = delete;

    // Whether a line holds text.
    bool Has(const std::string& text) const {
        for (const std::string& l : lines) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // How many lines hold text.
    size_t Count(const std::string& text) const {
        size_t n = 0;
        for (const std::string& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    std::vector<std::string> lines;
};
