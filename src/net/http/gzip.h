#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace net {

// Streaming gzip decoder for answer bodies: concatenated members are decoded in turn, and
// every member's CRC-32 and length are checked against its trailer.
class gunzipper {
 public:
  gunzipper();
  ~gunzipper();
  gunzipper(const gunzipper&) = delete;
  gunzipper& operator=(const gunzipper&) = delete;

  // Decodes the next piece of compressed input, appending to out. Returns false once the
  // data is found corrupt; nothing more should be fed then, and what it appended is not
  // to be trusted.
  bool feed(std::string_view in, std::string& out);

  // Whether the input fed so far ends where a member ends (or nothing was fed at all): a
  // stream cut short is not complete.
  bool complete() const;

  // Why the data was found corrupt, in zlib's words ("incorrect data check").
  std::string error() const;

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace net
