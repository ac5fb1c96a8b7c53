/*
 * Checks the Modbus device at three levels: Handle called directly with request PDUs, framed
 * requests over a loopback connection, and libmodbus as an independent client. The Handle tests
 * run tables of requests and expected answers in order against one server, so a later row can read
 * what an earlier row wrote. The TCP tests share a fixture that keeps the device and its address,
 * and dial it with deadlines so that a missing answer fails instead of hanging. Units, faults and
 * table values go in before Listen where possible; once the device serves, tests take Lock around
 * the tables.
 */
#include "modbus/device.h"

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "net/conn.h"

namespace modbus {
namespace {

using namespace std::chrono_literals;

// ---- Handle, without a socket ----

struct HandleCase {
  // Printed when the row fails; nothing else tells the rows of a table apart.
  const char* name;
  // The bare PDU, function code first, without the transaction header or unit id.
  Bytes req;
  // The whole answer PDU. An exception is two bytes: the function code with its top bit set, then
  // the exception code, so a refused 0x03 starts with 0x83.
  Bytes want;
};

// Rows share one server and their writes stay, so moving a row can change what later ones read.
// EXPECT lets the rest run after a failure, though they may then fail as a consequence.
void RunHandleCases(Server& s, std::span<const HandleCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(s.Handle(c.req), c.want) << c.name;
}

TEST(DeviceHandle, ChecksEveryRequest) {
  auto s = NewServer(0);
  // The first row's answer is too long to write here and is filled in below. 0xF830 is 63536, and
  // 63536 + 2000 = 65536, so that read ends exactly on address 65535, while a start of 0xF831 goes
  // one over.
  const HandleCase cases[] = {
      {"2000 coils ending at the last address", {0x01, 0xF8, 0x30, 0x07, 0xD0}, {}},
      {"2000 coils one past the end", {0x01, 0xF8, 0x31, 0x07, 0xD0}, {0x81, 0x02}},
      {"no coils", {0x01, 0x00, 0x00, 0x00, 0x00}, {0x81, 0x03}},
      {"2001 discrete inputs", {0x02, 0x00, 0x00, 0x07, 0xD1}, {0x82, 0x03}},
      {"discrete input past the end", {0x02, 0xFF, 0xFF, 0x00, 0x02}, {0x82, 0x02}},
      {"no registers", {0x03, 0x00, 0x00, 0x00, 0x00}, {0x83, 0x03}},
      {"126 registers", {0x03, 0x00, 0x00, 0x00, 0x7E}, {0x83, 0x03}},
      {"last holding register", {0x03, 0xFF, 0xFF, 0x00, 0x01}, {0x03, 0x02, 0x00, 0x00}},
      {"input registers past the end", {0x04, 0xFF, 0xFF, 0x00, 0x02}, {0x84, 0x02}},
      {"quantity checked before address", {0x04, 0xFF, 0xFF, 0x00, 0x7E}, {0x84, 0x03}},
      {"coil value 0x1234", {0x05, 0x00, 0x00, 0x12, 0x34}, {0x85, 0x03}},
      {"write to the last register", {0x06, 0xFF, 0xFF, 0x00, 0x07}, {0x06, 0xFF, 0xFF, 0x00, 0x07}},
      {"10 coils with one data byte", {0x0F, 0x00, 0x00, 0x00, 0x0A, 0x02, 0xFF}, {0x8F, 0x03}},
      {"no coils to write", {0x0F, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x8F, 0x03}},
      {"1969 coils", {0x0F, 0x00, 0x00, 0x07, 0xB1, 0x00}, {0x8F, 0x03}},
      {"coils past the end", {0x0F, 0xFF, 0xFA, 0x00, 0x07, 0x01, 0x7F}, {0x8F, 0x02}},
      {"registers with a short body", {0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00}, {0x90, 0x03}},
      {"124 registers", {0x10, 0x00, 0x00, 0x00, 0x7C, 0xF8}, {0x90, 0x03}},
      {"registers past the end", {0x10, 0xFF, 0xFF, 0x00, 0x02, 0x04, 0, 1, 0, 2}, {0x90, 0x02}},
      // A byte count that does not match the quantity is the client's bug: refused, not written.
      {"two registers with byte count 3", {0x10, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x01, 0x00, 0x02}, {0x90, 0x03}},
      {"one register with byte count 4", {0x10, 0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x01, 0x00, 0x02}, {0x90, 0x03}},
      {"ten coils with byte count 9", {0x0F, 0x00, 0x00, 0x00, 0x0A, 0x09, 0xFF, 0x03, 0, 0, 0, 0, 0, 0, 0}, {0x8F, 0x03}},
      {"eight coils with byte count 2", {0x0F, 0x00, 0x00, 0x00, 0x08, 0x02, 0xFF, 0xFF}, {0x8F, 0x03}},
      {"coils without a byte count", {0x0F, 0x00, 0x00, 0x00, 0x01}, {0x8F, 0x03}},
      {"function 7 in five bytes", {0x07, 0x00, 0x00, 0x00, 0x00}, {0x87, 0x01}},
      {"function 7 in one byte", {0x07}, {0x87, 0x01}},
      {"function 17 in one byte", {0x11}, {0x91, 0x01}},
      {"function 11 in two bytes", {0x0B, 0x00}, {0x8B, 0x01}},
      {"function 200 in one byte", {0xC8}, {0xC8, 0x01}},
      {"write register in four bytes", {0x06, 0x00, 0x00, 0x01}, {0x86, 0x03}},
      {"write registers in one byte", {0x10}, {0x90, 0x03}},
      {"read coils in four bytes", {0x01, 0x00, 0x00, 0x01}, {0x81, 0x03}},
      {"function 200", {0xC8, 0, 0, 0, 0}, {0xC8 | 0x80, 0x01}},
      {"empty request", {}, {0x80, 0x01}},
      {"identification with MEI 13", {0x2B, 0x0D, 0x01, 0x00}, {0xAB, 0x01}},
      {"identification too short", {0x2B, 0x0E, 0x01}, {0xAB, 0x01}},
      {"identification alone", {0x2B}, {0xAB, 0x01}},
  };
  // The 2000-coil answer: function, byte count 250, all zero.
  Bytes coils(252, 0);
  // 2000 coils pack eight to a byte into 250 bytes, which with these two in front make the 252.
  coils[0] = 0x01;
  coils[1] = 250;
  // The table is const, so the long answer goes into a copy.
  std::vector<HandleCase> all(std::begin(cases), std::end(cases));
  // Tied to the position of the 2000-coil row: it has to stay first in the table.
  all[0].want = coils;
  RunHandleCases(*s, all);
  // Refused requests count as well, the empty one included, so the counter equals the number of
  // rows.
  EXPECT_EQ(s->Requests.load(), static_cast<int64_t>(all.size()));

  // Nothing that failed a check changed a table.
  for (size_t i = 0; i < Server::kTableSize; i++) {
    // ASSERT stops at the first changed coil instead of printing up to 65536 failures.
    ASSERT_EQ(s->Coils[i], 0) << i;
  }
  // The one accepted write among the rows. Register 0 was the target of refused writes carrying
  // the value 1, so a write made before the checks would show there.
  EXPECT_EQ(s->Holding[0xFFFF], 7);
  EXPECT_EQ(s->Holding[0], 0);
}

TEST(DeviceHandle, WritesThenReadsBack) {
  auto s = NewServer(0);
  // Input registers and discrete inputs have no write function in Modbus, so they are set in the
  // tables directly. Address 100 is also where the holding registers are written, which shows that
  // the two tables are separate.
  s->Input[100] = 0xAAAA;
  s->Discrete[3] = 1;
  // Coils travel lowest bit first. Ten coils from 5 with 0xC5, 0x03 turn on 5, 7, 11, 12, 13 and
  // 14. Read from 0, coils 5 and 7 are bits 5 and 7 of the first byte, 0xA0, and 11 to 14 are bits
  // 3 to 6 of the second, 0x78. Turning 0 on and 5 off then makes the first byte 0x81.
  const HandleCase cases[] = {
      {"three registers at 100", {0x10, 0x00, 0x64, 0x00, 0x03, 0x06, 0x00, 0x01, 0x12, 0x34, 0xFF, 0xFF},
       {0x10, 0x00, 0x64, 0x00, 0x03}},
      {"read them back", {0x03, 0x00, 0x64, 0x00, 0x03}, {0x03, 0x06, 0x00, 0x01, 0x12, 0x34, 0xFF, 0xFF}},
      {"input registers untouched", {0x04, 0x00, 0x64, 0x00, 0x03}, {0x04, 0x06, 0xAA, 0xAA, 0x00, 0x00, 0x00, 0x00}},
      {"ten coils", {0x0F, 0x00, 0x05, 0x00, 0x0A, 0x02, 0xC5, 0x03}, {0x0F, 0x00, 0x05, 0x00, 0x0A}},
      {"read coils 0..15", {0x01, 0x00, 0x00, 0x00, 0x10}, {0x01, 0x02, 0xA0, 0x78}},
      {"single coil on", {0x05, 0x00, 0x00, 0xFF, 0x00}, {0x05, 0x00, 0x00, 0xFF, 0x00}},
      {"single coil off", {0x05, 0x00, 0x05, 0x00, 0x00}, {0x05, 0x00, 0x05, 0x00, 0x00}},
      {"coils 0..9, the rest of the last byte zero", {0x01, 0x00, 0x00, 0x00, 0x0A}, {0x01, 0x02, 0x81, 0x00}},
      {"discrete inputs", {0x02, 0x00, 0x00, 0x00, 0x05}, {0x02, 0x01, 0x08}},
      {"single register", {0x06, 0x00, 0x65, 0xBE, 0xEF, 0x99}, {0x06, 0x00, 0x65, 0xBE, 0xEF}},
      {"read it back, extra request bytes ignored", {0x03, 0x00, 0x65, 0x00, 0x01, 0x00}, {0x03, 0x02, 0xBE, 0xEF}},
  };
  RunHandleCases(*s, cases);
}

// Mask write (22) and read/write (23) as the Modbus application protocol has them: 22 keeps
// the bits of AND and takes the others from OR; 23 writes, then reads, so a read over the
// written registers sees the new values.
TEST(DeviceHandle, MaskWriteAndReadWrite) {
  auto s = NewServer(0);
  // 0x12 AND 0xF2 keeps 0x12; OR supplies just the bits that AND clears, 0x25 AND 0x0D = 0x05;
  // together 0x17. A plain OR of 0x25 would give 0x37 instead.
  s->Holding[4] = 0x0012;
  // All ones, so clearing bit 0 shows as 0xFFFE. Register 10 starts at zero, so setting bit 3
  // there shows as 0x0008.
  s->Holding[9] = 0xFFFF;
  // Registers 5 to 8 become 0x0102 to 0x0105. The overlapping read/write replaces 6 and 7, so its
  // answer starts with the old 0x0102 from 5 and goes on with the two new values.
  for (int i = 0; i < 4; i++) s->Holding[5 + i] = static_cast<uint16_t>(0x0102 + i);
  const HandleCase cases[] = {
      {"the worked example: 0x12 AND 0xF2 OR 0x25 gives 0x17", {0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25},
       {0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}},
      {"read it back", {0x03, 0x00, 0x04, 0x00, 0x01}, {0x03, 0x02, 0x00, 0x17}},
      {"set bit 3 alone", {0x16, 0x00, 0x0A, 0xFF, 0xF7, 0x00, 0x08}, {0x16, 0x00, 0x0A, 0xFF, 0xF7, 0x00, 0x08}},
      {"clear bit 0 alone", {0x16, 0x00, 0x09, 0xFF, 0xFE, 0x00, 0x00}, {0x16, 0x00, 0x09, 0xFF, 0xFE, 0x00, 0x00}},
      {"OR bits that AND keeps change nothing", {0x16, 0x00, 0x09, 0xFF, 0xFF, 0xFF, 0xFF},
       {0x16, 0x00, 0x09, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"registers 9 and 10", {0x03, 0x00, 0x09, 0x00, 0x02}, {0x03, 0x04, 0xFF, 0xFE, 0x00, 0x08}},
      {"AND 0 writes OR", {0x16, 0xFF, 0xFF, 0x00, 0x00, 0xBE, 0xEF}, {0x16, 0xFF, 0xFF, 0x00, 0x00, 0xBE, 0xEF}},
      {"the last register", {0x03, 0xFF, 0xFF, 0x00, 0x01}, {0x03, 0x02, 0xBE, 0xEF}},
      {"mask write in six bytes", {0x16, 0x00, 0x04, 0x00, 0xF2, 0x00}, {0x96, 0x03}},
      {"mask write in five bytes", {0x16, 0x00, 0x04, 0x00, 0xF2}, {0x96, 0x03}},
      {"mask write alone", {0x16}, {0x96, 0x03}},
      // Read 3 from 5 after writing 2 at 6: the middle of the read is the new values.
      {"read/write over the same registers", {0x17, 0x00, 0x05, 0x00, 0x03, 0x00, 0x06, 0x00, 0x02, 0x04, 0xAA, 0xAA,
                                              0xBB, 0xBB},
       {0x17, 0x06, 0x01, 0x02, 0xAA, 0xAA, 0xBB, 0xBB}},
      {"read/write of 125 and 121 registers", {}, {}},
      {"read/write reading nothing", {0x17, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x01, 0x02, 0x00, 0x01}, {0x97, 0x03}},
      {"read/write reading 126", {0x17, 0x00, 0x00, 0x00, 0x7E, 0x00, 0x20, 0x00, 0x01, 0x02, 0x00, 0x01}, {0x97, 0x03}},
      {"read/write writing nothing", {0x17, 0x00, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00, 0x00, 0x00}, {0x97, 0x03}},
      {"read/write writing 122", {0x17, 0x00, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00, 0x7A, 0xF4}, {0x97, 0x03}},
      {"read/write byte count not twice the quantity", {0x17, 0x00, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00, 0x01, 0x03, 0x00,
                                                        0x01, 0x00},
       {0x97, 0x03}},
      {"read/write with a short body", {0x17, 0x00, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00},
       {0x97, 0x03}},
      {"read/write without a byte count", {0x17, 0x00, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00, 0x01}, {0x97, 0x03}},
      {"read/write reading past the end", {0x17, 0xFF, 0xFF, 0x00, 0x02, 0x00, 0x20, 0x00, 0x01, 0x02, 0x00, 0x01},
       {0x97, 0x02}},
      {"read/write writing past the end", {0x17, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x02, 0x04, 0, 1, 0, 2},
       {0x97, 0x02}},
      {"quantities are checked before addresses", {0x17, 0xFF, 0xFF, 0x00, 0x7E, 0x00, 0x20, 0x00, 0x01, 0x02, 0, 1},
       {0x97, 0x03}},
  };
  std::vector<HandleCase> all(std::begin(cases), std::end(cases));
  // The largest: read 125 from 1000 after writing 121 at 1002, each the index + 1.
  Bytes big = {0x17, 0x03, 0xE8, 0x00, 0x7D, 0x03, 0xEA, 0x00, 0x79, 0xF2};
  // Register 1002 gets 1, register 1003 gets 2, and so on up to 121 in register 1122.
  for (int i = 0; i < 121; i++) big.insert(big.end(), {0x00, static_cast<uint8_t>(i + 1)});
  // The byte count 0xFA is 250, two for each of 125 registers. The read starts two registers
  // before the write, so two untouched zeros come first, then the 121 new values, then two more
  // zeros from behind them: 2 + 121 + 2 = 125.
  Bytes bigAnswer = {0x17, 0xFA, 0x00, 0x00, 0x00, 0x00};
  for (int i = 0; i < 121; i++) bigAnswer.insert(bigAnswer.end(), {0x00, static_cast<uint8_t>(i + 1)});
  bigAnswer.insert(bigAnswer.end(), {0x00, 0x00, 0x00, 0x00});
  for (auto& c : all) {
    // An empty request marks the row kept for the largest read/write, so this table can't hold a
    // genuine test of an empty PDU.
    if (c.req.empty()) {
      c.req = big;
      c.want = bigAnswer;
    }
  }
  // Ten bytes up to the byte count plus 121 * 2 = 242 of data. This guards the hand-built request
  // itself: a wrong length would be refused and blamed on the device.
  ASSERT_EQ(big.size(), 252u);
  RunHandleCases(*s, all);
  // The refused read/writes wrote nothing.
  EXPECT_EQ(s->Holding[0x20], 0);
  // Left by the accepted row with AND 0. The refused write past the end started at this register
  // with the value 1, so a partial write would have replaced it.
  EXPECT_EQ(s->Holding[0xFFFF], 0xBEEF);
  EXPECT_EQ(s->Holding[0], 0);
  // The mask writes that were too short aimed at this register too.
  EXPECT_EQ(s->Holding[4], 0x0017);
}

TEST(DeviceHandle, HolesAnswerIllegalAddress) {
  auto s = NewServer(0);
  // A range names its first and last address, both missing: 199 (0xC7) is refused and 200 (0xC8)
  // answers again.
  s->MissingHolding = {{100, 199}};
  s->MissingCoils = {{5, 5}};
  // Holes at both ends of the address space, one address each.
  s->MissingInput = {{0, 0}, {65535, 65535}};
  // Starts on a byte boundary of a read from 0: eight inputs stop just short of it and nine run
  // into it.
  s->MissingDiscrete = {{8, 15}};
  // The read across the whole hole covers 80 to 204. Both its ends exist, so a check of the first
  // and last address alone would let it pass; the whole range has to be compared with the hole.
  const HandleCase cases[] = {
      {"registers just below the hole", {0x03, 0x00, 0x62, 0x00, 0x02}, {0x03, 0x04, 0, 0, 0, 0}},
      {"a read that reaches into it", {0x03, 0x00, 0x63, 0x00, 0x02}, {0x83, 0x02}},
      {"its last register", {0x03, 0x00, 0xC7, 0x00, 0x01}, {0x83, 0x02}},
      {"just after it", {0x03, 0x00, 0xC8, 0x00, 0x01}, {0x03, 0x02, 0, 0}},
      {"a read across the whole hole", {0x03, 0x00, 0x50, 0x00, 0x7D}, {0x83, 0x02}},
      {"the quantity is still checked first", {0x03, 0x00, 0x64, 0x00, 0x00}, {0x83, 0x03}},
      {"a single write into it", {0x06, 0x00, 0x64, 0x00, 0x01}, {0x86, 0x02}},
      {"a multiple write into it", {0x10, 0x00, 0x63, 0x00, 0x02, 0x04, 0, 1, 0, 2}, {0x90, 0x02}},
      {"a mask write into it", {0x16, 0x00, 0x64, 0x00, 0x00, 0x00, 0x01}, {0x96, 0x02}},
      {"a read/write reading from it", {0x17, 0x00, 0xC7, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0, 1}, {0x97, 0x02}},
      {"a read/write writing into it", {0x17, 0x00, 0x00, 0x00, 0x01, 0x00, 0x63, 0x00, 0x02, 0x04, 0, 1, 0, 2},
       {0x97, 0x02}},
      {"input registers have their own holes", {0x04, 0x00, 0x64, 0x00, 0x01}, {0x04, 0x02, 0, 0}},
      {"input register 0", {0x04, 0x00, 0x00, 0x00, 0x01}, {0x84, 0x02}},
      {"the last input register", {0x04, 0xFF, 0xFF, 0x00, 0x01}, {0x84, 0x02}},
      {"coils around the missing one", {0x01, 0x00, 0x00, 0x00, 0x05}, {0x01, 0x01, 0x00}},
      {"coil 5", {0x01, 0x00, 0x05, 0x00, 0x01}, {0x81, 0x02}},
      {"writing coil 5", {0x05, 0x00, 0x05, 0xFF, 0x00}, {0x85, 0x02}},
      {"writing coils over 5", {0x0F, 0x00, 0x00, 0x00, 0x08, 0x01, 0xFF}, {0x8F, 0x02}},
      {"discrete inputs 0..7", {0x02, 0x00, 0x00, 0x00, 0x08}, {0x02, 0x01, 0x00}},
      {"discrete inputs 0..8", {0x02, 0x00, 0x00, 0x00, 0x09}, {0x82, 0x02}},
  };
  RunHandleCases(*s, cases);
  // The refused writes changed nothing.
  EXPECT_EQ(s->Holding[99], 0);
  // Looked up in the table, since Handle refuses a read here. Register 99 lies outside the hole
  // but began two refused writes, so its zero shows that the whole range is checked before the
  // first value is stored.
  EXPECT_EQ(s->Holding[100], 0);
  // Coil 0 exists and was the start of the refused write over 0..7; storing coils until the hole
  // was met would have left a 1.
  EXPECT_EQ(s->Coils[0], 0);
}

TEST(DeviceHandle, Identification) {
  auto s = NewServer(0);
  // The answer for read code `code` carrying objects first..last.
  auto answer = [](uint8_t code, int first, int last) {
    // The texts a new server carries by default, indexed by object id, repeated here so that a
    // changed default fails the test.
    const std::string texts[] = {"Corvane", "Zera Rizudavad", "1.0"};
    // After function, MEI type and read code come the conformity level, the more-follows flag, the
    // next object id and the object count. Objects 1 to 2 give a count of 2.
    Bytes want = {0x2B, 0x0E, code, 0x81, 0x00, 0x00, static_cast<uint8_t>(last - first + 1)};
    for (int i = first; i <= last; i++) {
      // An object is its id, a length of one byte, then the text without a terminator.
      want.push_back(static_cast<uint8_t>(i));
      want.push_back(static_cast<uint8_t>(texts[i].size()));
      want.insert(want.end(), texts[i].begin(), texts[i].end());
    }
    return want;
  };
  // Read codes 1 to 3 ask for a stream, which starts over at object 0 when the requested one is
  // unknown. Code 4 asks for a single object, so an unknown id has no substitute and gives
  // exception 2; a read code outside 1..4 gives 3.
  const HandleCase cases[] = {
      {"basic stream from the start", {0x2B, 0x0E, 0x01, 0x00}, answer(1, 0, 2)},
      {"basic stream from the product", {0x2B, 0x0E, 0x01, 0x01}, answer(1, 1, 2)},
      {"basic stream from an object we lack starts over", {0x2B, 0x0E, 0x01, 0x05}, answer(1, 0, 2)},
      {"regular stream: the basic objects are all there is", {0x2B, 0x0E, 0x02, 0x00}, answer(2, 0, 2)},
      {"extended stream from an object we lack", {0x2B, 0x0E, 0x03, 0x80}, answer(3, 0, 2)},
      {"one object: the revision", {0x2B, 0x0E, 0x04, 0x02}, answer(4, 2, 2)},
      {"one object: the vendor, extra byte ignored", {0x2B, 0x0E, 0x04, 0x00, 0x00}, answer(4, 0, 0)},
      {"one object that does not exist", {0x2B, 0x0E, 0x04, 0x03}, {0xAB, 0x02}},
      {"one object far out", {0x2B, 0x0E, 0x04, 0xFF}, {0xAB, 0x02}},
      {"read code 0", {0x2B, 0x0E, 0x00, 0x00}, {0xAB, 0x03}},
      {"read code 5", {0x2B, 0x0E, 0x05, 0x00}, {0xAB, 0x03}},
  };
  RunHandleCases(*s, cases);
  // The client-side decoder gets the same bytes Handle was just compared with, so both sides must
  // agree on one layout.
  auto id = DecodeDeviceID(answer(1, 0, 2));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->Product, "Zera Rizudavad");

  // Covers the two extremes of the length byte: a text of length 0 and one that is longer than
  // 255.
  s->ID = DeviceID{"", std::string(300, 'v'), "x"};
  Bytes got = s->Handle(Bytes{0x2B, 0x0E, 0x01, 0x00});
  // 7 bytes before the objects, 2 for the empty vendor, 2 + 255 for the cut product and 2 + 1 for
  // the revision: 269. As the vendor adds no text, its id and length sit at 7 and 8 and the
  // product's at 9 and 10.
  ASSERT_EQ(got.size(), 7u + 2 + 257 + 3);
  EXPECT_EQ(got[8], 0);    // empty vendor
  EXPECT_EQ(got[10], 255); // product cut to what one length byte can carry
}

// ---- over TCP ----

Bytes Frame(uint16_t tid, uint16_t proto, uint8_t unit, const Bytes& pdu) {
  // Header fields go high byte first. The length counts the unit id along with the PDU: a PDU of 5
  // bytes gives a length of 6 and a frame of 12 bytes.
  Bytes f = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), static_cast<uint8_t>(proto >> 8),
             static_cast<uint8_t>(proto), static_cast<uint8_t>((pdu.size() + 1) >> 8),
             static_cast<uint8_t>(pdu.size() + 1), unit};
  f.insert(f.end(), pdu.begin(), pdu.end());
  return f;
}

