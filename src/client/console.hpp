// Whole-line console output: standard output flushed at every line, standard error unbuffered.
#pragma once

#include <string_view>

namespace vexor {

/// Writes `line` and a newline to standard output and flushes; lines never interleave.
void print_out(std::string_view line);

/// Writes `line` and a newline to standard error in one write; lines never interleave.
void print_err(std::string_view line);

}  // namespace vexor
