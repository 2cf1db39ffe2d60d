// The tunnel registry's keys in Redis and the Lua scripts that change them: each script runs
// atomically, so every compare-and-set below is one step for Redis.
#pragma once

#include <string>
#include <string_view>

namespace vexor::server::registry {

/// The key of tunnel `name`: a hash whose field `node` is the id of the node that holds the
/// tunnel and whose field `token` is the hex SHA-256 of the tunnel's token.
inline std::string tunnel_key(std::string_view name) { return "vexor:tunnel:" + std::string(name); }

/// Prefix of a node's heartbeat key; the value is the node's advertised internal address.
inline constexpr std::string_view node_prefix = "vexor:node:";

/// The heartbeat key of node `id`.
inline std::string node_key(std::string_view id) { return std::string(node_prefix) + std::string(id); }

/// Where a node announces that a tunnel's holder changed: the message is the tunnel's name.
inline constexpr std::string_view moves_channel = "vexor:tunnel-moves";

/// KEYS[1] tunnel key; ARGV[1] node id, ARGV[2] expiry in ms, ARGV[3] node prefix, ARGV[4] the
/// channel, ARGV[5] the name, ARGV[6] the token's digest. Claims a free name (or one this node
/// already holds for the token) and answers {1}; a name held for another token answers {2}; one
/// another node holds for the token answers {0, holder id, holder address or nil}.
inline constexpr std::string_view claim_script = R"lua(
local holder = redis.call('HGET', KEYS[1], 'node')
if holder and redis.call('HGET', KEYS[1], 'token') ~= ARGV[6] then return {2} end
if holder and holder ~= ARGV[1] then
  return {0, holder, redis.call('GET', ARGV[3] .. holder)}
end
redis.call('HSET', KEYS[1], 'node', ARGV[1], 'token', ARGV[6])
redis.call('PEXPIRE', KEYS[1], ARGV[2])
if not holder then redis.call('PUBLISH', ARGV[4], ARGV[5]) end
return {1}
)lua";

/// KEYS[1] tunnel key; ARGV[1] the holder it must still name, ARGV[2] the new holder, ARGV[3]
/// expiry in ms, ARGV[4] the channel, ARGV[5] the name, ARGV[6] the token's digest. Moves the
/// name to the new holder when it still names the old one (or the new one) for the token, or
/// nobody: 1; otherwise 0.
inline constexpr std::string_view take_over_script = R"lua(
local holder = redis.call('HGET', KEYS[1], 'node')
if holder and redis.call('HGET', KEYS[1], 'token') ~= ARGV[6] then return 0 end
if holder and holder ~= ARGV[1] and holder ~= ARGV[2] then return 0 end
redis.call('HSET', KEYS[1], 'node', ARGV[2], 'token', ARGV[6])
redis.call('PEXPIRE', KEYS[1], ARGV[3])
redis.call('PUBLISH', ARGV[4], ARGV[5])
return 1
)lua";

/// KEYS: tunnel keys; ARGV[1] node id, ARGV[2] expiry in ms, ARGV[2 + i] the token's digest of
/// KEYS[i]. For each key, in order: 1 when it named this node and its token and its expiry was
/// renewed, 2 when it was gone and now names them again, 0 when it is held otherwise.
inline constexpr std::string_view refresh_script = R"lua(
local out = {}
for i, key in ipairs(KEYS) do
  local holder = redis.call('HGET', key, 'node')
  if holder == ARGV[1] and redis.call('HGET', key, 'token') == ARGV[2 + i] then
    redis.call('PEXPIRE', key, ARGV[2])
    out[i] = 1
  elseif not holder then
    redis.call('HSET', key, 'node', ARGV[1], 'token', ARGV[2 + i])
    redis.call('PEXPIRE', key, ARGV[2])
    out[i] = 2
  else
    out[i] = 0
  end
end
return out
)lua";

/// KEYS[1] tunnel key; ARGV[1] node id, ARGV[2] the channel, ARGV[3] the name. Deletes the key
/// when it names this node: 1; otherwise 0.
inline constexpr std::string_view release_script = R"lua(
if redis.call('HGET', KEYS[1], 'node') ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('PUBLISH', ARGV[2], ARGV[3])
return 1
)lua";

/// KEYS[1] tunnel key; ARGV[1] node prefix. nil when no node holds the name, else {holder id,
/// holder address or nil when its heartbeat is gone}.
inline constexpr std::string_view owner_script = R"lua(
local holder = redis.call('HGET', KEYS[1], 'node')
if not holder then return nil end
return {holder, redis.call('GET', ARGV[1] .. holder)}
)lua";

}  // namespace vexor::server::registry
