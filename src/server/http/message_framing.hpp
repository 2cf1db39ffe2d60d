// How a visitor's request head frames its body: the Transfer-Encoding rules that keep a body from
// being read as a request of its own.
#pragma once

#include "protocol/message.hpp"

namespace vexor::server {

/// What the framing of a request head allows.
enum class framing_verdict {
    sound,            // no Transfer-Encoding, or exactly one chunked coding, last
    bad_request,      // 400 and close: the body's end cannot be told reliably
    not_implemented,  // 501 and close: a coding before chunked that this server does not decode
};

/// The verdict on the head of an HTTP/`version` request (10 or 11) with `fields`. Every
/// Transfer-Encoding field counts, as one list: its last coding must be chunked and chunked
/// must come once; Content-Length beside it, HTTP/1.0, an empty list or a coding that is not a
/// token are bad requests; any other coding is one this server does not implement.
framing_verdict check_framing(unsigned version, const protocol::header_list& fields);

}  // namespace vexor::server
