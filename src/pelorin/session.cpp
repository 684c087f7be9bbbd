#include "pelorin/session.h"

// Placeholder until the tunnel session lands.
Error run(const std::string&, const std::string&, const std::string&, const net::url&,
          tunnelStats&) {
  return Error{"tunnel session not built yet"};
}
