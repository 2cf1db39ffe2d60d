// Request heads as they go on the wire.
#include "common/request_head_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexor {
namespace {

TEST(RequestHead, TheRequestLineTheFieldsInOrderAndTheEmptyLine) {
    using fields = std::vector<std::pair<std::string_view, std::string_view>>;
    struct row {
        std::string_view method;
        std::string_view target;
        unsigned version;
        fields lines;
        std::string_view expected;
    };
    const row rows[] = {
        {"GET", "/", 11, {}, "GET / HTTP/1.1\r\n\r\n"},
        {"GET", "/a?b=c", 10, {{"Host", "x"}}, "GET /a?b=c HTTP/1.0\r\nHost: x\r\n\r\n"},
        // Repeated names stay apart and in order; letter case and empty values as given.
        {"M-SEARCH", "*", 11, {{"host", "x"}, {"Via", ""}, {"via", "b"}},
         "M-SEARCH * HTTP/1.1\r\nhost: x\r\nVia: \r\nvia: b\r\n\r\n"},
    };
    for (const row& r : rows) {
        std::size_t size = 0;
        for (auto [name, value] : r.lines) size += request_head_writer::field_size(name, value);
        request_head_writer head(r.method, r.target, r.version, size);
        for (auto [name, value] : r.lines) head.field(name, value);
        const std::string written = std::move(head).finish();
        EXPECT_EQ(written, r.expected);
    }
}

}  // namespace
}  // namespace vexor
