// The Modbus operation through a whole Server and a session's own path to the device, against an
// in-memory device on 127.0.0.1.
// The pool's connects go through a guard that records them and never leaves loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "modbus/device.h"
#include "modbus/tcp.h"
#include "net/ip.h"
#include "server/server.h"
#include "server/front/session_test_support.h"
#include "tests/support/refused_port.h"
#include "tests/support/subprocess.h"

namespace server {
namespace {

using namespace std::chrono_literals;

// One record per connect the pool attempts. The tests use it to see which address was dialed, how
// often, and with what time limit after the server has bounded it.
struct Dialed {
  std::string addr;
  net::Duration timeout;
};

// Gives each test a fresh server, device and pool. The tests tell a reused connection from a new
// one by the length of dialed_, because a request sent over an open client adds no record.
class ModbusOp : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = Server::New(dir_.path(), 0, {}, {}, base::Logger::Discard());
    ASSERT_TRUE(srv_);
    // The pool is swapped before any request runs, so no client exists that bypasses the hook. The
    // hook uses mu_ and dialed_ through this, so the server has to be closed in TearDown, while
    // those members still exist.
    srv_->pool = std::make_unique<modbus::Pool>(srv_->loop->Executor(), 60s, [this](std::string_view addr,
                                                                                    net::Duration timeout) {
      {
        std::scoped_lock lock(mu_);
        dialed_.push_back({std::string(addr), timeout});
      }
      using R = base::Result<std::string>;
      // The attempt is recorded above before it is refused here, so a dial that should never have
      // happened still shows up in dialed_.
      if (!addr.starts_with("127.")) return R(std::unexpected(base::Error("the test stays on loopback")));
      return R(std::string(addr));
    });
    // No name reaches the system's resolver.
    srv_->lookup = [](std::string_view host, net::Duration) -> base::Result<std::vector<net::IP>> {
      return base::Err("cannot find " + std::string(host) + " on the network");
    };
    dev_ = modbus::NewServer(0);
    auto addr = dev_->Listen("127.0.0.1:0");
    ASSERT_TRUE(addr.has_value());
    port_ = std::stoi(addr->substr(addr->rfind(':') + 1));
  }
  void TearDown() override {
    srv_->Close();
    dev_->Close();
  }

  // One mb request the whole way through a signed-in session: its result, or the reply's
  // error and code.
  base::Result<Json> Call(const std::string& host, int64_t port, int64_t unit, const modbus::Request& req,
                          int64_t timeoutMs = 0, int64_t retries = 0, const std::string& serialName = "") {
    testing::Mailbox box;
    // Each call builds its own session, so no last-used device carries over from one Call to the
    // next. A connection shared between calls can therefore only come from the server's pool.
    auto ss = testing::detachedSession(*srv_, box);
    ss->authed = true;
    Json m = Json::object();
    m["op"] = "mb";
    m["host"] = host;
    m["port"] = port;
    // The member is left out when no port is named, since naming one selects Modbus RTU. Host and
    // port are sent either way, which lets a test name both kinds of target at once.
    if (!serialName.empty()) m["serial"] = serialName;
    m["unit"] = unit;
    m["fn"] = req.Fn;
    m["addr"] = req.Addr;
    m["count"] = req.Count;
    if (!req.Values.empty()) m["values"] = req.Values;
    m["timeout"] = timeoutMs;
    m["retries"] = retries;
    Json r = Json::parse(testing::ask(*ss, box, m.dump()), nullptr, false);
    if (r.value("ok", false)) return r["result"];
    // The reply's code travels as a detail of the error, and codeOf takes it out again. replyCode
    // can be used above its declaration because member function bodies are compiled as if the
    // class were complete.
    return base::Err(base::Error::WithDetail(r.value("error", std::string("no reply")), replyCode{r.value("code", "")}));
  }
  // An mb request with exactly these members (op added), through a signed-in session.
  base::Result<Json> CallMembers(Json m) {
    testing::Mailbox box;
    auto ss = testing::detachedSession(*srv_, box);
    ss->authed = true;
    m["op"] = "mb";
    Json r = Json::parse(testing::ask(*ss, box, m.dump()), nullptr, false);
    if (r.value("ok", false)) return r["result"];
    return base::Err(base::Error::WithDetail(r.value("error", std::string("no reply")), replyCode{r.value("code", "")}));
  }
  // The reply code of a failed Call.
  struct replyCode {
    std::string code;
  };
  // Gives an empty string both when the error carries no replyCode and when the reply had no code
  // member.
  static std::string codeOf(const base::Error& e) {
    const replyCode* c = e.As<replyCode>();
    return c ? c->code : "";
  }
  // Returns a copy made under the lock, so a test can walk the list without holding mu_ while
  // connects may still be adding to it.
  std::vector<Dialed> dialed() {
    std::scoped_lock lock(mu_);
    return dialed_;
  }