// Keeps one device and the address it listens on for the length of a test. A test that needs units
// or faults fills dev_ and addr_ itself instead of calling Start, because those are set before
// Listen.
class DeviceTCP : public ::testing::Test {
 protected:
  // A failed ASSERT leaves Start alone, not the test that called it; the test then stops at its
  // own check of the connection.
  void Start(uint8_t unit) {
    dev_ = NewServer(unit);
    auto addr = dev_->Listen("127.0.0.1:0");
    ASSERT_TRUE(addr.has_value()) << addr.error().message();
    // Port 0 let the system choose, so the real port is known from here on and tests don't compete
    // for a fixed one.
    addr_ = *addr;
  }
  // ASSERT needs a function returning void, so a failed dial is recorded with EXPECT and null
  // comes back. Callers check the pointer before using it.
  std::unique_ptr<net::Conn> Connect() {
    auto c = net::Dial(addr_, 5s);
    EXPECT_TRUE(c.has_value());
    if (!c) return nullptr;
    (*c)->SetDeadline(net::Clock::now() + 10s);
    return std::move(*c);
  }
  // Reads one whole answer frame.
  static base::Result<Bytes> ReadFrame(net::Conn& c) {
    // The seventh byte is the unit id, which the length already counts, so the whole frame is 6 +
    // length and 7 of it are in. A length of 5 grows the buffer to 11 and leaves 4 to read. The
    // length has to be at least 1, since the buffer must still hold those 7.
    Bytes f(7);
    if (auto r = c.ReadFull(f); !r) return std::unexpected(r.error());
    size_t len = (f[4] << 8) | f[5];
    f.resize(6 + len);
    if (auto r = c.ReadFull(std::span<uint8_t>(f).subspan(7)); !r) return std::unexpected(r.error());
    return f;
  }
  std::unique_ptr<Server> dev_;
  std::string addr_;
};

