// Argon2id hashes: their form, and verification against them.
#include "server/tenants/password_hash.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace vexor::server::tenants {
namespace {

// Argon2id's least cost, so that the tests stay quick.
const hash_cost cheap{1, 8192};

TEST(PasswordHash, AHashVerifiesItsPasswordOnly) {
    const std::string hash = hash_password("correct horse", cheap);
    const std::regex form(R"(\$argon2id\$v=19\$m=8,t=1,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
    EXPECT_TRUE(std::regex_match(hash, form)) << hash;
    EXPECT_TRUE(valid_password_hash(hash));
    EXPECT_TRUE(verify_password(hash, "correct horse"));
    EXPECT_FALSE(verify_password(hash, "correct horse "));
    EXPECT_FALSE(verify_password(hash, ""));
    EXPECT_NE(hash_password("correct horse", cheap), hash);  // a salt of its own each time
    const std::string empty = hash_password("", cheap);
    EXPECT_TRUE(verify_password(empty, ""));
    EXPECT_FALSE(verify_password(empty, "x"));
}

TEST(PasswordHash, OnlyArgon2idHashesInLibsodiumsFormAreValid) {
    const std::string hash = hash_password("pw", cheap);
    const std::string body = hash.substr(std::string_view("$argon2id").size());
    for (const std::string& bad :
         {std::string(""), "$argon2i" + body, "$argon2d" + body,
          hash.substr(0, hash.size() - 1) + "!",   // not Base64
          hash.substr(0, hash.rfind('$')),         // no hash part
          std::string("$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHQ$"),
          std::string("$2y$10$abcdefghijklmnopqrstuu5ZbWk1c4ZCXqJhNvQ5T5KzqOfKz6"),
          hash + std::string(200, 'A')}) {
        EXPECT_FALSE(valid_password_hash(bad)) << bad;
        EXPECT_FALSE(verify_password(bad, "pw")) << bad;
    }
}

}  // namespace
}  // namespace vexor::server::tenants