  // Declared first and so destroyed last: the directory outlives the server that was started on
  // it.
  testsupport::TempDir dir_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<modbus::Server> dev_;
  int port_ = 0;
  const int closedPort_ = testsupport::kRefusedPort;  // refuses connections at once
  std::mutex mu_;
  std::vector<Dialed> dialed_;  // guarded by mu_
};

const modbus::Request kReadReg{3, 0, 1, {}};

TEST_F(ModbusOp, Results) {
  dev_->Lock();
  dev_->Coils[10] = dev_->Coils[12] = 1;
  // The largest register value, which must come back as 65535 and not as a negative number.
  dev_->Holding[5] = 65535;
  dev_->Holding[6] = 7;
  dev_->Unlock();
  struct Case {
    modbus::Request req;
    const char* want;
  };
  // The order matters: the last case reads register 20 and expects the 99 that the function 6 case
  // wrote there. Writes give "{}" because their response holds neither bits nor registers.
  const Case cases[] = {
      {{1, 10, 3, {}}, R"({"bits":[1,0,1]})"},
      {{2, 0, 2, {}}, R"({"bits":[0,0]})"},
      {{3, 5, 2, {}}, R"({"regs":[65535,7]})"},
      {{4, 0, 1, {}}, R"({"regs":[0]})"},
      {{6, 20, 0, {99}}, "{}"},
      {{5, 20, 0, {1}}, "{}"},
      {{15, 30, 0, {1, 1}}, "{}"},
      {{16, 40, 0, {1, 2}}, "{}"},
      {{3, 20, 1, {}}, R"({"regs":[99]})"},
  };
  for (const auto& c : cases) {
    auto got = Call("127.0.0.1", port_, 1, c.req);
    ASSERT_TRUE(got.has_value()) << c.want << ": " << got.error().message();
    EXPECT_EQ(got->dump(), c.want);
  }
  // Nine requests from nine separate sessions end up on one pooled client and one connect.
  EXPECT_EQ(srv_->pool->Size(), 1u);
  EXPECT_EQ(dialed().size(), 1u);
}

TEST_F(ModbusOp, ErrorsPassThrough) {
  // Two registers from 65535 would need address 65536, which does not exist. The refusal comes
  // from the device, hence the code "exception" and not "io".
  auto exc = Call("127.0.0.1", port_, 1, modbus::Request{3, 65535, 2, {}});
  ASSERT_FALSE(exc.has_value());
  EXPECT_EQ(codeOf(exc.error()), "exception");
  EXPECT_EQ(exc.error().message(), "the PLC refused the request: address not available");

  auto bad = Call("127.0.0.1", port_, 1, modbus::Request{3, 0, 0, {}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(codeOf(bad.error()), "io");
  EXPECT_TRUE(bad.error().message().starts_with(modbus::ErrBadRequest.message())) << bad.error().message();

  // The target rule runs while the host is resolved, before the pool is asked for a client, so
  // this address never reaches the connect hook.
  auto refused = Call("8.8.8.8", 502, 1, kReadReg);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(codeOf(refused.error()), "target");
  EXPECT_EQ(refused.error().message(), errNotLocal.message());

  auto none = Call("", 0, 1, kReadReg);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "type the PLC's IP address");

  auto badPort = Call("127.0.0.1", 70000, 1, kReadReg);
  ASSERT_FALSE(badPort.has_value());
  EXPECT_EQ(badPort.error().message(), "port must be 1..65535");

  auto unreachable = Call("127.0.0.1", closedPort_, 1, kReadReg);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().message(), "cannot reach the PLC at this address (connection refused)");

  // Only the last two reached the pool's connect; the device connection came first.
  auto d = dialed();
  // Fatal on a mismatch because the next line indexes d[1].
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].addr, "127.0.0.1:" + std::to_string(closedPort_));
}

