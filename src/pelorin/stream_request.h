#pragma once

#include <string_view>

#include "base/error.h"
#include "net/http/http_client.h"
#include "net/url/url.h"
#include "protocol/stream_heads.h"

// The request a stream's head asks of the app. Built as a base request is forwarded (the
// target from the local URL and the head's path, Host from the local URL, the fields as sent
// with X-Forwarded-Host and X-Tunnel-Subdomain set), but passed on as it came: no redirect
// followed, nothing added or decoded, an upgrade with its Upgrade and Connection fields.
// With end the head brought the whole body (firstPiece, perhaps empty), which goes with its
// length; otherwise the body is fed as it arrives, framed by the head's Content-Length when
// it has one, else chunked, and firstPiece is the caller's to feed.
Result<net::httpRequest> streamRequest(const net::url& local, protocol::stream::RequestHead head,
                                       std::string_view firstPiece, bool end);