TEST_F(DeviceTCP, UnitFilterDropsOtherUnits) {
  Start(1);
  auto c = Connect();
  ASSERT_TRUE(c);
  const Bytes read = {0x03, 0x00, 0x00, 0x00, 0x01};
  // Silence is proved without waiting: the request for unit 7 goes first, so an answer to it would
  // arrive ahead of the one for transaction 2.
  ASSERT_TRUE(c->Write(Frame(1, 0, 7, read)));
  ASSERT_TRUE(c->Write(Frame(2, 0, 1, read)));
  auto f = ReadFrame(*c);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(*f, Frame(2, 0, 1, {0x03, 0x02, 0x00, 0x00}));
  // A request for another unit is dropped before it is counted.
  EXPECT_EQ(dev_->Requests.load(), 1);
}

TEST_F(DeviceTCP, AnyUnitAnsweredWithItsId) {
  Start(0);
  auto c = Connect();
  ASSERT_TRUE(c);
  const Bytes read = {0x04, 0x00, 0x00, 0x00, 0x01};
  // Both bytes of the id are set, so an answer that lost the high byte would not match.
  uint16_t tid = 0xFFF0;
  for (uint8_t unit : {0, 1, 255, 9}) {
    ASSERT_TRUE(c->Write(Frame(tid, 0, unit, read)));
    auto f = ReadFrame(*c);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(*f, Frame(tid, 0, unit, {0x04, 0x02, 0x00, 0x00})) << int(unit);
    tid++;
  }
}

