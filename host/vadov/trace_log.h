// Where vadov writes: the trace (the drivers' trace lines, the service's
// and the bus's log lines) to a file of its own or to standard error, and
// its status lines and errors to standard error (and into the trace file as
// well, so that the file reads as a whole).
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace mirel::vadov {

class TraceLog {
  public:
    ~TraceLog() { Close(); }

    // "-": standard error; else the file, made afresh, readable by its owner
    // only. False with the reason.
    bool Open(const std::string& path, std::string& error);
    void Close();

    // One trace line as the driver prints it (with its line end).
    void Trace(const char* text);
    // One log line (without line end).
    void Line(const char* text);
    // A status line or an error: on standard error, and in the file.
    void Status(const std::string& text);

  private:
    // Says once on standard error that the file takes no more lines (a full
    // disk), with the system's reason, when the last write to out failed.
    // Called with the mutex held.
    void CheckWritten(std::FILE* out);

    std::mutex mutex_;
    std::FILE* file_ = nullptr;  // standard error when no file is open
    std::string path_;
    bool failure_said_ = false;
};

}  // namespace mirel::vadov
