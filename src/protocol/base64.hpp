// Standard-alphabet Base64: padded encoding and strict decoding.
#pragma once

#include <boost/system/result.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vexor::protocol {

/// Length of the padded encoding of `size` bytes.
constexpr std::size_t base64_encoded_size(std::size_t size) { return (size + 2) / 3 * 4; }

/// Writes the padded encoding of `bytes` to `out`, which has room for base64_encoded_size bytes.
void base64_encode_to(std::string_view bytes, char* out);

/// The padded encoding of `bytes`.
std::string base64_encode(std::string_view bytes);

/// Decodes strictly: canonical padding, zero unused bits, no character outside the alphabet
/// (whitespace included); anything else is error::invalid_base64. "" decodes to no bytes.
boost::system::result<std::string> base64_decode(std::string_view text);

/// base64_decode into the first bytes of `text` itself, returning how many it decoded to; refuses
/// exactly the texts base64_decode refuses, with the same error, and leaves a refused text as it was.
boost::system::result<std::size_t> base64_decode_in_place(std::span<char> text);

}  // namespace vexor::protocol
