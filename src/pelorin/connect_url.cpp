#include "pelorin/connect_url.h"

#include "net/url/url.h"

std::string connectURL(std::string_view server, std::string_view token,
                       std::string_view subdomain) {
  while (server.ends_with('/')) server.remove_suffix(1);
  return std::string(server) + "/connect?token=" + net::queryEscape(token) +
         "&subdomain=" + net::queryEscape(subdomain);
}

std::string beforeQuery(std::string_view url) {
  return std::string(url.substr(0, url.find('?')));
}
