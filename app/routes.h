// The route table: which path, method and setting lead to which handler.
#pragma once

#include "platform/http/router.h"

namespace hg {

// Registers every route that the settings allow, in table order.
void registerRoutes(http::Router& router);

}  // namespace hg
