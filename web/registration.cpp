/*
 * Answers at once when registration is open; only when it is closed does it wait for the store to
 * look up the name.
 */
#include "web/registration.h"

#include "core/runtime.h"
#include "store/savename.h"

namespace hg {

boost::asio::awaitable<bool> registrationClosedFor(const Runtime& rt, std::string name, std::string domain,
                                                   std::shared_ptr<exec::CancelToken> cancel) {
  if (rt.s.AllowRegistration) co_return false;
  co_return !(co_await storedName(rt, std::move(name), std::move(domain), std::move(cancel)));
}

}  // namespace hg
