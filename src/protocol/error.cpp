// The protocol error category: names and printable descriptions of the library's failures.
#include "protocol/error.hpp"

#include "protocol/error_category.hpp"

namespace vexor::protocol {
namespace {

const char* describe(error e) noexcept {
    switch (e) {
        case error::invalid_base64: return "invalid Base64";
        case error::invalid_json: return "invalid JSON";
        case error::invalid_message: return "invalid message";
    }
    return "unknown protocol error";
}

}  // namespace

const boost::system::error_category& protocol_category() noexcept {
    static const enum_category<error> instance("vexor.protocol", describe);
    return instance;
}

boost::system::error_code make_error_code(error e) noexcept {
    return {static_cast<int>(e), protocol_category()};
}

}  // namespace vexor::protocol
