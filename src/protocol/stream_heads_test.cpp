#include "protocol/stream_heads.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "protocol/messages.h"
#include "protocol/wire.h"

namespace {

using namespace protocol::stream;
using protocol::HeaderMap;

TEST(StreamHeads, RequestHeadExactFormAndBack) {
  const RequestHead h{.Method = "GET",
                      .Scheme = "https",
                      .Host = "k3f9.example.com",
                      .Path = "/chat?room=<a&b>",
                      .Header = {{"Upgrade", {"websocket"}},
                                 {"Connection", {"Upgrade"}},
                                 {"Sec-WebSocket-Key", {"dGhlIHNhbXBsZSBub25jZQ=="}},
                                 {"x-lower", {"caf\u00e9", "\t"}},
                                 {"X-Empty", {}}}};
  const std::string text = encodeRequestHead(h);
  EXPECT_EQ(
      text,
      R"({"method":"GET","scheme":"https","host":"k3f9.example.com","path":"/chat?room=\u003ca\u0026b\u003e",)"
      R"("header":{"Connection":["Upgrade"],"Sec-WebSocket-Key":["dGhlIHNhbXBsZSBub25jZQ=="],)"
      R"("Upgrade":["websocket"],"X-Empty":[],"x-lower":["café","\t"]}})");
  auto back = decodeRequestHead(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->Method, h.Method);
  EXPECT_EQ(back->Scheme, h.Scheme);
  EXPECT_EQ(back->Host, h.Host);
  EXPECT_EQ(back->Path, h.Path);
  EXPECT_EQ(back->Header, h.Header);
}

TEST(StreamHeads, AnswerHeadExactFormAndBack) {
  auto check = [](const AnswerHead& in, const std::string& want) {
    EXPECT_EQ(encodeAnswerHead(in), want);
    auto back = decodeAnswerHead(want);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->Status, in.Status);
    EXPECT_EQ(back->Header, in.Header);
  };
  check({302, {{"Location", {"/home"}}, {"Set-Cookie", {"a=1; HttpOnly", "b=2"}}}},
        R"({"status":302,"header":{"Location":["/home"],"Set-Cookie":["a=1; HttpOnly","b=2"]}})");
  check({101, {{"Connection", {"upgrade"}}, {"Upgrade", {"websocket"}}}},
        R"({"status":101,"header":{"Connection":["upgrade"],"Upgrade":["websocket"]}})");
  check({204, {}}, R"({"status":204,"header":{}})");

  // From fields in the order an app sent them: the same text a map of them gives.
  protocol::headerFields arrived;
  for (const auto& [name, value] :
       {std::pair{"Set-Cookie", "a=1"}, {"Content-Length", "2"}, {"Set-Cookie", "b=2"}})
    arrived.add(name, value);
  EXPECT_EQ(encodeAnswerHead(200, arrived),
            R"({"status":200,"header":{"Content-Length":["2"],"Set-Cookie":["a=1","b=2"]}})");
}

TEST(StreamHeads, HeadsAcceptWhatALaterVersionMayAdd) {
  // Members in any order, unknown ones skipped whole, white space around the object.
  auto req = decodeRequestHead(
      " {\"header\":{},\"trace\":{\"a\":[1,{\"b\":null}]},\"path\":\"*\",\"host\":\"\","
      "\"scheme\":\"http\",\"method\":\"OPTIONS\"}\n");
  ASSERT_TRUE(req) << req.error().text;
  EXPECT_EQ(req->Path, "*");
  EXPECT_EQ(req->Host, "");
  auto answer = decodeAnswerHead(R"({"header":{"A":["1"]},"trailers":true,"status":999})");
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->Status, 999);
}

