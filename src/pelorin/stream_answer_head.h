#pragma once

#include "net/http/head_fields.h"
#include "protocol/stream_heads.h"

// The fields of the answer head a stream carries back to the server, from the head the app
// sent: its fields without the ones that concern only the connection to the app (RFC 9110
// 7.6.1: Connection, Keep-Alive, TE, Trailer, Transfer-Encoding, Upgrade, every Proxy-
// field and every field Connection names). A 101 keeps Upgrade and Connection, which make
// the pipe. Content-Length stays only when it frames the body: a chunked answer has none.
// Kept as fields, as they came, rather than as a map: two allocations a head.
protocol::headerFields streamAnswerFields(int status, const net::headFields& fields);
