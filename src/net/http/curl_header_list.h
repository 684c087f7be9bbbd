#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct curl_slist;

namespace net {

// The header lines of one request as libcurl takes them (a curl_slist). The lines live in one
// buffer and their nodes in one array, linked when the list is first read after a change:
// three allocations for the whole list instead of two per line.
class curlHeaderList {
 public:
  curlHeaderList();
  curlHeaderList(const curlHeaderList&) = delete;
  curlHeaderList& operator=(const curlHeaderList&) = delete;
  ~curlHeaderList();

  // Adds "name: value", or "name;" which curl sends as a line with an empty value. The
  // value is sent without the blanks around it.
  void add(std::string_view name, std::string_view value);
  // Adds a line as it is; "name:" keeps curl from adding its own header of that name and
  // sends nothing for it.
  void addLine(std::string_view line);

  // The list, linked at the first call after a change; nullptr when it has no lines, or when
  // it could not be built or linked. Valid until the next change.
  curl_slist* get() const;
  std::size_t size() const { return starts_.size(); }
  // Appends the lines as a request head carries them, each ended by CRLF.
  void appendWire(std::string& head) const;
  // The bytes these lines take in the request head, line ends included.
  std::size_t wireBytes() const { return wireBytes_; }
  // False once a line could not be added (out of memory); the list is then incomplete.
  bool ok() const { return ok_; }

 private:
  void append(std::initializer_list<std::string_view> pieces);  // one line
  void link() const;

  std::string text_;                 // every line, each ended by a NUL
  std::vector<std::size_t> starts_;  // where each line starts in text_
  std::size_t wireBytes_ = 0;
  // The nodes over text_, made by the first read after a change.
  mutable std::unique_ptr<curl_slist[]> nodes_;
  mutable bool linked_ = false;
  mutable bool ok_ = true;
};

}  // namespace net