TEST(StreamHeads, MalformedRequestHeads) {
  const std::string ok = R"("scheme":"http","host":"h","path":"/","header":{})";
  const struct {
    std::string in, error;
  } cases[] = {
      {"", "unexpected EOF"},
      {R"({"method":"GET",)", "unexpected EOF"},
      {"[]", "not a JSON object"},
      {"null", "not a JSON object"},
      {"{\"method\":\"GET\"," + ok + "} {}", "text after the object"},
      {"{\"method\":\"GET\"," + ok + "}}", "text after the object"},
      {"{\"method\":\"GET\"," + ok + ",\"method\":\"GET\"}", "repeated member method"},
      {"{" + ok + "}", "missing member method"},
      {R"({"method":"GET","scheme":"http","host":"h","path":"/"})", "missing member header"},
      // Keys are exact: a base message's loose matching does not apply.
      {"{\"Method\":\"GET\"," + ok + "}", "missing member method"},
      {"{\"method\":7," + ok + "}", "method is not a string"},
      {"{\"method\":null," + ok + "}", "method is not a string"},
      {"{\"method\":\"\"," + ok + "}", "method is not a token"},
      {"{\"method\":\"GE T\"," + ok + "}", "method is not a token"},
      {R"({"method":"GET","scheme":"ftp","host":"h","path":"/","header":{}})",
       "scheme is not http or https"},
      {R"({"method":"GET","scheme":"http","host":"h\r\nX: 1","path":"/","header":{}})",
       "host holds a control character"},
      {R"({"method":"GET","scheme":"http","host":"h","path":"","header":{}})",
       "path is empty or holds white space"},
      {R"({"method":"GET","scheme":"http","host":"h","path":"/a b","header":{}})",
       "path is empty or holds white space"},
      {R"({"method":"GET","scheme":"http","host":"h","path":"/","header":[]})",
       "header is not an object"},
      {R"({"method":"GET","scheme":"http","host":"h","path":"/","header":{"A":"1"}})",
       "header \"A\" is not an array"},
      {R"({"method":"GET","scheme":"http","host":"h","path":"/","header":{"A":["1",2]}})",
       "header \"A\" is not an array of strings"},
      {R"({"method":"GET","scheme":"http","host":"h","path":"/","header":{"A":[null]}})",
       "header \"A\" is not an array of strings"},
      {R"({"method":"GET","scheme":"http","host":"h","path":"/","header":{"A B":["1"]}})",
       "header name \"A B\" is not an HTTP token"},
      {R"({"method":"GET","scheme":"http","host":"h","path":"/","header":{"":["1"]}})",
       "header name \"\" is not an HTTP token"},
      {R"({"method":"GET","scheme":"http","host":"h","path":"/","header":{"A":["1"],"A":["2"]}})",
       "header name \"A\" appears twice"},
      {R"({"method":"GET","scheme":"http","host":"h","path":"/","header":{"A":["a\nB: 1"]}})",
       "header \"A\" has a value with a control character"},
  };
  for (const auto& c : cases) {
    auto got = decodeRequestHead(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().text, "request head: " + c.error) << c.in;
  }
}

