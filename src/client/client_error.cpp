// The client error category: the printable descriptions of the client's own failures.
#include "client/client_error.hpp"

#include "protocol/error_category.hpp"

namespace vexor::client {
namespace {

// Lets client_error values travel as Boost error codes: make_error_code pairs an enumerator's
// number with client_category, whose messages come from describe.
const char* describe(client_error e) noexcept {
    switch (e) {
            case client_error::invalid_url: return "invalid URL";
            case client_error::no_host: return "URL has no host";
            case client_error::invalid_port: return "invalid port number";
            case client_error::unsupported_scheme: return "URL scheme not supported";
            case client_error::no_address: return "could not resolve to any address";
            case client_error::session_closed: return "connection closed before the hello was sent";
    }
    // Reached for a number that matches no enumerator, such as 0, as the enumerators start at 1.
    return "unknown client error";
}

}  // namespace

const boost::system::error_category& client_category() noexcept {
    // Built once, on first use; error codes hold a pointer to it, so it must outlive them.
    static const enum_category<client_error> instance("vexor.client", describe);
    return instance;
}

boost::system::error_code make_error_code(client_error e) noexcept {
    return {static_cast<int>(e), client_category()};
}

}  // namespace vexor::client
