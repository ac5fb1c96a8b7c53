#include "server/json/json.h"

#include <gtest/gtest.h>

#include <chrono>

namespace server::json {
namespace {

// A record with one field of every kind, decoded the way request records are.
struct rec {
  std::optional<std::string> id;
  std::string host;
  int64_t port = 0;
  int64_t unit = 0;
  uint8_t fn = 0;
  uint16_t addr = 0;
  bool boot = false;
  std::vector<std::string> allow;
  std::vector<uint16_t> values;
};

base::Result<> decodeRec(std::string_view text, rec& r) {
  return Decode(text, {Raw("id", &r.id), Text("host", &r.host), Int("port", &r.port),
                       IntRange("unit", &r.unit, -5, 300), U8("fn", &r.fn), U16("addr", &r.addr),
                       Bool("boot", &r.boot), TextList("allow", &r.allow), U16List("values", &r.values)});
}

TEST(Decode, NamesOrderDuplicatesAndNull) {
  struct Case {
    const char* text;
    std::optional<std::string> id;
    std::string host;
    int64_t port;
    std::vector<uint16_t> values;
  };
  const Case cases[] = {
      {R"({"id":1,"ID":2})", "2", "", 0, {}},
      {R"({"HOST":"a","Host":"b","hoSt":"c"})", std::nullopt, "c", 0, {}},
      {R"({"Port":5,"port":null})", std::nullopt, "", 5, {}},  // null leaves the value as it was
      {R"({"port":null})", std::nullopt, "", 0, {}},
      {R"({"values":[1,2],"VALUES":null})", std::nullopt, "", 0, {}},  // null empties a list
      {R"({"values":[1,2],"values":[3]})", std::nullopt, "", 0, {3}},
      {R"({"id":null})", "null", "", 0, {}},  // a null id is kept as null
      {R"({"other":{"host":"inner"},"x":[1,{"port":9}]})", std::nullopt, "", 0, {}},  // top level only
      {R"({"h\u006Fst":"esc"})", std::nullopt, "esc", 0, {}},  // names are compared decoded
      {"{\"HO\xC5\xBFT\":\"long-s\"}", std::nullopt, "long-s", 0, {}},  // U+017F folds to s
      {R"({"hostname":"x","hos":"y"})", std::nullopt, "", 0, {}},
      {"null", std::nullopt, "", 0, {}},
      {" \t\r\n{ } \n", std::nullopt, "", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    rec r;
    ASSERT_TRUE(decodeRec(c.text, r).has_value());
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.values, c.values);
  }
}

// A value that does not fit its field is reported, and every other member is still decoded.
TEST(Decode, TypeErrorsKeepTheOtherMembers) {
  const char* bad[] = {
      R"("1")",  // a text for a number
      "1.0",     // a fraction
      "1e2",     // an exponent
      "-1E0",
      "true",
      "[1]",
      "{}",
      "99999999999999999999",   // beyond 64 bits
      "-99999999999999999999",
      "1e400",
  };
  for (const char* v : bad) {
    for (const char* field : {"port", "fn", "addr", "unit"}) {
      std::string text = std::string(R"({"host":"before",")") + field + "\":" + v + R"(,"boot":true})";
      SCOPED_TRACE(text);
      rec r;
      auto res = decodeRec(text, r);
      ASSERT_FALSE(res.has_value());
      EXPECT_TRUE(res.error().Is(ErrType));
      EXPECT_FALSE(res.error().Is(ErrSyntax));
      EXPECT_EQ(r.host, "before");
      EXPECT_TRUE(r.boot);
      EXPECT_EQ(r.port, 0);
    }
  }
  struct Case {
    const char* text;
  };
  const Case others[] = {
      {R"({"fn":256,"host":"h"})"},      {R"({"fn":-1,"host":"h"})"},          {R"({"addr":70000,"host":"h"})"},
      {R"({"unit":301,"host":"h"})"},    {R"({"unit":-6,"host":"h"})"},        {R"({"host":5,"port":1})"},
      {R"({"boot":"true","host":"h"})"}, {R"({"allow":{"a":1},"host":"h"})"}, {R"({"allow":["a",1],"host":"h"})"},
      {R"({"allow":"a","host":"h"})"},   {R"({"values":[1,70000],"host":"h"})"}, {R"({"values":["1"],"host":"h"})"},
      {R"({"values":{},"host":"h"})"},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.text);
    rec r;
    auto res = decodeRec(c.text, r);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().Is(ErrType));
  }
  // Ranges that are allowed at their ends.
  rec r;
  ASSERT_TRUE(decodeRec(R"({"fn":255,"addr":65535,"unit":-5,"port":-9223372036854775808,"values":[0,65535]})", r));
  EXPECT_EQ(r.fn, 255);
  EXPECT_EQ(r.addr, 65535);
  EXPECT_EQ(r.unit, -5);
  EXPECT_EQ(r.port, INT64_MIN);
  EXPECT_EQ(r.values, (std::vector<uint16_t>{0, 65535}));
}

