// The two readers behind decode_message: a compact reader for texts laid out exactly as our
// writer lays them out, which builds no JSON tree, and the full parser, which judges every other
// text. The compact reader only ever accepts; whatever it does not read, the parser decides.
#pragma once

#include "protocol/message.hpp"

#include <boost/system/result.hpp>

#include <optional>
#include <span>
#include <string_view>

namespace vexor::protocol::detail {

/// A relayed body's Base64 handed to the caller instead of copied into its message; `text` is
/// valid as long as what it was read from.
struct taken_body {
    std::string_view text;
    bool taken = false;
};

/// The message in `text` when the text is what encode_message writes for it, but for escapes of
/// U+0000..U+007F, which may take any JSON form; nullopt for every other text, valid or not. Such
/// a text means the same to the full parser, which accepts it.
/// With `body`, the body of a ProxyRequest or ProxyResponse is not read: body->text is all that
/// lies between the opening quotation mark of its value and the `"}` that then has to end the
/// text, and the full parser reads the message alike only if that is Base64 (whose symbols a JSON
/// string holds as they are): the caller checks that by decoding it. `*body` is overwritten.
std::optional<Message> read_compact(std::string_view text, taken_body* body);

/// read_compact for decode_message_in_place: a text it reads, the body of a ProxyRequest or
/// ProxyResponse decoded where its Base64 lies and `body` set to that place. nullopt, with the
/// text as it was, for any other text and when the body is not Base64 (which leaves open whether
/// the text is JSON at all).
std::optional<Message> read_compact_in_place(std::span<char> text, body_place& body);

/// decode_message by the full parser alone: the reference that read_compact agrees with.
boost::system::result<Message> decode_parsed(std::string_view text);

}  // namespace vexor::protocol::detail
