// Console output shared by every task; one mutex keeps each line whole.
#include "client/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace vexor {
namespace {

std::mutex& console_mutex() {
    static std::mutex mutex;
    return mutex;
}

void write_line(std::FILE* stream, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    std::lock_guard lock(console_mutex());
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

void print_out(std::string_view line) { write_line(stdout, line); }

void print_err(std::string_view line) { write_line(stderr, line); }

}  // namespace vexor
