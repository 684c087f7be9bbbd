/*
 * Holds the decoder of a tunnel client's messages to its outcomes: a Response, an id with the
 * reason why the rest cannot be used, or a failure when no id was read. The tables pair each
 * message with the exact error text, so rewording an error means changing its row too. The last
 * two tests cover finding the id in a message that is still arriving, and the overload that takes
 * over the message's memory. No state passes from one test to the next.
 */
#include "protocol/wire.h"

#include <gtest/gtest.h>

namespace {

using protocol::decodeResponse;

TEST(DecodeResponse, ReadsTheMembersAsTheClientWritesThem) {
  // The literal takes the const char* overload; with just the string_view and string&& ones this
  // call would be ambiguous.
  auto m = decodeResponse(
      R"({"type":"response","id":"7","status_code":201,"header":{"A":["1","2"],"B":[]},)"
      R"("body_b64":"aGk=","error":"e"})"
      "\n");
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->unusable, "");
  const auto& r = m->response;
  EXPECT_EQ(r.Type, "response");
  EXPECT_EQ(r.ID, "7");
  EXPECT_EQ(r.StatusCode, 201);
  ASSERT_TRUE(r.Header);
  // B has no values but keeps its name: an empty list is not the same as a missing field.
  EXPECT_EQ(*r.Header, (protocol::HeaderMap{{"A", {"1", "2"}}, {"B", {}}}));
  EXPECT_EQ(r.BodyB64, "aGk=");
  EXPECT_EQ(r.Error, "e");

  // Keys in another case, null members, unknown members, and what follows the first value.
  m = decodeResponse(
      R"({"TYPE":"response","Id":"9","Status_Code":200,"header":null,"body_b64":null,"x":[{}]} [)");
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->unusable, "");
  EXPECT_EQ(m->response.ID, "9");
  EXPECT_EQ(m->response.StatusCode, 200);
  // Null leaves the optional without a value, not with an empty map.
  EXPECT_FALSE(m->response.Header);
  EXPECT_EQ(m->response.BodyB64, "");

  // A message of another kind names no request: read, with no id.
  m = decodeResponse(R"({"type":"hello","extensions":["x"],"id":null})");
  // A null id is accepted where a number is refused, so success alone does not mean there is a
  // request to answer: the caller has to look at ID as well.
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->unusable, "");
  EXPECT_EQ(m->response.Type, "hello");
  EXPECT_EQ(m->response.ID, "");
}

// Once the id is read, anything else wrong makes the message an unusable answer to that id.
TEST(DecodeResponse, AReadableIdWithAnUnusableMemberSaysWhy) {
  // In the row with status_code before the id, the wrong type does not stop the reading: the fault
  // is remembered, the id after it is still found, and the message comes out unusable rather than
  // failed.
  const struct {
    const char* message;
    const char* why;
  } cases[] = {
      {R"({"id":"1","status_code":"200"})",
       "json: cannot unmarshal string into Response.status_code of type int64"},
      {R"({"id":"1","status_code":200.5})",
       "json: cannot unmarshal number 200.5 into Response.status_code of type int64"},
      {R"({"id":"1","status_code":99999999999999999999})",
       "json: cannot unmarshal number 99999999999999999999 into Response.status_code of type "
       "int64"},
      {R"({"id":"1","header":"text/html"})",
       "json: cannot unmarshal string into Response.header of type map[string][]string"},
      {R"({"id":"1","header":{"A":"b"}})",
       "json: cannot unmarshal string into Response.header of type []string"},
      {R"({"id":"1","header":{"A":["b",3]}})",
       "json: cannot unmarshal number into Response.header of type string"},
      {R"({"id":"1","body_b64":["aGk="]})",
       "json: cannot unmarshal array into Response.body_b64 of type string"},
      {R"({"id":"1","error":false})",
       "json: cannot unmarshal bool into Response.error of type string"},
      {R"({"status_code":"x","id":"1"})",
       "json: cannot unmarshal string into Response.status_code of type int64"},
      // The first fault is the one told; broken JSON after the id outweighs a wrong type.
      {R"({"id":"1","status_code":"x","header":1})",
       "json: cannot unmarshal string into Response.status_code of type int64"},
      {R"({"id":"1","status_code":"x","header":{)", "unexpected EOF"},
      {R"({"type":"response","id":"1","status_code":200,"body_b64":"aGk)", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto m = decodeResponse(c.message);
    // Success with a reason, not an error: the id has to survive, or nobody could tell which
    // request the bad answer was for.
    ASSERT_TRUE(m) << c.message << ": " << m.error().text;
    EXPECT_EQ(m->response.ID, "1") << c.message;
    EXPECT_EQ(m->unusable, c.why) << c.message;
  }
}

