// pelorin-server: the tunnel server for pelorin clients.

#include <iostream>
#include <string>
#include <vector>

#include "server/server.h"
#include "server/settings.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  server::serverSettings settings;
  switch (server::loadSettings(args, settings, std::cout, std::cerr)) {
    case server::startOutcome::help:
    case server::startOutcome::version:
      return 0;
    case server::startOutcome::badFlags:
      return 2;
    case server::startOutcome::badConfig:
      return 1;
    case server::startOutcome::ok:
      break;
  }
  return server::runServer(settings);
}
