#pragma once

#include <exception>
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

// What an exception that escaped a library call says, for the error value that takes its
// place: nothing escapes a thread of ours.
inline std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}