TEST(StreamHeads, MalformedAnswerHeads) {
  const struct {
    std::string in, error;
  } cases[] = {
      {R"({"status":200})", "missing member header"},
      {R"({"header":{}})", "missing member status"},
      {R"({"status":"200","header":{}})", "status is not a number"},
      {R"({"status":200.5,"header":{}})", "status is not an integer"},
      {R"({"status":2e2,"header":{}})", "status is not an integer"},
      {R"({"status":99999999999999999999,"header":{}})", "status is not an integer"},
      // Interim answers are the client's own business; only a switch of protocols passes.
      {R"({"status":100,"header":{}})", "status 100 is not 101 or a final status"},
      {R"({"status":103,"header":{}})", "status 103 is not 101 or a final status"},
      {R"({"status":1000,"header":{}})", "status 1000 is not 101 or a final status"},
      {R"({"status":-200,"header":{}})", "status -200 is not 101 or a final status"},
      {R"({"status":200,"status":200,"header":{}})", "repeated member status"},
      {R"({"status":200,"header":{"A":["1"]})", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto got = decodeAnswerHead(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().text, "answer head: " + c.error) << c.in;
  }
}

// A peer cannot make a head decoder hold more than a bounded number of fields.
TEST(StreamHeads, FieldLinesAreBounded) {
  auto headWith = [](std::size_t names, std::size_t valuesEach) {
    std::string h = R"({"status":200,"header":{)";
    for (std::size_t i = 0; i < names; ++i) {
      if (i) h += ',';
      h += "\"n" + std::to_string(i) + "\":[";
      for (std::size_t v = 0; v < valuesEach; ++v) h += v ? ",\"\"" : "\"\"";
      h += ']';
    }
    return h + "}}";
  };
  EXPECT_TRUE(decodeAnswerHead(headWith(maxHeadFields, 0)));
  EXPECT_TRUE(decodeAnswerHead(headWith(maxHeadFields / 2, 2)));
  EXPECT_TRUE(decodeAnswerHead(headWith(1, maxHeadFields)));
  for (const auto& text : {headWith(maxHeadFields + 1, 0), headWith(maxHeadFields / 2 + 1, 2),
                           headWith(1, maxHeadFields + 1)}) {
    auto got = decodeAnswerHead(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "answer head: header has more than 8192 lines");
  }
}

TEST(StreamHello, ExactFormAndBack) {
  const Hello offer{.Extensions = {"stream/1", "later/2"}, .Window = 1 << 20};
  const std::string text = encodeHello(offer);
  EXPECT_EQ(text,
            "{\"type\":\"hello\",\"extensions\":[\"stream/1\",\"later/2\"],\"window\":1048576}\n");
  auto back = decodeHello(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->Extensions, offer.Extensions);
  EXPECT_EQ(back->Window, offer.Window);
  EXPECT_TRUE(names(*back, extensionName));
  EXPECT_FALSE(names(*back, "stream/2"));

  // A hello without a window grants the default; one that names nothing turns nothing on.
  auto plain = decodeHello(R"({"type":"hello","extensions":[],"note":"x"})");
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(plain->Window, defaultWindow);
  EXPECT_FALSE(names(*plain, extensionName));
}

// A base-protocol client reads the offer as a message of another type than "request", which it
// drops without counting anything; the server's reader of answers likewise reads the client's
// hello as a message of another type than "response", never as a broken answer.
TEST(StreamHello, BaseReadersSeeAMessageOfAnotherType) {
  const std::string hello = encodeHello({.Extensions = {std::string(extensionName)}});
  auto asRequest = protocol::decodeRequest(hello);
  ASSERT_TRUE(asRequest) << asRequest.error().text;
  EXPECT_EQ(asRequest->Type, "hello");
  EXPECT_EQ(asRequest->ID, "");
  auto asResponse = protocol::decodeResponse(hello);
  ASSERT_TRUE(asResponse) << asResponse.error().text;
  EXPECT_EQ(asResponse->unusable, "");
  EXPECT_EQ(asResponse->response.Type, "hello");
}

TEST(StreamHello, Malformed) {
  const struct {
    std::string in, error;
  } cases[] = {
      {R"({"extensions":["stream/1"]})", "missing member type"},
      {R"({"type":"hello"})", "missing member extensions"},
      {R"({"type":"Hello","extensions":[]})", "type is not hello"},
      {R"({"type":"hello","extensions":"stream/1"})", "extensions is not an array"},
      {R"({"type":"hello","extensions":[1]})", "extensions is not an array of strings"},
      {R"({"type":"hello","extensions":[""]})", "extensions holds an invalid entry"},
      {R"({"type":"hello","extensions":["stream 1"]})", "extensions holds an invalid entry"},
      {"{\"type\":\"hello\",\"extensions\":[\"" + std::string(65, 'x') + "\"]}",
       "extensions holds an invalid entry"},
      {R"({"type":"hello","extensions":[],"window":1023})",
       "window 1023 outside 1024 to 2147483647"},
      {R"({"type":"hello","extensions":[],"window":2147483648})",
       "window 2147483648 outside 1024 to 2147483647"},
      {R"({"type":"hello","extensions":[],"window":"big"})", "window is not a number"},
      {R"({"type":"hello","extensions":[],"extensions":[]})", "repeated member extensions"},
  };
  for (const auto& c : cases) {
    auto got = decodeHello(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().text, "hello: " + c.error) << c.in;
  }
  std::string many = R"({"type":"hello","extensions":[)";
  for (std::size_t i = 0; i <= maxExtensions; ++i) many += i ? ",\"x\"" : "\"x\"";
  EXPECT_EQ(decodeHello(many + "]}").error().text, "hello: extensions has more than 32 entries");
}

}  // namespace
