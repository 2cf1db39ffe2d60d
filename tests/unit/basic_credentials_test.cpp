// Basic credentials from Authorization values, and the user lookup.
#include "server/tenants/basic_credentials.hpp"

#include "protocol/base64.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace vexor::server::tenants {
namespace {

// Gives the well-formed shape, scheme, one space, then encoded text; rows that vary the scheme,
// spacing or padding build their value by hand instead.
std::string basic(std::string_view user_pass) {
    return "Basic " + protocol::base64_encode(user_pass);
}

TEST(BasicCredentials, DecodesTheUserAndPassword) {
    // Either side of the colon may be empty, and the scheme matches in any letter case with one or
    // more spaces after it.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {basic("alice:secret"), "alice", "secret"},
        {basic("alice:"), "alice", ""},
        {basic(":secret"), "", "secret"},
        {basic("alice:pa:ss word"), "alice", "pa:ss word"},  // the first colon ends the user
        {"bAsIc " + protocol::base64_encode("bob:x"), "bob", "x"},
        {"Basic    " + protocol::base64_encode("bob:x"), "bob", "x"},
    };
    for (const auto& [value, user, password] : cases) {
        const auto parsed = parse_basic_authorization(value);
        // Stops the test at the first refused value, since the lines below dereference the result.
        ASSERT_TRUE(parsed) << value;
        EXPECT_EQ(parsed->user, user) << value;
        EXPECT_EQ(parsed->password, password) << value;
    }
}

TEST(BasicCredentials, RefusesOtherSchemesAndMalformedValues) {
    // The unpadded row has 18 encoded characters, not a multiple of four, so it is refused rather
    // than completed.
    for (const std::string& value :
         {std::string(""), std::string("Basic"), std::string("Basic "),
          "Bearer " + protocol::base64_encode("alice:secret"),
          "Basic" + protocol::base64_encode("alice:secret"),  // no space
          basic("alice"),                                    // no colon
          std::string("Basic YWxpY2U6c2VjcmV0Lg"),           // unpadded
          std::string("Basic YWxp Y2U6c2VjcmV0"), std::string("Basic !!!!")}) {
        EXPECT_FALSE(parse_basic_authorization(value)) << value;
    }
}

TEST(BasicCredentials, FindsTheUserWhereverItIsListed) {
    std::vector<credential> list;
    // The middle field stays empty because these lookups compare users, not passwords.
    for (const char* user : {"alice", "bob", "carol"}) list.push_back({user, "", user_hash(user)});
    // Results point into the list itself, so it must not grow once these addresses are taken.
    EXPECT_EQ(find_user(list, "alice"), &list[0]);
    EXPECT_EQ(find_user(list, "carol"), &list[2]);
    // Letter case counts, and a prefix of a listed user is no match.
    EXPECT_EQ(find_user(list, "Carol"), nullptr);
    EXPECT_EQ(find_user(list, "caro"), nullptr);
    EXPECT_EQ(find_user(list, ""), nullptr);
    EXPECT_EQ(find_user({}, "alice"), nullptr);
}

}  // namespace
}  // namespace vexor::server::tenants
