/*
 * Checks that JSON text and Config records turn into each other as intended, with decodeJson and
 * encodeJson as the two ends. Many tests are tables of texts: decodeOk returns the record of a
 * text that must be accepted, decodeErr the message for one that must be refused, and both start
 * from a fresh record. Other tests fill a record, compare pieces or the whole of its encoded text,
 * then decode that text in the same view and often encode it again. The view, Full or Display,
 * decides whether loaded fields such as the PEM texts take part, in both directions.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/json_codec.h"

namespace kavrik::config {
namespace {

// A Status tests true when it holds an error, so EXPECT_FALSE asks for success. The expectation
// does not stop the test: after a failure the caller still gets the record, as decodeJson left it.
Config decodeOk(const std::string& text, View view = View::Full) {
  Config cfg;
  Status err = decodeJson(text, cfg, view);
  EXPECT_FALSE(err) << text << " -> " << (err ? err->text : "");
  return cfg;
}

// If the text is wrongly accepted, the empty string returned here also fails the callers' searches
// for a piece of the message.
std::string decodeErr(const std::string& text) {
  Config cfg;
  Status err = decodeJson(text, cfg);
  EXPECT_TRUE(err) << text;
  return err ? err->text : "";
}

struct DecodeCase {
  const char* name;
  std::string json;
  // A failed ASSERT inside the function leaves only that function, so the cases after it still
  // run.
  std::function<void(const Config&)> check;
};

// The expected bytes of the last case come from joining its surrogate pair: 0x10000 + (0x3D << 10)
// + 0x200 = 0x1F600, which is F0 9F 98 80 in UTF-8.
TEST(DecodeJson, AcceptedDocuments) {
  const DecodeCase cases[] = {
      {"keys in other letter case fill their fields",
       R"({"USER":"u","Tunnels":[{"Listen":{"PORT":8443,"CLIENT-AUTH":"Any","Ca":["a"]},
           "CONNECT":{"Tls":true,"Server-Name":"s"}}]})",
       [](const Config& c) {
         EXPECT_EQ(c.User, "u");
         // Stops here if the list is absent or of another length, as the next line reads its first
         // element.
         ASSERT_TRUE(c.Tunnels && c.Tunnels->size() == 1);
         const Tunnel& t = (*c.Tunnels)[0];
         EXPECT_EQ(t.Listen.Port, 8443);
         EXPECT_EQ(t.Listen.ClientAuth, "Any");
         // CACerts is optional, and comparing it with a plain vector also requires that it holds a
         // value.
         EXPECT_EQ(t.Listen.CACerts, std::vector<std::string>{"a"});
         EXPECT_TRUE(t.Connect.ConnectTLS);
         EXPECT_EQ(t.Connect.ServerName, "s");
       }},
      {"unknown keys are skipped with whatever value they hold",
       R"({"adress":"x","extra":{"a":[1,{"b":[null,"s",{"user":"no"}]}],"c":{}},"user":"u",
           "tunnels":[{"listen":{"bogus":[[[]]],"port":1}}],"zz":-1.5e9})",
       [](const Config& c) {
         // The "user" nested inside the unknown "extra" must not reach the real field.
         EXPECT_EQ(c.User, "u");
         EXPECT_EQ((*c.Tunnels)[0].Listen.Port, 1);
         EXPECT_EQ((*c.Tunnels)[0].Listen.Addr, "");
       }},
      {"a repeated key: the later scalar wins",
       R"({"user":"a","User":"b","group":"g","group":"h"})",
       [](const Config& c) {
         // Two spellings that differ only in letter case count as the same key, so "User"
         // overrides the earlier "user".
         EXPECT_EQ(c.User, "b");
         EXPECT_EQ(c.Group, "h");
       }},
      {"a repeated record key decodes into the earlier record",
       R"({"tunnels":[{"listen":{"port":1},"listen":{"address":"h"}}]})",
       [](const Config& c) {
         // The second "listen" brings only an address; the port from the first one survives
         // because the record is not reset in between.
         EXPECT_EQ((*c.Tunnels)[0].Listen.Port, 1);
         EXPECT_EQ((*c.Tunnels)[0].Listen.Addr, "h");
       }},
      {"a repeated list key decodes element by element and drops the surplus",
       R"({"tunnels":[{"listen":{"port":1}},{"listen":{"port":2}}],
           "tunnels":[{"connect":{"port":3}}]})",
       [](const Config& c) {
         // The first list has two tunnels and the second has one, so one is left. It keeps listen
         // port 1 from the first pass and gains connect port 3 from the second.
         ASSERT_EQ(c.Tunnels->size(), 1u);
         EXPECT_EQ((*c.Tunnels)[0].Listen.Port, 1);
         EXPECT_EQ((*c.Tunnels)[0].Connect.Port, 3);
       }},
      {"null and absent keep the empty value; null on a list leaves it absent",
       R"({"user":null,"tunnels":[{"listen":{"port":5,"port":null,"ca":["x"],"ca":null,
           "certs":null},"connect":null}]})",
       [](const Config& c) {
         EXPECT_EQ(c.User, "");
         const Tunnel& t = (*c.Tunnels)[0];
         // The null after 5 does not reset the number, whereas the null after ["x"] does take the
         // list away again.
         EXPECT_EQ(t.Listen.Port, 5);
         EXPECT_FALSE(t.Listen.CACerts.has_value());
         EXPECT_FALSE(t.Listen.Certs.has_value());
         EXPECT_FALSE(t.Connect.CACerts.has_value());
       }},
      {"an empty array is a present, empty list; a null element is an empty one",
       R"({"tunnels":[null,{"listen":{"ca":[],"certs":[null,{"cert":"c"}]}}]})",
       [](const Config& c) {
         // The null counts as a tunnel of its own, which puts the one with the lists at index 1.
         ASSERT_EQ(c.Tunnels->size(), 2u);
         const TCPListen& l = (*c.Tunnels)[1].Listen;
         ASSERT_TRUE(l.CACerts.has_value());
         EXPECT_TRUE(l.CACerts->empty());
         ASSERT_EQ(l.Certs->size(), 2u);
         EXPECT_EQ((*l.Certs)[0].CertFile, "");
         EXPECT_EQ((*l.Certs)[1].CertFile, "c");
       }},
      {"members in any order; integers at the edges of the 32-bit range",
       R"({"tunnels":[{"connect":{"timeout":-2147483648,"port":2147483647,"tls":false},
           "listen":{"port":-0}}],"group":"g"})",
       [](const Config& c) {
         const Tunnel& t = (*c.Tunnels)[0];
         EXPECT_EQ(t.Connect.Timeout, INT32_MIN);
         EXPECT_EQ(t.Connect.Port, INT32_MAX);
         // Minus zero is written as an integer, so it is accepted and reads as plain 0.
         EXPECT_EQ(t.Listen.Port, 0);
         EXPECT_EQ(c.Group, "g");
       }},
      {"loaded fields are read in the full view",
       R"({"tunnels":[{"listen":{"certs":[{"cert_pem":"C","key_pem":"K"}],
           "ca_pem":[{"cert":"f","cert_pem":"P"}]}}]})",
       [](const Config& c) {
         const TCPListen& l = (*c.Tunnels)[0].Listen;
         EXPECT_EQ((*l.Certs)[0].CertPem, "C");
         EXPECT_EQ((*l.Certs)[0].KeyPem, "K");
         EXPECT_EQ((*l.CADatas)[0].CertPem, "P");
       }},
      {"a top-level null leaves the record empty", "null",
       [](const Config& c) { EXPECT_FALSE(c.Tunnels.has_value()); }},
      {"white space around the document", " \n\t{\"user\":\"u\"}\r\n ",
       [](const Config& c) { EXPECT_EQ(c.User, "u"); }},
      {"escapes are decoded; a valid surrogate pair is one character",
       R"({"user":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
       [](const Config& c) { EXPECT_EQ(c.User, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80"); }},
  };
  for (const DecodeCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.check(decodeOk(tc.json));
  }
}

TEST(DecodeJson, DisplayViewDoesNotKnowTheLoadedFields) {
  // In the display view the loaded keys are ordinary unknown keys: any value is skipped.
  const std::string json =
      R"({"tunnels":[{"listen":{"certs":[{"cert":"c","cert_pem":5,"key_pem":[1]}],
          "ca_pem":"nonsense"},"connect":{"ca_pem":{"x":1}}}]})";
  // The loaded keys hold values of the wrong kind on purpose: the read succeeds only if they are
  // skipped unexamined.
  Config shown = decodeOk(json, View::Display);
  const TCPListen& l = (*shown.Tunnels)[0].Listen;
  EXPECT_EQ((*l.Certs)[0].CertFile, "c");
  EXPECT_EQ((*l.Certs)[0].CertPem, "");
  EXPECT_FALSE(l.CADatas.has_value());

  Config full;
  // The same text must fail in the full view, where cert_pem is a known text field and 5 is no
  // text.
  EXPECT_TRUE(decodeJson(json, full, View::Full));
}

// An unknown key does not make the read fail; it is reported by its path. List elements appear as
// an index from 0, and the unknown key keeps its own spelling.
TEST(DecodeJson, ListsTheKeysThatNameNoField) {
  const struct {
    std::string json;
    std::vector<std::string> unknown;
  } cases[] = {
      {R"({"user":"u","Tunnels":[{"LISTEN":{"Port":1,"handshake-timeout":2},"connect":{}}]})", {}},
      {R"({"tunnels":[{"listne":{"port":1}},{"listen":{"cert":[],"client_auth":"x"}}]})",
       {"tunnels[0].listne", "tunnels[1].listen.cert", "tunnels[1].listen.client_auth"}},
      // Only the outer key of an unknown object or list; its members are not looked at.
      {R"({"extra":{"a":{"b":1}},"more":[{"c":2}],"tunnels":null})", {"extra", "more"}},
      // The loaded fields are known to the full records; a repeated key is named once.
      {R"({"tunnels":[{"listen":{"ca_pem":[],"x":1,"x":2},"connect":{"ca_pem":null}}],"x":0})",
       {"tunnels[0].listen.x", "x"}},
      {R"({"tunnels":[{"connect":{"certs":[{"cert":"c","pem":"p"}],"sni":""}}]})",
       {"tunnels[0].connect.certs[0].pem", "tunnels[0].connect.sni"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    Config cfg;
    Config plain;
    // The list starts with a leftover entry to show that decodeJson replaces its content rather
    // than adding to it, even when there is nothing to report.
    std::vector<std::string> unknown{"left over"};
    ASSERT_FALSE(decodeJson(tc.json, cfg, View::Full, &unknown));
    EXPECT_EQ(unknown, tc.unknown);
    // Listing them changes nothing of what is read.
    ASSERT_FALSE(decodeJson(tc.json, plain));
    EXPECT_EQ(encodeJson(cfg, "", " "), encodeJson(plain, "", " "));
  }
}

struct BadCase {
  std::string json;
  std::string needle;  // a piece the error text must hold
};

// A number must be written as an integer within 32 bits: 443.0 and 4e2 are refused although their
// values are whole, and 2147483648 is one past the largest. 18446744073709551616 is 2 to the 64th,
// too large even for a 64-bit integer, and 1e400 is too large for a double. The paths in the
// messages show where the value stands; the last group covers text that is not one complete JSON
// document.
TEST(DecodeJson, WrongKindsFailTheWholeRead) {
  const BadCase cases[] = {
      {R"({"tunnels":[{"listen":{"port":"443"}}]})", "\"tunnels[0].listen.port\""},
      {R"({"tunnels":[{"listen":{"port":443.0}}]})", "number 443.0"},
      {R"({"tunnels":[{},{"connect":{"port":4e2}}]})", "\"tunnels[1].connect.port\""},
      {R"({"tunnels":[{"connect":{"timeout":2147483648}}]})", "number 2147483648"},
      {R"({"tunnels":[{"connect":{"timeout":-2147483649}}]})", "number -2147483649"},
      {R"({"tunnels":[{"connect":{"port":18446744073709551616}}]})", "port"},
      {R"({"tunnels":[{"connect":{"port":1e400}}]})", "\"tunnels[0].connect.port\""},
      {R"({"tunnels":[{"connect":{"tls":"true"}}]})", "\"tunnels[0].connect.tls\""},
      {R"({"tunnels":[{"connect":{"tls":1}}]})", "boolean"},
      {R"({"tunnels":[{"connect":{"tls":null,"TLS":0}}]})", "tls"},
      {R"({"tunnels":[{"listen":{"ca":"a.pem"}}]})", "\"tunnels[0].listen.ca\" of type array"},
      {R"({"tunnels":[{"listen":{"ca":[1]}}]})", "\"tunnels[0].listen.ca[0]\" of type string"},
      {R"({"tunnels":[{"listen":{"certs":{}}}]})", "certs"},
      {R"({"tunnels":{}})", "\"tunnels\" of type array"},
      {R"({"tunnels":[[]]})", "\"tunnels[0]\" of type object"},
      {R"({"tunnels":[{"listen":[]}]})", "\"tunnels[0].listen\" of type object"},
      {R"({"user":1})", "\"user\" of type string"},
      {R"({"user":true})", "user"},
      {R"({"user":{"a":1}})", "user"},
      {"[]", "must be an object"},
      {R"("text")", "must be an object"},
      {"7", "must be an object"},
      {"", "json:"},
      {"{} x", "json:"},
      {"{}{}", "json:"},
      {R"({"user":"u",})", "json:"},
      {R"({"user":"u")", "json:"},
      {"{\"user\":\"a\x01\"}", "json:"},
      {"{\"user\":\"u\"}\xff", "json:"},
  };
  for (const BadCase& tc : cases) {
    SCOPED_TRACE(tc.json);
    const std::string text = decodeErr(tc.json);
    // The needle is only a piece of the message, so the rest of its wording may change without
    // touching the table.
    EXPECT_NE(text.find(tc.needle), std::string::npos) << text;
  }
}

TEST(DecodeJson, FailedReadLeavesTheRecordUntouched) {
  Config cfg;
  cfg.User = "before";
  // "user" is valid and comes first, yet it must not be stored, because "group" fails later. A
  // caller can therefore keep using its record after a refused read.
  EXPECT_TRUE(decodeJson(R"({"user":"after","group":7})", cfg));
  EXPECT_EQ(cfg.User, "before");
  EXPECT_EQ(cfg.Group, "");
}

TEST(DecodeJson, SyntaxErrorOutranksAnEarlierWrongKind) {
  // The wrong kind at "user" comes first, but the missing value after "group" makes the text no
  // JSON at all. Reporting the first problem found would name the wrong one, so the whole text has
  // to be parsed before a wrong kind is reported.
  const std::string text = decodeErr(R"({"user":1,"group":})");
  EXPECT_EQ(text.find("\"user\""), std::string::npos) << text;
  EXPECT_NE(text.find("syntax error"), std::string::npos) << text;
}

TEST(DecodeJson, SyntaxErrorNamesItsPlaceThroughTheNamer) {
  // The offset handed to the namer is that of the given text, whatever the rewriting of bad
  // bytes and lone surrogates did to the parsed one; the end of the text is its size.
  const struct {
    const char* name;
    std::string json;
    // Counted in bytes from 0. In the case with three bad bytes, the quote opens at 9, the bytes
    // fill 10 to 12 and the x stands at 16. With each bad byte grown to the three bytes of a
    // replacement character, the x would stand at 22, so the offset must be mapped back.
    size_t offset;
  } cases[] = {
      {"trailing comma", R"({"user": "u",})", 13},
      {"unquoted key", R"({"user": "u", group: 1})", 14},
      {"single quotes", R"({'user': 1})", 1},
      {"end of input", R"({"user": "u")", 12},
      {"empty text", "", 0},
      {"after bad bytes in a string", "{\"user\": \"\xff\xfe\xfd\", x}", 16},
      {"at a bad byte outside a string", "{\"user\": 1, \xff}", 12},
      {"after a lone surrogate escape", R"({"user": "\ud800", x})", 19},
      {"after a surrogate pair", R"({"user": "\ud83d\ude00", x})", 25},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Collects the offsets in a list rather than keeping the last one, so that a second call to
    // the namer would show up as well.
    std::vector<size_t> asked;
    Config cfg;
    const Status err = decodeJson(tc.json, cfg, View::Full, nullptr, [&](size_t offset) {
      asked.push_back(offset);
      return std::optional<std::string>("line 7, column 3 of file /c.json");
    });
    ASSERT_TRUE(err);
    EXPECT_EQ(asked, std::vector<size_t>{tc.offset});
    // rfind with position 0 can match only at the very start, so this checks how the message
    // begins without fixing the parser's own wording after it.
    EXPECT_EQ(
        err->text.rfind("json: parse error at line 7, column 3 of file /c.json: syntax error ", 0),
        0U)
        << err->text;
  }
}

TEST(DecodeJson, PlaceNamerLeftAsideWhereItHasNothingToSay) {
  // Without a name for the place, the parser's own stays.
  Config cfg;
  // This namer is present but returns no name, which must not lose the place altogether.
  Status err = decodeJson(R"({"user": "u",})", cfg, View::Full, nullptr,
                          [](size_t) { return std::optional<std::string>(); });
  ASSERT_TRUE(err);
  // The parser counts columns from 1, so column 14 is the brace at offset 13.
  EXPECT_EQ(err->text,
            "json: parse error at line 1, column 14: syntax error while parsing object key - "
            "unexpected '}'; expected string literal");
  // Errors that are no syntax errors name no place.
  int calls = 0;
  const auto counting = [&](size_t) {
    ++calls;
    return std::optional<std::string>("line 1, column 1 of file /c.json");
  };
  // 1e999 is well-formed JSON whose value does not fit a double. It must count as a bad value,
  // like the wrong kinds beside it, and not send the reader to the namer.
  for (const char* json :
       {R"({"user": 1})", "[]", R"({"tunnels": [{"listen": {"port": 1e999}}]})"}) {
    SCOPED_TRACE(json);
    err = decodeJson(json, cfg, View::Full, nullptr, counting);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text.find("of file"), std::string::npos) << err->text;
  }
  EXPECT_EQ(calls, 0);
}

TEST(DecodeJson, InvalidUtf8InStringsBecomesReplacementCharacters) {
  // U+FFFD in UTF-8. The first case splits its literal after \xff because the letter b is a hex
  // digit and would otherwise be read as part of the escape.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string raw;   // the JSON text of the user value, quotes included
    std::string want;  // the decoded user
  } cases[] = {
      {"\"a\xff"
       "b\"",
       "a" + fffd + "b"},
      {"\"\xe2\x82\"", fffd + fffd},                        // a cut sequence: one per byte
      {"\"\xc0\x80\"", fffd + fffd},                        // overlong
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},             // an encoded surrogate
      {"\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {R"("\ud800")", fffd},
      {R"("x\udc00y")", "x" + fffd + "y"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {"\"\xe2\x82\xac \xf0\x9f\x98\x80\"", "\xe2\x82\xac \xf0\x9f\x98\x80"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.raw);
    EXPECT_EQ(decodeOk("{\"user\":" + tc.raw + "}").User, tc.want);
  }
  // A key with a bad byte matches no field and is skipped.
  Config cfg = decodeOk("{\"us\xffr\":\"x\",\"group\":\"g\"}");
  // Replacing the bad byte does not turn the key back into "user", so its value is dropped while
  // the next key is still read.
  EXPECT_EQ(cfg.User, "");
  EXPECT_EQ(cfg.Group, "g");
}

TEST(DecodeJson, DeepNestingAndLargeInputs) {
  // Deep enough that a reader calling itself once per level could run out of stack. The tests
  // below are about coming back with a result at all, both for skipped values and for refused
  // texts.
  const size_t depth = 200000;
  const std::string nested(depth, '[');
  const std::string closed(depth, ']');
  // The deep value sits under an unknown key, and "user" comes after it to show that reading
  // resumes at the right place.
  Config cfg = decodeOk("{\"skip\":" + nested + closed + ",\"user\":\"u\"}");
  EXPECT_EQ(cfg.User, "u");
  decodeErr("{\"skip\":" + nested + "}");
  // This text is well-formed, unlike the ones around it, and is refused because its top level is
  // an array.
  decodeErr(nested + closed);
  decodeErr(std::string(depth, '{'));

  // 10 << 20 is 10485760, so the string is 10 MiB long.
  const std::string big(10 << 20, 'x');
  EXPECT_EQ(decodeOk("{\"user\":\"" + big + "\"}").User.size(), big.size());

  std::string many = "{\"tunnels\":[";
  for (int i = 0; i < 100000; ++i) {
    many += (i > 0 ? "," : "") + std::string(R"({"listen":{"port":)") + std::to_string(i) + "}}";
  }
  many += "]}";
  Config m = decodeOk(many);
  ASSERT_EQ(m.Tunnels->size(), 100000u);
  // Ports count up from 0, so the last one shows that the order was kept and no element was lost.
  EXPECT_EQ(m.Tunnels->back().Listen.Port, 99999);

  // A broken string as long as the file must not make an equally long message.
  const std::string msg = decodeErr("{\"user\":\"" + big + "\x01\"}");
  // The control character sits at the very end of the string, so a parser that quotes what it has
  // read so far would repeat all 10 MiB. The output on failure is cut for the same reason.
  EXPECT_LT(msg.size(), 400u) << msg.substr(0, 400);
}

TEST(EncodeJson, EmptyRecordLayout) {
  // String() indents by four spaces and sets no prefix. The absent tunnel list shows as null here,
  // not as an empty array.
  EXPECT_EQ(Config{}.String(),
            "{\n"
            "    \"user\": \"\",\n"
            "    \"group\": \"\",\n"
            "    \"tunnels\": null\n"
            "}");
  Config empty;
  // Makes the list present but empty, which must be written as [] so that it stays distinct from
  // null.
  empty.Tunnels.emplace();
  EXPECT_EQ(encodeJson(empty, "", " "),
            "{\n \"user\": \"\",\n \"group\": \"\",\n \"tunnels\": []\n}");
}

TEST(EncodeJson, EveryFieldInOrderWithPrefixAndIndent) {
  Config cfg;
  cfg.User = "u";
  Tunnel t;
  t.Listen.Port = 8443;
  // The values are given by position, so they depend on the order in which CertKeyPair declares
  // its fields: cert, key, their two PEM texts, passphrase.
  t.Listen.Certs = std::vector<CertKeyPair>{CertKeyPair{"c", "k", "CP", "KP", "pw"}};
  t.Listen.CACerts = std::vector<std::string>{"a", "b"};
  t.Connect.ConnectTLS = true;
  t.Connect.Timeout = -1;
  t.Connect.CADatas = std::vector<CertItem>{CertItem{"f", "P"}};
  cfg.Tunnels = std::vector<Tunnel>{t};
  // The first line carries no prefix, as the text may be embedded after other text.
  const std::string want =
      "{\n"
      "#..\"user\": \"u\",\n"
      "#..\"group\": \"\",\n"
      "#..\"tunnels\": [\n"
      "#....{\n"
      "#......\"listen\": {\n"
      "#........\"address\": \"\",\n"
      "#........\"port\": 8443,\n"
      "#........\"certs\": [\n"
      "#..........{\n"
      "#............\"cert\": \"c\",\n"
      "#............\"key\": \"k\",\n"
      "#............\"cert_pem\": \"CP\",\n"
      "#............\"key_pem\": \"KP\",\n"
      "#............\"passphrase\": \"pw\"\n"
      "#..........}\n"
      "#........],\n"
      "#........\"client-auth\": \"\",\n"
      "#........\"client-verify\": \"\",\n"
      "#........\"ca\": [\n"
      "#..........\"a\",\n"
      "#..........\"b\"\n"
      "#........],\n"
      "#........\"ca_pem\": null,\n"
      "#........\"custom\": \"\"\n"
      "#......},\n"
      "#......\"connect\": {\n"
      "#........\"address\": \"\",\n"
      "#........\"port\": 0,\n"
      "#........\"timeout\": -1,\n"
      "#........\"tls\": true,\n"
      "#........\"server-name\": \"\",\n"
      "#........\"certs\": null,\n"
      "#........\"server-verify\": \"\",\n"
      "#........\"ca\": null,\n"
      "#........\"ca_pem\": [\n"
      "#..........{\n"
      "#............\"cert\": \"f\",\n"
      "#............\"cert_pem\": \"P\"\n"
      "#..........}\n"
      "#........],\n"
      "#........\"custom\": \"\"\n"
      "#......}\n"
      "#....}\n"
      "#..]\n"
      "#}";
  // After the first line, each line starts with the prefix once and then the indent once per
  // level. The port is four levels deep, which gives "#" and eight dots.
  EXPECT_EQ(encodeJson(cfg, "#", ".."), want);

  const std::string shown = encodeJson(cfg, "", "  ", View::Display);
  // The display view leaves out the loaded PEM fields; the passphrase is not one of them and
  // stays.
  EXPECT_EQ(shown.find("_pem"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"passphrase\": \"pw\""), std::string::npos);
}

TEST(EncodeJson, ExtensionKeysOnlyWhenSetAfterTheOtherFields) {
  Config cfg;
  cfg.Tunnels = std::vector<Tunnel>{Tunnel{}, Tunnel{}};
  // Only the second tunnel gets a value, so the key must turn up exactly once in the text. The
  // value is negative to show that the test for writing is "not zero" rather than "above zero".
  cfg.Tunnels->at(1).Listen.HandshakeTimeout = -1;
  for (const View view : {View::Full, View::Display}) {
    const std::string json = encodeJson(cfg, "", "", view);
    const size_t first = json.find(R"("handshake-timeout")");
    ASSERT_NE(first, std::string::npos) << json;
    EXPECT_EQ(json.find(R"("handshake-timeout")", first + 1), std::string::npos) << json;
    EXPECT_NE(json.find("\"custom\": \"\",\n\"handshake-timeout\": -1\n}"), std::string::npos)
        << json;
    Config back;
    ASSERT_FALSE(decodeJson(json, back, view));
    // The first tunnel's key was not written, so its value comes back as the default 0.
    EXPECT_EQ(back.Tunnels->at(0).Listen.HandshakeTimeout, 0);
    EXPECT_EQ(back.Tunnels->at(1).Listen.HandshakeTimeout, -1);
  }
  EXPECT_NE(decodeErr(R"({"tunnels":[{"listen":{"handshake-timeout":"2"}}]})")
                .find(R"("tunnels[0].listen.handshake-timeout" of type 32-bit integer)"),
            std::string::npos);
}

TEST(EncodeJson, RoundTripKeepsEveryValue) {
  Config cfg;
  // Holds characters that JSON writers treat differently: a line separator (U+2028), markup signs,
  // the quote and backslash that must be escaped, control characters, DEL and a two-byte letter.
  cfg.User = "\xe2\x80\xa8<&>\"\\\x01\t\x7f\xc3\xa9";
  cfg.Group = "g";
  Tunnel t;
  t.Listen.Addr = "::1";
  t.Listen.Port = INT32_MIN;
  t.Listen.ClientAuth = "required";
  // Present but empty, while the second tunnel's list stays absent. Both states must survive the
  // trip.
  t.Listen.CACerts.emplace();
  t.Listen.Custom = "minVersion: tls1.2;";
  t.Connect.Port = INT32_MAX;
  t.Connect.Certs = std::vector<CertKeyPair>{CertKeyPair{"c", "k", "-----BEGIN\n", "K", "p"}};
  // The second item is wholly empty and must still come back as an element of the list.
  t.Connect.CADatas = std::vector<CertItem>{CertItem{"f", "P"}, CertItem{}};
  cfg.Tunnels = std::vector<Tunnel>{t, Tunnel{}};

  // The indent affects layout only: with none, with spaces or with a tab, the text must decode,
  // and encoding the result must give the same bytes again.
  for (const char* indent : {"", " ", "    ", "\t"}) {
    const std::string once = encodeJson(cfg, "", indent);
    Config back;
    ASSERT_FALSE(decodeJson(once, back)) << once;
    EXPECT_EQ(encodeJson(back, "", indent), once);
    EXPECT_EQ(back.User, cfg.User);
    EXPECT_TRUE(back.Tunnels->at(0).Listen.CACerts.has_value());
    EXPECT_FALSE(back.Tunnels->at(1).Listen.CACerts.has_value());
    EXPECT_EQ(back.Tunnels->at(0).Connect.CADatas->size(), 2u);
  }
}

TEST(TunnelName, AddressesAsConfigured) {
  Tunnel t;
  t.Listen.Port = 8443;
  t.Connect.Addr = "::1";
  t.Connect.Port = 443;
  // An empty address leaves nothing before the colon, and an IPv6 address gets no brackets, so the
  // name is for reading and cannot be split back into address and port.
  EXPECT_EQ(t.Name(), "<:8443 -> ::1:443>");
  t.Listen.Addr = "0.0.0.0";
  t.Listen.Port = -1;
  // A port outside the valid range is shown as it stands, which lets messages name a tunnel whose
  // settings are wrong.
  EXPECT_EQ(t.Name(), "<0.0.0.0:-1 -> ::1:443>");
}

// A set Unix path takes the place of address and port on its own side only; the other side keeps
// its usual form. The path follows "unix:" unchanged, including a leading @.
TEST(TunnelName, ASideOnAUnixSocketShowsItsPath) {
  struct Case {
    const char* listen;
    const char* connect;
    const char* want;
  } cases[] = {
      {"/run/kavrik/pg.sock", "", "<unix:/run/kavrik/pg.sock -> ::1:443>"},
      {"", "/run/postgresql/.s.PGSQL.5432", "<0.0.0.0:8443 -> unix:/run/postgresql/.s.PGSQL.5432>"},
      {"@front", "/b.sock", "<unix:@front -> unix:/b.sock>"},
  };
  for (const auto& c : cases) {
    Tunnel t;
    t.Listen.Addr = "0.0.0.0";  // beside unix, not used
    t.Listen.Port = 8443;
    t.Connect.Addr = "::1";
    t.Connect.Port = 443;
    t.Listen.Unix = c.listen;
    t.Connect.Unix = c.connect;
    EXPECT_EQ(t.Name(), c.want);
  }
}

}  // namespace
}  // namespace kavrik::config

namespace kavrik::config {
namespace {

// The keys added beside the original ones get no special treatment: letter case is ignored, later
// duplicates win and wrong kinds are refused with the field's path.
TEST(ExtensionKeys, DecodedByTheSameRules) {
  const Config c = decodeOk(R"({"Log":"a.log","log":"conn.log","METRICS":{"Address":"::1",
      "port":9100},"drain-timeout":30,"Pid-File":"k.pid","tunnels":[{"listen":{
      "max-connections":2},"connect":{"PROXY-PROTOCOL":" V2 "},"idle-timeout":-1,"Fin-Timeout":-1,
      "fin-timeout":5}]})");
  EXPECT_EQ(c.Log, "conn.log");  // a later duplicate wins
  EXPECT_EQ(c.Metrics.Addr, "::1");
  EXPECT_EQ(c.Metrics.Port, 9100);
  EXPECT_EQ(c.DrainTimeout, 30);
  EXPECT_EQ(c.PidFile, "k.pid");
  const Tunnel& t = (*c.Tunnels)[0];
  EXPECT_EQ(t.Listen.MaxConnections, 2);
  EXPECT_EQ(t.Connect.ProxyProtocol, " V2 ");  // kept as written; the engine interprets it
  // Negative values pass through the decoder as they are; it checks the kind and the 32-bit range,
  // not the meaning.
  EXPECT_EQ(t.IdleTimeout, -1);
  // The duplicate differs in letter case and the first value is -1, yet the later 5 replaces it.
  EXPECT_EQ(t.FinTimeout, 5);

  const BadCase bad[] = {
      {R"({"log":1})", "\"log\" of type string"},
      {R"({"metrics":"127.0.0.1:9100"})", "\"metrics\" of type object"},
      {R"({"metrics":{"port":"9100"}})", "\"metrics.port\" of type 32-bit integer"},
      {R"({"drain-timeout":1.5})", "\"drain-timeout\""},
      {R"({"pid-file":[]})", "\"pid-file\" of type string"},
      {R"({"tunnels":[{"idle-timeout":"5"}]})", "\"tunnels[0].idle-timeout\""},
      {R"({"tunnels":[{"fin-timeout":60.5}]})", "\"tunnels[0].fin-timeout\""},
      {R"({"tunnels":[{"listen":{"max-connections":true}}]})", "listen.max-connections"},
      {R"({"tunnels":[{"connect":{"proxy-protocol":2}}]})", "connect.proxy-protocol"},
  };
  for (const BadCase& tc : bad) {
    const std::string text = decodeErr(tc.json);
    EXPECT_NE(text.find(tc.needle), std::string::npos) << text;
  }
}

// An alternate is a full record inside the list, so its keys follow the same case and duplicate
// rules, and its errors carry the longer path with the alternate's index.
TEST(ExtensionKeys, AlternatesAreRecordsOfTheirOwn) {
  const Config c = decodeOk(R"({"tunnels":[{"connect":{"port":1,"Alternates":[
      {"address":"b","PORT":2,"server-name":"x"},{"unix":"/s.sock","port":9,"port":3}],
      "FAILOVER":"rr","fail-timeout":-1}}]})");
  const TCPConnect& ct = (*c.Tunnels)[0].Connect;
  ASSERT_TRUE(ct.Alternates && ct.Alternates->size() == 2);
  EXPECT_EQ((*ct.Alternates)[0].Addr, "b");
  EXPECT_EQ((*ct.Alternates)[0].Port, 2);
  EXPECT_EQ((*ct.Alternates)[0].ServerName, "x");
  EXPECT_EQ((*ct.Alternates)[1].Unix, "/s.sock");
  // The first "port" of this alternate, 9, is overridden by the second, 3.
  EXPECT_EQ((*ct.Alternates)[1].Port, 3);
  EXPECT_EQ(ct.Failover, "rr");
  EXPECT_EQ(ct.FailTimeout, -1);

  const BadCase bad[] = {
      {R"({"tunnels":[{"connect":{"alternates":{"port":2}}}]})",
       "\"tunnels[0].connect.alternates\" of type array"},
      {R"({"tunnels":[{"connect":{"alternates":[{"port":"2"}]}}]})",
       "\"tunnels[0].connect.alternates[0].port\" of type 32-bit integer"},
      {R"({"tunnels":[{"connect":{"failover":1}}]})", "connect.failover"},
      {R"({"tunnels":[{"connect":{"fail-timeout":"10"}}]})", "connect.fail-timeout"},
  };
  for (const BadCase& tc : bad) {
    const std::string text = decodeErr(tc.json);
    EXPECT_NE(text.find(tc.needle), std::string::npos) << text;
  }

  // Shown after the record's own keys; an alternate's own extension keys only when set.
  const std::string text = encodeJson(c, "", "", View::Display);
  // An alternate has its address and port written even when empty, as the second one shows, while
  // server-name and unix appear only where they are set. The pieces are compared as one string, so
  // an extra key between them would fail.
  EXPECT_NE(
      text.find("\"custom\": \"\",\n\"alternates\": [\n{\n\"address\": \"b\",\n\"port\": 2,\n"
                "\"server-name\": \"x\"\n},\n{\n\"address\": \"\",\n\"port\": 3,\n"
                "\"unix\": \"/s.sock\"\n}\n],\n\"failover\": \"rr\",\n\"fail-timeout\": -1\n}"),
      std::string::npos)
      << text;
  Config back;
  ASSERT_FALSE(decodeJson(text, back, View::Display));
  // Compares texts rather than records, so a single check covers each key that was written.
  EXPECT_EQ(encodeJson(back, "", "", View::Display), text);
  // Absent, none of them is written.
  const std::string plain =
      encodeJson(decodeOk(R"({"tunnels":[{"connect":{"alternates":[]}}]})"), "", " ");
  // The list was given as [] and is still not written. That differs from tunnels, where a present,
  // empty list shows as [].
  for (const char* key : {"alternates", "failover", "fail-timeout"}) {
    EXPECT_EQ(plain.find(key), std::string::npos) << key;
  }
}

TEST(ExtensionKeys, WrittenOnlyWhenSetAfterTheRecordsOwnFields) {
  Config cfg;
  // Creates the list with one default tunnel in it.
  cfg.Tunnels.emplace(1);
  const std::string plain = encodeJson(cfg, "", " ");
  // Zero values are not written: the text is what it was before these keys existed.
  for (const char* key : {"log", "metrics", "drain-timeout", "pid-file", "idle-timeout",
                          "fin-timeout", "max-connections", "proxy-protocol"}) {
    // The quotes belong to the search, so a key is not mistaken for part of a longer word.
    EXPECT_EQ(plain.find(std::string("\"") + key + "\""), std::string::npos) << key;
  }

  cfg.Log = "/var/log/kavrik.log";
  // Setting the port alone brings out the whole metrics record, including its empty address.
  cfg.Metrics.Port = 9100;
  cfg.PidFile = "/run/kavrik.pid";
  Tunnel& t = (*cfg.Tunnels)[0];
  t.Listen.MaxConnections = -1;
  t.Connect.ProxyProtocol = "v1";
  t.IdleTimeout = 60;
  t.FinTimeout = -1;  // no limit: shown, unlike the default
  // DrainTimeout is left at 0, so in the text below "pid-file" must follow the metrics record
  // directly.
  for (View view : {View::Full, View::Display}) {
    const std::string text = encodeJson(cfg, "", "", view);
    const char* inOrder[] = {
        "\"tunnels\": [",
        "\"custom\": \"\",\n\"max-connections\": -1\n}",
        "\"connect\": {",
        "\"custom\": \"\",\n\"proxy-protocol\": \"v1\"\n}",
        "\"idle-timeout\": 60,\n\"fin-timeout\": -1\n}",
        "\"log\": \"/var/log/kavrik.log\",\n\"metrics\": {\n\"address\": \"\",\n",
        "\"port\": 9100\n},\n\"pid-file\": \"/run/kavrik.pid\"\n}",
    };
    size_t at = 0;
    for (const char* piece : inOrder) {
      // Each search starts where the previous piece was found, so a piece that exists only earlier
      // in the text counts as missing.
      const size_t found = text.find(piece, at);
      ASSERT_NE(found, std::string::npos) << piece << "\nin\n" << text;
      at = found;
    }
    // Carried through a handover and back.
    Config back;
    ASSERT_FALSE(decodeJson(text, back, view));
    EXPECT_EQ(encodeJson(back, "", "", view), text);
  }
}

// The ticket-key file's text is carried in the handover file like a key's, and never shown.
TEST(ExtensionKeys, TicketKeysTextIsCarriedButNotShown) {
  Config cfg;
  cfg.Tunnels.emplace(1);
  for (const char* key : {"ticket-keys", "ticket-lifetime"}) {
    EXPECT_EQ(encodeJson(cfg, "", " ").find(key), std::string::npos) << key;
  }
  TCPListen& l = (*cfg.Tunnels)[0].Listen;
  l.TicketKeys = "/run/kavrik/tickets";
  // The line break at the end belongs to the value: it is written as an escape and must be there
  // again after decoding.
  l.TicketKeysData = "c2VjcmV0\n";
  l.TicketLifetime = 600;
  const std::string full = encodeJson(cfg, "", "");
  EXPECT_NE(full.find("\"custom\": \"\",\n\"ticket-keys\": \"/run/kavrik/tickets\",\n"
                      "\"ticket-keys_data\": \"c2VjcmV0\\n\",\n\"ticket-lifetime\": 600\n}"),
            std::string::npos)
      << full;
  Config back;
  ASSERT_FALSE(decodeJson(full, back));
  EXPECT_EQ((*back.Tunnels)[0].Listen.TicketKeysData, "c2VjcmV0\n");
  const std::string shown = encodeJson(cfg, "", "", View::Display);
  // The lifetime directly after the path shows that no key was written between them. The search
  // further down also rules out the text appearing elsewhere.
  EXPECT_NE(shown.find("\"ticket-keys\": \"/run/kavrik/tickets\",\n\"ticket-lifetime\": 600\n}"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("c2VjcmV0"), std::string::npos);
  // A display-view file cannot set the text.
  Config display;
  // In this view the key is an unknown one, so the read succeeds and skips it instead of refusing
  // the file.
  ASSERT_FALSE(
      decodeJson(R"({"tunnels":[{"listen":{"ticket-keys_data":"x"}}]})", display, View::Display));
  EXPECT_EQ((*display.Tunnels)[0].Listen.TicketKeysData, "");
}

TEST(ExtensionKeys, StrictIsABooleanShownAndCarriedOnlyWhenTrue) {
  EXPECT_TRUE(decodeOk(R"({"strict":true})").Strict);
  EXPECT_TRUE(decodeOk(R"({"Strict":true})").Strict);
  EXPECT_FALSE(decodeOk(R"({"STRICT":true,"strict":false})").Strict);  // the exact key wins
  EXPECT_FALSE(decodeOk(R"({"strict":true,"strict":false})").Strict);  // a later one wins
  EXPECT_FALSE(decodeOk(R"({"strict":null})").Strict);
  EXPECT_TRUE(decodeOk(R"({"strict":true})", View::Display).Strict);
  // The message names the field by its own key "strict", even where the text spelled it "Strict".
  // The number 1 is not taken for true.
  for (const char* bad : {R"({"strict":"true"})", R"({"strict":1})", R"({"Strict":[]})"}) {
    EXPECT_NE(decodeErr(bad).find(R"(field "strict" of type boolean (true or false))"),
              std::string::npos)
        << bad;
  }

  Config cfg;
  // Set so that another extension key stands before "strict" and the order can be checked further
  // down.
  cfg.PidFile = "p";
  for (View view : {View::Full, View::Display}) {
    EXPECT_EQ(encodeJson(cfg, "", "", view).find("strict"), std::string::npos);
  }
  cfg.Strict = true;
  for (View view : {View::Full, View::Display}) {
    const std::string text = encodeJson(cfg, "", "", view);
    // The last key of the top level, after the other extension keys.
    EXPECT_NE(text.find("\"pid-file\": \"p\",\n\"strict\": true\n}"), std::string::npos) << text;
    Config back;
    ASSERT_FALSE(decodeJson(text, back, view));
    EXPECT_TRUE(back.Strict);
  }
}

}  // namespace
}  // namespace kavrik::config

namespace kavrik::config {
namespace {

TEST(ExtensionKeys, ServerNamesAListOfTextsShownAfterTheListenersOtherExtensionKeys) {
  // Decoded by the same rules as every key: any letter case, a later duplicate wins, null
  // keeps nothing, the names as written (they are normalised where they are checked).
  const Config c = decodeOk(R"({"tunnels":[
      {"listen":{"SERVER-NAMES":["x.example"],"server-names":["A.Example.","*.b.example"]}},
      {"listen":{"server-names":null}},
      {"listen":{"server-names":[]}}]})");
  // The second list replaces both the content and the length of the first. Capitals, the trailing
  // dot and the wildcard stay exactly as given.
  EXPECT_EQ(c.Tunnels->at(0).Listen.ServerNames,
            (std::vector<std::string>{"A.Example.", "*.b.example"}));
  EXPECT_FALSE(c.Tunnels->at(1).Listen.ServerNames.has_value());
  // The comparison would fail for an absent list, so it separates [] from the null in the line
  // before.
  EXPECT_EQ(c.Tunnels->at(2).Listen.ServerNames, std::vector<std::string>{});
  const BadCase bad[] = {
      {R"({"tunnels":[{"listen":{"server-names":"a.example"}}]})",
       R"(field "tunnels[0].listen.server-names" of type array)"},
      {R"({"tunnels":[{"listen":{"server-names":[1]}}]})",
       R"(field "tunnels[0].listen.server-names[0]" of type string)"},
      {R"({"tunnels":[{"listen":{"server-names":[{"name":"a"}]}}]})",
       R"(cannot decode object into field "tunnels[0].listen.server-names[0]")"},
  };
  for (const BadCase& tc : bad) {
    const std::string text = decodeErr(tc.json);
    EXPECT_NE(text.find(tc.needle), std::string::npos) << text;
  }

  // Absent, null or empty: not written, so such a configuration shows and hands over as before.
  Config cfg;
  cfg.Tunnels.emplace(2);
  // The second tunnel's list is present but empty and the first one's is absent; the text must
  // show neither.
  cfg.Tunnels->at(1).Listen.ServerNames.emplace();
  const std::string before = encodeJson(cfg, "", "");
  EXPECT_EQ(before.find("server-names"), std::string::npos) << before;
  // Gives the listener another extension key, so that the place of the names after it can be
  // checked.
  cfg.Tunnels->at(0).Listen.MaxConnections = 3;
  cfg.Tunnels->at(0).Listen.ServerNames = std::vector<std::string>{"a.example", "*.b.example"};
  for (View view : {View::Full, View::Display}) {
    const std::string text = encodeJson(cfg, "", "", view);
    EXPECT_NE(text.find("\"max-connections\": 3,\n\"server-names\": [\n\"a.example\",\n"
                        "\"*.b.example\"\n]\n}"),
              std::string::npos)
        << text;
    // The first and last match being the same means the key occurs once, so the second tunnel's
    // empty list is still left out.
    EXPECT_EQ(text.find("server-names"), text.rfind("server-names")) << text;
    Config back;
    ASSERT_FALSE(decodeJson(text, back, view));
    // Only the first tunnel is compared. The second one's empty list was not written and so comes
    // back absent, a difference that the encoded text compared next does not show.
    EXPECT_EQ(back.Tunnels->at(0).Listen.ServerNames, cfg.Tunnels->at(0).Listen.ServerNames);
    EXPECT_EQ(encodeJson(back, "", "", view), text);
  }
}

}  // namespace
}  // namespace kavrik::config
