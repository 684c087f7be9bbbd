#include "net/http/gzip.h"

#include <zlib.h>

#include <algorithm>

namespace net {

struct gunzipper::state {
  z_stream z{};
  bool ok = false;
  bool fed = false;          // some input has arrived
  bool memberEnded = false;  // the last member's trailer has been checked
  std::string error;
};

gunzipper::gunzipper() : s_(std::make_unique<state>()) {
  // 16 + MAX_WBITS: gzip framing, whose trailer (CRC-32 and length) inflate verifies.
  s_->ok = inflateInit2(&s_->z, 16 + MAX_WBITS) == Z_OK;
  if (!s_->ok) s_->error = "cannot start the decoder";
}

gunzipper::~gunzipper() {
  inflateEnd(&s_->z);
}

bool gunzipper::feed(std::string_view in, std::string& out) {
  z_stream& z = s_->z;
  if (!s_->ok) return false;
  if (!in.empty()) s_->fed = true;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  while (z.avail_in > 0) {
    if (s_->memberEnded) {
      // Another member follows the previous one.
      inflateReset(&z);
      s_->memberEnded = false;
    }
    std::size_t used = out.size();
    std::size_t room = std::max<std::size_t>(64 * 1024, std::size_t{z.avail_in} * 4);
    room = std::min<std::size_t>(room, 1u << 30);
    if (out.capacity() - used < room) out.reserve(std::max(out.capacity() * 2, used + room));
    int rc = Z_OK;
    // inflate writes the room itself: nothing is filled first.
    out.resize_and_overwrite(used + room, [&](char* d, std::size_t) {
      z.next_out = reinterpret_cast<Bytef*>(d + used);
      z.avail_out = static_cast<uInt>(room);
      rc = inflate(&z, Z_NO_FLUSH);
      return used + room - z.avail_out;
    });
    if (rc == Z_STREAM_END) {
      s_->memberEnded = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      s_->ok = false;
      s_->error = z.msg != nullptr ? z.msg : "invalid data";
      return false;
    }
  }
  return true;
}

bool gunzipper::complete() const {
  return s_->ok && (!s_->fed || s_->memberEnded);
}

std::string gunzipper::error() const {
  if (!s_->ok) return s_->error;
  if (!complete()) return "unexpected end of data";
  return "";
}

}  // namespace net
