#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "net/http/body_sink.h"
#include "net/http/head_fields.h"
#include "net/http/http_client.h"

namespace net {

// The consumer of a whole-body answer: keeps the head and gathers every piece into one body
// in memory. A body announced by its Content-Length is reserved once, and the transport may
// read straight into the body's memory (room/filled). A body larger than memory allows is
// refused instead of taking the process down. The end and a failure are the hop plan's to
// judge (it knows the failure texts), so this sink records neither.
class gatheringSink final : public answerSink {
 public:
  // Most body memory taken on the strength of a Content-Length alone, room included.
  static constexpr std::size_t maxReserved = std::size_t{32} << 20;

  // room, when given, says how much memory to reserve for a body announced at n bytes: the
  // caller's room to grow the body where it lies. The answer to a HEAD has no body to reserve.
  gatheringSink(bool isHead, answerRoom room) : isHead_(isHead), room_(room) {}

  // Transfer-Encoding is dropped: the body comes de-chunked.
  void head(int status, headFields fields) override;
  void piece(std::string_view bytes) override;
  void end() override {}
  void failed(Error) override {}
  char* room(std::size_t n) override;
  void filled(std::size_t n, std::size_t got) override;
  const std::string* refusal() const override { return refusal_.empty() ? nullptr : &refusal_; }

  int status() const { return status_; }
  headFields& fields() { return fields_; }
  std::string& body() { return body_; }

 private:
  void refuseTooLarge(std::string_view why);

  bool isHead_;
  answerRoom room_;
  int status_ = 0;
  headFields fields_;
  std::string body_;
  std::string refusal_;
};

}  // namespace net
