#include "server/translate.h"

#include <gtest/gtest.h>

#include "protocol/wire.h"

namespace {

using fields = std::vector<server::publicRequest::field>;

// The result mostly holds views, so the text passed in must outlive it. The host is filled from a
// field spelled "Host" or "host"; with any other spelling it stays empty.
server::publicRequest request(std::string_view method, std::string_view target, fields f,
                              std::string_view body = "", bool loopback = false) {
  server::publicRequest r;
  r.method = method;
  r.target = target;
  r.fields = std::move(f);
  for (const auto& x : r.fields)
    if (x.name == "Host" || x.name == "host") r.host = x.value;
  r.body = body;
  r.peerAddress = loopback ? "127.0.0.1" : "203.0.113.7";
  r.peerIsLoopback = loopback;
  return r;
}

TEST(ServerTranslate, PublicRequestsBecomeTheseMessages) {
  // Messages are compared byte for byte, so key order, escapes and the final newline all count. In
  // the first row "Accept" and "accept" stay separate keys, with the capital letters sorted first.
  struct {
    const char* name;
    server::publicRequest in;
    std::string message;
  } cases[] = {
      {"plain GET",
       request("GET", "/api/items?page=2",
               {{"Host", "demo.t.example"}, {"Accept", "text/html"}, {"accept", "x"}}),
       R"({"type":"request","id":"7","method":"GET","scheme":"http","host":"demo.t.example",)"
       R"("path":"/api/items?page=2","header":{"Accept":["text/html"],)"
       R"("X-Forwarded-For":["203.0.113.7"],"X-Forwarded-Proto":["http"],"accept":["x"]},)"
       R"("body_b64":""})"
       "\n"},
      {"body, repeated fields, framing and hop-by-hop fields dropped",
       request("POST", "/submit",
               {{"Host", "demo.t.example"},
                {"Content-Length", "5"},
                {"Connection", "keep-alive, X-Hop"},
                {"X-Hop", "1"},
                {"Keep-Alive", "timeout=5"},
                {"Proxy-Authorization", "Basic eA=="},
                {"TE", "trailers"},
                {"Transfer-Encoding", "chunked"},
                {"Upgrade", "h2c"},
                {"Expect", "100-continue"},
                {"Set", "a"},
                {"Set", "b"}},
               "hello"),
       R"({"type":"request","id":"7","method":"POST","scheme":"http","host":"demo.t.example",)"
       R"("path":"/submit","header":{"Set":["a","b"],"X-Forwarded-For":["203.0.113.7"],)"
       R"("X-Forwarded-Proto":["http"]},"body_b64":"aGVsbG8="})"
       "\n"},
      {"forwarded fields from a local TLS terminator are kept and extended",
       request("GET", "/a%20b?q=<&>",
               {{"host", "x.t.example:443"},
                {"x-forwarded-for", "198.51.100.1"},
                {"X-Forwarded-Proto", "https"}},
               "", true),
       R"({"type":"request","id":"7","method":"GET","scheme":"https","host":"x.t.example:443",)"
       R"("path":"/a%20b?q=\u003c\u0026\u003e","header":{"X-Forwarded-For":)"
       R"(["198.51.100.1, 127.0.0.1"],"X-Forwarded-Proto":["https"]},"body_b64":""})"
       "\n"},
      {"a remote peer cannot claim https",
       request("get", "/", {{"Host", "x.t.example"}, {"X-Forwarded-Proto", "https"}}),
       R"({"type":"request","id":"7","method":"get","scheme":"http","host":"x.t.example",)"
       R"("path":"/","header":{"X-Forwarded-For":["203.0.113.7"],"X-Forwarded-Proto":["http"]},)"
       R"("body_b64":""})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::requestMessage(c.in, "7"), c.message) << c.name;
}

TEST(ServerTranslate, RequestMessagesReadBackAsTheClientReadsThem) {
  std::string body(100000, '\0');
  // Since 7 is odd, i * 7 cut to one byte runs through all 256 values before it repeats, so the
  // body includes zero bytes and bytes that are not valid text.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  auto message = server::requestMessage(
      request("PUT", "/up?x=1", {{"Host", "a.t.example"}, {"X-Q", "\"quoted\"\t\x01"}}, body),
      "42");
  auto decoded = protocol::decodeRequest(message);
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(decoded->Type, "request");
  EXPECT_EQ(decoded->ID, "42");
  EXPECT_EQ(decoded->Method, "PUT");
  EXPECT_EQ(decoded->Path, "/up?x=1");
  // The quotes, the tab and the control character must survive JSON escaping and decoding
  // unchanged.
  EXPECT_EQ(decoded->Header.at("X-Q"), std::vector<std::string>{"\"quoted\"\t\x01"});
  // Base64 writes 4 characters for every 3 bytes begun: 100000 bytes make 33334 groups, so 133336
  // characters.
  EXPECT_EQ(decoded->BodyB64.size(), (body.size() + 2) / 3 * 4);
}

// Uses EXPECT with explicit returns because the ASSERT macros work only in functions returning
// void. After a failure the caller gets a default answer, whose status is 502.
server::publicAnswer answer(std::string_view json, std::string_view method = "GET") {
  auto r = server::decodeResponse(json);
  EXPECT_TRUE(r) << r.error().text;
  if (!r) return {};
  auto a = server::answerFor(std::move(*r), method);
  EXPECT_TRUE(a) << a.error().text;
  return a ? *a : server::publicAnswer{};
}

using fieldList = std::vector<std::pair<std::string, std::string>>;

TEST(ServerTranslate, ResponsesBecomeTheseAnswers) {
  auto ok = answer(
      R"({"type":"response","id":"1","status_code":201,"header":{"Content-Type":["text/plain"],)"
      R"("Set-Cookie":["a=1","b=2"],"Content-Length":["999"],"Connection":["X-Drop"],)"
      R"("X-Drop":["1"],"Transfer-Encoding":["chunked"],"Keep-Alive":["5"]},"body_b64":"aGk="})"
      "\n");
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(ok.body, "hi");
  // The length sent as 999 is replaced by 2, the size of the decoded "hi", and comes last because
  // it is added after the header loop. X-Drop disappears only because the Connection field names
  // it.
  EXPECT_EQ(ok.fields, (fieldList{{"Content-Type", "text/plain"},
                                  {"Set-Cookie", "a=1"},
                                  {"Set-Cookie", "b=2"},
                                  {"Content-Length", "2"}}));

  // HEAD and 304 keep the length the application gave; 204 has none.
  auto head = answer(
      R"({"type":"response","id":"1","status_code":200,"header":{"Content-Length":["1234"]},"body_b64":""})",
      "HEAD");
  EXPECT_EQ(head.fields, (fieldList{{"Content-Length", "1234"}}));
  EXPECT_EQ(head.body, "");
  auto noContent =
      answer(R"({"type":"response","id":"1","status_code":204,"header":null,"body_b64":"eA=="})");
  // "eA==" decodes to one byte, which a 204 discards. The null header map must also be accepted.
  EXPECT_EQ(noContent.fields, fieldList{});
  EXPECT_EQ(noContent.body, "");

  // Fields that would break the answer are dropped and noted.
  auto injected = answer(
      R"({"type":"response","id":"1","status_code":200,"header":{"X-A":["ok","bad\r\nX-Evil: 1"],)"
      R"("Bad Name":["v"]},"body_b64":""})");
  // A bad value is dropped alone, so "ok" remains under X-A, while a bad name loses the whole
  // field. That makes one note for each.
  EXPECT_EQ(injected.fields, (fieldList{{"X-A", "ok"}, {"Content-Length", "0"}}));
  EXPECT_EQ(injected.notes.size(), 2u);

  // The client's own failure: a 502 page that shows its error text.
  auto failed = answer(R"({"type":"response","id":"1","status_code":502,"header":{},"body_b64":"",)"
                       R"("error":"Get \"http://127.0.0.1:3000/\": connection refused"})");
  EXPECT_EQ(failed.status, 502);
  // Looks only for the error text, so the rest of the page may be reworded.
  EXPECT_NE(failed.body.find("connection refused"), std::string::npos);
}

TEST(ServerTranslate, BrokenResponsesAreRefused) {
  // Covers empty input, text that is not JSON, a top-level array, and members of the wrong type,
  // such as a fractional status or a plain string where a list of values belongs.
  const char* undecodable[] = {
      "",
      "garbage",
      "[]",
      R"({"id":1})",
      R"({"status_code":"200"})",
      R"({"status_code":200.5})",
      R"({"header":{"A":"b"}})",
  };
  for (auto text : undecodable) EXPECT_FALSE(server::decodeResponse(text)) << text;

  // These decode without error, as the ASSERT below confirms, so the refusal must come from
  // answerFor: 101 is below 200, 1000 is above 999, and the last body is not base64.
  const char* unanswerable[] = {
      R"({"type":"response","id":"1","status_code":101,"body_b64":""})",
      R"({"type":"response","id":"1","status_code":1000,"body_b64":""})",
      R"({"type":"response","id":"1","status_code":200,"body_b64":"not base64"})",
  };
  for (auto text : unanswerable) {
    auto r = server::decodeResponse(text);
    ASSERT_TRUE(r) << text;
    EXPECT_FALSE(server::answerFor(std::move(*r), "GET")) << text;
  }
  // Keys in another case are accepted, as the client's own decoder accepts them.
  auto upper = server::decodeResponse(R"({"TYPE":"response","Id":"9","Status_Code":200})");
  // This text has neither a header nor a body, so decoding must also tolerate missing members.
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->ID, "9");
  EXPECT_EQ(upper->StatusCode, 200);
}

}  // namespace
