// The handler the server runs for every request: the checks at the edge, in front of
// the route table, in this order: the Host check, sign-in, the cross-origin check.
#pragma once

#include "config/request_origin.hpp"
#include "config/sign_in.hpp"
#include "platform/http/http.hpp"

namespace config {

// The handler keeps references: all three must outlive the server. `signIn` is null
// when no sign-in is asked for.
http::Handler frontDoor(const http::Router& router, const RequestGuard& guard, SignIn* signIn);

}  // namespace config
