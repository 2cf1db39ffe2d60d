// Error codes of the protocol library.
#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace vexor::protocol {

enum class error {
    invalid_base64 = 1,  // not strict, padded, standard-alphabet Base64
    invalid_json,        // not exactly one well-formed JSON value
    invalid_message,     // well-formed JSON that breaks a message rule
};

/// The category of protocol errors.
const boost::system::error_category& protocol_category() noexcept;

/// Wraps `e` as an error_code of the protocol category.
boost::system::error_code make_error_code(error e) noexcept;

}  // namespace vexor::protocol

template <>
struct boost::system::is_error_code_enum<vexor::protocol::error> : std::true_type {};
