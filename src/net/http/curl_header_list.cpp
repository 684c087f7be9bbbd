#include "net/http/curl_header_list.h"

#include <curl/curl.h>

#include <algorithm>
#include <new>

#include "net/http/http_headers.h"

namespace net {

namespace {

// Room for the lines of a usual request, so that the buffer rarely grows.
constexpr std::size_t usualText = 1024;
constexpr std::size_t usualLines = 16;

}  // namespace

curlHeaderList::curlHeaderList() {
  try {
    text_.reserve(usualText);
    starts_.reserve(usualLines);
  } catch (const std::bad_alloc&) {
    ok_ = false;
  }
}

curlHeaderList::~curlHeaderList() = default;

void curlHeaderList::add(std::string_view name, std::string_view value) {
  value = trimOWS(value);
  if (value.empty()) {
    append({name, ";"});
  } else {
    append({name, ": ", value});
  }
}

void curlHeaderList::addLine(std::string_view line) {
  append({line});
}

void curlHeaderList::append(std::initializer_list<std::string_view> pieces) {
  if (!ok_) return;
  const std::size_t start = text_.size();
  std::size_t n = 0;
  for (auto piece : pieces) n += piece.size();
  try {
    starts_.push_back(start);
    // The line and its NUL in one step; the size is ours, not the callback's.
    text_.resize_and_overwrite(start + n + 1, [&](char* p, std::size_t) {
      char* at = p + start;
      for (auto piece : pieces) at = std::copy(piece.begin(), piece.end(), at);
      *at = '\0';
      return start + n + 1;
    });
  } catch (const std::bad_alloc&) {
    ok_ = false;
    return;
  }
  linked_ = false;
  // "name: value" and "name;" (sent as "name:") take a line; a bare "name:" sends nothing.
  if (n > 0 && text_[start + n - 1] != ':') wireBytes_ += n + 2;
}

void curlHeaderList::appendWire(std::string& head) const {
  for (std::size_t i = 0; i < starts_.size(); ++i) {
    // Each line ends with the NUL before the next one's start (or the text's end).
    const std::size_t end = (i + 1 < starts_.size() ? starts_[i + 1] : text_.size()) - 1;
    std::string_view line(text_.data() + starts_[i], end - starts_[i]);
    if (line.empty() || line.back() == ':') continue;
    if (line.back() == ';') {
      head.append(line.substr(0, line.size() - 1)).append(":\r\n");
    } else {
      head.append(line).append("\r\n");
    }
  }
}

void curlHeaderList::link() const {
  if (linked_ || !ok_) return;
  nodes_.reset(new (std::nothrow) curl_slist[starts_.size()]);
  if (nodes_ == nullptr) {
    ok_ = false;
    return;
  }
  for (std::size_t i = 0; i < starts_.size(); ++i) {
    nodes_[i].data = const_cast<char*>(text_.data() + starts_[i]);
    nodes_[i].next = i + 1 < starts_.size() ? &nodes_[i + 1] : nullptr;
  }
  linked_ = true;
}

curl_slist* curlHeaderList::get() const {
  if (starts_.empty()) return nullptr;
  link();
  return ok_ ? nodes_.get() : nullptr;
}

}  // namespace net