// Functions 22 and 23 take members of their own: both masks, and the first register written.
// What is missing or out of range is refused before anything is resolved, opened or sent,
// for a Modbus TCP device and a serial port alike.
TEST_F(ModbusOp, MaskWriteAndReadWrite) {
  dev_->Lock();
  dev_->Holding[4] = 0x0012;
  dev_->Holding[11] = 0xBEEF;
  dev_->Unlock();
  const Json tcp = {{"host", "127.0.0.1"}, {"port", port_}, {"unit", 1}};
  // Takes the target by value, so adding a case's members leaves the shared tcp object unchanged
  // for the next case.
  auto with = [](Json base, const Json& more) {
    base.update(more);
    return base;
  };

  // The device keeps the bits set in "and" and takes the others from "or": 0x12 & 0xF2 is 0x12,
  // 0x25 & ~0xF2 is 0x05, and together they make 0x17, which is 23.
  auto mask = CallMembers(with(tcp, {{"fn", 22}, {"addr", 4}, {"and", 0x00F2}, {"or", 0x0025}}));
  ASSERT_TRUE(mask.has_value()) << mask.error().message();
  EXPECT_EQ(mask->dump(), "{}");
  // The read covers registers 3 to 5 and the write goes to 5. Getting 7 back for register 5 shows
  // that the write happens before the read within the one request.
  auto rw = CallMembers(with(tcp, {{"fn", 23}, {"addr", 3}, {"count", 3}, {"writeAddr", 5}, {"values", {7}}}));
  ASSERT_TRUE(rw.has_value()) << rw.error().message();
  EXPECT_EQ(rw->dump(), R"({"regs":[0,23,7]})");  // 0x17 from the mask write, 7 just written
  // Member names in any case, as everywhere.
  auto upper = CallMembers(with(tcp, {{"fn", 23}, {"addr", 11}, {"count", 1}, {"WRITEADDR", 12}, {"values", {1}}}));
  ASSERT_TRUE(upper.has_value()) << upper.error().message();
  EXPECT_EQ(upper->dump(), R"({"regs":[48879]})");
  // Other functions ignore them.
  ASSERT_TRUE(CallMembers(with(tcp, {{"fn", 6}, {"addr", 9}, {"values", {1}}, {"and", 0}, {"or", 0}})).has_value());
  // Taken after the successful requests, so the comparison below counts only what the refused ones
  // dialed.
  size_t dials = dialed().size();

  struct Case {
    Json members;
    const char* code;
    const char* error;
  };
  // Two kinds of refusal. A missing or null member reaches mbMembers as a negative number and gets
  // the message naming the function, with code "io". A value of the wrong type or outside 0..65535
  // gets the plain "bad request". A sent -1 belongs to the second kind, so it is not mistaken for
  // a missing member.
  const Case cases[] = {
      {{{"fn", 22}, {"addr", 4}, {"and", 0xFFFF}}, "io", "bad request: function 22 needs both and and or"},
      {{{"fn", 22}, {"addr", 4}, {"or", 1}}, "io", "bad request: function 22 needs both and and or"},
      {{{"fn", 22}, {"addr", 4}, {"and", nullptr}, {"or", 1}}, "io", "bad request: function 22 needs both and and or"},
      {{{"fn", 22}, {"addr", 4}}, "io", "bad request: function 22 needs both and and or"},
      {{{"fn", 23}, {"addr", 0}, {"count", 1}, {"values", {1}}}, "io", "bad request: function 23 needs writeAddr"},
      {{{"fn", 22}, {"addr", 4}, {"and", 65536}, {"or", 0}}, "bad_request", "bad request"},
      {{{"fn", 22}, {"addr", 4}, {"and", 0}, {"or", -1}}, "bad_request", "bad request"},
      {{{"fn", 22}, {"addr", 4}, {"and", "0xFF"}, {"or", 0}}, "bad_request", "bad request"},
      {{{"fn", 23}, {"addr", 0}, {"count", 1}, {"writeAddr", 65536}, {"values", {1}}}, "bad_request", "bad request"},
  };
  for (const char* where : {"tcp", "serial"}) {
    // Wrapping the literal in std::string compares the text; two char pointers would compare
    // addresses. The serial port does not exist, so trying to open it would give a different error
    // from the one expected.
    const Json target = where == std::string("tcp") ? tcp : Json{{"serial", "/dev/cv-no-such-port"}, {"unit", 1}};
    for (const auto& c : cases) {
      auto got = CallMembers(with(target, c.members));
      ASSERT_FALSE(got.has_value()) << where << " " << c.members.dump();
      EXPECT_EQ(got.error().message(), c.error) << where << " " << c.members.dump();
      EXPECT_EQ(codeOf(got.error()), c.code) << where << " " << c.members.dump();
    }
  }
  EXPECT_EQ(dialed().size(), dials);

  // The protocol's limits of 23, from the request check.
  const std::pair<Json, const char*> limits[] = {
      {{{"fn", 23}, {"count", 126}, {"writeAddr", 0}, {"values", {1}}}, "bad request: count must be 1..125"},
      {{{"fn", 23}, {"count", 1}, {"writeAddr", 0}}, "bad request: 1..121 registers"},
      {{{"fn", 23}, {"count", 1}, {"writeAddr", 0}, {"values", std::vector<int>(122, 1)}}, "bad request: 1..121 registers"},
  };
  // These have a valid writeAddr, so they get past mbMembers. Each is just outside a limit: 126
  // against 125 registers read, and 0 or 122 against 1..121 written.
  for (const auto& [members, want] : limits) {
    auto got = CallMembers(with(tcp, members));
    ASSERT_FALSE(got.has_value()) << members.dump();
    EXPECT_EQ(got.error().message(), want);
    EXPECT_EQ(codeOf(got.error()), "io");
  }
  dev_->Lock();
  EXPECT_EQ(dev_->Holding[4], 0x0017);
  EXPECT_EQ(dev_->Holding[0], 0);  // nothing refused was written
  dev_->Unlock();
}