TEST_F(DeviceTCP, OtherProtocolIdsGoUnanswered) {
  Start(0);
  auto c = Connect();
  ASSERT_TRUE(c);
  const Bytes read = {0x03, 0x00, 0x00, 0x00, 0x01};
  // The three values have the low byte, the high byte and both bytes set, so a check of half the
  // field would answer one of them.
  for (uint16_t proto : {5, 0x0100, 0xFFFF}) ASSERT_TRUE(c->Write(Frame(proto, proto, 1, read)));
  // The next Modbus request on the same connection is the first thing answered.
  ASSERT_TRUE(c->Write(Frame(42, 0, 1, read)));
  auto f = ReadFrame(*c);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(*f, Frame(42, 0, 1, {0x03, 0x02, 0x00, 0x00}));
  // Frames of other protocols are not counted as requests.
  EXPECT_EQ(dev_->Requests.load(), 1);
}

TEST_F(DeviceTCP, BadLengthClosesOnlyThatConnection) {
  Start(0);
  auto good = Connect();
  ASSERT_TRUE(good);
  // 0 leaves no room even for the unit id, 1 none for a function code, and 261 is one above the
  // longest length the device takes, 260.
  for (uint16_t length : {0, 1, 261, 0xFFFF}) {
    auto bad = Connect();
    ASSERT_TRUE(bad);
    // Everything but the length field is a valid read of one register, so the length alone is the
    // reason to close.
    Bytes hdr = {0, 1, 0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 1, 3, 0, 0, 0, 1};
    ASSERT_TRUE(bad->Write(hdr));
    Bytes b(1);
    auto r = bad->Read(b);
    ASSERT_FALSE(r.has_value()) << "length " << length;
    // A socket closed with unread bytes can reach the client as a reset instead of an orderly end,
    // so either is accepted.
    EXPECT_TRUE(r.error().Is(net::ErrEOF) || r.error().As<net::OpError>()) << r.error().message();
  }
  // This connection was opened before the bad ones and has to outlive them all.
  ASSERT_TRUE(good->Write(Frame(9, 0, 1, {0x03, 0x00, 0x00, 0x00, 0x01})));
  auto f = ReadFrame(*good);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, Frame(9, 0, 1, {0x03, 0x02, 0x00, 0x00}));
}

