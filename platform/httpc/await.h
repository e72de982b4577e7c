// The awaitable form of an outbound HTTP call, for coroutines such as
// asynchronous handlers (platform/http/message.h): the coroutine suspends
// while the libcurl engine runs the call, holding no thread, and resumes on
// its own executor with the result. When cancel fires (the client went
// away) the call ends at once with `Get "http://h/": request canceled: the
// client went away`; a token that has fired already ends it before it
// starts. Errors otherwise as perform() (platform/httpc/client.h).
// Thread safety: any coroutine, any number at once.
#pragma once

// <utility> first: Boost 1.74's awaitable.hpp uses std::exchange without it.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "platform/base/result.h"
#include "platform/exec/cancel.h"
#include "platform/httpc/client.h"

namespace hg::httpc {

boost::asio::awaitable<Result<Response>> fetch(Request req, std::shared_ptr<exec::CancelToken> cancel = {});

}  // namespace hg::httpc
