/*
 * Checks the operation dispatch by comparing whole reply texts, so a changed member, code or
 * wording shows up. The Dispatch fixture holds one server with a temporary folder, a captured log
 * and a name lookup that fails; tests replace its clocks, connection pool, rate limit or serial
 * side before they send operations through call(). That helper takes mb through the session's
 * message path and hands the other operations straight to handle(). The DispatchLive tests at the
 * end repeat the pairing flow over real connections, where replies are read back in the order the
 * requests were sent.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "base/text.h"
#include "modbus/device.h"
#include "ws/ws.h"
#include "server/access/bucket.h"
#include "server/json/json.h"
#include "server/access/pairing.h"
#include "server/front/session.h"
#include "server/front/session_test_support.h"
#include "tests/support/wine.h"

namespace server {
namespace {

using namespace server::testing;

// Both gates give this refusal, the one in startMb for mb and the one in handle for the rest, so
// comparing against one text keeps the two in step.
const std::string kNotPaired = R"({"ok":false,"error":"pair this browser with Corvane Voza first","code":"not_paired"})";

// A Server that is never listening, and sessions that only dispatch.
class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    s = Server::New(dir.path(), 0, {}, {}, log.logger);
    codes.install(*s);
    // A name given to this hook fails at once, so results do not depend on the DNS of the machine
    // that runs the tests.
    s->lookup = [](std::string_view host, net::Duration) -> base::Result<std::vector<net::IP>> {
      return base::Err("no such host " + std::string(host));
    };
  }
  // Passing true skips the auth operation but not the gate: provedPairing still asks the store
  // about the session's authEpoch, which is left as it was created.
  std::shared_ptr<session> open(bool authed = false, const std::string& origin = kOrigin) {
    auto ss = detachedSession(*s, box, origin);
    ss->authed = authed;
    return ss;
  }
  static std::string reply(const outcome& o) { return encodeReply(std::nullopt, o); }
  // The operation's reply. `mb` goes the whole way through the session, as the message it would
  // be (with `op` set and no `id`); the others are dispatched directly.
  std::string call(session& ss, const std::string& op, const std::string& message) {
    if (op != "mb") return reply(ss.handle(op, message));
    // The last argument turns off exceptions: text that does not parse gives a discarded value,
    // which is not an object and so becomes {} below.
    Json j = Json::parse(message, nullptr, false);
    if (!j.is_object()) j = Json::object();
    // The Modbus cases carry "id":1. Left in, it would come back at the head of the reply, and the
    // expected texts start with "ok".
    j.erase("id");
    j["op"] = op;
    return ask(ss, box, j.dump());
  }
  // Pairs the origin through the store, as a finished pair_finish would.
  std::string pairedToken(const std::string& origin = kOrigin) {
    auto code = s->pair->begin(origin);
    EXPECT_TRUE(code);
    auto token = s->pair->finish(origin, *code);
    EXPECT_TRUE(token);
    // Each reading moves the clock 3 s on, more than the 2 s the store wants between codes. A test
    // can therefore call pairedToken several times in a row, for one origin or for two.
    s->pair->now = [this] { return fakeNow += 3s; };  // no spacing refusals later
    return *token;
  }

  // Members are destroyed in reverse order, so the server `s`, declared after the folder, log,
  // code catcher and mailbox, goes before them.
  testsupport::TempDir dir;
  CaptureLog log;
  CodeCatcher codes;
  Mailbox box;
  std::unique_ptr<Server> s;
  net::TimePoint fakeNow = net::Clock::now();
};

TEST_F(Dispatch, EverythingButPairingNeedsAProvedPairing) {
  pairedToken();  // a paired origin is not enough: the session must prove it
  auto ss = open();
  // The list mixes real operations with unknown names: the gate comes before the name is looked
  // at, so "nope" and "" get the same refusal. "HELLO" shows that the operations open to every
  // session are matched by exact case.
  for (const char* op : {"mb", "mb_close", "scan", "serial_list", "rtu_raw", "openplc_upload", "unpair", "nope", "",
                         "HELLO"}) {
    SCOPED_TRACE(op);
    // The message names a host, a serial port and a network, so a refusal cannot come from a
    // missing target.
    EXPECT_EQ(call(*ss, op, R"({"op":"x","host":"127.0.0.1","serial":"/dev/x","cidr":"127.0.0.1/32"})"), kNotPaired);
  }
  // unpair was among the refused operations, so the pairing must still be there.
  EXPECT_TRUE(s->pair->paired(kOrigin));
}

TEST_F(Dispatch, HelloAndAuth) {
  std::string token = pairedToken();
  auto ss = open();
  const std::string tail = R"(,"features":["modbus-tcp","scan","serial","openplc","serial-raw","fn22","fn23","rtu-over-tcp","inflight","watch"],"name":"Corvane Voza",)";
  // The "authed" sent by the page is ignored. The origin is paired but this session has proved
  // nothing, hence "paired" true next to "authed" false.
  EXPECT_EQ(call(*ss, "hello", R"({"op":"hello","authed":true})"),
            R"({"ok":true,"result":{"authed":false)" + tail + R"("paired":true,"protocol":1,"version":"1.1.0"}})");

  const std::string refused =
      R"({"ok":false,"error":"this browser is not paired with Corvane Voza yet","code":"not_paired"})";
  struct Case {
    std::string message;
    bool accepted;
  };
  // A token of the wrong type, or none, is refused like a wrong one. Member names match in any
  // case, and unknown members are ignored. When a member is repeated the last one counts, so a
  // right token followed by "later wins" is refused. Lowering the token changes nothing because
  // tokens are lower-case hex.
  const Case cases[] = {
      {R"({"token":"wrong"})", false},
      {"{}", false},
      {R"({"token":5})", false},
      {R"({"token":")" + token + R"(","extra":1})", true},
      {R"({"TOKEN":")" + token + "\"}", true},
      {R"({"token":")" + token + R"(","token":"later wins"})", false},
      {R"({"token":")" + base::AsciiLower(token) + R"(","unit":"ignored type error"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new session for each case, so that an accepted token cannot leave `authed` set for the
    // next one.
    auto fresh = open();
    EXPECT_EQ(call(*fresh, "auth", c.message), c.accepted ? R"({"ok":true,"result":{"authed":true}})" : refused);
    EXPECT_EQ(fresh->authed.load(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(call(*fresh, "mb", R"({"host":"127.0.0.1"})"), kNotPaired);
    }
  }
  // Another site cannot use this site's token.
  auto other = open(false, "http://127.0.0.1:3000");
  EXPECT_EQ(call(*other, "auth", R"({"token":")" + token + "\"}"), refused);

  // A proved session stays proved after a failed auth.
  ASSERT_EQ(call(*ss, "auth", R"({"token":")" + token + "\"}"), R"({"ok":true,"result":{"authed":true}})");
  // The auth branch stores the epoch and the flag only on success, so a refusal leaves the earlier
  // proof in place.
  EXPECT_EQ(call(*ss, "auth", R"({"token":"wrong"})"), refused);
  EXPECT_TRUE(ss->authed.load());
  // hello reads no members, so even a null message gets the full answer.
  EXPECT_EQ(call(*ss, "hello", "null"),
            R"({"ok":true,"result":{"authed":true)" + tail + R"("paired":true,"protocol":1,"version":"1.1.0"}})");
}

TEST_F(Dispatch, PairBeginIsLimitedBridgeWide) {
  auto frozen = [t = net::Clock::now()] { return t; };
  // With time standing still nothing is refilled: the bucket starts at 5, five calls take it to 0,
  // and the sixth finds less than one token.
  s->pairLimit = newBucket(0.5, 5, frozen);
  s->pair->now = [t = net::Clock::now()]() mutable { return t += 3s; };  // the store never refuses
  std::vector<std::shared_ptr<session>> tabs;
  // Six separate sessions: a limit kept per session would let the sixth through.
  for (int i = 0; i < 6; i++) tabs.push_back(open());
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(call(*tabs[i], "pair_begin", "{}"), R"({"ok":true,"result":{"shown":true}})");
  }
  EXPECT_EQ(call(*tabs[5], "pair_begin", "{}"),
            R"({"ok":false,"error":"wait a moment before asking for a new code","code":"rate_limited"})");
  // The refused request must not have produced a code.
  ASSERT_EQ(codes.count(), 5u);
  for (auto& [code, origin] : codes.shown) {
    EXPECT_EQ(code.size(), 6u);
    EXPECT_EQ(origin, kOrigin);
  }
  // Compares the whole log, so a sixth line for the refused request would fail too.
  EXPECT_EQ(log.lines(), std::vector<std::string>(5, std::string("pairing code shown for ") + kOrigin));
  EXPECT_FALSE(tabs[0]->authed.load());
}

TEST_F(Dispatch, PairBeginRefusedByTheStoreStillSpendsALimitToken) {
  s->pair->now = [t = net::Clock::now()] { return t; };  // codes less than 2 seconds apart
  auto ss = open();
  ASSERT_EQ(call(*ss, "pair_begin", "{}"), R"({"ok":true,"result":{"shown":true}})");
  std::string first = codes.last();
  EXPECT_EQ(call(*ss, "pair_begin", "{}"),
            R"({"ok":false,"error":"wait a moment before asking for a new code","code":"rate_limited"})");
  // The dispatch takes from the bucket before it asks the store, so the refused request costs a
  // token as well. The 0.1 above 3 leaves room for a little refill between the two calls.
  EXPECT_LT(s->pairLimit->tokensForTest(), 3.1);
  EXPECT_EQ(codes.count(), 1u);
  // The first code still works.
  std::string r = call(*ss, "pair_finish", R"({"code":")" + first + "\"}");
  EXPECT_EQ(r.rfind(R"({"ok":true,"result":{"token":")", 0), 0u) << r;
}

TEST_F(Dispatch, PairFinish) {
  auto ss = open();
  ASSERT_EQ(call(*ss, "pair_begin", "{}"), R"({"ok":true,"result":{"shown":true}})");
  std::string code = codes.last();
  // The real code could happen to be 000000, so a second value is kept ready and the wrong code is
  // sure to differ.
  std::string wrong = code == "000000" ? "111111" : "000000";

  EXPECT_EQ(call(*ss, "pair_finish", R"({"code":")" + wrong + "\"}"),
            R"({"ok":false,"error":"wrong code. Type the 6 digits Corvane Voza shows","code":"bad_code"})");
  EXPECT_FALSE(ss->authed.load());
  auto other = open(false, "http://127.0.0.1:3000");
  // A code belongs to the origin that asked for it. Another origin is told the code has expired
  // even with the right digits, and its try does not use the code up: the first session still
  // pairs with it below.
  EXPECT_EQ(call(*other, "pair_finish", R"({"code":")" + code + "\"}"),
            R"({"ok":false,"error":"the code has expired. Ask for a new code","code":"bad_code"})");

  // Typed as the console shows it, in two groups.
  std::string r = call(*ss, "pair_finish", R"({"CODE":" )" + code.substr(0, 3) + " " + code.substr(3) + R"( ","code2":5})");
  const std::string prefix = R"({"ok":true,"result":{"token":")";
  ASSERT_EQ(r.rfind(prefix, 0), 0u) << r;
  // Cuts 64 characters out of the reply; the next check rebuilds the reply around them, which
  // proves the token has exactly that length and that nothing follows it.
  std::string token = r.substr(prefix.size(), 64);
  EXPECT_EQ(r, prefix + token + "\"}}");
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(ss->authed.load());
  EXPECT_TRUE(s->pair->check(kOrigin, token));
  EXPECT_TRUE(log.has(std::string("paired: ") + kOrigin));
  // The log may name the origin, but neither the code nor the token may appear in it.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(code), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
  // The code is used up.
  EXPECT_EQ(call(*other, "pair_finish", R"({"code":")" + code + "\"}").find(R"("code":"bad_code")") != std::string::npos,
            true);
}

TEST_F(Dispatch, Unpair) {
  std::string token = pairedToken();
  auto ss = open();
  ASSERT_TRUE(ss->handle("auth", R"({"token":")" + token + "\"}").err == std::nullopt);
  // unpair works on two places, the store's record of the origin and this session's own flag, and
  // the checks below look at both.
  EXPECT_EQ(call(*ss, "unpair", R"({"op":"unpair"})"), R"({"ok":true,"result":{}})");
  EXPECT_FALSE(ss->authed.load());
  EXPECT_FALSE(s->pair->paired(kOrigin));
  EXPECT_NE(call(*ss, "hello", "{}").find(R"({"authed":false,)"), std::string::npos);
  EXPECT_NE(call(*ss, "hello", "{}").find(R"("paired":false,)"), std::string::npos);
  // mb goes through startMb, so this covers the second gate as well as the one in handle.
  EXPECT_EQ(call(*ss, "mb", R"({"host":"127.0.0.1"})"), kNotPaired);
  EXPECT_FALSE(s->pair->check(kOrigin, token));
}

// Forgetting an origin signs out every live session of it at its next device operation; other
// origins keep their sessions, and pairing again gives access only with the new token.
TEST_F(Dispatch, ForgettingAnOriginSignsOutItsSessions) {
  const std::string other = "https://app.corvane.com";
  const std::string ok = R"({"ok":true,"result":{}})";
  struct Case {
    std::string name;
    // Returns nothing because ASSERT_TRUE, used in two of the cases, can only stand in a function
    // that returns void.
    std::function<void(session& first)> forget;
    bool otherOriginStays;
  };
  const std::vector<Case> cases = {
      {"unpair from one tab", [this](session& first) { EXPECT_EQ(call(first, "unpair", "{}"), R"({"ok":true,"result":{}})"); },
       true},
      {"the store forgets the origin", [this](session&) { ASSERT_TRUE(s->Forget(kOrigin)); }, true},
      {"the store forgets every origin", [this](session&) { ASSERT_TRUE(s->Forget("")); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server, so each turn pairs both origins anew and gets fresh tokens.
    const std::string token = pairedToken(), otherToken = pairedToken(other);
    auto first = open(), second = open(), third = open(false, other);
    ASSERT_EQ(call(*first, "auth", R"({"token":")" + token + "\"}"), R"({"ok":true,"result":{"authed":true}})");
    ASSERT_EQ(call(*second, "auth", R"({"token":")" + token + "\"}"), R"({"ok":true,"result":{"authed":true}})");
    ASSERT_EQ(call(*third, "auth", R"({"token":")" + otherToken + "\"}"), R"({"ok":true,"result":{"authed":true}})");
    // mb_close with no target is a handy probe: it needs a proved pairing but no device, and
    // answers {} once past the gate.
    ASSERT_EQ(call(*second, "mb_close", "{}"), ok);

    c.forget(*first);
    // hello runs provedPairing too, so the session learns here that its origin was forgotten and
    // drops its flag, although nothing was sent to it at the time.
    EXPECT_NE(call(*second, "hello", "{}").find(R"({"authed":false,)"), std::string::npos);
    for (session* ss : {first.get(), second.get()}) EXPECT_EQ(call(*ss, "mb_close", "{}"), kNotPaired);
    EXPECT_EQ(call(*third, "mb_close", "{}"), c.otherOriginStays ? ok : kNotPaired);

    // Paired again (from a third tab): the old proof stays void, the new token works.
    const std::string again = pairedToken();
    auto fresh = open();
    ASSERT_EQ(call(*fresh, "auth", R"({"token":")" + again + "\"}"), R"({"ok":true,"result":{"authed":true}})");
    EXPECT_EQ(call(*fresh, "mb_close", "{}"), ok);
    // Pairing the origin again does not revive a session that was signed out; it must send the new
    // token, as it does below.
    EXPECT_EQ(call(*second, "mb_close", "{}"), kNotPaired);
    EXPECT_NE(call(*second, "auth", R"({"token":")" + token + "\"}").find("not_paired"), std::string::npos);
    ASSERT_EQ(call(*second, "auth", R"({"token":")" + again + "\"}"), R"({"ok":true,"result":{"authed":true}})");
    EXPECT_EQ(call(*second, "mb_close", "{}"), ok);
    // An empty origin forgets all of them, so the next case starts with nothing paired.
    ASSERT_TRUE(s->Forget(""));
  }
}

// A pairing that cannot be saved: the page is told why without the folder's path (the log has
// it), and nothing is paired.
TEST_F(Dispatch, PairFinishThatCannotSave) {
  const std::string tmp = dir.file("pairings.json.tmp");
  std::filesystem::create_directories(tmp);  // the store's temporary file cannot be written
  auto ss = open();
  ASSERT_EQ(call(*ss, "pair_begin", "{}"), R"({"ok":true,"result":{"shown":true}})");
  // The system's own words for writing to a folder as a file.
  const std::string why = testsupport::WindowsBuild() ? "access denied" : "is a directory";
  // The reply holds only the reason. The path is in the failure's detail, which logSaveFailure
  // writes to the log, as checked at the end.
  EXPECT_EQ(call(*ss, "pair_finish", R"({"code":")" + codes.last() + "\"}"),
            R"({"ok":false,"error":"Corvane Voza cannot save its pairings: )" + why + R"(","code":"bad_code"})");
  EXPECT_FALSE(ss->authed.load());
  // The failed save must not leave the origin paired in memory either.
  EXPECT_NE(call(*ss, "hello", "{}").find(R"("paired":false,)"), std::string::npos);
  EXPECT_TRUE(log.has("cannot save pairings: open " + tmp + ": " + why));
}

// The Modbus operation against an in-process device, and its failures mapped to their codes.
TEST_F(Dispatch, Modbus) {
  DialCounter dials;
  // Replaces the pool before the first request, so that every connection made for this test goes
  // through the counter.
  s->pool = std::make_unique<modbus::Pool>(s->loop->Executor(), 60s, dials.func());
  auto dev = modbus::NewServer(0);
  for (int i = 0; i < 4; i++) dev->Holding[i] = static_cast<uint16_t>(100 + i);
  dev->Coils[1] = 1;
  dev->Coils[2] = 1;
  // Port 0 lets the system pick a free port; the requests below take the real one from the
  // returned address.
  auto addr = dev->Listen("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().message();
  std::string host, port;
  ASSERT_TRUE(net::SplitHostPort(*addr, &host, &port));
  // "unit":1 comes before the case's own members. As the last of a repeated member counts, a case
  // can override it, as those with "unit":"1" and "unit":256 do.
  auto mb = [&](const std::string& members) {
    return R"({"id":1,"op":"mb","host":"127.0.0.1","port":)" + port + R"(,"unit":1,)" + members + "}";
  };
  const std::string notLocal = errNotLocal.message();
  auto ss = open(true);
  struct Case {
    std::string message;
    std::string want;
  };
  // Run in order on one device: the third case writes 4660 to register 9 and the fourth reads it
  // back. Starting at 65535 with a count of 2 runs past the last address, so the device itself
  // answers with an exception. In the undecodable records 256 is too large for an 8-bit function
  // and 70000 for a 16-bit address, and 1.5 is not a whole number.
  const Case cases[] = {
      {mb(R"("fn":3,"addr":0,"count":4)"), R"({"ok":true,"result":{"regs":[100,101,102,103]}})"},
      {mb(R"("fn":1,"addr":0,"count":3)"), R"({"ok":true,"result":{"bits":[0,1,1]}})"},
      {mb(R"("fn":6,"addr":9,"values":[4660])"), R"({"ok":true,"result":{}})"},
      {mb(R"("fn":3,"addr":9,"count":1,"timeout":500,"retries":1)"), R"({"ok":true,"result":{"regs":[4660]}})"},
      {mb(R"("fn":3,"addr":65535,"count":2)"),
       R"({"ok":false,"error":")" + modbus::Exception{3, 2}.Error() + R"(","code":"exception"})"},
      // Records that do not decode.
      {mb(R"("fn":3,"count":1,"unit":"1")"), R"({"ok":false,"error":"bad request","code":"bad_request"})"},
      {mb(R"("fn":256,"count":1)"), R"({"ok":false,"error":"bad request","code":"bad_request"})"},
      {mb(R"("fn":3,"addr":70000,"count":1)"), R"({"ok":false,"error":"bad request","code":"bad_request"})"},
      {mb(R"("fn":3,"count":1.5)"), R"({"ok":false,"error":"bad request","code":"bad_request"})"},
      {mb(R"("fn":16,"values":{"a":1})"), R"({"ok":false,"error":"bad request","code":"bad_request"})"},
      // Refused targets never reach the network.
      {R"({"op":"mb","host":"8.8.8.8","unit":1,"fn":3,"count":1})",
       R"({"ok":false,"error":)" + json::Quote(notLocal) + R"(,"code":"target"})"},
      {R"({"op":"mb","host":" [2001:4860:4860::8888] ","fn":3,"count":1})",
       R"({"ok":false,"error":)" + json::Quote(notLocal) + R"(,"code":"target"})"},
      // Every other failure is io.
      {R"({"op":"mb","fn":3,"count":1})", R"({"ok":false,"error":"type the PLC's IP address","code":"io"})"},
      {mb(R"("fn":3,"count":1,"unit":256)"), R"({"ok":false,"error":"unit id must be 0..255","code":"io"})"},
      {R"({"op":"mb","host":"127.0.0.1","port":70000,"fn":3,"count":1})",
       R"({"ok":false,"error":"port must be 1..65535","code":"io"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(call(*ss, "mb", c.message), c.want);
  }
  EXPECT_EQ(dev->Holding[9], 4660);
  EXPECT_EQ(dials.calls.load(), 1);  // one pooled connection; refused targets dialled nothing

  // mb_close forgets the pooled connection; the next request connects again.
  EXPECT_EQ(s->pool->Size(), 1u);
  // The port must be the one used before, since the pool entry is found by the resolved address.
  // mb_close does not read "baud", so its wrong type does no harm.
  EXPECT_EQ(call(*ss, "mb_close", R"({"host":"127.0.0.1","port":)" + port + R"(,"baud":"ignored"})"),
            R"({"ok":true,"result":{}})");
  EXPECT_EQ(s->pool->Size(), 0u);
  EXPECT_EQ(call(*ss, "mb", mb(R"("fn":3,"addr":0,"count":1)")), R"({"ok":true,"result":{"regs":[100]}})");
  EXPECT_EQ(dials.calls.load(), 2);
  dev->Close();
}

TEST_F(Dispatch, MbCloseAlwaysAnswersEmpty) {
  auto ss = open(true);
  // handle ignores a failed decode here and drops a connection only if the target resolves. A name
  // that is not found, a port of the wrong type or out of range, and a serial port that is not
  // open all end in the same empty answer.
  for (const char* m : {"{}", "null", R"({"host":"plc.invalid"})", R"({"host":"8.8.8.8"})",
                        R"({"serial":"/dev/ttyNOTOPEN"})", R"({"host":"127.0.0.1","port":"x"})",
                        R"({"host":"127.0.0.1","port":99999})"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(call(*ss, "mb_close", m), R"({"ok":true,"result":{}})");
  }
}

TEST_F(Dispatch, SerialList) {
  auto sc = std::make_shared<ScriptedPort::Script>();
  auto ss = open(true);
  s->serial = scriptedSerial({}, sc);
  // No ports gives an empty list, not null; scan differs and gives null when it finds nothing.
  EXPECT_EQ(call(*ss, "serial_list", "{}"), R"({"ok":true,"result":{"ports":[]}})");
  s->serial = scriptedSerial({"/dev/ttyUSB0", "/dev/pts/7"}, sc);
  EXPECT_EQ(call(*ss, "serial_list", "{}"), R"({"ok":true,"result":{"ports":["/dev/ttyUSB0","/dev/pts/7"]}})");
  s->serial = scriptedSerial({}, sc, "cannot list serial ports");
  EXPECT_EQ(call(*ss, "serial_list", "{}"), R"({"ok":false,"error":"cannot list serial ports","code":"serial"})");
}

TEST_F(Dispatch, RtuRaw) {
  auto sc = std::make_shared<ScriptedPort::Script>();
  s->serial = scriptedSerial({"/dev/ttyUSB0"}, sc);
  auto ss = open(true);

  modbus::Bytes answer = {0x01, 0x03, 0x02, 0x00, 0xAB};
  // Modbus RTU sends the checksum low byte first, hence the order of the two pushes.
  uint16_t crc = modbus::CRC16(answer);
  answer.push_back(static_cast<uint8_t>(crc & 0xFF));
  answer.push_back(static_cast<uint8_t>(crc >> 8));
  std::string answerHex = base::HexEncode(answer);
  // Only one answer is scripted. The first frame that reaches the port uses it up, and the later
  // one, with "boot", meets silence and becomes a time-out.
  sc->answers.push_back(answer);

  const std::string needs = R"({"ok":false,"error":"rtu_raw needs a serial port and a frame","code":"bad_request"})";
  const std::string notHex = R"({"ok":false,"error":"the frame must be hex","code":"bad_request"})";
  struct Case {
    std::string message;
    std::string want;
  };
  // A time limit of the wrong type fails the whole decode and gets the same words as a missing
  // port. "abc" has an odd number of digits and "01 03" a space, so neither is hex. An empty frame
  // is valid hex of no bytes; it passes that check and is refused further on for its length, as
  // io.
  const Case cases[] = {
      {R"({"frame":"010300000001840A"})", needs},
      {R"({"serial":"","frame":"010300000001840A"})", needs},
      {R"({"serial":"/dev/ttyUSB0","frame":"010300000001840A","timeout":"100"})", needs},
      {R"({"serial":"/dev/ttyUSB0","frame":"0g"})", notHex},
      {R"({"serial":"/dev/ttyUSB0","frame":"abc"})", notHex},
      {R"({"serial":"/dev/ttyUSB0","frame":"01 03"})", notHex},
      {R"({"serial":"/dev/ttyUSB0","frame":""})",
       R"({"ok":false,"error":"frame must be 4 to 256 bytes","code":"io"})"},
      {R"({"serial":"/dev/ttyGONE","frame":"010300000001840A"})",
       R"({"ok":false,"error":"this serial port is not connected. Check the cable and choose the port again","code":"io"})"},
      {R"({"serial":"/dev/ttyUSB0","host":"ignored","port":1,"parity":"odd","frame":"010300000001840A","timeout":500})",
       R"({"ok":true,"result":{"frame":"01030200ab)" + answerHex.substr(10) + "\"}}"},
      {R"({"serial":"/dev/ttyUSB0","frame":"010300000001840a","timeout":0,"boot":true})",
       R"({"ok":false,"error":"the PLC did not answer in time","code":"timeout"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(call(*ss, "rtu_raw", c.message), c.want);
  }
  {
    // The script is shared with the port, so its records are read under its lock.
    std::scoped_lock lock(sc->mu);
    // Only the answered frame and the silent one were written; the refused ones never reached the
    // port.
    ASSERT_EQ(sc->written.size(), 2u);
    // The frame went in with upper-case digits and is compared as bytes turned back to lower-case
    // hex.
    EXPECT_EQ(base::HexEncode(sc->written[0]), "010300000001840a");
  }

  // The answer time limit is held to 50 ms .. 10 s; a failing port is io.
  struct Bound {
    int64_t timeout;
    net::Duration lo, hi;
  };
  // The request's limit is clamped first: 0, -7 and 20 become 50 ms, 700 stays, and 60000 becomes
  // 10 s. The range below each limit allows for time already spent before the port is asked to
  // wait.
  const Bound bounds[] = {{0, 25ms, 50ms}, {-7, 25ms, 50ms}, {20, 25ms, 50ms}, {700, 500ms, 700ms},
                          {60000, 9s, 10s}};
  for (const Bound& bd : bounds) {
    SCOPED_TRACE(bd.timeout);
    {
      std::scoped_lock lock(sc->mu);
      sc->timeouts.clear();
      // The failing read ends the request at once, so the 60000 case does not wait ten seconds.
      // Its text lacks "did not answer", which is why the code is io and not timeout.
      sc->failRead = "the port is gone";
    }
    EXPECT_EQ(call(*ss, "rtu_raw",
                   R"({"serial":"/dev/ttyUSB0","frame":"010300000001840A","timeout":)" + std::to_string(bd.timeout) + "}"),
              R"({"ok":false,"error":"the port is gone","code":"io"})");
    std::scoped_lock lock(sc->mu);
    ASSERT_FALSE(sc->timeouts.empty());
    // The longest wait asked of the port stands for the limit; single waits may be shorter.
    net::Duration longest = *std::max_element(sc->timeouts.begin(), sc->timeouts.end());
    EXPECT_GE(longest, bd.lo);
    EXPECT_LE(longest, bd.hi);
  }
}

TEST_F(Dispatch, Scan) {
  s->now = [t = net::Clock::now()]() mutable { return t += 10s; };  // never in the cool-down
  auto dev = modbus::NewServer(0);
  auto addr = dev->Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  std::string host, port;
  ASSERT_TRUE(net::SplitHostPort(*addr, &host, &port));
  auto ss = open(true);
  struct Case {
    std::string message;
    std::string want;
  };
  // A public network is not an error: nothing is scanned and "devices" is null. The second case
  // shows that members of the wrong type do not fail a scan, since the decode's result is not
  // checked. A /32 is a single address, so only the device started above is asked.
  const Case cases[] = {
      {R"({"cidr":"8.8.8.0/24"})", R"({"ok":true,"result":{"devices":null,"scanned":0}})"},
      {R"({"cidr":"8.8.8.0/24","port":"502","unit":"x"})", R"({"ok":true,"result":{"devices":null,"scanned":0}})"},
      {R"({"cidr":"bad"})", R"({"ok":false,"error":"type a network like 192.168.1.0/24","code":"scan"})"},
      {R"({"cidr":"127.0.0.1/32","port":)" + port + R"(,"timeout":1000})",
       R"({"ok":true,"result":{"devices":[{"ip":"127.0.0.1","port":)" + port +
           R"(,"modbus":true,"vendor":"Corvane","product":"Zera Rizudavad","revision":"1.0"}],"scanned":1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(call(*ss, "scan", c.message), c.want);
  }
  dev->Close();
}

TEST_F(Dispatch, OpenPLCUpload) {
  auto ss = open(true);
  struct Case {
    std::string message;
    std::string want;
  };
  // The first two fail in the decode, before an upload begins, and so carry no "steps". The last
  // two fail in the upload itself before its first step, so the list is there but empty.
  const Case cases[] = {
      {R"({"url":"http://192.168.1.20","st":"x","start":"yes"})",
       R"({"ok":false,"error":"bad request","code":"bad_request"})"},
      {R"({"url":"http://192.168.1.20","st":"x","timeout":1.5})",
       R"({"ok":false,"error":"bad request","code":"bad_request"})"},
      {R"({"url":"ftp://192.168.1.20","st":"x"})",
       R"({"ok":false,"error":"type the OpenPLC address, for example http://192.168.1.20:8080","code":"openplc","steps":[]})"},
      {R"({"url":"http://8.8.8.8:8080","st":"x"})",
       R"({"ok":false,"error":)" + json::Quote(errNotLocal.message()) + R"(,"code":"openplc","steps":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(call(*ss, "openplc_upload", c.message), c.want);
  }
}

TEST_F(Dispatch, UnknownOperation) {
  auto ss = open(true);
  // Escaped twice: the error text quotes the name, turning the newline into \n, and the JSON reply
  // then escapes those quotes and that backslash.
  EXPECT_EQ(call(*ss, "nope\n", "{}"), R"({"ok":false,"error":"unknown operation \"nope\\n\"","code":"bad_request"})");
  // Operation names are case-sensitive, unlike the member names of a message.
  EXPECT_EQ(call(*ss, "Mb", "{}"), R"({"ok":false,"error":"unknown operation \"Mb\"","code":"bad_request"})");
}

// The code's notice is taken down once no code is open: after pairing with it and after the
// last wrong try, never after a wrong try that leaves the code usable.
TEST(DispatchLive, CodeGoneOnceTheCodeIsUsedOrGivenUp) {
  // Atomic because the bridge's callback changes it while the test reads it.
  std::atomic<int> gone{0};
  net::TimePoint clock = net::Clock::now();
  LiveBridge b([&](Server& s) {
    s.CodeGone = [&] { gone++; };
    s.pair->now = [&] { return clock; };  // no waiting between codes
  });
  auto c = b.connect();
  ASSERT_TRUE(c) << c.error().message();
  // Waits for the reply. CodeGone is called before the reply is made, so `gone` is settled once
  // this returns.
  auto finish = [&](const std::string& code) {
    EXPECT_TRUE((*c)->SendText(R"({"id":"f","op":"pair_finish","code":")" + code + "\"}"));
    return (*c)->ReadText().value_or("");
  };
  // Worked out at each call, because the code to avoid changes when a new one is shown.
  auto wrongCode = [&] { return b.codes.last() == "111111" ? std::string("222222") : std::string("111111"); };

  ASSERT_TRUE((*c)->SendText(R"({"id":"b","op":"pair_begin"})"));
  EXPECT_EQ((*c)->ReadText().value_or(""), R"({"id":"b","ok":true,"result":{"shown":true}})");
  EXPECT_NE(finish(wrongCode()).find("wrong code"), std::string::npos);
  // The wrong try left the code open, so its notice stays up.
  EXPECT_EQ(gone.load(), 0);
  EXPECT_NE(finish(b.codes.last()).find("\"token\""), std::string::npos);
  EXPECT_EQ(gone.load(), 1);

  // Moves the store's clock past the 2 s spacing, without which the second request for a code
  // would be refused.
  clock += std::chrono::seconds(3);
  ASSERT_TRUE((*c)->SendText(R"({"id":"b","op":"pair_begin"})"));
  EXPECT_EQ((*c)->ReadText().value_or(""), R"({"id":"b","ok":true,"result":{"shown":true}})");
  // Starts at 1 to leave one try over: these wrong codes keep the code open, and the next one uses
  // the last try and closes it.
  for (int i = 1; i < pairing::kTriesPerCode; i++) EXPECT_NE(finish(wrongCode()).find("wrong code"), std::string::npos);
  EXPECT_EQ(gone.load(), 1);
  EXPECT_NE(finish(wrongCode()).find("too many times"), std::string::npos);
  EXPECT_EQ(gone.load(), 2);
  (*c)->Close();
}

// The whole pairing as a browser does it, over real connections.
TEST(DispatchLive, PairAuthenticateUseAndUnpair) {
  LiveBridge b;
  auto dev = modbus::NewServer(0);
  dev->Holding[0] = 7;
  // 65535 is the largest register value and must come back unsigned.
  dev->Holding[1] = 65535;
  auto addr = dev->Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  std::string host, port;
  ASSERT_TRUE(net::SplitHostPort(*addr, &host, &port));
  const std::string read =
      R"({"id":9,"op":"mb","host":"127.0.0.1","port":)" + port + R"(,"unit":1,"fn":3,"addr":0,"count":2})";

  std::string token;
  {
    auto first = b.connect();
    ASSERT_TRUE(first) << first.error().message();
    token = b.pair(**first);
    ASSERT_TRUE((*first)->SendText(read));
    EXPECT_EQ((*first)->ReadText().value_or(""), R"({"id":9,"ok":true,"result":{"regs":[7,65535]}})");
    (*first)->Close();
  }
  auto second = b.connect();
  ASSERT_TRUE(second);
  // Same origin, new connection: the pairing is stored, but each session has to prove it with the
  // token.
  ASSERT_TRUE((*second)->SendText(read));
  EXPECT_EQ((*second)->ReadText().value_or(""),
            R"({"id":9,"ok":false,"error":"pair this browser with Corvane Voza first","code":"not_paired"})");
  ASSERT_TRUE((*second)->SendText(R"({"id":"a","op":"auth","token":")" + token + "\"}"));
  EXPECT_EQ((*second)->ReadText().value_or(""), R"({"id":"a","ok":true,"result":{"authed":true}})");
  ASSERT_TRUE((*second)->SendText(read));
  EXPECT_EQ((*second)->ReadText().value_or(""), R"({"id":9,"ok":true,"result":{"regs":[7,65535]}})");
  ASSERT_TRUE((*second)->SendText(R"({"id":"u","op":"unpair"})"));
  EXPECT_EQ((*second)->ReadText().value_or(""), R"({"id":"u","ok":true,"result":{}})");
  // The same connection is refused straight after unpair, without having to reconnect.
  ASSERT_TRUE((*second)->SendText(read));
  EXPECT_EQ((*second)->ReadText().value_or(""),
            R"({"id":9,"ok":false,"error":"pair this browser with Corvane Voza first","code":"not_paired"})");
  (*second)->Close();

  auto third = b.connect();
  ASSERT_TRUE(third);
  // The old token is no use on a new connection either, because the store has forgotten it.
  ASSERT_TRUE((*third)->SendText(R"({"id":"a","op":"auth","token":")" + token + "\"}"));
  EXPECT_EQ((*third)->ReadText().value_or(""),
            R"({"id":"a","ok":false,"error":"this browser is not paired with Corvane Voza yet","code":"not_paired"})");
  (*third)->Close();
  EXPECT_TRUE(b.log.waitFor(std::string("paired: ") + kOrigin));
  dev->Close();
}

}  // namespace
}  // namespace server
