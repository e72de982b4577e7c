// exceptionText(e): the text of an exception caught as an exception_ptr
// (one that crossed a coroutine or a thread): what() of a std::exception,
// else "unknown exception". For the one log line of a failure that no
// caller can take as a Result.
// Thread safety: any thread.
#pragma once

#include <exception>
#include <string>

namespace hg {

inline std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace hg
