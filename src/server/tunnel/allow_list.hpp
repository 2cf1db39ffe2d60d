// The --allow-tokens file: which tokens may open tunnels, re-read on request.
#pragma once

#include "server/names/token_digest.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vexor::server {

/// The tokens of an allow-list text, in canonical form, and the SHA-256 digests of others. One
/// per line: a token in any accepted UUID form, or "sha256:" and the 64 hex digits of a token's
/// digest; "#" starts a comment that runs to the end of the line; blank lines are skipped. Lines
/// holding anything else are listed by number in `bad_lines` and contribute nothing.
struct allow_list_text {
    std::unordered_set<std::string> tokens;
    std::unordered_set<token_digest, token_digest_hash> digests;
    std::vector<std::size_t> bad_lines;

    /// True when the canonical token `token`, whose digest is `digest`, is listed either way.
    bool allows(std::string_view token, const token_digest& digest) const {
        return digests.contains(digest) || tokens.contains(std::string(token));
    }
};

/// Reads an allow-list text.
allow_list_text parse_allow_list(std::string_view text);

/// The allow-list file of a running server; safe to use from any thread.
class allow_list {
public:
    /// A list read from `path` by load().
    explicit allow_list(std::string path);

    /// Reads the file again and replaces the list; on failure the previous list stays. Returns
    /// the file's contents as read, or the error of reading it.
    boost::system::result<allow_list_text> load();

    /// True when the canonical token `token`, whose digest is `digest`, is listed.
    bool allows(std::string_view token, const token_digest& digest) const;

    /// The file this list comes from.
    const std::string& path() const { return path_; }

private:
    std::string path_;
    mutable std::mutex mutex_;
    std::shared_ptr<const allow_list_text> listed_;
};

}  // namespace vexor::server
