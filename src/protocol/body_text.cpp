#include "protocol/body_text.h"

#include "text/base64.h"

namespace protocol {

bodyText bodyText::encode(std::string bytes) {
  bodyText b(text::base64EncodeInPlace(std::move(bytes)));
  b.base64_ = true;
  return b;
}

}  // namespace protocol
