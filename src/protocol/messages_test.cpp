/*
 * Pins the JSON text of Response messages and the reading of Request messages through the public
 * functions alone. Tables give exact output and exact error text, and the decode tables run
 * through both decodeRequest overloads, so the path that copies the body and the one that takes
 * the message over must agree. Two random tests with fixed seeds then send encoder output back
 * through the decoder. That works because id, header and body_b64 are members of both messages,
 * while status_code and error match no Request field and are skipped.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <random>

#include "text/base64.h"
#include "text/strings.h"

// Tables name only the fields a case is about; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using protocol::decodeRequest;
using protocol::encodeResponse;
using protocol::HeaderMap;
using protocol::Request;
using protocol::Response;

// Adds the pairs one at a time in list order, so a case can give names unsorted and repeated: Via,
// A, Via has to be written as A, then Via with both its values.
protocol::headerFields fieldsOf(std::initializer_list<std::pair<std::string, std::string>> list) {
  protocol::headerFields f;
  for (const auto& [name, value] : list) f.add(name, value);
  return f;
}

// Whole messages are compared, line feed included, so the member order and the absence of spaces
// are pinned too. A case passes through up to three routes: one string, joined parts, and joined
// parts whose body came from bodyText::encode.
TEST(EncodeResponse, ExactForm) {
  const struct {
    const char* what;
    Response in;
    std::string want;
  } cases[] = {
      {"failure: empty header object, empty body, error text",
       {.ID = "7", .StatusCode = 502, .Header = HeaderMap{}, .Error = "dial tcp: refused"},
       R"({"type":"response","id":"7","status_code":502,"header":{},"body_b64":"","error":"dial tcp: refused"})"
       "\n"},
      {"success: names sorted by byte order, no error member",
       {.ID = "a1",
        .StatusCode = 200,
        .Header =
            HeaderMap{
                {"X-B", {"1"}}, {"Content-Type", {"text/html"}}, {"Accept-Ranges", {"bytes"}}},
        .BodyB64 = "aGk="},
       R"({"type":"response","id":"a1","status_code":200,"header":{"Accept-Ranges":["bytes"],"Content-Type":["text/html"],"X-B":["1"]},"body_b64":"aGk="})"
       "\n"},
      {"no header map at all is null; values keep their order; negative status",
       {.ID = "", .StatusCode = -1, .Header = std::nullopt},
       R"({"type":"response","id":"","status_code":-1,"header":null,"body_b64":""})"
       "\n"},
      {"several values and an empty list",
       {.ID = "x",
        .StatusCode = 204,
        .Header = HeaderMap{{"Set-Cookie", {"b=2", "a=1"}}, {"A", {}}, {"a", {""}}}},
       R"({"type":"response","id":"x","status_code":204,"header":{"A":[],"Set-Cookie":["b=2","a=1"],"a":[""]},"body_b64":""})"
       "\n"},
      {"fields added in any order are written in name order, equal names merged in order",
       {.ID = "j",
        .StatusCode = 200,
        .Header = fieldsOf({{"Via", "1.1 a"}, {"A", "1"}, {"Via", "2"}})},
       R"({"type":"response","id":"j","status_code":200,"header":{"A":["1"],"Via":["1.1 a","2"]},"body_b64":""})"
       "\n"},
      {"a body that is not base64 is escaped like any string",
       {.ID = "e", .StatusCode = 200, .BodyB64 = "a<b\n\xff", .Error = "x"},
       R"({"type":"response","id":"e","status_code":200,"header":null,"body_b64":"a\u003cb\n\ufffd","error":"x"})"
       "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeResponse(c.in), c.want) << c.what;
    // The parts the writer sends are the same text, the body moved in as it is.
    std::string joined;
    // The response is taken by value, so the body is released from a copy and c.in stays usable
    // below. For the body aGk= the parts are the text up to the opening quote, aGk= itself, and
    // the closing quote with the tail; a body that needs escapes comes as a single part.
    for (const auto& part : protocol::encodeResponseParts(c.in)) joined += part;
    EXPECT_EQ(joined, c.want) << c.what;
    // Only a body made of base64 characters can be decoded and encoded again. An empty body passes
    // as well, since nothing is found in it; the a<b case is left out because of its '<'.
    if (c.in.BodyB64.text().find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
        std::string::npos) {
      // A body the encoder wrote is moved in unscanned: the same text.
      auto raw = text::base64Decode(c.in.BodyB64);
      ASSERT_TRUE(raw) << c.what;
      auto known = c.in;
      // Decoding and encoding must give back the same text for want to hold: aGk= is "hi", which
      // encodes to aGk= again. The body now reports isBase64, so encodeResponseParts goes straight
      // to the three parts without calling isPlain.
      known.BodyB64 = protocol::bodyText::encode(*raw);
      ASSERT_TRUE(known.BodyB64.isBase64());
      joined.clear();
      for (const auto& part : protocol::encodeResponseParts(known)) joined += part;
      EXPECT_EQ(joined, c.want) << c.what;
    }
  }
}

// The error member shows how a string is written.
TEST(EncodeResponse, StringEscaping) {
  // Here want is only the stretch between the quotes of the error member. The control character
  // case passes its length, 4, because a plain literal would end at its leading zero byte. The
  // last case puts one escape between two runs of 40 plain characters, so the text on both sides
  // of it must be kept.
  const struct {
    std::string in, want;
  } cases[] = {
      {"a<b&c", R"(a\u003cb\u0026c)"},
      {"<>&", R"(\u003c\u003e\u0026)"},
      {"q\"b\\", R"(q\"b\\)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {std::string("\x00\x01\x1f\x0b", 4), R"(\u0000\u0001\u001f\u000b)"},
      {"\x7f/'", "\x7f/'"},
      {"\u00e9\u20ac\U0001F600", "\u00e9\u20ac\U0001F600"},  // non-ASCII as it is
      {"a\u2028b\u2029", R"(a\u2028b\u2029)"},               // line and paragraph separators
      {"a\xff"
       "b",
       R"(a\ufffdb)"},                            // a stray byte
      {"\xe2\x82", R"(\ufffd\ufffd)"},            // a truncated sequence, byte by byte
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},  // an encoded surrogate
      {"\xc0\xaf", R"(\ufffd\ufffd)"},            // an overlong form
      {std::string(40, 'x') + "<" + std::string(40, 'y'),
       std::string(40, 'x') + R"(\u003c)" + std::string(40, 'y')},
  };
  for (const auto& c : cases) {
    // No case has an empty text, so the error member is written each time; an empty one would be
    // left out and the expected frame below would not match.
    Response r{.ID = "1", .StatusCode = 500, .Header = HeaderMap{}, .Error = c.in};
    EXPECT_EQ(
        encodeResponse(r),
        R"({"type":"response","id":"1","status_code":500,"header":{},"body_b64":"","error":")" +
            c.want + "\"}\n")
        << c.want;
  }
}

// A message and the Request it must give. All eight fields are compared, so a field that a case
// does not name must come back empty.
struct decodeCase {
  std::string in;
  Request want;
};

// The body cases fall on both sides of the take-over rule, which compares the body with half the
// message. With id 1 and the 36-character body the message has 60 bytes, and 36 is not below 30,
// so the message's memory is kept. Where null and an id follow the same body the message has 76
// bytes, and 36 is below 38, so the text is copied. In both the result must be the same.
TEST(DecodeRequest, Accepts) {
  const decodeCase cases[] = {
      {R"({"type":"request","id":"1","method":"GET","scheme":"https","host":"k3.pelorin.dev","path":"/api?page=2","header":{"Accept":["a","b"],"x-lower":["1"]},"body_b64":"aGk="})",
       {"request", "1", "GET", "https", "k3.pelorin.dev", "/api?page=2",
        HeaderMap{{"Accept", {"a", "b"}}, {"x-lower", {"1"}}}, "aGk="}},
      // Keys: exact, else without regard to case.
      {R"({"TYPE":"request","Id":"2","BODY_B64":"QQ==","Header":{"A":["1"]}})",
       {.Type = "request", .ID = "2", .Header = {{"A", {"1"}}}, .BodyB64 = "QQ=="}},
      {"{\"\\u017fcheme\":\"s\",\"ho\xc5\xbft\":\"h\"}",
       {.Scheme = "s", .Host = "h"}},  // long s folds to s
      // Only the first value counts; whatever follows is ignored.
      {R"({"type":"a"}{"type":"b"})", {.Type = "a"}},
      {" \t\r\n{\"type\":\"request\"} trailing [garbage", {.Type = "request"}},
      {"null", {}},
      {"null{", {}},
      // Members that match no field are skipped whole, nested values included.
      {R"({"trace_id":"abc","x":{"a":[1,-2.5e+3,{"b":null}],"c":true,"d":false},"y":[],"z":{},"type":"request"})",
       {.Type = "request"}},
      // null leaves a field empty (or as it was); the later of two members wins.
      {R"({"type":null,"id":"a","id":"b","method":"GET","method":null})",
       {.ID = "b", .Method = "GET"}},
      {R"({"header":null})", {}},
      {R"({"header":{"A":null,"B":["x",null]}})", {.Header = {{"A", {}}, {"B", {"x", ""}}}}},
      {R"({"header":{"A":["1"]},"header":{"B":["2"],"A":["3"]}})",
       {.Header = {{"A", {"3"}}, {"B", {"2"}}}}},
      {R"({"header":{"A":["1"]},"header":null})", {}},
      // String escapes, surrogate pairs, and what becomes U+FFFD.
      {R"({"id":"\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00"})",
       {.ID = "\"\\/\b\f\n\r\tA\u00e9\U0001F600"}},
      {R"({"id":"\ud800x\udc00\ud800\u0041\ud800"})", {.ID = "\uFFFDx\uFFFD\uFFFDA\uFFFD"}},
      {"{\"id\":\"a\xff"
       "b\xe2\x82\"}",
       {.ID = "a\uFFFDb\uFFFD\uFFFD"}},
      {R"({"id":"\u0000"})", {.ID = std::string(1, '\0')}},
      // A body read plainly or unescaped, the later member winning either way; one that is
      // most of the message is taken over with it (see below).
      {R"({"body_b64":"a\/b="})", {.BodyB64 = "a/b="}},
      {R"({"id":"1","body_b64":"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo="})",
       {.ID = "1", .BodyB64 = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo="}},
      {R"({"body_b64":"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=","body_b64":"\/\/"})",
       {.BodyB64 = "//"}},
      {R"({"body_b64":"\/\/","body_b64":"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo="})",
       {.BodyB64 = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo="}},
      {R"({"body_b64":"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=","body_b64":null,"id":"x"})",
       {.ID = "x", .BodyB64 = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo="}},
      {R"({"body_b64":"QUJD","body_b64":"\u0041"})", {.BodyB64 = "A"}},
      {"{\"body_b64\":\"caf\xc3\xa9 au lait, caf\xc3\xa9 noir\"}",
       {.BodyB64 = "caf\u00e9 au lait, caf\u00e9 noir"}},
      {"{\"body_b64\":\"bad \xff byte in a long enough text\"}",
       {.BodyB64 = "bad \uFFFD byte in a long enough text"}},
  };
  // Read from a view, and from a message handed over.
  for (const auto& c : cases) {
    for (bool handOver : {false, true}) {
      // The overload is chosen by the argument's type. The temporary string binds to the one that
      // takes the message over and may cut it up, which leaves c.in whole for the other pass and
      // for the failure texts.
      auto got =
          handOver ? decodeRequest(std::string(c.in)) : decodeRequest(std::string_view(c.in));
      ASSERT_TRUE(got) << c.in << ": " << got.error().text;
      EXPECT_EQ(got->Type, c.want.Type) << c.in;
      EXPECT_EQ(got->ID, c.want.ID) << c.in;
      EXPECT_EQ(got->Method, c.want.Method) << c.in;
      EXPECT_EQ(got->Scheme, c.want.Scheme) << c.in;
      EXPECT_EQ(got->Host, c.want.Host) << c.in;
      EXPECT_EQ(got->Path, c.want.Path) << c.in;
      EXPECT_EQ(got->Header, c.want.Header) << c.in;
      // The string handed over was a temporary and is gone by now, so this also needs the Request
      // to own its body rather than point into the message.
      EXPECT_EQ(got->BodyB64, c.want.BodyB64) << c.in;
    }
  }
}

// The exact text and the choice between several errors are both pinned. The decoder reports a
// syntax error first and a type error only once the object has been read to its end; of two type
// errors the first is kept, so a wrong id followed by a wrong method names Request.id.
TEST(DecodeRequest, Fails) {
  const struct {
    std::string in, error;
  } cases[] = {
      // Nothing, or the end inside a value.
      {"", "unexpected EOF"},
      {" \r\n\t", "unexpected EOF"},
      {R"({"type":"req)", "unexpected EOF"},
      {R"({"type":"request")", "unexpected EOF"},
      {R"({"type":"request",)", "unexpected EOF"},
      {R"({"a":[1,2)", "unexpected EOF"},
      {R"({"a":-)", "unexpected EOF"},
      {R"({"a":"\u12)", "unexpected EOF"},
      {R"({"a":"\)", "unexpected EOF"},
      {"nul", "unexpected EOF"},
      // Wrong JSON types, reported after the whole value has been read.
      {R"({"id":7,"type":"request"})",
       "json: cannot unmarshal number into Request.id of type string"},
      {R"({"type":true})", "json: cannot unmarshal bool into Request.type of type string"},
      {R"({"header":{"A":"x"}})",
       "json: cannot unmarshal string into Request.header of type []string"},
      {R"({"header":{"A":["x",1]}})",
       "json: cannot unmarshal number into Request.header of type string"},
      {R"({"header":[]})",
       "json: cannot unmarshal array into Request.header of type map[string][]string"},
      {R"({"id":{},"method":1})", "json: cannot unmarshal object into Request.id of type string"},
      {"[1]", "json: cannot unmarshal array into value of type Request"},
      {R"("s")", "json: cannot unmarshal string into value of type Request"},
      {"12", "json: cannot unmarshal number into value of type Request"},
      {"false", "json: cannot unmarshal bool into value of type Request"},
      // A syntax error anywhere in the value wins over a type error before it.
      {R"({"id":7,"x":})", "invalid character '}' looking for beginning of value"},
      {R"({"id":7,"x":[)", "unexpected EOF"},
      // Text that is not JSON.
      {"hello", "invalid character 'h' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\u00ef' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({1:2})", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a":[1 2]})", "invalid character '2' after array element"},
      {R"({"a":[1,]})", "invalid character ']' looking for beginning of value"},
      {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"a":nUll})", "invalid character 'U' in literal null (expecting 'u')"},
      {R"({"a":"x\qy"})", "invalid character 'q' in string escape code"},
      {R"({"a":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {"{\"a\":\"line\nbreak\"}", "invalid character '\\n' in string literal"},
      {"{\"a\":\"\x01\"}", "invalid character '\\x01' in string literal"},
      {R"({"a":01})", "invalid character '1' after object key:value pair"},
      {R"({"a":-x})", "invalid character 'x' in numeric literal"},
      {R"({"a":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"a":1e+})", "invalid character '}' in exponent of numeric literal"},
      {R"({"a":'x'})", "invalid character '\\'' looking for beginning of value"},
      // Nesting is bounded instead of exhausting the stack.
      {std::string(200000, '['), "exceeded max depth"},
      {[] {
         // Nests through object members, where the case above nests through arrays. Neither text
         // is ever closed, so getting the depth error instead of "unexpected EOF" shows that
         // reading stops at the limit and not at the end of the input.
         std::string s = R"({"x":)";
         for (int i = 0; i < 20000; ++i) s += R"({"a":)";
         return s;
       }(),
       "exceeded max depth"},
  };
  for (const auto& c : cases) {
    for (bool handOver : {false, true}) {
      auto got =
          handOver ? decodeRequest(std::string(c.in)) : decodeRequest(std::string_view(c.in));
      // Only the first 80 bytes are printed, as one of the inputs is 200000 bytes long.
      ASSERT_FALSE(got) << c.in.substr(0, 80);
      EXPECT_EQ(got.error().text, c.error) << c.in.substr(0, 80);
    }
  }
}

TEST(DecodeRequest, DeepButAllowedNesting) {
  // The 9999 arrays sit inside the message's own object, which makes 10000 levels that must be
  // accepted. The member x matches no field, so this goes through the skipping of values, and type
  // after it must still be read.
  const std::string deep = std::string(9999, '[') + std::string(9999, ']');
  auto got = decodeRequest(R"({"x":)" + deep + R"(,"type":"request"})");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->Type, "request");
}

// What an encoded string decodes to: the text itself, each invalid UTF-8 byte as U+FFFD.
std::string sanitised(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto d = text::decodeRune(s);
    out += d.valid() ? s.substr(0, d.size) : "\uFFFD";
    s.remove_prefix(d.size);
  }
  return out;
}

TEST(JsonStrings, RandomBytesRoundTrip) {
  // A fixed seed gives the same strings on each run, so a failure can be repeated.
  std::mt19937 rng(20261214);
  // Picked from byte by byte, not by character. The longer UTF-8 sequences are therefore mostly
  // torn apart, which yields stray lead and continuation bytes next to quotes, backslashes and
  // control characters.
  const std::string alphabet = "ab\"\\<>&/\t\n\x01\x7f\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\xff";
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    // Lengths run from 0 to 39, so the empty string can come up as id, header name, value and
    // body.
    const int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i)
      s.push_back(rng() % 4 == 0 ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()]);
    // The same bytes are used in four places, so the id, the header name, the header value and the
    // escaped body are all held to one rule.
    Response r{.ID = s, .StatusCode = 200, .Header = HeaderMap{{s, {s}}}, .BodyB64 = s};
    const std::string json = encodeResponse(r);
    ASSERT_EQ(json.back(), '\n');
    auto back = decodeRequest(json);  // id, header and body_b64 are Request fields too
    ASSERT_TRUE(back) << back.error().text;
    // The comparison is with the sanitised text and not with s: invalid bytes are replaced while
    // encoding and cannot be recovered.
    const std::string want = sanitised(s);
    EXPECT_EQ(back->ID, want);
    EXPECT_EQ(back->BodyB64, want);
    EXPECT_EQ(back->Header, (HeaderMap{{want, {want}}}));
    // Type was not set above, so this is the default of Response, read back through the type
    // member.
    EXPECT_EQ(back->Type, "response");
  }
}

// Mutated messages never crash the decoder (run under the sanitizers), and whatever decodes
// survives a trip through the encoder unchanged.
TEST(DecodeRequest, MutatedMessagesNeverCrash) {
  // Starting points that already reach different parts of the decoder: header lists, keys in
  // another case, skipped nested values, surrogate pairs, null members, a second value after the
  // first, and a bare null.
  const std::string seeds[] = {
      R"({"type":"request","id":"1","method":"POST","scheme":"https","host":"h","path":"/p?q=1","header":{"A":["1","2"],"B":[]},"body_b64":"aGVsbG8="})",
      R"({"TYPE":"request","x":{"y":[1,2.5e-3,true,false,null,"\ud83d\ude00"]},"header":{"C":[null]}})",
      R"({"id":"\u003c\n\"\\","path":"\u2028","header":null,"body_b64":""} {"next":1})",
      "null",
  };
  // Pieces of syntax, cut-off escapes and broken UTF-8, inserted whole because single random bytes
  // would rarely form them. The zero byte is built with a length, since the literal "\0" would
  // become an empty string.
  const std::string fragments[] = {
      "{", "}", "[",  "]", "\"",   "\\",       "\\u", "\\ud800",           ":", ",", "null",
      "-", "0", "1e", ".", "\xff", "\xe2\x80", " ",   std::string(1, '\0')};
  std::mt19937 rng(7);
  int decoded = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string m = seeds[rng() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Erasing or truncating can empty the message. The loop then has to stop, because the position
    // is taken modulo its size; the empty message still goes to the decoder.
    for (int e = 0; e < edits && !m.empty(); ++e) {
      const std::size_t at = rng() % m.size();
      switch (rng() % 5) {
        case 0:
          m[at] = static_cast<char>(rng());
          break;
        case 1:
          // The count may reach past the end; erase then removes only what is there.
          m.erase(at, 1 + rng() % 4);
          break;
        case 2:
          m.insert(at, fragments[rng() % std::size(fragments)]);
          break;
        case 3:
          // The position is below the size, so this cuts off at least one byte and can leave a
          // message that ends inside a value.
          m.resize(at);
          break;
        case 4:
          // Repeats up to 15 bytes of the message somewhere else, which can double members, quotes
          // or brackets. substr returns a copy, so inserting into the same string is fine.
          m.insert(at, m.substr(rng() % m.size(), rng() % 16));
          break;
      }
    }
    // m is a named string, so the view overload is used and m stays intact for the failure text
    // below.
    auto got = decodeRequest(m);
    if (!got) {
      // A rejected message must come with a reason; an error without text counts as a failure
      // here.
      EXPECT_FALSE(got.error().text.empty());
      continue;
    }
    ++decoded;
    // Only the fields that both messages share can make the trip, so method, scheme, host and path
    // are not compared.
    Response r{.ID = got->ID, .StatusCode = 1, .Header = got->Header, .BodyB64 = got->BodyB64};
    auto back = decodeRequest(encodeResponse(r));
    ASSERT_TRUE(back) << m;
    // No sanitising is needed in this comparison: the decoder has already replaced invalid bytes
    // with U+FFFD, so a second trip must change nothing.
    EXPECT_EQ(back->ID, got->ID);
    EXPECT_EQ(back->Header, got->Header);
    EXPECT_EQ(back->BodyB64, got->BodyB64);
  }
  EXPECT_GT(decoded, 100);  // the mutations leave enough valid messages to exercise the encoder
}

}  // namespace
