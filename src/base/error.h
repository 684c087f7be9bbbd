#pragma once

#include <expected>
#include <string>
#include <utility>

// A failure as the user will read it: the text is shown unchanged on the dashboard.
struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}
