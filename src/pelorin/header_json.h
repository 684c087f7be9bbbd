#pragma once

#include <string>

#include "net/http/head_fields.h"

// Appends an answer's header fields as the JSON object a tunnel message carries (members are
// arrays of strings): byte for byte what the message encoder writes for the same fields as a
// map (net::headFields::toMap), without the map between.
void appendHeaderJSON(std::string& out, const net::headFields& fields);
