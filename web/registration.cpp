#include "web/registration.h"

#include "core/runtime.h"
#include "store/savename.h"

namespace hg {

boost::asio::awaitable<bool> registrationClosedFor(std::string name, std::string domain,
                                                   std::shared_ptr<exec::CancelToken> cancel) {
  if (runtime().s.AllowRegistration) co_return false;
  co_return !(co_await storedName(std::move(name), std::move(domain), std::move(cancel)));
}

}  // namespace hg
