// Whether a form route (the registration form, the easy API) may go on to
// save name@domain: with registration open (ALLOW_REGISTRATION) always; with
// it closed only for a name that already holds a record, so that an address
// once registered can still be changed. Each route answers the refusal in
// its own way, from kRegistrationClosed. The store read runs on the blocking
// executor (storedName); any number of calls at once.
#pragma once

// <utility> first: Boost 1.74's awaitable.hpp uses std::exchange without it.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "platform/exec/cancel.h"

namespace hg {

inline constexpr std::string_view kRegistrationClosed =
    "Registration has been deactivated by adminsitrator for this domain";

// True when registration is closed and name@domain holds no record yet.
// rt is the installed runtime (never freed); cancel is the request's token.
boost::asio::awaitable<bool> registrationClosedFor(const Runtime& rt, std::string name, std::string domain,
                                                   std::shared_ptr<exec::CancelToken> cancel);

}  // namespace hg
