// pelorin-server: the tunnel server for pelorin clients.

#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "server/server.h"
#include "server/settings.h"

int main(int argc, char** argv) {
  // Bodies are large and short-lived: each one above 256 KiB gets a mapping of its own, given
  // back to the system when it is let go, so that the server's memory follows what its budget
  // for bodies counts. Left alone, the allocator raises this threshold after the first large
  // free and keeps freed bodies in its heaps, where they stay resident.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);  // NOLINT(concurrency-mt-unsafe): before any thread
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
