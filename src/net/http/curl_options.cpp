/*
 * Points an easy handle at the given CA file and directory, leaving libcurl's default wherever a
 * path is empty, and puts a curl result into words.
 */
#include "net/http/curl_options.h"

namespace net {

curlOptions& curlOptions::trust(const trustRoots& roots) {
  if (!roots.caFile.empty()) {
    set(CURLOPT_CAINFO, roots.caFile.c_str());
    set(CURLOPT_PROXY_CAINFO, roots.caFile.c_str());
  }
  if (!roots.caDir.empty()) {
    set(CURLOPT_CAPATH, roots.caDir.c_str());
    set(CURLOPT_PROXY_CAPATH, roots.caDir.c_str());
  }
  return *this;
}

std::string curlCause(CURLcode rc, const char* errorBuffer) {
  if (errorBuffer != nullptr && errorBuffer[0] != '\0') return errorBuffer;
  return curl_easy_strerror(rc);
}

}  // namespace net
