#include "pelorin/stream_request.h"

#include <string>
#include <utility>

#include "pelorin/forward.h"

Result<net::httpRequest> streamRequest(const net::url& local, protocol::stream::RequestHead head,
                                       std::string_view firstPiece, bool end) {
  auto req = net::newRequest(head.Method, targetURL(local, head.Path),
                             end ? std::string(firstPiece) : std::string());
  if (!req) return std::unexpected(req.error());
  // A Host in the map has no effect: the transport writes the local URL's.
  req->header = forwardedHeaders(std::move(head.Header), head.Host);
  req->streamedBody = !end;
  req->transparent = true;
  return req;
}
