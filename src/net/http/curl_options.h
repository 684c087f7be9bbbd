#pragma once

// For the .cpp files of src/net that drive libcurl; includes curl's header.

#include <curl/curl.h>

#include <string>

#include "net/http/trust_roots.h"

namespace net {

// Sets options on one easy handle and keeps the first refusal: a request is never sent with
// an option silently missing (libcurl refuses, for one, any text over 8,000,000 bytes).
class curlOptions {
 public:
  explicit curlOptions(CURL* h) : h_(h) {}

  template <class T>
  curlOptions& set(CURLoption option, T value) {
    if (rc_ == CURLE_OK) rc_ = curl_easy_setopt(h_, option, value);
    return *this;
  }
  // Trust exactly the roots given: a bundle or directory named there replaces libcurl's
  // compiled-in one, for the target and for an https proxy alike.
  curlOptions& trust(const trustRoots& roots);

  bool ok() const { return rc_ == CURLE_OK; }
  CURLcode result() const { return rc_; }

 private:
  CURL* h_;
  CURLcode rc_ = CURLE_OK;
};

// curl's failure text: the handle's error buffer when it holds one, else the code's text.
std::string curlCause(CURLcode rc, const char* errorBuffer);

}  // namespace net
