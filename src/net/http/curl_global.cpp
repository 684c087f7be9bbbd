#include "net/http/curl_global.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <mutex>

namespace net {

namespace {

// On a normal exit OpenSSL frees the per-thread state of every thread. A thread still ending
// then (a client loop's thread finishing the exchanges in flight when its session ended)
// frees its own state again: a double free. The client ends with _Exit, but a test
// program returns from main. Asked before anything else starts OpenSSL, it leaves that memory
// to the system instead.
[[maybe_unused]] const bool openSSLWithoutExitCleanup = [] {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}();

}  // namespace

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace net
