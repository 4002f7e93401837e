/*
 * Builds the names as text only; moving on to the next attempt is the caller's part.
 */
#include "agent/recording_names.h"

#include <cstdio>

std::string NumberedFileName(const std::string& base, const char* ext, int attempt) {
    if (attempt <= 1) return base + ext;
    return base + "__" + std::to_string(attempt) + ext;
}

std::string CallRecordingName(const std::tm& when) {
    char name[64];
    // tm_mon counts from 0, tm_year from 1900.
    std::snprintf(name, sizeof name, "%d_%d_%d__%02d_%02d_%02d", when.tm_year + 1900,
                  when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
    return name;
}
