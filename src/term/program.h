#pragma once

// A small full-screen terminal event loop: a model with Init/Update/View, commands that run
// on tasks of their own, key and window-size messages, a line-diff renderer, and the
// terminal handed back as it was found on every way out.

#include <any>
#include <chrono>
#include <concepts>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/error.h"

namespace term {

// Any value can be a message; the loop's own are below.
using message = std::any;

// A key press, named by its key text ("q", "esc", "ctrl+c", "alt+q", "[pasted]").
struct keyMsg {
  std::string key;
};

// The terminal's size, sent at start and whenever it changes.
struct windowSizeMsg {
  int width = 0;
  int height = 0;
};

// Asks the loop to end after one last frame.
struct quitMsg {};

// Work for the loop to run on a task of its own. What it returns (if anything) is queued as
// the next message. It must return soon once stop is requested.
using command = std::function<message(std::stop_token)>;

command quit();

// A one-shot timer that starts now and, after d, produces fn(the firing time).
command tick(std::chrono::nanoseconds d,
             std::function<message(std::chrono::system_clock::time_point)> fn);

struct options {
  bool altScreen = false;
  bool bracketedPaste = true;
  // SIGINT ends at once without a last frame; SIGTERM and SIGHUP end like quit.
  bool catchSignals = true;
  // -1: standard input when it is a terminal, otherwise /dev/tty.
  int inputFd = -1;
  int outputFd = 1;
  std::chrono::nanoseconds frameInterval = std::chrono::nanoseconds(1'000'000'000 / 60);
  // How long a lone ESC waits for the rest of an escape sequence before it counts as "esc".
  std::chrono::milliseconds escTimeout{50};
};

// inputLost: the terminal went away (or reading keys failed) after the loop had started.
enum class endReason { quit, interrupted, inputLost };

// The model seen through three functions; run() below builds them from a value model.
struct modelFunctions {
  std::function<command()> init;
  std::function<command(const message&)> update;
  std::function<std::string()> view;
};

// Runs the loop until quit, a signal or a failure to read keys. Fails, before drawing
// anything, only when the terminal cannot be taken over: no terminal to read keys from, an
// output that is no terminal, or modes that cannot be set.
Result<endReason> runProgram(const modelFunctions& model, const options& opts);

// A model is a value: Update returns the next model together with a command.
template <class M>
concept valueModel = requires(const M m, const message& msg) {
  { m.Init() } -> std::convertible_to<command>;
  { m.Update(msg) } -> std::convertible_to<std::pair<M, command>>;
  { m.View() } -> std::convertible_to<std::string>;
};

template <valueModel M>
Result<endReason> run(M initial, const options& opts) {
  std::optional<M> current(std::move(initial));
  return runProgram({[&] { return current->Init(); },
                     [&](const message& msg) {
                       auto [next, cmd] = current->Update(msg);
                       current.emplace(std::move(next));
                       return cmd;
                     },
                     [&] { return current->View(); }},
                    opts);
}

}  // namespace term
