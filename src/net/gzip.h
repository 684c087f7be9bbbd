#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace net {

// Streaming gzip decoder for answer bodies: concatenated members are decoded in turn, and
// whatever was decoded before corrupt data stays in the output.
class gunzipper {
 public:
  gunzipper();
  ~gunzipper();
  gunzipper(const gunzipper&) = delete;
  gunzipper& operator=(const gunzipper&) = delete;

  // Decodes the next piece of compressed input, appending to out. Returns false once the
  // data is found corrupt; nothing more should be fed then.
  bool feed(std::string_view in, std::string& out);

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace net
