// The mark a vadov holds while it serves its pipes: a socket of the abstract
// namespace named after the pipe folder's path (not the folder itself), so
// that it outlives the folder. A program that finds no pipes in the folder
// tells by it that they were removed under a vadov that still runs, and a
// vadov about to serve there that another runs on without them. No file is
// made, and the mark goes with the process however that ends.
#pragma once

#include <string>

namespace mirel {

class PipeFolderMark {
  public:
    PipeFolderMark() = default;
    ~PipeFolderMark() { Release(); }
    PipeFolderMark(const PipeFolderMark&) = delete;
    PipeFolderMark& operator=(const PipeFolderMark&) = delete;

    // Holds the mark of the folder dir until Release or the end of the
    // process; false when another process holds it (or none can be had).
    bool Hold(const std::string& dir);
    void Release();

  private:
    int fd_ = -1;
};

// Whether a process holds the mark of the folder dir: looked for among the
// sockets the system lists, without taking it (a vadov taking it meanwhile
// is not disturbed).
bool PipeFolderMarked(const std::string& dir);

// The mark's name for dir: the user's id and a hash of the folder's path
// from / (a relative dir is taken from the current folder).
std::string PipeFolderMarkName(const std::string& dir);

}  // namespace mirel
