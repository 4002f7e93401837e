// Files a person names to a tool (a command file, a script, standard
// input), read with a bound: a device or pipe that never ends (/dev/zero) is
// refused once it has given more than any such file holds, instead of being
// read for ever.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace mirel::win32 {

enum class BoundedRead {
    kRead,        // all of it, up to its end
    kEnd,         // ReadLineAtMost: the input had ended, nothing was read
    kTooLarge,    // more than the limit: what was read is dropped
    kCannotRead,  // it cannot be opened or read (errno says why)
};

// The whole file at path into *content, at most limit bytes.
BoundedRead ReadFileAtMost(const std::string& path, size_t limit, std::string* content);

// What a person is told when ReadFileAtMost did not give the file at path
// (a file of kind, as "scenario file"): "PATH holds more than N MiB, more
// than any KIND" or "cannot read PATH (the system's reason, from errno as
// ReadFileAtMost left it)"; "" when it did.
std::string ReadFileProblem(BoundedRead result, const std::string& path, size_t limit,
                            const std::string& kind);

// One line of in into *line, without its '\n'; a last line without one is a
// line too. At most limit bytes: a longer line is not read further.
BoundedRead ReadLineAtMost(std::FILE* in, size_t limit, std::string* line);

}  // namespace mirel::win32
