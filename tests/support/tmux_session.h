#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// tmux on PATH, or "" when it is not installed (tests then skip).
std::string tmuxBinary();

// A private tmux server (its own socket) with one detached session of a fixed size running
// a shell command. The server is killed when the object goes, whatever happened.
class tmuxSession {
 public:
  tmuxSession(int width, int height, const std::string& shellCommand);
  ~tmuxSession();
  tmuxSession(const tmuxSession&) = delete;
  tmuxSession& operator=(const tmuxSession&) = delete;

  // The visible pane, one string per row, trailing spaces removed.
  std::vector<std::string> screen();
  // Keys in tmux's names: "q", "Escape", "C-c", "M-q".
  void sendKeys(const std::vector<std::string>& keys);
  // Pastes text the way a terminal does (bracketed when the program asked for it).
  void paste(const std::string& text);
  void resize(int width, int height);
  // Pipes everything the pane shows from now on into a shell command (tmux pipe-pane).
  void pipePane(const std::string& shellCommand);
  // A tmux format for the pane, e.g. "#{alternate_on}".
  std::string paneFormat(const std::string& format);

  // Polls the pane until pred holds for its screen; false after the timeout.
  bool waitForScreen(const std::function<bool(const std::vector<std::string>&)>& pred,
                     std::chrono::milliseconds timeout);

 private:
  std::string tmux(std::vector<std::string> args);
  std::string socket_;
  std::string socketPath_;
};

}  // namespace testing_support
