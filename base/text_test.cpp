/*
 * Table-driven and direct checks of the text helpers, centred on the inputs where byte-wise and
 * Unicode-wise handling differ: control characters, multi-byte white space and bytes that are not
 * valid UTF-8.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"https://app.example", R"("https://app.example")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},       // printable UTF-8 kept
      {"\xff\xfe", R"("\xff\xfe")"},            // invalid bytes
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"a\xe2\x80\xae" "b", R"("a\u202eb")"},   // right-to-left override
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(RemoveSpace, EveryWhiteSpaceWhereverItStands) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"401634", "401634"},
      {"401 634", "401634"},
      {" \t401\n634\r ", "401634"},
      {"401\xc2\xa0" "634", "401634"},           // no-break space
      {"401\xe2\x80\xaf" "634\xe3\x80\x80", "401634"},  // narrow no-break space, ideographic space
      {"401-634", "401-634"},                    // only white space goes
      {"a\xff b", "a\xff" "b"},                  // invalid bytes are kept
  };
  // The input is quoted in the failure message so that invisible and invalid bytes can be read.
  for (const auto& c : cases) EXPECT_EQ(RemoveSpace(c.in), c.want) << Quote(c.in);
}

TEST(FormatList, BracketsAndBlanks) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"10.0.0.1"}), "[10.0.0.1]");
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace("  10.1.2.3\t\n"), "10.1.2.3");
  // The literals are split because a \x escape would otherwise take the digits that follow it as
  // its own.
  EXPECT_EQ(TrimSpace("\xc2\xa0" "123456" "\xe3\x80\x80"), "123456");
  EXPECT_EQ(TrimSpace("123 456"), "123 456");
  EXPECT_EQ(TrimSpace(" \t "), "");
  // An invalid last byte ends the backward walk instead of being trimmed.
  EXPECT_EQ(TrimSpace("x\xff"), "x\xff");
}

// The round trip preserves bytes, not spelling: mixed-case input comes back in lower case.
TEST(Hex, RoundTripAndRefusals) {
  auto b = HexDecode("0103aB");
  // ASSERT ends the test here on failure, before *b is read.
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (std::vector<uint8_t>{0x01, 0x03, 0xab}));
  EXPECT_EQ(HexEncode(*b), "0103ab");
  EXPECT_TRUE(HexDecode("")->empty());
  EXPECT_FALSE(HexDecode("abc"));
  // The length is even, so this refusal comes from the second digit.
  EXPECT_FALSE(HexDecode("0g"));
}

}  // namespace
}  // namespace base
