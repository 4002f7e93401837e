// The note a call recorder keeps of the recording it is writing, so that
// when the agent starts again after being killed or crashing in the middle
// of a recording, that file (and no other) is given the sizes of its length.
//
// A note is a small file in a folder of the recorder's own on drive C
// (kNotesFolder), outside every recordings folder: written when a recording
// file has been created, removed when it is finished. It names the file (its
// path, device and inode, so a file put in its place later is not taken for
// it) and the process writing it (process id, that process's start and the
// boot it ran in, so a writer that still runs, stopped or not, is told from
// one that has gone). One note per recorder object: "<pid>_<n>.note",
// written as "<pid>_<n>.note.new" and then renamed.
//
// The note's bytes, little-endian, 74 bytes and the path:
//   0  4   "RNOT"
//   4  u32 version (1)
//   8  u32 the writer's process id
//   12 u64 the writer's start (clock ticks after boot, /proc/<pid>/stat)
//   20 36  the boot id of the boot it ran in (/proc/sys/kernel/random/boot_id)
//   56 u64 the file's device
//   64 u64 the file's inode
//   72 u16 the path's length (1 to 4095)
//   74 the path, a Linux path without NUL
// A note of any other size or form is not one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/dsound/wav_writer.h"

struct RecordingNote {
    uint32_t ProcessId = 0;
    uint64_t ProcessStart = 0;
    std::array<char, 36> BootId{};
    mirel::dsound::WavFileId File;
    std::string Path;
};

constexpr size_t kRecordingNoteHeadSize = 74;
constexpr size_t kRecordingNoteMaxPath = 4095;
constexpr size_t kRecordingNoteMaxSize = kRecordingNoteHeadSize + kRecordingNoteMaxPath;

// The note's bytes; empty when its path cannot be kept (empty, too long, or
// holding a NUL).
std::vector<uint8_t> EncodeRecordingNote(const RecordingNote& note);
// False unless bytes are exactly one note.
bool DecodeRecordingNote(const uint8_t* bytes, size_t size, RecordingNote* note);

// Fills the writer's fields with this process; false when the system does
// not say when it started.
bool NoteThisWriter(RecordingNote* note);
// Whether the note's writer still runs: its process, of that start in this
// boot, not ended (a stopped process runs; one ended but not yet waited for
// does not).
bool NotedWriterRuns(const RecordingNote& note);

// The notes of one recorder object in the notes folder.
class CRecordingNotes {
  public:
    // The folder of the notes, on drive C.
    static constexpr const char* kNotesFolder = "C:\\Application Data\\Mirel\\Recorder";

    CRecordingNotes();

    // Notes that this recorder writes the file at path (a Linux path), open
    // as id; false when the note could not be kept.
    bool Keep(const std::string& path, const mirel::dsound::WavFileId& id);
    // The file is finished: its note goes.
    void Clear();
    // Hands every note of a writer that no longer runs to repair, and
    // removes it when repair answers that it looked at the file (false: the
    // file could not be reached this time, and the note stays for a later
    // start). A "*.note" file that is no note goes too, unless it begins as
    // one ("RNOT": another form, perhaps of a later agent still running); a
    // note left half written ("<pid>_<n>.note.new") goes once no process of
    // its pid runs. Nothing when the folder is not the recorder's own (a
    // directory of this user that nobody else may write).
    void TakeLeftBehind(const std::function<bool(const RecordingNote&)>& repair);

  private:
    // The folder as a Linux path, made when missing; empty when it is not
    // the recorder's own.
    std::string OwnFolder() const;

    std::string m_Name;  // of this recorder's note in the folder
    std::string m_File;  // the note kept, a Linux path; empty when none is
};
