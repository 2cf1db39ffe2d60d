// What every fuzz target shares: property checks that stop the run, and a reader that cuts one
// input into the several values a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

/// The libFuzzer entry point that each target defines and the replay main calls.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace vexor::fuzz {

/// Reports a broken property and aborts, which libFuzzer records as a crash with its input.
[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
    std::abort();
}

/// Cuts an input into values: fixed-size numbers from the front, then text fields separated by
/// NUL bytes. Past the end, numbers read as 0 and fields as empty.
class input_reader {
public:
    input_reader(const std::uint8_t* data, std::size_t size)
        : rest_(reinterpret_cast<const char*>(data), size) {}

    /// The next byte.
    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const auto value = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return value;
    }

    /// The next two bytes, big-endian.
    std::uint16_t u16() {
        const unsigned high = byte();
        return static_cast<std::uint16_t>(high << 8 | byte());
    }

    /// The next four bytes, big-endian.
    std::uint32_t u32() {
        const std::uint32_t high = u16();
        return high << 16 | u16();
    }

    /// The bytes up to the next NUL (consumed, not returned), or all that is left.
    std::string_view field() {
        const std::size_t end = rest_.find('\0');
        const std::string_view value = rest_.substr(0, end);
        rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
        return value;
    }

    /// True while bytes are left.
    bool more() const { return !rest_.empty(); }

private:
    std::string_view rest_;
};

}  // namespace vexor::fuzz

/// Checks a property of the code under test in every build type (assert is off in release).
#define FUZZ_CHECK(condition) \
    ((condition) ? void() : ::vexor::fuzz::property_failed(#condition, __FILE__, __LINE__))
