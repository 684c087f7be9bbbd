#include "net/curl_header_list.h"

#include <curl/curl.h>

#include <cstring>

#include "net/http_headers.h"

namespace net {

curlHeaderList::~curlHeaderList() {
  curl_slist_free_all(head_);
}

void curlHeaderList::add(std::string_view name, std::string_view value) {
  line_.assign(name);
  value = trimOWS(value);
  if (value.empty()) {
    line_ += ';';
  } else {
    line_ += ": ";
    line_ += value;
  }
  addLine(line_.c_str());
}

void curlHeaderList::addLine(const char* line) {
  if (!ok_) return;
  // A list of one node, linked behind the tail: no walk over the lines already there.
  curl_slist* node = curl_slist_append(nullptr, line);
  if (node == nullptr) {
    ok_ = false;
    return;
  }
  if (tail_ == nullptr) {
    head_ = node;
  } else {
    tail_->next = node;
  }
  tail_ = node;
  ++size_;
  // "name: value" and "name;" (sent as "name:") take a line; a bare "name:" sends nothing.
  std::size_t n = std::strlen(line);
  if (n > 0 && line[n - 1] != ':') wireBytes_ += n + 2;
}

}  // namespace net
