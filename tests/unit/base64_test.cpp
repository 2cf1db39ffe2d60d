// Base64: padded standard-alphabet encoding and strict decoding.
#include "protocol/base64.hpp"
#include "protocol/base64_impl.hpp"
#include "protocol/error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <span>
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

// Every implementation is held to the portable one, byte for byte and verdict for verdict, over
// lengths on both sides of each vector step (24 and 48 bytes, 32 and 64 characters).
class Base64Codec : public testing::TestWithParam<protocol::detail::base64_codec> {
protected:
    void SetUp() override {
        if (!GetParam().supported()) GTEST_SKIP() << GetParam().name << " is not supported by this CPU";
    }

    // Also checks that nothing is written past the decoded bytes, which decoding in place needs.
    static std::optional<std::string> decode_with(const protocol::detail::base64_codec& codec,
                                                  std::string_view text) {
        const std::size_t size = protocol::detail::base64_decoded_size(text);
        std::string out(size + 64, '#');
        const bool ok = codec.decode(text, out.data());
        EXPECT_EQ(out.substr(size), std::string(64, '#')) << codec.name << " wrote past its bytes";
        if (!ok) return std::nullopt;
        out.resize(size);
        return out;
    }

    // The verdict and bytes of the implementation under test, checked against the scalar ones.
    static std::optional<std::string> expect_same_decode(std::string_view text) {
        const auto scalar = decode_with(protocol::detail::base64_codecs()[0], text);
        const auto tested = decode_with(GetParam(), text);
        EXPECT_EQ(tested, scalar) << testing::PrintToString(std::string(text));
        return tested;
    }
};

// Byte lengths 0..200 cover every tail of the vector loops; the larger ones run many full steps.
std::vector<std::size_t> byte_lengths() {
    std::vector<std::size_t> sizes;
    for (std::size_t size = 0; size <= 200; ++size) sizes.push_back(size);
    for (std::size_t size : {255, 256, 257, 767, 768, 769, 1023, 1024, 1025, 4097, 65538})
        sizes.push_back(size);
    return sizes;
}

TEST_P(Base64Codec, EncodesAndDecodesLikeScalar) {
    const auto& codec = GetParam();
    for (std::size_t size : byte_lengths()) {
        SCOPED_TRACE(size);
        const std::string bytes = random_bytes(size, static_cast<unsigned>(size) + 1);
        // The sentinel after the text catches a step that writes past the encoded size.
        std::string text(base64_encoded_size(size) + 64, '#');
        codec.encode(bytes, text.data());
        EXPECT_EQ(text.substr(base64_encoded_size(size)), std::string(64, '#'));
        text.resize(base64_encoded_size(size));
        ASSERT_EQ(text, reference_encode(bytes));
        EXPECT_EQ(expect_same_decode(text), bytes);
    }
}

TEST_P(Base64Codec, RejectsABadCharacterAtEveryPositionLikeScalar) {
    const char never_valid[] = {'!', ' ', '\n', '\0', '-', '_', ':', '@', '[', '`', '{', '\x7f',
                                '\x80', '\xc3', '\xff'};
    for (std::size_t size : byte_lengths()) {
        if (size > 257) break;  // several vector steps; longer texts repeat the same steps
        SCOPED_TRACE(size);
        const std::string text = base64_encode(random_bytes(size, static_cast<unsigned>(size) + 2));
        for (std::size_t pos = 0; pos < text.size(); ++pos) {
            std::string bad = text;
            for (char c : never_valid) {
                bad[pos] = c;
                EXPECT_EQ(expect_same_decode(bad), std::nullopt) << "at " << pos;
            }
            // '=' is padding only in the last quad, and even there only where its bits are zero.
            bad[pos] = '=';
            const auto decoded = expect_same_decode(bad);
            if (pos + 4 < text.size()) {
                EXPECT_EQ(decoded, std::nullopt) << "at " << pos;
            }
        }
    }
}

TEST_P(Base64Codec, RejectsPaddingBeforeTheLastQuadLikeScalar) {
    // "Zg==" is valid on its own; followed by anything it is padding in the middle of the text.
    for (std::size_t quads = 1; quads <= 40; ++quads) {
        std::string text = base64_encode(random_bytes(quads * 3, static_cast<unsigned>(quads)));
        for (std::size_t q = 0; q + 1 < quads; ++q) {
            std::string bad = text;
            bad.replace(4 * q, 4, "Zg==");
            EXPECT_EQ(expect_same_decode(bad), std::nullopt) << "quad " << q << " of " << quads;
        }
    }
}

TEST_P(Base64Codec, JudgesEveryEndingOfTheLastQuadLikeScalar) {
    // The last two characters take every alphabet symbol and '=': wrong padding and nonzero
    // unused bits must be rejected exactly as the scalar code does, after prefixes of any length.
    const std::string symbols = std::string(alphabet) + "=";
    for (std::size_t prefix_quads : {0, 7, 8, 15, 16, 17, 31, 32, 33}) {
        const std::string prefix =
            base64_encode(random_bytes(prefix_quads * 3, static_cast<unsigned>(prefix_quads))) + "QU";
        std::size_t accepted = 0;
        for (char third : symbols) {
            for (char fourth : symbols) {
                const std::string text = prefix + third + fourth;
                if (expect_same_decode(text)) ++accepted;
            }
        }
        // Every full quad and the 16 "QU?=" whose last symbol leaves zero bits; "QU==" leaves
        // the low bits of 'U' unused, and '=' before a symbol is never padding.
        EXPECT_EQ(accepted, 64u * 64u + 16u) << prefix_quads;
    }
}

