// The health report as JSON.
#include "server/ops/health.hpp"

#include "protocol/json_writer.hpp"
#include "server/options/server_options.hpp"

namespace vexor::server {

std::string health_json(const health& counts) {
    std::string out = "{\"version\":";
    // version_line() is the program's name, a space and the version, so what follows the first
    // space is the bare version: "vexor-server 1.2.3" would give "1.2.3".
    protocol::append_json_string(out, version_line().substr(version_line().find(' ') + 1));
    out += ",\"tunnels\":" + std::to_string(counts.tunnels);
    out += ",\"websockets\":" + std::to_string(counts.websockets);
    out += ",\"requests_in_flight\":" + std::to_string(counts.requests_in_flight);
    out += ",\"buffered_bytes\":" + std::to_string(counts.buffered_bytes);
    out += ",\"max_buffered_bytes\":" + std::to_string(counts.max_buffered_bytes);
    // Tests whether redis holds a value, not what the value is: a cluster node that has lost Redis
    // still reports its id, with "redis":false.
    if (counts.redis) {
        out += ",\"node\":";
        protocol::append_json_string(out, counts.node);
        out += *counts.redis ? ",\"redis\":true" : ",\"redis\":false";
    }
    out += "}";
    return out;
}

}  // namespace vexor::server