TEST(Decode, NonObjectsAreTypeErrors) {
  for (const char* text : {"[]", "\"s\"", "5", "true", "[{\"host\":\"x\"}]"}) {
    SCOPED_TRACE(text);
    rec r;
    auto res = decodeRec(text, r);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().Is(ErrType));
    EXPECT_EQ(r.host, "");
  }
}

// A syntax error anywhere fails before anything is stored.
TEST(Decode, SyntaxErrorsDecodeNothing) {
  const char* cases[] = {
      "",
      "   ",
      "{",
      R"({"host":"h",})",
      R"({"host":"h"} {})",
      R"({"host":"h","port":01})",
      R"({"host":"h","port":-})",
      R"({"host":"h","port":1.})",
      R"({"host":"h","port":+1})",
      R"({"host":"h","port":.5})",
      R"({"host":"h","port":1e})",
      R"({"host":"h","port":NaN})",
      R"({"host":"h","port":tru})",
      R"({'host':'h'})",
      R"({"host":"h" "port":1})",
      R"({"host":"h","values":[1,]})",
      R"({"host":"h","values":[1 2]})",
      R"({"host":"h","x":"bad \q escape"})",
      R"({"host":"h","x":"\u12G4"})",
      "{\"host\":\"h\",\"x\":\"raw\ttab\"}",
      "{\"host\":\"h\",\"x\":\"unterminated}",
      R"({"host":"h",1:2})",
      R"({"host":"h","x":[}])",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    rec r;
    auto res = decodeRec(text, r);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().Is(ErrSyntax));
    EXPECT_EQ(r.host, "");
  }
}

TEST(Decode, DeepNestingIsRefusedWithoutRecursion) {
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Validate(ok).has_value());
  std::string over = "[" + ok + "]";
  EXPECT_TRUE(Validate(over).error().Is(ErrSyntax));

  // A hostile message a million levels deep, as the biggest WebSocket message allows.
  auto start = std::chrono::steady_clock::now();
  std::string deep = R"({"host":"h","x":)" + std::string(1 << 20, '[');
  rec r;
  auto res = decodeRec(deep, r);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(ErrSyntax));
  std::string deepObjects;
  for (int i = 0; i < 200000; i++) deepObjects += R"({"a":)";
  EXPECT_TRUE(Validate(deepObjects).error().Is(ErrSyntax));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Deep but allowed nesting inside an ignored member still decodes the rest.
  std::string nested = R"({"x":)" + std::string(5000, '[') + std::string(5000, ']') + R"(,"host":"after"})";
  ASSERT_TRUE(decodeRec(nested, r).has_value());
  EXPECT_EQ(r.host, "after");
}

