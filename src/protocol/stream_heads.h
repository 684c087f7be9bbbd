#pragma once

// The JSON texts of the tunnel's stream extension (docs/protocol.md): the hello both ends
// exchange to agree on it, and the request and answer heads that head frames carry. Decoding
// is strict: exact keys, every required member present once and of its type, header names
// that are HTTP tokens and values without control characters. Members a decoder does not
// know are skipped, so that a later version may add some.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/messages.h"

namespace protocol::stream {

// The name of this version of the extension in a hello.
inline constexpr std::string_view extensionName = "stream/1";
// Credit each direction of a stream starts with when a hello names none.
inline constexpr std::uint32_t defaultWindow = 256 * 1024;
// The smallest window a hello may name.
inline constexpr std::uint32_t minWindow = 1024;
// Most entries and bytes per entry of a hello's extension list.
inline constexpr std::size_t maxExtensions = 32;
inline constexpr std::size_t maxExtensionName = 64;
// Most field lines of one head: a value is a line, a name with no value counts as one.
inline constexpr std::size_t maxHeadFields = 8192;

// The first message of each end once both speak the extension: the server offers, the
// client answers with what it takes of the offer.
struct Hello {
  std::vector<std::string> Extensions;
  // The credit the sender of this hello grants its peer for each stream's body, in bytes.
  std::uint32_t Window = defaultWindow;
};

// A public request's head, server to client.
struct RequestHead {
  std::string Method;
  std::string Scheme;  // "http" or "https"
  std::string Host;
  std::string Path;  // the request target as the visitor sent it
  HeaderMap Header;
};

// The local app's answer head, client to server.
struct AnswerHead {
  std::int64_t Status = 0;  // 101, or 200 to 999
  HeaderMap Header;
};

// {"type":"hello","extensions":[...],"window":N} and a line feed.
std::string encodeHello(const Hello& h);
// Reads a text message whose type is "hello".
Result<Hello> decodeHello(std::string_view message);
// Whether a hello names the extension.
bool names(const Hello& h, std::string_view extension);

// {"method":...,"scheme":...,"host":...,"path":...,"header":{...}}: members in this order, no
// white space, names sorted, strings escaped as in every message of the tunnel.
std::string encodeRequestHead(const RequestHead& h);
Result<RequestHead> decodeRequestHead(std::string_view text);

// {"status":N,"header":{...}}.
std::string encodeAnswerHead(const AnswerHead& h);
// The same text from the fields as they stand, without a map built first.
std::string encodeAnswerHead(std::int64_t status, const headerFields& header);
Result<AnswerHead> decodeAnswerHead(std::string_view text);

}  // namespace protocol::stream
