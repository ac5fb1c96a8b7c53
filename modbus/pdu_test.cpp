/*
 * Checks the encoder, the decoders, the expected length and the error texts against bytes and
 * strings written out by hand, so the encoder and the decoder are not merely tested against each
 * other. Most tests walk a table of cases and print the case on failure. ASSERT guards the result
 * before it is dereferenced and ends the test at the first bad row, while EXPECT lets the
 * remaining rows run. Positional Request rows give Fn, Addr, Count and Values in that order; masks
 * and WriteAddr then keep their default of 0.
 */
#include "modbus/pdu.h"

#include <gtest/gtest.h>

#include <thread>

namespace modbus {
namespace {

// The parentheses matter: braces would make a two-element vector of n and v instead of n copies of
// v.
std::vector<uint16_t> Repeat(size_t n, uint16_t v) { return std::vector<uint16_t>(n, v); }

TEST(EncodePDU, BuildsTheRequestOfEveryFunction) {
  struct Case {
    const char* name;
    Request req;
    Bytes want;
  };
  // Only the first and the ninth coil are on, so the ninth must open a second data byte: 0x01,
  // 0x01.
  std::vector<uint16_t> nine = {1, 0, 0, 0, 0, 0, 0, 0, 1};
  // Several rows fill fields that their function does not use, such as Count 99 for a register
  // write, to show that these leave no trace in the bytes. In the row of 8 coils, bits 0, 1, 3 and
  // 7 are on: 1 + 2 + 8 + 128 = 0x8B.
  const Case cases[] = {
      {"read coils, largest count", {1, 0x1234, 2000, {}}, {0x01, 0x12, 0x34, 0x07, 0xD0}},
      {"read discrete inputs ignores values", {2, 7, 1, {9, 9}}, {0x02, 0x00, 0x07, 0x00, 0x01}},
      {"read holding registers", {3, 0xFFFF, 125, {}}, {0x03, 0xFF, 0xFF, 0x00, 0x7D}},
      {"read input registers", {4, 100, 2, {}}, {0x04, 0x00, 0x64, 0x00, 0x02}},
      {"write coil: any non-zero value is on", {5, 3, 0, {7}}, {0x05, 0x00, 0x03, 0xFF, 0x00}},
      {"write coil off", {5, 3, 0, {0}}, {0x05, 0x00, 0x03, 0x00, 0x00}},
      {"write register ignores count", {6, 1, 99, {0xBEEF}}, {0x06, 0x00, 0x01, 0xBE, 0xEF}},
      {"write 9 coils packs least significant bit first", {15, 0x10, 0, nine},
       {0x0F, 0x00, 0x10, 0x00, 0x09, 0x02, 0x01, 0x01}},
      {"write 8 coils fills one byte", {15, 0, 0, {1, 1, 0, 1, 0, 0, 0, 1}}, {0x0F, 0x00, 0x00, 0x00, 0x08, 0x01, 0x8B}},
      {"write registers", {16, 2, 0, {1, 0xABCD}}, {0x10, 0x00, 0x02, 0x00, 0x02, 0x04, 0x00, 0x01, 0xAB, 0xCD}},
  };
  for (const auto& c : cases) {
    auto got = EncodePDU(c.req);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(got->size(), c.want.size()) << c.name;
  }
}

TEST(EncodePDU, LargestWritesFit) {
  auto coils = EncodePDU({15, 0, 0, Repeat(1968, 1)});
  ASSERT_TRUE(coils.has_value());
  // Six header bytes plus 1968 / 8 = 246 data bytes.
  EXPECT_EQ(coils->size(), 252u);
  EXPECT_EQ((*coils)[5], 246);
  // 1968 is a multiple of 8, so the last byte has no padding and all its bits are on.
  EXPECT_EQ(coils->back(), 0xFF);
  // Count is 7 although 123 values follow: the quantity sent comes from the size of Values.
  auto regs = EncodePDU({16, 0, 7, Repeat(123, 0x0102)});
  ASSERT_TRUE(regs.has_value());
  EXPECT_EQ(regs->size(), 252u);
  // 123 registers of two bytes each, the same 246 data bytes as the largest coil write.
  EXPECT_EQ((*regs)[5], 246);
}

TEST(EncodePDU, RefusesRequestsOutsideTheSupportedSet) {
  struct Case {
    Request req;
    const char* want;
  };
  // The limits are probed one step outside on either side, 0 and 2001 or 0 and 126. For writes the
  // number of values decides, so {15, 0, 5, {}} is refused in spite of its Count of 5, and 124
  // registers are refused although Count says 123. The unsupported codes include the neighbours 7,
  // 17 and 24 of supported ones.
  const Case cases[] = {
      {{1, 0, 0, {}}, "bad request: count must be 1..2000"},
      {{2, 0, 2001, {}}, "bad request: count must be 1..2000"},
      {{3, 0, 0, {}}, "bad request: count must be 1..125"},
      {{4, 0, 126, {1}}, "bad request: count must be 1..125"},
      {{5, 0, 1, {}}, "bad request: one value"},
      {{5, 0, 1, {1, 0}}, "bad request: one value"},
      {{6, 0, 1, {1, 2}}, "bad request: one value"},
      {{15, 0, 5, {}}, "bad request: 1..1968 bits"},
      {{15, 0, 0, Repeat(1969, 0)}, "bad request: 1..1968 bits"},
      {{16, 0, 1, {}}, "bad request: 1..123 registers"},
      {{16, 0, 123, Repeat(124, 0)}, "bad request: 1..123 registers"},
      {{0, 0, 1, {}}, "bad request: function 0 not supported"},
      {{7, 0, 1, {}}, "bad request: function 7 not supported"},
      {{17, 0, 1, {1}}, "bad request: function 17 not supported"},
      {{24, 0, 1, {1}}, "bad request: function 24 not supported"},
      {{43, 0, 1, {}}, "bad request: function 43 not supported"},
      {{255, 0, 1, {}}, "bad request: function 255 not supported"},
  };
  for (const auto& c : cases) {
    auto got = EncodePDU(c.req);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
    // Callers can tell a bad request by its sentinel without comparing the text, which differs
    // from function to function.
    EXPECT_TRUE(got.error().Is(ErrBadRequest)) << c.want;
    // No device was asked yet, so the error must not look like a refusal by one.
    EXPECT_EQ(got.error().As<Exception>(), nullptr);
  }
}

// Mask write (22) and read/write (23), with the worked examples of the Modbus application
// protocol: both masks travel as given, a read/write carries its two ranges and the values.
TEST(EncodePDU, MaskWriteAndReadWrite) {
  struct Case {
    const char* name;
    Request req;
    Bytes want;
  };
  // Fields left out of a designated initializer are 0, hence the trailing 0x00, 0x00 for Or in the
  // second row. The read/write row carries read address 3, read count 6, write address 14, write
  // count 3 and then 6 as the byte count of the three values.
  const Case cases[] = {
      {"mask write", {.Fn = 22, .Addr = 4, .And = 0x00F2, .Or = 0x0025}, {0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}},
      {"mask write ignores count and values", {.Fn = 22, .Addr = 0xFFFF, .Count = 9, .Values = {1, 2}, .And = 0xFFFF},
       {0x16, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
      {"read/write", {.Fn = 23, .Addr = 3, .Count = 6, .Values = {0x00FF, 0x00FF, 0x00FF}, .WriteAddr = 14},
       {0x17, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E, 0x00, 0x03, 0x06, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF}},
      {"read/write ignores the masks", {.Fn = 23, .Addr = 1, .Count = 125, .Values = {7}, .And = 3, .Or = 4, .WriteAddr = 2},
       {0x17, 0x00, 0x01, 0x00, 0x7D, 0x00, 0x02, 0x00, 0x01, 0x02, 0x00, 0x07}},
  };
  for (const auto& c : cases) {
    auto got = EncodePDU(c.req);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // The largest read/write: 125 registers read, 121 written, 252 bytes like the other largest PDUs.
  auto largest = EncodePDU({.Fn = 23, .Count = 125, .Values = Repeat(121, 0xA55A)});
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->size(), 252u);
  // Index 9 is the byte count, after the function code and four 16-bit fields: 2 * 121 = 242.
  EXPECT_EQ((*largest)[9], 242);
  // The low byte of 0xA55A comes last, as the fields are big-endian.
  EXPECT_EQ(largest->back(), 0x5A);

  // The last row breaks both rules, with a Count of 0 and no values; the count error is expected
  // because EncodePDU tests Count first.
  const std::pair<Request, const char*> refused[] = {
      {{.Fn = 23, .Count = 0, .Values = {1}}, "bad request: count must be 1..125"},
      {{.Fn = 23, .Count = 126, .Values = {1}}, "bad request: count must be 1..125"},
      {{.Fn = 23, .Count = 1}, "bad request: 1..121 registers"},
      {{.Fn = 23, .Count = 1, .Values = Repeat(122, 0)}, "bad request: 1..121 registers"},
      {{.Fn = 23, .Count = 0}, "bad request: count must be 1..125"},
  };
  for (const auto& [req, want] : refused) {
    auto got = EncodePDU(req);
    ASSERT_FALSE(got.has_value()) << want;
    EXPECT_EQ(got.error().message(), want);
    EXPECT_TRUE(got.error().Is(ErrBadRequest)) << want;
  }
}

TEST(DecodePDU, MaskWriteAndReadWriteAnswers) {
  const Request mask{.Fn = 22, .Addr = 4, .And = 0x00F2, .Or = 0x0025};
  // Reads two registers but writes one, so an answer sized by the written values can be told from
  // a correct one.
  const Request rw{.Fn = 23, .Addr = 3, .Count = 2, .Values = {1}, .WriteAddr = 14};
  struct Case {
    const char* name;
    Request req;
    Bytes answer;
    const char* err;  // nullptr: accepted
    // Stays empty for a mask write, which is accepted without delivering registers.
    std::optional<std::vector<uint16_t>> regs;
  };
  // An echo with other masks passes, as the decoder compares the address alone, but one of five
  // bytes fails because a mask write answers with seven. In the accepted read/write answer the
  // final 0xEE lies past the four announced bytes and is ignored. The refused rows set the high
  // bit: 0x16 becomes 0x96 and 0x17 becomes 0x97.
  const Case cases[] = {
      {"mask write echo", mask, {0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}, nullptr, std::nullopt},
      {"mask write echo with other masks", mask, {0x16, 0x00, 0x04, 0xFF, 0xFF, 0x00, 0x00}, nullptr, std::nullopt},
      {"mask write echo of five bytes, as other writes answer", mask, {0x16, 0x00, 0x04, 0x00, 0xF2},
       "answer has the wrong length", std::nullopt},
      {"mask write echo of another address", mask, {0x16, 0x00, 0x05, 0x00, 0xF2, 0x00, 0x25},
       "answer echoes a different address", std::nullopt},
      {"mask write refused", mask, {0x96, 0x01}, "the PLC refused the request: function not supported", std::nullopt},
      {"read/write answer", rw, {0x17, 0x04, 0x00, 0xFE, 0x0A, 0xCD, 0xEE}, nullptr,
       std::vector<uint16_t>{0x00FE, 0x0ACD}},
      {"read/write answer counting the written registers", rw, {0x17, 0x02, 0x00, 0xFE},
       "answer has the wrong length", std::nullopt},
      {"read/write answer cut short", rw, {0x17, 0x04, 0x00, 0xFE, 0x0A}, "answer has the wrong length", std::nullopt},
      {"read/write answered as a read", rw, {0x03, 0x04, 0, 0, 0, 0}, "answer to the wrong function (3, expected 23)",
       std::nullopt},
      {"read/write refused", rw, {0x97, 0x02}, "the PLC refused the request: address not available", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodePDU(c.req, c.answer);
    if (c.err == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_FALSE(got->Bits.has_value()) << c.name;
      // Compares the optionals themselves, so an empty vector where nothing is expected would fail
      // as well.
      EXPECT_EQ(got->Regs, c.regs) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    }
  }
}

TEST(DecodePDU, DecodesNormalAnswers) {
  struct Case {
    const char* name;
    Request req;
    Bytes answer;
    std::optional<std::vector<uint8_t>> bits;
    std::optional<std::vector<uint16_t>> regs;
  };
  // In the ten-coil row 0x05 turns on coils 0 and 2, and 0x02 in the second byte turns on coil 9.
  // The single discrete input takes only the lowest bit of 0xFF. The write rows echo other values
  // or quantities than were sent and still pass, since only the address has to agree.
  const Case cases[] = {
      {"ten coils, extra data byte ignored", {1, 0, 10, {}}, {0x01, 0x02, 0x05, 0x02, 0xFF},
       std::vector<uint8_t>{1, 0, 1, 0, 0, 0, 0, 0, 0, 1}, std::nullopt},
      {"one discrete input", {2, 0, 1, {}}, {0x02, 0x01, 0xFF}, std::vector<uint8_t>{1}, std::nullopt},
      {"holding registers", {3, 0, 2, {}}, {0x03, 0x04, 0x12, 0x34, 0xFF, 0xFE}, std::nullopt,
       std::vector<uint16_t>{0x1234, 0xFFFE}},
      {"input registers with trailing bytes", {4, 0, 1, {}}, {0x04, 0x02, 0x00, 0x2A, 0x99}, std::nullopt,
       std::vector<uint16_t>{42}},
      {"write coil echo", {5, 9, 0, {1}}, {0x05, 0x00, 0x09, 0xFF, 0x00}, std::nullopt, std::nullopt},
      {"write register echo with another value", {6, 9, 0, {1}}, {0x06, 0x00, 0x09, 0x12, 0x34}, std::nullopt,
       std::nullopt},
      {"write coils echo with another quantity", {15, 0x100, 0, {1}}, {0x0F, 0x01, 0x00, 0x00, 0x07}, std::nullopt,
       std::nullopt},
      {"write registers", {16, 0xFFFF, 0, {1, 2}}, {0x10, 0xFF, 0xFF, 0x00, 0x02}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodePDU(c.req, c.answer);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    // Both optionals are checked in every row: a read must fill its own and leave the other unset,
    // and a write must leave both unset.
    EXPECT_EQ(got->Bits, c.bits) << c.name;
    EXPECT_EQ(got->Regs, c.regs) << c.name;
  }
}

TEST(DecodePDU, RefusesBadAnswers) {
  struct Case {
    Request req;
    Bytes answer;
    const char* want;
  };
  // A lone 0x83 is short because the exception code is absent. 0x81 | 0x02 is 0x83 (131), the
  // refusal of function 3, which does not count as a refusal of function 1. For ten coils one row
  // announces a single byte and the next announces two but delivers one; both the stated count and
  // the real size have to be right.
  const Case cases[] = {
      {{3, 0, 1, {}}, {}, "short answer from the PLC"},
      {{3, 0, 1, {}}, {0x83}, "short answer from the PLC"},
      {{3, 0, 1, {}}, {0x04, 0x02, 0x00, 0x01}, "answer to the wrong function (4, expected 3)"},
      {{1, 0, 1, {}}, {0x81 | 0x02, 0x01}, "answer to the wrong function (131, expected 1)"},
      {{1, 0, 10, {}}, {0x01, 0x01, 0xFF}, "answer has the wrong length"},
      {{1, 0, 10, {}}, {0x01, 0x02, 0xFF}, "answer has the wrong length"},
      {{3, 0, 2, {}}, {0x03, 0x04, 0x00, 0x01, 0x00}, "answer has the wrong length"},
      {{4, 0, 2, {}}, {0x04, 0x02, 0x00, 0x01}, "answer has the wrong length"},
      {{6, 0, 0, {1}}, {0x06, 0x00, 0x00, 0x00}, "answer has the wrong length"},
      {{16, 5, 0, {1}}, {0x10, 0x00, 0x06, 0x00, 0x01}, "answer echoes a different address"},
  };
  for (const auto& c : cases) {
    auto got = DecodePDU(c.req, c.answer);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
    // ErrBadRequest is kept for the caller's own mistakes; a malformed answer must not be taken
    // for one.
    EXPECT_FALSE(got.error().Is(ErrBadRequest));
  }
  // The answer repeats function 7, since any other code would already fail as an answer to the
  // wrong function and never reach the default branch.
  auto unknown = DecodePDU({7, 0, 0, {}}, Bytes{0x07, 0x00});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(ErrBadRequest));
  // The sentinel comes back itself, so no detail follows the text.
  EXPECT_EQ(unknown.error().message(), "bad request");
}

TEST(DecodePDU, ExceptionAnswersAreTypedErrors) {
  // The 0xEE behind the exception code is ignored.
  auto got = DecodePDU({3, 0, 1, {}}, Bytes{0x83, 0x02, 0xEE});
  ASSERT_FALSE(got.has_value());
  const Exception* e = got.error().As<Exception>();
  ASSERT_NE(e, nullptr);
  // The code of the request, 3, and not the 0x83 found in the answer.
  EXPECT_EQ(e->Fn, 3);
  EXPECT_EQ(e->Code, 2);
  EXPECT_EQ(got.error().message(), "the PLC refused the request: address not available");
}

TEST(Exception, Texts) {
  // Codes 0, 7, 8 and 9 have null entries inside the table, 12 is the first code past its end and
  // 255 the largest possible; all of them must show the number.
  const std::pair<uint8_t, const char*> cases[] = {
      {0, "the PLC refused the request: code 0"},
      {1, "the PLC refused the request: function not supported"},
      {2, "the PLC refused the request: address not available"},
      {3, "the PLC refused the request: value not allowed"},
      {4, "the PLC refused the request: device failure"},
      {5, "the PLC refused the request: acknowledge"},
      {6, "the PLC refused the request: device busy"},
      {7, "the PLC refused the request: code 7"},
      {8, "the PLC refused the request: code 8"},
      {9, "the PLC refused the request: code 9"},
      {10, "the PLC refused the request: gateway path unavailable"},
      {11, "the PLC refused the request: gateway target did not respond"},
      {12, "the PLC refused the request: code 12"},
      {255, "the PLC refused the request: code 255"},
  };
  for (auto [code, want] : cases) {
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((Exception{1, code}.Error()), want);
    // The error message must equal the text of the Exception it carries, and both fields must
    // survive the trip through base::Error.
    base::Error err = MakeException(6, code);
    EXPECT_EQ(err.message(), want);
    ASSERT_NE(err.As<Exception>(), nullptr);
    EXPECT_EQ(err.As<Exception>()->Fn, 6);
    EXPECT_EQ(err.As<Exception>()->Code, code);
  }
}

TEST(ExpectedLen, MatchesTheAnswerLayout) {
  // Eight bits need one data byte and nine need two, so the lengths are 3 and 4. The Count of 3
  // given for function 22 has no effect, and for 23 the length follows the registers read: 2 * 125
  // + 2 = 252.
  const std::pair<Request, int> cases[] = {
      {{1, 0, 1, {}}, 3},    {{1, 0, 8, {}}, 3},   {{2, 0, 9, {}}, 4},   {{1, 0, 2000, {}}, 252},
      {{3, 0, 1, {}}, 4},    {{4, 0, 125, {}}, 252}, {{5, 0, 0, {1}}, 5}, {{6, 0, 0, {1}}, 5},
      {{15, 0, 0, {1}}, 5},  {{16, 0, 0, {1}}, 5},  {{43, 0, 0, {}}, 0},  {{7, 0, 3, {}}, 0},
      {{22, 0, 3, {}}, 7},   {{23, 0, 1, {1}}, 4},  {{23, 0, 125, {1}}, 252},
  };
  // The cast makes the function code print as a number; a uint8_t would be streamed as a
  // character.
  for (const auto& [req, want] : cases) EXPECT_EQ(ExpectedLen(req), want) << int(req.Fn) << "/" << req.Count;
}

TEST(DecodeDeviceID, ReadsTheObjectsThatFit) {
  struct Case {
    const char* name;
    Bytes pdu;
    DeviceID want;
  };
  // The first six bytes of an answer; the list passed to the helper below starts with the object
  // count, at index 6.
  const Bytes head = {0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00};
  auto with = [&](std::initializer_list<uint8_t> rest) {
    Bytes b = head;
    b.insert(b.end(), rest);
    return b;
  };
  // After the count each object is id, length, value. An object announcing 5 bytes with one
  // present is dropped, not shortened. A count of 3 with nothing behind it still succeeds, with
  // empty fields. When fewer objects are announced than present, the count wins and 'B' is not
  // read. The value 0xC3, 0x00 needs the string constructor with a length, as the plain one would
  // stop at the zero byte.
  const Case cases[] = {
      {"three objects", with({3, 0, 1, 'A', 1, 2, 'B', 'C', 2, 3, '1', '.', '0'}), {"A", "BC", "1.0"}},
      {"ends inside the second object", with({3, 0, 2, 'A', 'B', 1, 5, 'x'}), {"AB", "", ""}},
      {"ends inside the second object header", with({3, 0, 1, 'A', 1}), {"A", "", ""}},
      {"exactly seven bytes announcing objects", with({3}), {}},
      {"unknown ids skipped, later duplicates win", with({4, 0x80, 1, 'z', 0, 1, 'a', 0, 1, 'b', 2, 0}),
       {"b", "", ""}},
      {"bytes taken as they are", with({1, 1, 2, 0xC3, 0x00}), {"", std::string("\xC3\x00", 2), ""}},
      {"fewer objects announced than present", with({1, 0, 1, 'A', 1, 1, 'B'}), {"A", "", ""}},
  };
  for (const auto& c : cases) {
    auto got = DecodeDeviceID(c.pdu);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Vendor, c.want.Vendor) << c.name;
    EXPECT_EQ(got->Product, c.want.Product) << c.name;
    EXPECT_EQ(got->Revision, c.want.Revision) << c.name;
  }
}

TEST(DecodeDeviceID, RefusesOtherAnswers) {
  auto exc = DecodeDeviceID(Bytes{0xAB, 0x01});
  ASSERT_FALSE(exc.has_value());
  ASSERT_NE(exc.error().As<Exception>(), nullptr);
  EXPECT_EQ(exc.error().As<Exception>()->Fn, 43);
  EXPECT_EQ(exc.error().As<Exception>()->Code, 1);

  // In order: nothing at all, an exception without its code, one byte less than the minimum of
  // seven, a wrong second byte and a wrong function code.
  const Bytes bad[] = {{}, {0xAB}, {0x2B, 0x0E, 1, 1, 0, 0}, {0x2B, 0x0D, 1, 1, 0, 0, 0}, {0x03, 0x0E, 1, 1, 0, 0, 0}};
  for (const auto& b : bad) {
    auto got = DecodeDeviceID(b);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "not a device identification answer");
  }
}

// Every short or odd answer, of every length up to a little past the largest, decodes to a
// result or an error without reading past its end (the sanitizers watch the reads).
TEST(DecodePDU, AnyBytesAreSafe) {
  // Covers every kind of answer layout, reads at their largest Count, and function 9 for the
  // default branch.
  const Request reqs[] = {{1, 0, 2000, {}}, {3, 0, 125, {}}, {5, 0, 0, {1}}, {16, 0, 0, {1}}, {9, 0, 0, {}},
                          {22, 0, 0, {}}, {23, 0, 125, {1}}};
  for (const auto& req : reqs) {
    // Runs past 252, the length of the largest read answers here.
    for (size_t n = 0; n < 260; n++) {
      Bytes b(n, 0xFA);
      // With the matching function code the answer gets past the first checks and into the branch
      // of its function.
      if (n > 0) b[0] = req.Fn;
      // The announced byte count agrees with the real one, so at n = 252 it is 250 and the
      // full-size reads are decoded to their last byte. From n = 258 on the cast wraps: 256
      // becomes 0.
      if (n > 1) b[1] = static_cast<uint8_t>(n - 2);
      (void)DecodePDU(req, b);
      (void)DecodeDeviceID(b);
    }
  }
}

}  // namespace
}  // namespace modbus