TEST_F(ModbusOp, UnitIsCheckedBeforeAnythingElse) {
  struct Case {
    std::string host;
    std::string serialName;
  };
  // Apart from the first, each target would fail for a reason of its own. Getting the unit message
  // for them too shows that the unit is checked before the host is resolved or the port opened.
  const Case cases[] = {{"127.0.0.1", ""}, {"8.8.8.8", ""}, {"", ""}, {"no-such-host.invalid", ""},
                        {"", "/dev/cv-no-such-port"}};
  // The check has to come before the cast to uint8_t, which would turn 256 into 0, -1 into 255 and
  // 1000 into 232, all valid units.
  for (int64_t unit : {256, -1, 1000}) {
    for (const auto& c : cases) {
      auto got = Call(c.host, port_, unit, kReadReg, 0, 0, c.serialName);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "unit id must be 0..255") << unit << " " << c.host << c.serialName;
    }
  }
  EXPECT_TRUE(dialed().empty());
  for (int64_t unit : {0, 255}) {
    auto got = Call("127.0.0.1", port_, unit, kReadReg);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(got.has_value()) << unit << ": " << got.error().message();
  }
}

TEST_F(ModbusOp, TimeLimitAndRetriesAreBounded) {
  struct Case {
    int64_t timeoutMs;
    int64_t retries;
    net::Duration wantTimeout;
    size_t wantAttempts;
  };
  // Zero or a negative time means the default of 1000 ms, not the lower bound; other times are
  // clamped to 50..10000 ms. Attempts are one more than the clamped retries: 10 ms with 9 retries
  // becomes 50 ms with 5 retries, so 6 connects.
  const Case cases[] = {
      {0, 0, 1s, 1},         {-5, -3, 1s, 1},      {10, 9, 50ms, 6},    {49, 1, 50ms, 2},
      {50, 5, 50ms, 6},      {777, 2, 777ms, 3},   {10'000, 0, 10s, 1}, {60'000, 0, 10s, 1},
  };
  const std::string target = "127.0.0.1:" + std::to_string(closedPort_);
  for (const auto& c : cases) {
    {
      // The lock is released before Call, because the connect hook takes mu_ as well and the
      // request would otherwise never finish.
      std::scoped_lock lock(mu_);
      dialed_.clear();
    }
    auto got = Call("127.0.0.1", closedPort_, 1, kReadReg, c.timeoutMs, c.retries);
    ASSERT_FALSE(got.has_value());
    auto d = dialed();
    ASSERT_EQ(d.size(), c.wantAttempts) << c.timeoutMs << "/" << c.retries;
    for (const auto& x : d) {
      EXPECT_EQ(x.addr, target);
      // Each attempt is given the whole time limit; it is not divided among the retries.
      EXPECT_EQ(x.timeout, c.wantTimeout) << c.timeoutMs;
    }
  }
}

TEST_F(ModbusOp, DefaultPortAndSharedConnections) {
  // Port 0 stands for the default port. The request has to fail here, so the test counts on no
  // Modbus device answering on loopback port 502.
  auto def = Call("127.0.0.1", 0, 1, kReadReg);
  ASSERT_FALSE(def.has_value());
  ASSERT_FALSE(dialed().empty());
  EXPECT_EQ(dialed().back().addr, "127.0.0.1:502");

  // A name and the address it stands for share one pooled client.
  srv_->lookup = [](std::string_view host, net::Duration) -> base::Result<std::vector<net::IP>> {
    if (host == "plc.test") return std::vector<net::IP>{net::IP::V4(127, 0, 0, 1)};
    return base::Err("cannot find " + std::string(host) + " on the network");
  };
  ASSERT_TRUE(Call("127.0.0.1", port_, 1, kReadReg).has_value());
  auto byName = Call("plc.test", port_, 1, kReadReg);
  ASSERT_TRUE(byName.has_value()) << byName.error().message();
  size_t devDials = 0;
  // Adds 1 for each matching record. Only the device's port is counted, since the dial to 502 is
  // in the list too.
  for (const auto& d : dialed()) devDials += d.addr == "127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(devDials, 1u);
}

