#pragma once

// A local app on 127.0.0.1 with the streams a browser page opens: /ws is a WebSocket that
// echoes every message as it came (text as text, binary as binary), /events an event stream
// that sends the events "one", "two" and "three" a tenth of a second apart and then stays open
// until the visitor goes. Other paths are the pages given, or 404. One thread per connection;
// everything is closed when the object goes.
//
//   peers::streamApp app;
//   app.page("/streams.html", html);
//   ... a browser loads app.url() + "/streams.html" ...

#include <cstdint>
#include <memory>
#include <string>

namespace peers {

class streamApp {
 public:
  streamApp();
  ~streamApp();
  streamApp(const streamApp&) = delete;
  streamApp& operator=(const streamApp&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"

  // Serves body as text/html at path.
  void page(std::string path, std::string body);

  // How many WebSocket messages were echoed, and event streams begun (their head sent).
  int echoed() const;
  int eventStreamsSent() const;

 private:
  struct state;
  std::shared_ptr<state> s_;
};

}  // namespace peers
