// The inspector's answers on the server's own host: its page, logins, the JSON API, replays and
// the live stream (docs/INSPECTOR.md).
#pragma once

#include "protocol/message.hpp"
#include "server/inspector/event_writer.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace vexor::server {
struct server_state;
}  // namespace vexor::server

namespace vexor::server::inspector {

/// A request under /inspect on the bare domain, its body read whole.
struct inspect_request {
    std::string_view method;
    std::string_view target;
    std::string_view visitor;  // the visitor's address, for the login limits
    const protocol::header_list& fields;
    std::string_view body;
    bool from_node = false;  // another node of the cluster asks, having checked the credentials
};

/// The inspector's answer, for the server to write as its own reply: `fields` go after its
/// Content-Type and Cache-Control (the security fields, Set-Cookie, Allow, Retry-After,
/// Location). With `feed` set, the reply is the live stream instead: serve_event_stream. With
/// `holder` set, it is the live stream of another node, which the server passes on as it comes.
struct inspect_answer {
    unsigned status = 200;
    std::string_view content_type = "application/json";
    std::string body;
    protocol::header_list fields;
    std::shared_ptr<event_feed> feed;
    std::unique_ptr<boost::beast::tcp_stream> holder;
};

/// The answer to `request` (see is_inspect_target) with the inspector of `state`, which must be
/// on. A replay completes once its answer has come back through the tunnel.
boost::asio::awaitable<inspect_answer> answer_inspect(server_state& state,
                                                      const inspect_request& request);

}  // namespace vexor::server::inspector