TEST_F(DeviceTCP, LongestRequestAndAnswer) {
  Start(0);
  auto c = Connect();
  ASSERT_TRUE(c);
  // A 259-byte PDU (length field 260): 123 registers plus padding the device ignores.
  Bytes w = {0x10, 0x00, 0x00, 0x00, 0x7B, 0xF6};
  // Each register gets its own index. The PDU is now 6 + 246 = 252 bytes, all that the request
  // needs; the rest up to 259 is padding.
  for (int i = 0; i < 123; i++) w.insert(w.end(), {0x00, static_cast<uint8_t>(i)});
  w.resize(259, 0xEE);
  ASSERT_TRUE(c->Write(Frame(1, 0, 1, w)));
  auto f = ReadFrame(*c);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, Frame(1, 0, 1, {0x10, 0x00, 0x00, 0x00, 0x7B}));
  ASSERT_TRUE(c->Write(Frame(2, 0, 1, {0x03, 0x00, 0x00, 0x00, 0x7D})));
  f = ReadFrame(*c);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->size(), 7u + 252);
  // The low byte of register 122: 7 bytes of header and unit id, 2 for function and byte count,
  // 122 registers of two bytes, and one more to pass the high byte.
  EXPECT_EQ((*f)[7 + 2 + 2 * 122 + 1], 122);
}

TEST_F(DeviceTCP, SurvivesGarbageOnManyConnections) {
  Start(0);
  // A fixed seed sends the same garbage on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  std::vector<std::unique_ptr<net::Conn>> conns;
  for (int i = 0; i < 24; i++) {
    auto c = Connect();
    ASSERT_TRUE(c);
    Bytes junk(1 + rng() % 600);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    if (i % 3 == 0) {  // a plausible header with a wild length
      junk[2] = junk[3] = 0;
      junk[4] = static_cast<uint8_t>(rng() % 2);
    }
    (void)c->Write(junk);
    // Keeping the connection here holds it open; without this it would close at the end of the
    // round.
    conns.push_back(std::move(c));
  }
  // Half of them hang up at once, the rest stay open while a good client works.
  for (size_t i = 0; i < conns.size(); i += 2) conns[i].reset();
  auto c = Connect();
  ASSERT_TRUE(c);
  // Each write puts its transaction id in register 1, and the device echoes the request, so a
  // mixed-up answer shows at once.
  for (uint16_t tid = 0; tid < 50; tid++) {
    ASSERT_TRUE(c->Write(Frame(tid, 0, 3, {0x06, 0x00, 0x01, 0x00, static_cast<uint8_t>(tid)})));
    auto f = ReadFrame(*c);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(*f, Frame(tid, 0, 3, {0x06, 0x00, 0x01, 0x00, static_cast<uint8_t>(tid)}));
  }
  // The device's own thread works on the tables while it serves, so the test reads them under the
  // lock.
  dev_->Lock();
  // The ids ran from 0 to 49 and the last write wins.
  EXPECT_EQ(dev_->Holding[1], 49);
  dev_->Unlock();
  dev_->Close();  // with garbage connections still open
}

TEST_F(DeviceTCP, LockHoldsRequestsBack) {
  Start(0);
  auto c = Connect();
  ASSERT_TRUE(c);
  dev_->Lock();
  // Stored before the request is sent, so the late answer also shows that the read took place
  // after the change.
  dev_->Holding[5] = 0x0505;
  ASSERT_TRUE(c->Write(Frame(1, 0, 1, {0x03, 0x00, 0x05, 0x00, 0x01})));
  // Shortens the read deadline alone, just long enough to see that no answer comes while the lock
  // is held.
  c->SetReadDeadline(net::Clock::now() + 200ms);
  Bytes b(1);
  auto r = c->Read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(net::ErrTimeout));
  dev_->Unlock();
  // A fresh deadline makes the connection readable again after the timeout. The request isn't sent
  // twice: the device still has the first one.
  c->SetReadDeadline(net::Clock::now() + 10s);
  auto f = ReadFrame(*c);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, Frame(1, 0, 1, {0x03, 0x02, 0x05, 0x05}));
}

