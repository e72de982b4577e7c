/*
 * Cuts at the first plus; without one, npos keeps everything.
 */
#include "store/subaddress.h"

namespace hg {

std::string_view subaddressBase(std::string_view name) { return name.substr(0, name.find('+')); }

}  // namespace hg
