// What the server reads off and writes onto a connection, without sockets:
// the request parser with its header field bound, the request target
// split, the body framing check, and the head of an answer (status line,
// headers, Content-Type sniffed when missing, Content-Length, Date,
// Connection). Used by the session (session.h); internal to hg_http.
// Thread safety: functions of their arguments; httpDate() keeps one cached
// text per thread. A parser is used by one session at a time.
#pragma once

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/message.h"

namespace hg::http {

namespace bhttp = boost::beast::http;

// Beast's request parser, except that a header field whose name or value
// Beast's header storage cannot hold (65,534 bytes and more) stops the read
// with header_limit (answered 431) instead of throwing out of the io loop.
class RequestParser : public bhttp::request_parser<bhttp::string_body> {
  static constexpr std::size_t kMaxFieldBytes = 65533;

  void on_field_impl(bhttp::field name, std::string_view nameString, std::string_view value,
                     boost::system::error_code& ec) override;
};
using RequestMessage = RequestParser::value_type;

// t without leading and trailing blanks and tabs.
std::string_view trimBlanks(std::string_view t);
// Whether the comma-separated list holds token, compared without regard to
// ASCII case and surrounding blanks ("keep-alive, Close" holds "close").
bool containsTokenFold(std::string_view list, std::string_view token);

// Splits the request target into path, raw query and the host of an
// absolute-form target. Errors (false): a target of another form, a bad
// escape in the path.
bool parseTarget(std::string_view target, Request& r);

// True when the request carries Transfer-Encoding and its last coding is not
// "chunked": the body's length is then unknown, and reading it as bodiless
// would let the body pass as a request of its own.
bool bodyLengthUnknown(const RequestMessage& msg);

// "Mon, 02 Jan 2006 15:04:05 GMT", independent of the C locale; formatted
// once per second and thread.
const std::string& httpDate();

// How an answer goes out on its connection.
struct AnswerShape {
  bool is11 = true;       // "HTTP/1.1" status line, else "HTTP/1.0"
  bool close = false;     // the connection closes after this answer
  bool headOnly = false;  // a HEAD request: the headers without the body
};

// Writes w's answer into out (cleared first, its capacity kept): status line
// and headers, then the body unless it is not sent (HEAD, 1xx, 204, 304) or
// is shared. Returns whether w's shared body goes out after out.
// Connection, Content-Length and Transfer-Encoding set by the handler, and
// header lines with line breaks, never reach the wire.
bool writeAnswer(std::string& out, const ResponseWriter& w, AnswerShape shape);

}  // namespace hg::http