TEST(Decode, TextValues) {
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"host":"a\"b\\c\/d\b\f\n\r\t"})", "a\"b\\c/d\b\f\n\r\t"},
      {R"({"host":"\u00e9\u20AC"})", "\xC3\xA9\xE2\x82\xAC"},
      {R"({"host":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {R"({"host":"x\ud83dy"})", "x\xEF\xBF\xBDy"},  // a lone surrogate
      {R"({"host":"\ude00"})", "\xEF\xBF\xBD"},
      {"{\"host\":\"a\xFF" "b\"}", "a\xEF\xBF\xBD" "b"},  // invalid UTF-8 replaced
      {"{\"host\":\"\xC0\xAF\"}", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // an overlong form
      {"{\"host\":\"\xE6\x97\xA5\"}", "\xE6\x97\xA5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    rec r;
    ASSERT_TRUE(decodeRec(c.text, r).has_value());
    EXPECT_EQ(r.host, c.want);
  }
  rec r;
  ASSERT_TRUE(decodeRec(R"({"allow":["a",null,"b"]})", r).has_value());
  EXPECT_EQ(r.allow, (std::vector<std::string>{"a", "", "b"}));
}

// The raw id is echoed compactly, every number and escape as the browser wrote it.
TEST(Decode, RawKeepsTheTextCompactly) {
  struct Case {
    const char* id;
    const char* want;
  };
  const Case cases[] = {
      {"7", "7"},
      {"1e2", "1e2"},
      {"-0.50E+3", "-0.50E+3"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {R"("abc")", R"("abc")"},
      {R"("a\u0041\"\\ b")", R"("a\u0041\"\\ b")"},
      {"\"<a&b>\"", R"("\u003ca\u0026b\u003e")"},
      {"\"bad\xFF\"", R"("bad\ufffd")"},
      {"null", "null"},
      {"true", "true"},
      {" [ 1 , { \"k\" : \"v w\" } , [ ] ] ", R"([1,{"k":"v w"},[]])"},
      {"{\n  \"a\": {\"b\": null}\n}", R"({"a":{"b":null}})"},
  };
  for (const Case& c : cases) {
    std::string text = std::string(R"({"id" : )") + c.id + R"( , "host":"h"})";
    SCOPED_TRACE(text);
    rec r;
    ASSERT_TRUE(decodeRec(text, r).has_value());
    ASSERT_TRUE(r.id.has_value());
    EXPECT_EQ(*r.id, c.want);
  }
}

// Member names as they stand in the text and with escapes, against fields of every first
// letter; the two non-ASCII runes that fold to ASCII letters, raw and escaped.
TEST(Decode, MemberNamesRawEscapedAndFolded) {
  struct Case {
    std::string text;
    std::string skip, kind, host;
  };
  const Case cases[] = {
      {R"({"SKIP":"a","Kind":"b","host":"c"})", "a", "b", "c"},
      {R"({"\u0053KIP":"a","\u006bind":"b","h\u006F\u0053t":"c"})", "a", "b", "c"},
      {"{\"\xC5\xBFKIP\":\"a\",\"\xE2\x84\xAAIND\":\"b\"}", "a", "b", ""},  // long s, Kelvin sign
      {R"({"\u017fkip":"a","\u212Aind":"b"})", "a", "b", ""},
      {R"({"host":"a","H\u006fST":"b","hOsT":"c"})", "", "", "c"},  // the last spelling wins
      {R"({"HOST":"a","h\u006fst":"b"})", "", "", "b"},
      {"{\"ho\xFFst\":\"a\",\"h\xEF\xBF\xBDst\":\"b\",\"\xFFhost\":\"c\"}", "", "", ""},  // no match
      {R"({"ho\"st":"a","host\u0000":"b","hos\\t":"c","":"d","\u0000":"e"})", "", "", ""},
      {R"({"kinds":"a","kin":"b","sk":"c","skipk":"d"})", "", "", ""},
      {"{ \"kind\"\n :\t\"a\" ,\r\n \"skip\" : \"b\" }", "b", "a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string skip, kind, host;
    ASSERT_TRUE(Decode(c.text, {Text("skip", &skip), Text("kind", &kind), Text("host", &host)}).has_value());
    EXPECT_EQ(skip, c.skip);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(host, c.host);
  }
}

// An object with more members than are kept without an allocation: order, duplicates on
// both sides of that count and type errors among them still follow the same rules.
TEST(Decode, ManyMembers) {
  for (int filler : {0, 14, 15, 16, 17, 100, 5000}) {
    std::string text = R"({"port":1,"host":"first")";
    for (int i = 0; i < filler; i++) text += ",\"m" + std::to_string(i) + "\":[" + std::to_string(i) + "]";
    text += R"(,"PORT":2,"fn":"x","values":[7],"H\u006fST":"last", "boot" : true })";
    SCOPED_TRACE(filler);
    rec r;
    auto res = decodeRec(text, r);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), R"("fn" must be a whole number from 0 to 255)");
    EXPECT_EQ(r.port, 2);
    EXPECT_EQ(r.host, "last");
    EXPECT_EQ(r.values, (std::vector<uint16_t>{7}));
    EXPECT_TRUE(r.boot);
  }
}

