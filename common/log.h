// The program's debug log.
//
// Call sites log with LogMessage (level-0 lines, always written) or
// LOG_TRACE (written only when LogVerbosity is above 1, which it never is in
// the programs); nothing is formatted when no line would be written.
//
// Where lines go is chosen per machine by the registry, never by the
// program: HKEY_LOCAL_MACHINE\Software\Quarnel\Ostrel, values DebugType
// (0 none, 1 debug device, 2 debugger = standard error, 3 file, 4 recorder
// agent; others count as 0), DebugFile (type 3) and DebugLevel. Each line
// reads "{<LogModuleName>} <message>", at most 512 bytes with its ending.
// The settings are read only in a program that has named itself
// (LogModuleName not empty); the library's own tests never touch them.
//
// Tests capture the messages with LogSetSink (log_capture.h): the capture
// sees each LogMessage text, without prefix or line end, whatever the sink.
#pragma once

#include <cstdarg>

#include "platform/winbase/windows_types.h"

// Trace lines are written only above 1; the programs keep 0.
extern int LogVerbosity;
// "MirelAgent", "MirelMonitor" or "Callmux"; set by the program at start-up.
extern const char* LogModuleName;

// Receives each LogMessage text, without line end, at most 1039 characters.
using LogSink = void (*)(const char* line, void* user);
void LogSetSink(LogSink sink, void* user);

// Formats into at most 1039 characters and writes it as LogPrintf("%s\n").
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Initialises when needed, then LogVPrintf.
void LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// At most 511 characters of message, as "{module} message" cut so the line
// and its sink's ending fit 512 bytes, to the sink of the current type.
void LogVPrintf(const char* format, va_list args);
// Once per process: reads the settings, opens the sink, writes
// "Log Started Succesfully!". Returns 1.
int LogInit();
// Closes the file and releases the sink; the next line initialises again.
void LogClose();
void LogReadSettings();
DWORD LogGetLevel();
void LogShutdown();

#define LOG_TRACE(...)                                 \
    do {                                               \
        if (LogVerbosity > 1) LogMessage(__VA_ARGS__); \
    } while (0)
