// Test helpers: whole files as strings.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Old content is replaced, and the temporary stream closes the file before the function returns.
inline void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