// The error text names the field (as the table spells it) and its rule; the first misfit in
// the text is the one reported.
TEST(Decode, TypeErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"PORT":"80"})", R"("port" must be a whole number)"},
      {R"({"fn":256})", R"("fn" must be a whole number from 0 to 255)"},
      {R"({"addr":1.5})", R"("addr" must be a whole number from 0 to 65535)"},
      {R"({"unit":301})", R"("unit" must be a whole number from -5 to 300)"},
      {R"({"host":5})", R"("host" must be a text)"},
      {R"({"boot":1})", R"("boot" must be true or false)"},
      {R"({"allow":"a"})", R"("allow" must be a list of texts)"},
      {R"({"allow":["a",{}]})", R"("allow" must be a list of texts)"},
      {R"({"values":[-1]})", R"("values" must be a list of numbers from 0 to 65535)"},
      {R"({"host":"ok","boot":"no","port":true})", R"("boot" must be true or false)"},
      {"[1]", "the message must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    rec r;
    auto res = decodeRec(c.text, r);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().Is(ErrType));
    EXPECT_EQ(res.error().message(), c.error);
  }
}

// Integers at and beyond the limits of 64 bits, and of a field's own range.
TEST(Decode, IntegerLimits) {
  struct Case {
    const char* value;
    std::optional<int64_t> want;  // nullopt: refused
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"00", std::nullopt},  // not JSON at all
      {"1E0", std::nullopt},
      {"-1.0", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string text = std::string(R"({"port":)") + c.value + "}";
    SCOPED_TRACE(text);
    rec r;
    r.port = 42;
    auto res = decodeRec(text, r);
    EXPECT_EQ(res.has_value(), c.want.has_value());
    EXPECT_EQ(r.port, c.want.value_or(42));
  }
}

// One checked text serves several records; a text that is not JSON fails every one of them
// with the same error, and nothing is stored.
TEST(Doc, SharedByTheEnvelopeAndTheRequest) {
  std::string text = R"({"id":{"n" : [1, 2]},"op":"mb","host":"h","port":502,"values":[1,2,3]})";
  const Doc doc(text);
  ASSERT_TRUE(doc.status().has_value());
  std::optional<std::string> id;
  std::string op;
  ASSERT_TRUE(Decode(doc, {Raw("id", &id), Text("op", &op)}).has_value());
  rec r;
  ASSERT_TRUE(Decode(doc, {Text("host", &r.host), Int("port", &r.port), U16List("values", &r.values)}).has_value());
  EXPECT_EQ(id, R"({"n":[1,2]})");
  EXPECT_EQ(op, "mb");
  EXPECT_EQ(r.host, "h");
  EXPECT_EQ(r.port, 502);
  EXPECT_EQ(r.values, (std::vector<uint16_t>{1, 2, 3}));

  struct Case {
    const char* text;
    const char* error;
  };
  const Case bad[] = {
      {"", "invalid JSON: unexpected end of input"},
      {R"({"op":"mb",})", "invalid JSON: expected a member name at offset 11"},
      {R"({"op" "mb"})", "invalid JSON: expected a colon at offset 6"},
      {R"({"op":"mb"]})", "invalid JSON: expected a comma at offset 10"},
      {R"({"op":"mb"} x)", "invalid JSON: text after the value at offset 12"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.text);
    const Doc d(c.text);
    ASSERT_FALSE(d.status().has_value());
    EXPECT_EQ(d.status().error().message(), c.error);
    std::string o;
    for (int i = 0; i < 2; i++) {
      auto res = Decode(d, {Text("op", &o)});
      ASSERT_FALSE(res.has_value());
      EXPECT_TRUE(res.error().Is(ErrSyntax));
      EXPECT_EQ(res.error().message(), c.error);
    }
    EXPECT_EQ(o, "");
  }
}

TEST(Encode, EscapesAndReplaces) {
  EXPECT_EQ(Quote("<a&b>"), R"("\u003ca\u0026b\u003e")");
  EXPECT_EQ(Quote("q\"\\\n\x01"), R"("q\"\\\n\u0001")");
  EXPECT_EQ(Quote("bad\xFFz"), "\"bad\xEF\xBF\xBDz\"");
  EXPECT_EQ(Quote("\xE6\x97\xA5"), "\"\xE6\x97\xA5\"");

  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["z"] = "</script>&";
  j["a"] = "dev\xFE";
  j["n"] = {1, 2};
  EXPECT_EQ(Dump(j), "{\"z\":\"\\u003c/script\\u003e\\u0026\",\"a\":\"dev\xEF\xBF\xBD\",\"n\":[1,2]}");
  EXPECT_EQ(EscapeHTML("plain"), "plain");
}

}  // namespace
}  // namespace server::json
