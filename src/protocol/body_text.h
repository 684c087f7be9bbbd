#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace protocol {

// A Response's body as the message carries it: base64 text. Text that encode() wrote is known
// to need no JSON escaping and goes into the message as it is, unscanned (a scan of a 13 MiB
// body cost as much as a sixth of forwarding it); any other text is checked and escaped as a
// string must be.
class bodyText {
 public:
  bodyText() = default;
  bodyText(std::string text) : text_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  bodyText(const char* text) : text_(text) {}             // NOLINT(google-explicit-constructor)

  // The base64 encoding of bytes, written over them.
  static bodyText encode(std::string bytes);

  const std::string& text() const { return text_; }
  operator std::string_view() const { return text_; }  // NOLINT(google-explicit-constructor)
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }
  // Whether the text is written into a message as it is, without escapes.
  bool isBase64() const { return base64_; }
  // Takes the text out, leaving the body empty.
  std::string release() {
    base64_ = false;
    return std::exchange(text_, {});
  }

  // One for each kind of text it meets, so that none needs a conversion to choose.
  friend bool operator==(const bodyText& a, const bodyText& b) { return a.text_ == b.text_; }
  friend bool operator==(const bodyText& a, const std::string& b) { return a.text_ == b; }
  friend bool operator==(const bodyText& a, std::string_view b) { return a.text_ == b; }
  friend bool operator==(const bodyText& a, const char* b) { return a.text_ == b; }

 private:
  std::string text_;
  bool base64_ = false;  // written by encode()
};

}  // namespace protocol
