#pragma once

// The dashboard as a model of the terminal event loop: it never changes; every frame is
// drawn from the shared statistics record and the clock.

#include <chrono>
#include <string>
#include <utility>

#include "pelorin/stats.h"
#include "term/program.h"

// The refresh timer fired at this moment; only its arrival matters.
struct tickMsg {
  std::chrono::system_clock::time_point at;
};

inline constexpr std::chrono::milliseconds refreshInterval{500};

struct dashboardModel {
  tunnelStats* stats = nullptr;  // owned by start-up for the life of the process
  bool debug = false;

  // The first refresh timer.
  term::command Init() const;
  // Quit for "q", "esc" and "ctrl+c"; a new refresh timer for each tick; else nothing.
  std::pair<dashboardModel, term::command> Update(const term::message& msg) const;
  // The frame for this moment, in the colours standard output can show.
  std::string View() const;

  bool operator==(const dashboardModel&) const = default;
};
