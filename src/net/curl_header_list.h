#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct curl_slist;

namespace net {

// The header lines of one request as libcurl takes them (a curl_slist), built in time linear
// in the number of lines: each line is linked behind the last one, never appended by walking
// the list as curl_slist_append does.
class curlHeaderList {
 public:
  curlHeaderList() = default;
  curlHeaderList(const curlHeaderList&) = delete;
  curlHeaderList& operator=(const curlHeaderList&) = delete;
  ~curlHeaderList();

  // Adds "name: value", or "name;" which curl sends as a line with an empty value. The
  // value is sent without the blanks around it.
  void add(std::string_view name, std::string_view value);
  // Adds a line as it is; "name:" keeps curl from adding its own header of that name and
  // sends nothing for it.
  void addLine(const char* line);

  curl_slist* get() const { return head_; }
  std::size_t size() const { return size_; }
  // The bytes these lines take in the request head, line ends included.
  std::size_t wireBytes() const { return wireBytes_; }
  // False once a line could not be added (out of memory); the list is then incomplete.
  bool ok() const { return ok_; }

 private:
  curl_slist* head_ = nullptr;
  curl_slist* tail_ = nullptr;
  std::size_t size_ = 0;
  std::size_t wireBytes_ = 0;
  bool ok_ = true;
  std::string line_;
};

}  // namespace net
