#pragma once

// The client's parts on an event loop of their own, as a session has them on its loop: the
// loop winds down when the part goes.

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/http/http_client.h"
#include "net/ws/websocket.h"

namespace testing_support {

Result<std::shared_ptr<net::websocket::connection>> dialOnOwnLoop(
    const std::string& url, const net::websocket::dialOptions& opts = {});

std::shared_ptr<net::httpClient> clientOnOwnLoop(std::chrono::milliseconds limit);

// The session's own client (its limit and user agent).
std::shared_ptr<net::httpClient> sessionClientOnOwnLoop();

}  // namespace testing_support
