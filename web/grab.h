// The registration form's target ("/grab", any method): the posted form
// becomes a user record saved through SaveName, answered with the success
// page. Every failure (missing name or kind, no domain while several are
// served, registration off for a new name, a wrong PIN, a backend without a
// test invoice) is status 500 with the index page again: the failure in
// words above the form, the typed fields kept except secrets. A body above
// kMaxGrabBody: 413, nothing read.
// handleGrabAsync is the asynchronous handler (the profile, the picture and
// the test invoice awaited without a thread; store reads and the write on
// the blocking executor). Thread safety: any number at once (saves
// serialise per key).
#pragma once

// <utility> first: Boost 1.74's awaitable.hpp uses std::exchange without it.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <cstddef>

#include "platform/http/message.h"

namespace hg {

// A registration form is a few hundred bytes; nothing a person types into
// it comes near this.
inline constexpr std::size_t kMaxGrabBody = 64 * 1024;

boost::asio::awaitable<void> handleGrabAsync(http::ResponseWriter& w, const http::Request& r);

}  // namespace hg
