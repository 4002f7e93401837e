// Names of recorded files. A name that is taken gets "__2", "__3"... before
// its extension; files are then created new only, so no recording ever
// replaces another.
#pragma once

#include <ctime>
#include <string>

// base + ext for attempt 1, base + "__" + attempt + ext after.
std::string NumberedFileName(const std::string& base, const char* ext, int attempt);
// A call recording's name: year, month and day without leading zeros joined
// by "_", "__", hour, minute and second with two digits joined by "_"
// (2006_9_18__14_05_09).
std::string CallRecordingName(const std::tm& when);
