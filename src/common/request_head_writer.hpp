// The head of an HTTP/1.x request as it goes on the wire, written field by field: the client's
// requests to the local application and a node's requests to the node that holds a tunnel.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexor {

/// Writes "METHOD target HTTP/1.x", then one "name: value" line per field() in order, then the
/// empty line, each ended by CRLF. Names and values are written as they are: the caller has
/// checked them.
class request_head_writer {
public:
    /// A head beginning with the request line; `version` is 10 or 11 (HTTP/1.0, HTTP/1.1), and
    /// `fields_size` the bytes the fields will take (field_size of each), or a guess.
    request_head_writer(std::string_view method, std::string_view target, unsigned version,
                        std::size_t fields_size);

    /// Bytes a field line takes.
    static constexpr std::size_t field_size(std::string_view name, std::string_view value) {
        return name.size() + 2 + value.size() + 2;
    }

    /// Adds the line "name: value".
    void field(std::string_view name, std::string_view value);

    /// Ends the head and hands it over.
    std::string finish() &&;

private:
    std::string head_;
};

}  // namespace vexor
