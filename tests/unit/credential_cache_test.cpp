// Keys of verified credentials: one per tenant and exact value, kept within the cache's bound.
#include "server/tenants/credential_cache.hpp"

#include <gtest/gtest.h>

namespace vexor::server::tenants {
namespace {

const token_digest tenant = digest_of("11111111-2222-3333-4444-555555555555");
const token_digest other = digest_of("99999999-2222-3333-4444-555555555555");

TEST(CredentialCache, AKeyNamesOneTenantAndOneExactValue) {
    const credential_key key = key_of(tenant, "Basic YWxpY2U6d29uZGVybGFuZA==");
    EXPECT_EQ(key_of(tenant, "Basic YWxpY2U6d29uZGVybGFuZA=="), key);
    EXPECT_NE(key_of(other, "Basic YWxpY2U6d29uZGVybGFuZA=="), key);
    EXPECT_NE(key_of(tenant, "basic YWxpY2U6d29uZGVybGFuZA=="), key);
    EXPECT_NE(key_of(tenant, ""), key);
    // The value does not show through: a key is no plain hash of it.
    EXPECT_NE(key_of(tenant, ""), key_of(other, ""));
}

TEST(CredentialCache, KeepsTheRecentlyUsedWithinItsBoundUntilCleared) {
    credential_cache cache(2);
    const credential_key a = key_of(tenant, "a"), b = key_of(tenant, "b"), c = key_of(tenant, "c");
    cache.add(a);
    cache.add(b);
    EXPECT_TRUE(cache.contains(a));  // a is now the more recently used
    cache.add(c);
    EXPECT_TRUE(cache.contains(a));
    EXPECT_FALSE(cache.contains(b));
    EXPECT_TRUE(cache.contains(c));
    EXPECT_EQ(cache.size(), 2u);
    cache.clear();
    EXPECT_FALSE(cache.contains(a));
    EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace vexor::server::tenants
