// The monitor's log lines: formatted into at most 255 characters, a line
// feed appended, handed to the shared debug log (which adds "MirelMonitor").
#pragma once

void MonitorLogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