TEST_F(DeviceTCP, CloseEndsOpenConnectionsAndListener) {
  Start(0);
  auto idle = Connect();
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->Write(Frame(1, 0, 1, {0x03, 0x00, 0x00, 0x00, 0x01})));
  // An answer proves that the device has accepted the connection; a successful dial alone would
  // not.
  ASSERT_TRUE(ReadFrame(*idle).has_value());  // its thread is surely running now
  auto start = net::Clock::now();
  dev_->Close();
  // The idle client never leaves by itself, so a Close that waited for it would run past this
  // bound.
  EXPECT_LT(net::Clock::now() - start, 2s);
  Bytes b(1);
  auto r = idle->Read(b);
  ASSERT_FALSE(r.has_value());
  // A timeout would mean that the connection had been left open.
  EXPECT_FALSE(r.error().Is(net::ErrTimeout));
  EXPECT_FALSE(net::Dial(addr_, 2s).has_value());
  // A second Close has to be harmless.
  dev_->Close();
}

TEST(DeviceListen, ReportsAnAddressInUse) {
  auto a = NewServer(0);
  auto addr = a->Listen("127.0.0.1:0");
  ASSERT_TRUE(addr.has_value());
  auto b = NewServer(0);
  // Listen returned the address with its real port, so both devices ask for the same one. The
  // first still listens, and on Linux address reuse does not let a second socket in beside it.
  auto again = b->Listen(*addr);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message().find("address already in use"), std::string::npos) << again.error().message();
}

// ---- libmodbus as the client ----

class DeviceLibmodbus : public DeviceTCP {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so tests can use ctx_ as connected.
  void SetUp() override {
    Start(0);
    std::string host, port;
    ASSERT_TRUE(net::SplitHostPort(addr_, &host, &port));
    ctx_ = modbus_new_tcp(host.c_str(), std::stoi(port));
    ASSERT_NE(ctx_, nullptr);
    modbus_set_response_timeout(ctx_, 5, 0);
    ASSERT_EQ(modbus_connect(ctx_), 0) << modbus_strerror(errno);
  }
  // Runs after a failed SetUp too, when there may be no context yet. The connection is closed
  // first because freeing takes away the context that closing needs.
  void TearDown() override {
    if (ctx_) {
      modbus_close(ctx_);
      modbus_free(ctx_);
    }
  }
  // Owned by the fixture; null until modbus_new_tcp has succeeded.
  modbus_t* ctx_ = nullptr;
};

TEST_F(DeviceLibmodbus, EveryFunctionCode) {
  // The device is already serving, so even this preparation needs the lock.
  dev_->Lock();
  dev_->Discrete[10] = 1;
  dev_->Discrete[12] = 1;
  dev_->Input[65535] = 4242;
  dev_->Unlock();

  ASSERT_EQ(modbus_write_bit(ctx_, 3, 1), 1);
  // libmodbus keeps one bit per byte in memory and packs them on the wire.
  const uint8_t bits[10] = {1, 0, 1, 1, 0, 0, 0, 0, 1, 1};
  ASSERT_EQ(modbus_write_bits(ctx_, 100, 10, bits), 10);
  ASSERT_EQ(modbus_write_register(ctx_, 7, 0xCAFE), 1);
  const uint16_t regs[3] = {1, 2, 65535};
  // 65533 + 3 = 65536: the write ends on the last register.
  ASSERT_EQ(modbus_write_registers(ctx_, 65533, 3, regs), 3);

  uint8_t got8[2000] = {};
  ASSERT_EQ(modbus_read_bits(ctx_, 0, 5, got8), 5);
  EXPECT_EQ(got8[3], 1);
  EXPECT_EQ(got8[2], 0);
  ASSERT_EQ(modbus_read_bits(ctx_, 100, 10, got8), 10);
  EXPECT_EQ(0, std::memcmp(got8, bits, 10));
  ASSERT_EQ(modbus_read_bits(ctx_, 63536, 2000, got8), 2000);
  ASSERT_EQ(modbus_read_input_bits(ctx_, 9, 4, got8), 4);
  // Inputs 9 to 12, of which 10 and 12 were set above.
  EXPECT_EQ((std::vector<uint8_t>(got8, got8 + 4)), (std::vector<uint8_t>{0, 1, 0, 1}));
  uint16_t got16[125] = {};
  ASSERT_EQ(modbus_read_registers(ctx_, 7, 1, got16), 1);
  EXPECT_EQ(got16[0], 0xCAFE);
  ASSERT_EQ(modbus_read_registers(ctx_, 65533, 3, got16), 3);
  EXPECT_EQ((std::vector<uint16_t>(got16, got16 + 3)), (std::vector<uint16_t>{1, 2, 65535}));
  ASSERT_EQ(modbus_read_input_registers(ctx_, 65535, 1, got16), 1);
  EXPECT_EQ(got16[0], 4242);
  ASSERT_EQ(modbus_read_registers(ctx_, 0, 125, got16), 125);

  // Mask write: bit 1 of 0xCAFE cleared, bit 0 set, the rest kept.
  ASSERT_EQ(modbus_write_register(ctx_, 8, 0xCAFE), 1);
  // 0xCAFE AND 0xFFFC leaves 0xCAFC, and OR adds bit 0: 0xCAFD.
  ASSERT_EQ(modbus_mask_write_register(ctx_, 8, 0xFFFC, 0x0001), 1) << modbus_strerror(errno);
  ASSERT_EQ(modbus_read_registers(ctx_, 8, 1, got16), 1);
  EXPECT_EQ(got16[0], 0xCAFD);
  // Read/write: written first, so the read over 65533..65535 sees the new 65534 and 65535.
  const uint16_t two[2] = {0x1111, 0x2222};
  // The write address, count and data come first, then the read address and count. Register 65533
  // is read but not written, so it still holds the 1 from before.
  ASSERT_EQ(modbus_write_and_read_registers(ctx_, 65534, 2, two, 65533, 3, got16), 3) << modbus_strerror(errno);
  EXPECT_EQ((std::vector<uint16_t>(got16, got16 + 3)), (std::vector<uint16_t>{1, 0x1111, 0x2222}));
  std::vector<uint16_t> many(121, 0x7777);
  ASSERT_EQ(modbus_write_and_read_registers(ctx_, 200, 121, many.data(), 250, 125, got16), 125) << modbus_strerror(errno);
  // The write covered 200 to 320 and the read starts at 250, so index 70 is register 320, the last
  // one written, and 71 is the first behind it.
  EXPECT_EQ(got16[70], 0x7777);
  EXPECT_EQ(got16[71], 0);

  dev_->Lock();
  EXPECT_EQ(dev_->Coils[3], 1);
  // The last of the ten coils written from 100.
  EXPECT_EQ(dev_->Coils[109], 1);
  EXPECT_EQ(dev_->Holding[7], 0xCAFE);
  dev_->Unlock();
}

