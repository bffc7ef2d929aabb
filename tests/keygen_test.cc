// SPDX-License-Identifier: MIT
// The key generator: its Base64 against the standard test vectors, and keys
// of 64 characters that differ from call to call.

#include "keygen.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// Compares encodings of fixed bytes exactly, but generated keys only by form and inequality;
// bytesOf copies nothing, so its text must outlive the span.
std::span<const uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(EncodeBase64, MatchesTheStandardTestVectors)
{
    // In the last two rows, fb ff bf splits into the 6-bit values 62, 63, 62, 63, which are '+'
    // and '/', and the explicit length keeps zero bytes at which a plain literal would end.
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"}, {std::string_view("\0\0\0", 3), "AAAA"}};
    for (auto [plain, encoded] : vectors)
        EXPECT_EQ(encodeBase64(bytesOf(plain)), encoded) << plain;
}

TEST(GenerateKey, Yields64CharactersOfBase64WithoutPadding)
{
    auto key = generateKey();
    ASSERT_TRUE(key.has_value()) << describe(key.error());
    ASSERT_EQ(key->size(), 64u);
    // Padding '=' fails here, so the 64 characters stand for 48 whole bytes; the cast matters
    // because isalnum is undefined for a negative char.
    for (char c : *key)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') << c;
}

TEST(GenerateKey, TwoCallsDiffer)
{
    auto first = generateKey();
    auto second = generateKey();
    // Ends the test before a missing key is dereferenced below.
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
}

} // namespace
