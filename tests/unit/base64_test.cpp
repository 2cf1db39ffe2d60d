// Base64: padded standard-alphabet encoding and strict decoding.
#include "protocol/base64.hpp"
#include "protocol/error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vexor::protocol::base64_decode;
using vexor::protocol::base64_encode;
using vexor::protocol::base64_encode_to;
using vexor::protocol::base64_encoded_size;
namespace protocol = vexor::protocol;

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Sextets computed arithmetically from each 24-bit group, unlike the table-driven encoder.
std::string reference_encode(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        unsigned long group = 0;
        for (std::size_t k = 0; k < 3; ++k)
            group = group * 256 + (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
        for (std::size_t k = 0; k < 4; ++k)
            out.push_back(k <= n ? alphabet[(group >> (18 - 6 * k)) % 64] : '=');
    }
    return out;
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() & 0xff);
    return bytes;
}

TEST(Base64, EncodesAndDecodesKnownPairs) {
    const struct {
        std::string_view bytes;
        std::string_view text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"hi", "aGk="},
        {"foobar", "Zm9vYmFy"},
        {std::string_view("\0", 1), "AA=="},
        {"\xff\xff\xff", "////"},
        {"\xfb\xef\xbe", "++++"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        auto decoded = base64_decode(c.text);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, c.bytes);
    }
}

TEST(Base64, RejectsEverythingButCanonicalPaddedText) {
    const std::string_view cases[] = {
        "aGk",        // padding missing
        "aGl=",       // unused low bits not zero
        "AB==",       // unused low bits not zero, one-byte form
        "aG k=",      // whitespace inside
        "aGk=\n",     // line break after
        " aGk=",      // whitespace before
        "Zm9v\r\n",   // line break after a full quad
        "====",       // padding only
        "A===",       // three padding characters
        "Z===",       // three padding characters
        "Zg=",        // length not a multiple of four
        "Zg=a",       // padding before a symbol
        "Z=g=",       // padding between symbols
        "aGk=aGk=",   // padding in the middle of the text
        "-_==",       // URL-safe alphabet
        "Zm9v\xc3\xa9==",  // non-ASCII
        std::string_view("Zm9\0", 4),  // NUL
    };
    for (auto text : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        auto decoded = base64_decode(text);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), protocol::error::invalid_base64);
    }
}

TEST(Base64, AcceptsExactlyTheAlphabetInEveryPosition) {
    // "QUJD" is "ABC"; each position in turn holds every byte value, in a full and in a last quad.
    for (const std::string prefix : {"", "QUJD"}) {
        for (std::size_t pos = 0; pos < 4; ++pos) {
            for (int c = 0; c < 256; ++c) {
                std::string text = prefix + "QUJD";
                text[prefix.size() + pos] = static_cast<char>(c);
                const bool in_alphabet = alphabet.find(static_cast<char>(c)) != std::string_view::npos;
                // A trailing '=' is padding only if the bits it hides are zero: 'QUJ=' has 'J' = 9.
                if (c == '=' && pos == 3) continue;
                EXPECT_EQ(base64_decode(text).has_value(), in_alphabet)
                    << "byte " << c << " at " << pos << " after '" << prefix << "'";
            }
        }
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    for (int c = 0; c < 256; ++c) {
        const std::string one(1, static_cast<char>(c));
        all += one;
        const std::string text = base64_encode(one);
        EXPECT_EQ(text, reference_encode(one));
        auto decoded = base64_decode(text);
        ASSERT_TRUE(decoded.has_value()) << text;
        EXPECT_EQ(*decoded, one);
    }
    EXPECT_EQ(base64_encode(all), reference_encode(all));
    EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
}

TEST(Base64, LargeRandomInputsRoundTrip) {
    // Three sizes so that each of the three tails (none, one byte, two bytes) is exercised.
    for (std::size_t size : {std::size_t{3} << 20, (std::size_t{3} << 20) + 1, (std::size_t{3} << 20) + 2}) {
        SCOPED_TRACE(size);
        const std::string bytes = random_bytes(size, static_cast<unsigned>(size));
        const std::string text = base64_encode(bytes);
        ASSERT_EQ(text.size(), base64_encoded_size(size));
        EXPECT_EQ(text, reference_encode(bytes));
        auto decoded = base64_decode(text);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_TRUE(*decoded == bytes);
    }
}

TEST(Base64, EncodeToWritesExactlyTheEncodedSize) {
    for (std::size_t size = 0; size < 8; ++size) {
        const std::string bytes = random_bytes(size, 7);
        std::string buffer(base64_encoded_size(size) + 4, '#');
        base64_encode_to(bytes, buffer.data());
        EXPECT_EQ(buffer.substr(0, base64_encoded_size(size)), reference_encode(bytes));
        EXPECT_EQ(buffer.substr(base64_encoded_size(size)), "####");
    }
}

}  // namespace