TEST_P(Base64Codec, LargeRandomInputsRoundTrip) {
    const auto& codec = GetParam();
    for (std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1, (std::size_t{1} << 20) + 2}) {
        SCOPED_TRACE(size);
        const std::string bytes = random_bytes(size, static_cast<unsigned>(size));
        std::string text(base64_encoded_size(size), '\0');
        codec.encode(bytes, text.data());
        EXPECT_EQ(text, reference_encode(bytes));
        EXPECT_TRUE(decode_with(codec, text) == bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryImplementation, Base64Codec,
                         testing::ValuesIn(protocol::detail::base64_codecs().begin(),
                                           protocol::detail::base64_codecs().end()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Base64, RejectsLengthsNotAMultipleOfFour) {
    for (std::size_t size : {1, 2, 3, 47, 48, 49, 95, 96, 97, 200}) {
        const std::string text = base64_encode(random_bytes(size, 3));
        for (std::size_t cut = 1; cut < 4; ++cut) {
            EXPECT_EQ(base64_decode(std::string_view(text).substr(0, text.size() - cut)).error(),
                      protocol::error::invalid_base64);
            EXPECT_EQ(base64_decode(text + std::string(cut, 'A')).error(), protocol::error::invalid_base64);
        }
    }
}

// --- Decoding in place --------------------------------------------------------------------------

// Characters per slice of the in-place decoder, whose first three slices go through a scratch
// buffer and the rest straight to their place.
constexpr std::size_t slice_chars = 16 * 1024;

// `text` in a buffer between guard bytes, decoded in place: the guards must survive, and the
// verdict and bytes must be base64_decode's. A refused text must be left as it was.
void expect_in_place_like_base64_decode(std::string_view text) {
    const std::string guard(16, '#');
    std::string buffer = guard + std::string(text) + guard;
    const std::span<char> place(buffer.data() + guard.size(), text.size());
    const auto size = protocol::base64_decode_in_place(place);
    const auto expected = base64_decode(text);
    EXPECT_EQ(buffer.substr(0, guard.size()), guard);
    EXPECT_EQ(buffer.substr(guard.size() + text.size()), guard);
    ASSERT_EQ(size.has_value(), expected.has_value());
    if (!size) {
        EXPECT_EQ(size.error(), protocol::error::invalid_base64);
        EXPECT_TRUE(std::string_view(place.data(), place.size()) == text) << "the text was not restored";
        return;
    }
    ASSERT_EQ(*size, expected->size());
    EXPECT_TRUE(std::string_view(place.data(), *size) == *expected);
}

// Byte lengths 0..1000 cover the vector steps; the rest lie around the in-place slices' ends.
std::vector<std::size_t> in_place_lengths() {
    std::vector<std::size_t> sizes;
    for (std::size_t size = 0; size <= 1000; ++size) sizes.push_back(size);
    for (std::size_t slices = 1; slices <= 5; ++slices)
        for (std::size_t delta = 0; delta <= 6; ++delta) sizes.push_back(slices * slice_chars / 4 * 3 + delta - 3);
    sizes.push_back((std::size_t{1} << 20) + 1);
    return sizes;
}

TEST(Base64InPlace, DecodesEveryLengthLikeBase64Decode) {
    for (std::size_t size : in_place_lengths()) {
        SCOPED_TRACE(size);
        expect_in_place_like_base64_decode(base64_encode(random_bytes(size, static_cast<unsigned>(size) + 5)));
    }
}

TEST(Base64InPlace, RefusesWhatBase64DecodeRefusesAndRestoresTheText) {
    // Texts of one slice, of two, and of several with a short last one; each is spoiled at the
    // start and end of every slice, in a scratch slice and in one decoded straight to its place.
    for (std::size_t quads : {std::size_t{25}, slice_chars / 2, 6 * slice_chars / 4 + 100}) {
        const std::string text = base64_encode(random_bytes(quads * 3, static_cast<unsigned>(quads)));
        std::vector<std::size_t> positions = {0, 1, 2, 3, text.size() / 2, text.size() - 4,
                                              text.size() - 3, text.size() - 2, text.size() - 1};
        for (std::size_t end = slice_chars; end < text.size(); end += slice_chars)
            for (std::size_t pos : {end - 4, end - 1, end, end + 3}) positions.push_back(pos);
        for (std::size_t pos : positions) {
            for (char bad : {'!', '\0', '\x80', '"', '\\', '-', '='}) {
                SCOPED_TRACE(testing::Message() << quads << " quads, byte " << int(bad) << " at " << pos);
                std::string spoiled = text;
                spoiled[pos] = bad;
                expect_in_place_like_base64_decode(spoiled);
            }
        }
        // Padding that ends a quad before the end, at a slice's end or within a slice.
        for (std::size_t end = slice_chars; end <= text.size(); end += slice_chars) {
            for (std::string_view quad : {"Zg==", "Zm8="}) {
                std::string spoiled = text;
                spoiled.replace(end - 4, 4, quad);
                expect_in_place_like_base64_decode(spoiled);
                spoiled = text;
                spoiled.replace(end - 8, 4, quad);
                expect_in_place_like_base64_decode(spoiled);
            }
        }
        // Unused bits set in the last quad, and lengths not a multiple of four.
        for (std::string_view last : {"QUJ=", "QR==", "AB=="}) {
            std::string spoiled = text;
            spoiled.replace(text.size() - 4, 4, last);
            expect_in_place_like_base64_decode(spoiled);
        }
        for (std::size_t cut = 1; cut < 4; ++cut) {
            expect_in_place_like_base64_decode(std::string_view(text).substr(0, text.size() - cut));
            expect_in_place_like_base64_decode(text + std::string(cut, 'A'));
        }
    }
}

}  // namespace
