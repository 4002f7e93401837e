// What a program of the system checks as it starts, or before it writes a
// file a person named, so that it can say what is missing or at stake
// instead of running on without it. Each check answers "" when all is well,
// else one line for a person: what is wrong, naming the file or folder, and
// what to do about it.
#pragma once

#include <string>

#include "platform/winbase/windows_types.h"

namespace mirel {

// The registry store at path must exist, be an intact store that can be read
// and written, and hold the adapter's settings (the shipped settings
// imported). Nothing is made or changed.
std::string RegistryProblem(const std::string& path);

// The file at path must be there, a file, not empty and readable; the store
// in it is not looked at.
std::string RegistryFileProblem(const std::string& path);

// What is at path, when it is there, must be a file (not a folder, nor a
// device such as /dev/null) on a file system that is not read-only; when it
// is not there, the nearest folder on its way that is there must take what
// the import makes (the file and the folders missing up to it, or the target
// of a symbolic link): what an import into it needs.
std::string RegistryPlaceProblem(const std::string& path);

// What a failed open or write of the store at path means (code: the store's
// error, ERROR_BADDB for a damaged file; reason: the store's own text).
std::string RegistryStoreProblem(const std::string& path, DWORD code, const std::string& reason);

// The registry store the programs use (MIREL_REGISTRY or its default).
std::string DefaultRegistryProblem();

// Whether the registry's file is named at all: by MIREL_REGISTRY, or by
// default in XDG_DATA_HOME or HOME; "" when it is.
std::string RegistryNameProblem();

// What a program writes to a file a person named.
enum class OutputKind {
    kWav,           // a RIFF WAVE file, whose header is written again as it grows
    kRegistryFile,  // a registry file (mirel-reg export)
};

// A file a person named for a program to write: what is there already is
// replaced only when it is of the kind the program writes, or empty; any
// other file is kept and refused, with how to replace it. A WAV file is a
// file only (its header is written again as it grows); a registry file may
// go to a device or a pipe. "" when nothing is there, or when the open
// itself will name what is wrong (a folder).
std::string OutputFileProblem(const std::string& path, OutputKind kind);

// The pipe folder (MIREL_PIPE_DIR or its default) and the desktop folder in
// it must be private folders of this user (made when missing).
std::string PipeFolderProblem();

// The adapter service (vadov) must serve its pipes in the pipe folder, and
// this process must have a descriptor left to reach them (at its open-file
// limit it says so, not that vadov is missing).
std::string AdapterServiceProblem();

// The folder of drive C (MIREL_DRIVE_C or its default; made when missing)
// must be a folder: the agent keeps its recordings and voice messages there
// and looks for TelTel's library there.
std::string DriveCProblem();

// Says on standard error ("<program>: ...") what keeps a program of the
// system from working as it starts: false when the registry or the pipe
// folder is not fit (the program cannot run); a missing vadov is said once and the program goes on
// (it connects when one serves).
bool ReportStartProblems(const char* program);

}  // namespace mirel
