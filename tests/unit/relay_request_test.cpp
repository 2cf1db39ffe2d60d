// What a visitor's request becomes on its way through the tunnel.
#include "server/http/relay_request.hpp"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace vexor::server {
namespace {

using protocol::header_list;

// The visitor's fields go in as an ordered list and the result is compared whole, so position,
// spelling and repeats all count. The two X-Dup fields must stay separate, with Accept still
// between them, and the server's own forwarding fields come after everything relayed.
TEST(RelayRequest, FieldsKeepTheirOrderAndForwardingFieldsAreAppended) {
    const header_list fields{{"Host", "abc.localhost:8080"},
                             {"X-Dup", "first"},
                             {"Accept", "*/*"},
                             {"X-Dup", "second"},
                             {"Content-Length", "5"}};
    const header_list expected{{"Host", "abc.localhost:8080"},
                               {"X-Dup", "first"},
                               {"Accept", "*/*"},
                               {"X-Dup", "second"},
                               {"Content-Length", "5"},
                               {"X-Forwarded-For", "10.0.0.7"},
                               {"X-Forwarded-Proto", "https"},
                               {"X-Forwarded-Host", "abc.localhost:8080"}};
    // The braces give the visitor's address, the scheme, and the local port to write into Host.
    // With no port, Host passes as sent, and X-Forwarded-Host repeats it, port included.
    EXPECT_EQ(relayed_headers(fields, {"10.0.0.7", "https", std::nullopt}), expected);
}

// Fields are dropped for two reasons: some names never cross a hop, such as TE or Upgrade, and
// others are listed in this request's Connection value. X-Secret there removes the field spelled
// x-secret, so the match must ignore case.
TEST(RelayRequest, ConnectionFieldsAndTheFieldsConnectionNamesStayBehind) {
    const header_list fields{{"Host", "abc.localhost"},
                             {"Connection", "keep-alive, X-Secret"},
                             {"Keep-Alive", "timeout=5"},
                             {"x-secret", "hop"},
                             {"Transfer-Encoding", "chunked"},
                             {"TE", "trailers"},
                             {"Trailer", "X-Sum"},
                             {"Upgrade", "h2c"},
                             {"Expect", "100-continue"},
                             {"Proxy-Authorization", "Basic eA=="},
                             {"Proxy-Connection", "keep-alive"},
                             {"Cookie", "a=1"}};
    const header_list expected{{"Host", "abc.localhost"},
                               {"Cookie", "a=1"},
                               {"X-Forwarded-For", "127.0.0.1"},
                               {"X-Forwarded-Proto", "http"},
                               {"X-Forwarded-Host", "abc.localhost"}};
    EXPECT_EQ(relayed_headers(fields, {"127.0.0.1", "http", std::nullopt}), expected);
}

// Names are matched without regard to case and with an underscore counting as a hyphen, since an
// application may treat both spellings as one. X-Forwarded-Foo and X_Request_Id show the limit:
// neither the prefix nor an underscore is enough to drop a field.
TEST(RelayRequest, ForwardingFieldsFromTheVisitor) {
    // Earlier hops are kept in X-Forwarded-For; everything else about where the request came
    // from is the server's to say, whichever spelling the visitor chose.
    const header_list fields{{"X-Forwarded-For", "203.0.113.9"},
                             {"x-forwarded-proto", "https"},
                             {"X-Forwarded-Host", "evil.example"},
                             {"Forwarded", "for=203.0.113.9;proto=https"},
                             {"X-Real-IP", "203.0.113.9"},
                             {"X-Forwarded-Port", "443"},
                             {"X-Forwarded-Prefix", "/admin"},
                             {"X-Forwarded-Server", "evil.example"},
                             {"X_Forwarded_For", "203.0.113.10"},
                             {"x_forwarded_host", "evil.example"},
                             {"X-Forwarded_Proto", "https"},
                             {"X_REAL_IP", "203.0.113.11"},
                             {"X-Forwarded-Foo", "kept"},
                             {"X_Request_Id", "kept"},
                             {"x-forwarded-for", "198.51.100.2, 192.0.2.1"}};
    const header_list expected{{"X-Forwarded-Foo", "kept"},
                               {"X_Request_Id", "kept"},
                               {"X-Forwarded-For", "203.0.113.9, 198.51.100.2, 192.0.2.1, ::1"},
                               {"X-Forwarded-Proto", "http"}};
    EXPECT_EQ(relayed_headers(fields, {"::1", "http", std::nullopt}), expected);
}

TEST(RelayRequest, FieldsThatAreNotUtf8StayBehind) {
    // Latin-1 bytes are valid in HTTP but cannot be carried in a message's strings.
    const header_list fields{{"Host", "abc.localhost\xE9"},
                             {"X-Forwarded-For", "10.0.0.1\xD1"},
                             {"X-Name", "caf\xE9"},
                             {"X-Name", "caf\xC3\xA9"},
                             {"X-\xFF", "v"}};
    // Each field is judged alone: one X-Name goes and its valid namesake stays. The dropped Host
    // leaves nothing for X-Forwarded-Host, and the dropped X-Forwarded-For adds no earlier hop, so
    // the chain starts at 127.0.0.1.
    const header_list expected{{"X-Name", "caf\xC3\xA9"},
                               {"X-Forwarded-For", "127.0.0.1"},
                               {"X-Forwarded-Proto", "http"}};
    EXPECT_EQ(relayed_headers(fields, {"127.0.0.1", "http", std::nullopt}), expected);
}

// With port 3000 given, only the value of Host changes. The field keeps its place and its
// lower-case name, and the visitor's value survives in X-Forwarded-Host.
TEST(RelayRequest, RewriteHostTargetsTheLocalApplication) {
    const header_list fields{{"host", "abc.localhost:8080"}, {"Accept", "*/*"}};
    const header_list expected{{"host", "localhost:3000"},
                               {"Accept", "*/*"},
                               {"X-Forwarded-For", "127.0.0.1"},
                               {"X-Forwarded-Proto", "http"},
                               {"X-Forwarded-Host", "abc.localhost:8080"}};
    EXPECT_EQ(relayed_headers(fields, {"127.0.0.1", "http", 3000}), expected);
}

TEST(RelayRequest, Paths) {
    // An empty optional means the target cannot be relayed. An absolute URL loses its scheme and
    // authority, and an empty path becomes "/", but "//double" is kept as a path. In
    // "/50%/ok%2Fyes%2" the first and last percent signs lack two hex digits and become %25, while
    // %2F stays. A "#" becomes %23, so it remains part of the query. The UTF-8 bytes C3 A9 are
    // escaped one by one; a lone E9 is refused.
    const std::tuple<std::string_view, std::optional<std::string>> cases[] = {
        {"/", "/"},
        {"/search?q=a%20b&x", "/search?q=a%20b&x"},
        {"//double", "//double"},
        {"http://abc.localhost:8080/p/q?x=1", "/p/q?x=1"},
        {"http://abc.localhost", "/"},
        {"*", std::nullopt},
        {"abc.localhost:443", std::nullopt},
        {"relative", std::nullopt},
        {"http://abc.localhost:x//p", std::nullopt},
        {"/caf\xC3\xA9", "/caf%C3%A9"},
        // What a visitor's parser lets through but a URL may not hold goes out percent-encoded;
        // valid escapes stay as they are.
        {"/a\"b/{x}|^`\\", "/a%22b/%7Bx%7D%7C%5E%60%5C"},
        {"/50%/ok%2Fyes%2", "/50%25/ok%2Fyes%252"},
        {"/p?q=\"v\"&r=/?#f", "/p?q=%22v%22&r=/?%23f"},
        {"/?:@!$&'()*+,;=-._~", "/?:@!$&'()*+,;=-._~"},
        {"/caf\xE9", std::nullopt},
        {"http://abc.localhost/caf\xE9", std::nullopt},
    };
    for (const auto& [target, expected] : cases) {
        EXPECT_EQ(relayed_path(target), expected) << target;
        // Every relayed path forms a valid URL on the client's side.
        if (expected) {
            // This parser accepts no fragment, so a "#" left unescaped would fail here as well as
            // in the comparison above.
            EXPECT_TRUE(boost::urls::parse_absolute_uri("http://localhost:3000" + *expected))
                << *expected;
        }
    }
}

// The question mark that splits belongs to neither half; later ones stay in the query, as in
// "x=?".
TEST(RelayRequest, PathAndQuerySplitAtTheFirstQuestionMark) {
    EXPECT_EQ(split_path_query("/chat"), std::make_pair(std::string("/chat"), std::string()));
    EXPECT_EQ(split_path_query("/chat?room=1&x=?"),
              std::make_pair(std::string("/chat"), std::string("room=1&x=?")));
    // A bare trailing "?" gives the same pair as no query at all, so callers cannot tell the two
    // apart.
    EXPECT_EQ(split_path_query("/chat?"), std::make_pair(std::string("/chat"), std::string()));
}

}  // namespace
}  // namespace vexor::server
