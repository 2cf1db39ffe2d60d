// Whole-line console output: standard output flushed at every line, standard error unbuffered.
#pragma once

#include <string>
#include <string_view>

namespace vexor {

/// Writes `line` and a newline to standard output and flushes; lines never interleave.
void print_out(std::string_view line);

/// Writes `line` and a newline to standard error in one write; lines never interleave.
void print_err(std::string_view line);

/// `text` for the console: control characters, which could forge lines or drive the terminal,
/// are shown as \xNN escapes.
std::string printable(std::string_view text);

}  // namespace vexor
