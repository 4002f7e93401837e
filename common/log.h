// The program's log: level-0 lines and trace lines.
//
// Call sites log with LogMessage (always written when a sink is set) or
// LOG_TRACE (written only when LogVerbosity is above 1, which it never is in
// the programs). Nothing is formatted when no line would be written. Where
// lines go is the sink: none by default; the programs set theirs at start-up
// and tests capture lines to assert them.
#pragma once

// Trace lines are written only above 1; the programs keep 0.
extern int LogVerbosity;

// Receives each line, without line end, at most 1039 characters.
using LogSink = void (*)(const char* line, void* user);
void LogSetSink(LogSink sink, void* user);

void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define LOG_TRACE(...)                                 \
    do {                                               \
        if (LogVerbosity > 1) LogMessage(__VA_ARGS__); \
    } while (0)
