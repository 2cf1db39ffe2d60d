// Capturing the first bytes of bodies, and what records count against the bounds.
#include "server/inspector/exchange_record.hpp"

namespace vexor::server::inspector {
namespace {

// What holds a record, a field or a message beside the bytes it keeps: the allocations' headers
// and the strings' own sizes, rounded up so that the count stays above what is really used.
constexpr std::size_t record_allowance = 512;
constexpr std::size_t field_allowance = 96;
constexpr std::size_t message_allowance = 128;

std::size_t fields_bytes(const protocol::header_list& fields) {
    std::size_t bytes = 0;
    for (const auto& [name, value] : fields) bytes += name.size() + value.size() + field_allowance;
    return bytes;
}

}  // namespace

void captured_body::append(std::string_view part, std::size_t limit) {
    size += part.size();
    if (bytes.size() >= limit) return;
    bytes.append(part.substr(0, limit - bytes.size()));
}

std::size_t counted_bytes(const request_head& head) {
    return record_allowance + head.visitor.size() + head.method.size() + head.target.size() +
           fields_bytes(head.headers);
}

std::size_t counted_bytes(const exchange_record& record) {
    return record_allowance + (record.request ? counted_bytes(*record.request) : 0) +
           record.request_body.bytes.size() + fields_bytes(record.response_headers) +
           record.response_body.bytes.size() + record.reason.size();
}

std::size_t counted_bytes(const websocket_message& message) {
    return message_allowance + message.payload.bytes.size();
}

}  // namespace vexor::server::inspector
