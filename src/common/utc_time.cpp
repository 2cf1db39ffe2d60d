// Formatting UTC times without printf or gmtime: the date from std::chrono's calendar.
#include "common/utc_time.hpp"

namespace vexor {
namespace {

// Writes the last `width` decimal digits of `value`, with leading zeros, to the `width` bytes
// that end at `end`.
void put_digits(char* end, unsigned value, int width) {
    for (; width > 0; --width, value /= 10) *--end = static_cast<char>('0' + value % 10);
}

}  // namespace

void append_utc_time(std::string& out, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // In milliseconds first: the day that holds the clock's earliest instant starts before what
    // its nanoseconds can count.
    const auto millis = floor<milliseconds>(when);
    const auto day = floor<days>(millis);
    const year_month_day date(day);
    const hh_mm_ss time(millis - day);
    char text[] = "YYYY-MM-DDThh:mm:ss.sssZ";
    // The clock's range (years 1677 to 2262) leaves every year four digits and positive.
    put_digits(text + 4, static_cast<unsigned>(static_cast<int>(date.year())), 4);
    put_digits(text + 7, static_cast<unsigned>(date.month()), 2);
    put_digits(text + 10, static_cast<unsigned>(date.day()), 2);
    put_digits(text + 13, static_cast<unsigned>(time.hours().count()), 2);
    put_digits(text + 16, static_cast<unsigned>(time.minutes().count()), 2);
    put_digits(text + 19, static_cast<unsigned>(time.seconds().count()), 2);
    put_digits(text + 23, static_cast<unsigned>(time.subseconds().count()), 3);
    out.append(text, sizeof text - 1);
}

std::string utc_time(std::chrono::system_clock::time_point when) {
    std::string text;
    append_utc_time(text, when);
    return text;
}

}  // namespace vexor