TEST_F(DeviceLibmodbus, Exceptions) {
  uint8_t b[2000];
  uint16_t r[125];
  struct Case {
    const char* name;
    std::function<int()> call;
    // libmodbus turns an exception answer into -1 and an errno: EMBXILADD for exception 2,
    // EMBXILFUN for exception 1.
    int want_errno;
  };
  // Quantities stay within what libmodbus itself allows, so the requests really go out and the
  // refusal is the device's: 63537 + 2000 is one past the end.
  const Case cases[] = {
      {"coils past the end", [&] { return modbus_read_bits(ctx_, 63537, 2000, b); }, EMBXILADD},
      {"inputs past the end", [&] { return modbus_read_input_bits(ctx_, 65535, 2, b); }, EMBXILADD},
      {"registers past the end", [&] { return modbus_read_registers(ctx_, 65500, 100, r); }, EMBXILADD},
      {"input registers past the end", [&] { return modbus_read_input_registers(ctx_, 65535, 2, r); }, EMBXILADD},
      {"write coils past the end", [&] { return modbus_write_bits(ctx_, 65535, 2, b); }, EMBXILADD},
      {"write registers past the end", [&] { return modbus_write_registers(ctx_, 65535, 2, r); }, EMBXILADD},
      {"read/write reading past the end", [&] { return modbus_write_and_read_registers(ctx_, 0, 1, r, 65535, 2, r); },
       EMBXILADD},
      {"read/write writing past the end", [&] { return modbus_write_and_read_registers(ctx_, 65535, 2, r, 0, 1, r); },
       EMBXILADD},
      {"report server id, a one-byte request", [&] { return modbus_report_slave_id(ctx_, sizeof b, b); }, EMBXILFUN},
  };
  for (const auto& c : cases) {
    // Cleared so that a value left by an earlier row can't pass for this one.
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_EQ(errno, c.want_errno) << c.name << ": " << modbus_strerror(errno);
  }

  // Raw requests for what libmodbus refuses to build itself.
  const std::pair<Bytes, Bytes> raw[] = {
      {{0xFF, 0x03, 0x00, 0x00, 0x00, 0x00}, {0x83, 0x03}},
      {{0xFF, 0x05, 0x00, 0x00, 0x12, 0x34}, {0x85, 0x03}},
      {{0xFF, 0x07}, {0x87, 0x01}},
      {{0xFF, 0x0B}, {0x8B, 0x01}},
      {{0xFF, 0x03, 0x00, 0x00}, {0x83, 0x03}},
      {{0xFF, 0x2B, 0x0D, 0x01, 0x00}, {0xAB, 0x01}},
  };
  for (const auto& [req, want] : raw) {
    // The raw request begins with the unit id, here 0xFF; libmodbus adds the rest of the header
    // itself.
    ASSERT_GT(modbus_send_raw_request(ctx_, req.data(), static_cast<int>(req.size())), 0);
    uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
    int n = modbus_receive_confirmation(ctx_, rsp);
    // 7 bytes up to and including the unit id, then the two of the exception. This call hands back
    // the bytes as received and doesn't turn the exception into an error.
    ASSERT_EQ(n, 9) << modbus_strerror(errno);
    EXPECT_EQ(Bytes(rsp + 7, rsp + 9), want);
  }
  // The connection is still good after all of that.
  ASSERT_EQ(modbus_read_registers(ctx_, 0, 1, r), 1);
}

TEST_F(DeviceTCP, Identification) {
  Start(0);
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write(Frame(77, 0, 1, {0x2B, 0x0E, 0x01, 0x00})));
  auto f = ReadFrame(*c);
  ASSERT_TRUE(f.has_value());
  // The decoder wants the PDU, so the header and unit id are cut off.
  auto id = DecodeDeviceID(std::span<const uint8_t>(*f).subspan(7));
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(id->Vendor, "Corvane");
  EXPECT_EQ(id->Product, "Zera Rizudavad");
  EXPECT_EQ(id->Revision, "1.0");
}

// ---- several units and faults, over TCP ----

TEST_F(DeviceTCP, UnitsEachWithTheirOwnTablesAndTheFilterAmongThem) {
  struct Case {
    uint8_t filter;
    std::vector<uint8_t> answered, silent;
  };
  // Once units are added, filter 0 answers for those and stays silent for others, 0 and 255
  // included. Filter 2 silences 1 and 5 even though they exist.
  const Case cases[] = {{0, {1, 2, 5}, {0, 3, 255}}, {2, {2}, {1, 5, 3}}};
  for (const auto& c : cases) {
    dev_ = NewServer(c.filter);
    // Done before Listen, when nothing serves yet, so no lock is taken. Register 0 tells the
    // tables apart: unit 5 answers 50.
    for (uint8_t u : {1, 2, 5}) dev_->AddUnit(u).Holding[0] = static_cast<uint16_t>(u * 10);
    auto addr = dev_->Listen("127.0.0.1:0");
    ASSERT_TRUE(addr);
    addr_ = *addr;
    auto conn = Connect();
    ASSERT_TRUE(conn);
    uint16_t tid = 1;
    // An unanswered unit first, then an answered one: only the answer comes back.
    for (uint8_t u : c.answered) {
      for (uint8_t s : c.silent) ASSERT_TRUE(conn->Write(Frame(tid++, 0, s, {0x03, 0, 0, 0, 1})));
      ASSERT_TRUE(conn->Write(Frame(tid, 0, u, {0x03, 0, 0, 0, 1})));
      auto f = ReadFrame(*conn);
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(*f, Frame(tid++, 0, u, {0x03, 0x02, 0x00, static_cast<uint8_t>(u * 10)})) << int(u);
    }
    dev_->Close();
  }
}