// A session keeps the device it named last: the same address and port again give the same
// client without a lookup; another port, a host name, a refused target or a client the pool
// has let go of are looked up afresh.
TEST_F(ModbusOp, TheLastTargetIsKept) {
  int lookups = 0;
  srv_->lookup = [&lookups](std::string_view host, net::Duration) -> base::Result<std::vector<net::IP>> {
    lookups++;
    if (host == "plc.test") return std::vector<net::IP>{net::IP::V4(127, 0, 0, 1)};
    return base::Err("cannot find " + std::string(host) + " on the network");
  };
  tcpTarget last;
  // The target starts without a client, so this call goes through resolve and the pool and then
  // fills it in.
  auto first = srv_->modbusTCP("127.0.0.1", port_, 1, 0, 0, &last);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(last.client, first->client);
  auto again = srv_->modbusTCP("127.0.0.1", port_, 7, 300, 2, &last);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->client, first->client);
  EXPECT_EQ(again->unit, 7);  // only the target is kept
  EXPECT_EQ(again->timeout, 300ms);
  EXPECT_EQ(again->retries, 2);
  EXPECT_FALSE(srv_->modbusTCP("127.0.0.1", port_, 256, 0, 0, &last).has_value());  // the unit is still checked

  // Succeeds although the port refuses connections: modbusTCP only hands out a client, and nothing
  // is dialed until a request is sent.
  auto other = srv_->modbusTCP("127.0.0.1", closedPort_, 1, 0, 0, &last);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->client, first->client);
  EXPECT_EQ(last.client, other->client);

  // resolve fails before the assignment to the kept target, so the previous one stays in place.
  auto refused = srv_->modbusTCP("8.8.8.8", port_, 1, 0, 0, &last);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(last.client, other->client);  // a failure keeps nothing

  // Only a host that parses as an IP address is stored, so these calls neither use nor replace the
  // kept target, even though the name resolves to the device's address.
  for (int i = 0; i < 2; i++) ASSERT_TRUE(srv_->modbusTCP("plc.test", port_, 1, 0, 0, &last).has_value());
  EXPECT_EQ(lookups, 2);  // a name is looked up every time
  EXPECT_EQ(last.client, other->client);

  // Makes the device the kept target again. Dropping its client from the pool then makes Unchanged
  // fail for the stored mark, so the next call has to fetch a new client.
  ASSERT_TRUE(srv_->modbusTCP("127.0.0.1", port_, 1, 0, 0, &last).has_value());
  srv_->pool->Drop("127.0.0.1:" + std::to_string(port_));
  auto fresh = srv_->modbusTCP("127.0.0.1", port_, 1, 0, 0, &last);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->client, first->client);
  // The new client is the one the pool now holds, so other sessions would share it.
  EXPECT_EQ(srv_->pool->Get("127.0.0.1:" + std::to_string(port_)), fresh->client);
}

TEST_F(ModbusOp, SerialNameWinsOverHost) {
  // The host would be refused by the target rule; naming a serial port means it is never looked at.
  auto got = Call("8.8.8.8", 502, 1, kReadReg, 100, 0, "/dev/cv-no-such-port");
  ASSERT_FALSE(got.has_value());
  // Only "target" is ruled out, because that code would mean the host had been looked at. How
  // opening the missing port fails is left open.
  EXPECT_NE(codeOf(got.error()), "target") << got.error().message();
  EXPECT_TRUE(dialed().empty());
}

TEST_F(ModbusOp, ConcurrentCallersToOneDevice) {
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (uint16_t t = 0; t < 4; t++) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before the test returns.
    ts.emplace_back([&, t] {
      for (uint16_t i = 0; i < 50; i++) {
        if (!Call("127.0.0.1", port_, 1, modbus::Request{6, t, 0, {i}})) failures++;
        auto r = Call("127.0.0.1", port_, 1, modbus::Request{3, t, 1, {}});
        // Each thread has a register of its own, so it must read back exactly the i it has just
        // written. Another value would mean that replies were mixed up between callers.
        if (!r || (*r)["regs"][0] != i) failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads with 50 rounds of 2 requests make 400 calls, all over a single connect, even though
  // the first ones may race to open it.
  EXPECT_EQ(dialed().size(), 1u);
}

}  // namespace
}  // namespace server
