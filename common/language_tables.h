// The built-in English texts of the agent and of the monitor, by number (the
// call-manager library has none).
#pragma once

#include <span>

#include "common/language_table.h"

extern const std::span<const LanguageTableRow> kAgentLanguageTable;
extern const std::span<const LanguageTableRow> kMonitorLanguageTable;