TEST_F(DeviceTCP, Faults) {
  struct Case {
    const char* name;
    FaultSettings faults;
    Bytes want;         // the answer PDU to a read of holding registers 0..1 (empty: none)
    bool closed;        // the connection is closed after the answer
    // A lower bound, since a busy machine can make an answer later but not earlier.
    net::Duration atLeast;
  };
  const Bytes normal = {0x03, 0x04, 0, 0, 0, 0};
  // The bounds leave 20 ms of slack. Jitter can shorten a delay as well as stretch it, so 300 with
  // 100 of jitter may come down to 200. An exception names function, address and code; the request
  // reads 0 and 1, so address 1 is hit and address 2 is not. Garbling turns function 0x03 into
  // 0x23 and leaves the rest.
  const Case cases[] = {
      {"none", {}, normal, false, {}},
      {"delay", {.delayMs = 300}, normal, false, 280ms},
      {"delay with jitter", {.delayMs = 300, .jitterMs = 100}, normal, false, 180ms},
      {"drop", {.dropPercent = 100}, {}, false, {}},
      {"exception covering the range", {.exceptions = {{3, 1, 2}}}, {0x83, 0x02}, false, {}},
      {"exception outside the range", {.exceptions = {{3, 2, 2}}}, normal, false, {}},
      {"garble", {.garblePercent = 100}, {0x23, 0x04, 0, 0, 0, 0}, false, {}},
      {"close after one answer", {.closeAfter = 1}, normal, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dev_ = NewServer(0);
    std::vector<std::string> logged;
    // The log callback runs on the device's thread while the test owns the list.
    std::mutex mu;
    dev_->Faults = std::make_shared<FaultInjector>(c.faults, [&](std::string_view l) {
      std::scoped_lock lock(mu);
      logged.emplace_back(l);
    }, "wrong function code");
    auto addr = dev_->Listen("127.0.0.1:0");
    ASSERT_TRUE(addr);
    addr_ = *addr;
    auto conn = Connect();
    ASSERT_TRUE(conn);
    conn->SetDeadline(net::Clock::now() + 2s);
    const auto t0 = net::Clock::now();
    ASSERT_TRUE(conn->Write(Frame(9, 0, 1, {0x03, 0, 0, 0, 2})));
    if (c.want.empty()) {
      // A shorter wait is enough to show that nothing comes.
      conn->SetDeadline(net::Clock::now() + 300ms);
      auto f = ReadFrame(*conn);
      ASSERT_FALSE(f);
      // A timeout and not an end of stream: a dropped answer leaves the connection open.
      EXPECT_TRUE(f.error().Is(net::ErrTimeout)) << f.error().message();
    } else {
      auto f = ReadFrame(*conn);
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(*f, Frame(9, 0, 1, c.want));
      EXPECT_GE(net::Clock::now() - t0, c.atLeast);
      ASSERT_TRUE(conn->Write(Frame(10, 0, 1, {0x03, 0, 0, 0, 2})));
      // Only whether an answer comes matters here; a fault applies to this request as well, so the
      // content isn't compared.
      auto next = ReadFrame(*conn);
      EXPECT_EQ(!next, c.closed) << (next ? "answered" : next.error().message());
    }
    // Comes before the list and the mutex go out of scope, because the callback refers to both.
    dev_->Close();
    std::scoped_lock lock(mu);
    // An exception that is set but not hit must leave no line in the log, just like no faults at
    // all.
    const bool faulty = c.faults != FaultSettings{} && std::string(c.name) != "exception outside the range";
    EXPECT_EQ(!logged.empty(), faulty);
    // rfind with position 0 tests for a prefix without searching further.
    for (const auto& l : logged) EXPECT_EQ(l.rfind("fault: ", 0), 0u) << l;
  }
}

// A delayed answer waits on its own connection only: the device serves every connection from
// one thread, so a delay that held that thread would add up over the clients. Closing the
// device under running delays ends them at once.
TEST_F(DeviceTCP, DelaysRunSideBySideAndCloseCutsThemShort) {
  dev_ = NewServer(0);
  dev_->Faults = std::make_shared<FaultInjector>(FaultSettings{.delayMs = 400}, [](std::string_view) {},
                                                 "wrong function code");
  auto addr = dev_->Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  addr_ = *addr;
  std::vector<std::unique_ptr<net::Conn>> conns;
  for (int i = 0; i < 4; i++) {
    conns.push_back(Connect());
    ASSERT_TRUE(conns.back());
  }
  const auto t0 = net::Clock::now();
  // Every request is out before the first answer is awaited, so the delays overlap.
  for (auto& c : conns) ASSERT_TRUE(c->Write(Frame(1, 0, 1, {0x03, 0, 0, 0, 1})));
  for (auto& c : conns) {
    auto f = ReadFrame(*c);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(*f, Frame(1, 0, 1, {0x03, 0x02, 0, 0}));
  }
  const auto took = net::Clock::now() - t0;
  EXPECT_GE(took, 380ms);
  // Four delays in a row would take 1600 ms and side by side about 400; the bound lies between the
  // two.
  EXPECT_LT(took, 1200ms) << "the delays ran one after another";

  // Every connection waits out a delay again when the device closes.
  for (auto& c : conns) ASSERT_TRUE(c->Write(Frame(2, 0, 1, {0x03, 0, 0, 0, 1})));
  // Lets the requests arrive and their delays begin. About 350 ms are then left, so a Close that
  // waited them out would miss the 300 ms bound below.
  std::this_thread::sleep_for(50ms);
  const auto t1 = net::Clock::now();
  dev_->Close();
  EXPECT_LT(net::Clock::now() - t1, 300ms);
  for (auto& c : conns) {
    auto f = ReadFrame(*c);
    ASSERT_FALSE(f);
    // The connection has to be closed without a late answer, not left open until the read times
    // out.
    EXPECT_FALSE(f.error().Is(net::ErrTimeout)) << f.error().message();
  }
}

TEST(DeviceFaults, ParsesExceptionLists) {
  struct Case {
    std::string text;
    std::vector<FaultSettings::Exception> want;
    std::string why;  // empty: parses
  };
  // A message quotes the item at fault. Empty text is refused, but a trailing comma after a valid
  // item is accepted.
  const Case cases[] = {
      {"3:100:2", {{3, 100, 2}}, ""},
      {"3:100:2,6:5:4", {{3, 100, 2}, {6, 5, 4}}, ""},
      {"16:65535:255", {{16, 65535, 255}}, ""},
      {"", {}, "no FN:ADDR:CODE given"},
      {"3:100", {}, "\"3:100\" is not FN:ADDR:CODE"},
      {"3:100:2:1", {}, "\"3:100:2:1\" is not FN:ADDR:CODE"},
      {"0:1:2", {}, "\"0:1:2\": the function must be 1..127"},
      {"128:1:2", {}, "\"128:1:2\": the function must be 1..127"},
      {"3:65536:2", {}, "\"3:65536:2\": the address must be 0..65535"},
      {"3:-1:2", {}, "\"3:-1:2\": the address must be 0..65535"},
      {"3:1:0", {}, "\"3:1:0\": the exception code must be 1..255"},
      {"3:1:2,", {{3, 1, 2}}, ""},
      {"3:1:x", {}, "\"3:1:x\": the exception code must be 1..255"},
  };
  for (const auto& c : cases) {
    std::vector<FaultSettings::Exception> got;
    std::string why;
    const bool ok = ParseExceptionFaults(c.text, &got, &why);
    EXPECT_EQ(ok, c.why.empty()) << c.text;
    // On success the reason has to stay empty.
    EXPECT_EQ(why, c.why) << c.text;
    // What a failed parse leaves in the list is not checked, so callers can't count on it.
    if (ok) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace modbus