// Faults like those above become errors here, as there is no id to pin them on. In the last row
// the JSON breaks off before the id's value, and that outweighs the wrong type read earlier.
TEST(DecodeResponse, WithoutAReadableIdTheMessageIsNoAnswer) {
  const struct {
    const char* message;
    const char* error;
  } cases[] = {
      {"", "unexpected EOF"},
      {"garbage", "invalid character 'g' looking for beginning of value"},
      {"[]", "not a JSON object"},
      {"null", "not a JSON object"},
      {R"({"id":1})", "json: cannot unmarshal number into Response.id of type string"},
      {R"({"status_code":"x","id":)", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto m = decodeResponse(c.message);
    ASSERT_FALSE(m) << c.message;
    EXPECT_EQ(m.error().text, c.error) << c.message;
  }
}

// The id is read from a message's start only where it comes before the header and the body;
// a start cut short gives nothing yet.
TEST(ResponseIdFromStart, ReadsTheLeadingMembers) {
  // start is what has arrived so far. A nullopt id stands both for "not yet" and for "not to be
  // found this way"; the result does not tell them apart.
  struct row {
    std::string_view start;
    std::optional<std::string> id;
  };
  // A scalar such as status_code may stand before the id, and escapes in the id are decoded. A
  // header or body_b64 that comes first gives nothing, even when the body is empty.
  for (const auto& r : {
           row{R"({"type":"response","id":"17","status_code":200,"header":{},"body_b64":"AAAA)",
               "17"},
           row{R"( { "ID" : "a\"b", "type")", "a\"b"},
           row{R"({"type":"response","status_code":200,"id":"9")", "9"},
           row{R"({"type":"response","i)", std::nullopt},
           row{R"({"header":{"A":["b"]},"id":"1"})", std::nullopt},
           row{R"({"body_b64":"","id":"1"})", std::nullopt},
           row{R"({"id":17})", std::nullopt},
           row{R"(["id","1"])", std::nullopt},
       })
    EXPECT_EQ(protocol::responseIdFromStart(r.start), r.id) << r.start;
}

// Taking the message over gives what reading it in place gives.
TEST(DecodeResponse, TakingTheMessageOverReadsTheSame) {
  // 4000 characters make the body most of the first message; the 4 characters in the second are a
  // small part of it. The two texts so fall on either side of the rule for keeping the message's
  // memory.
  const std::string body(4000, 'Q');
  for (const std::string& text :
       {R"({"type":"response","id":"1","status_code":200,"header":{},"body_b64":")" + body +
            R"("})",
        std::string(R"({"type":"response","id":"1","status_code":200,"body_b64":"b2s="})")}) {
    auto inPlace = decodeResponse(std::string_view(text));
    auto taken = decodeResponse(std::string(text));
    ASSERT_TRUE(inPlace && taken);
    EXPECT_EQ(taken->response.ID, inPlace->response.ID);
    EXPECT_EQ(taken->response.BodyB64, inPlace->response.BodyB64);
  }
}

}  // namespace
