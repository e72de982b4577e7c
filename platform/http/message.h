// The request and response values that handlers see. Handlers are plain
// synchronous functions `void(ResponseWriter&, const Request&)`, or
// coroutines of the same shape (AsyncHandler) for answers that wait on
// someone else's machine without holding a thread: they never touch sockets,
// so tests call them with values in memory. The server
// (platform/http/server.h) fills Request from the wire and writes whatever the
// handler left in ResponseWriter once the handler returns (or its coroutine
// ends).
// Thread safety: values; one request is used by one thread at a time.
#pragma once

// <utility> first: Boost 1.74's awaitable.hpp uses std::exchange without it.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/exec/cancel.h"

namespace hg::http {

using Header = std::pair<std::string, std::string>;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The most pairs a query string, and the most fields a form body, may hold;
// the server answers a request with more 400 before any handler sees it.
inline constexpr std::size_t kMaxFields = 3000;

// A request's query pairs and form fields, parsed once.
struct ParsedFields {
  Fields query;
  Fields form;  // the body's form data; empty when the body is not a form
};

struct Request {
  std::string method;                  // as sent, e.g. "GET"
  std::string target;                  // the raw request target
  std::string path;                    // percent-decoded path, without the query
  std::string rawQuery;                // the text after "?", undecoded
  std::string urlHost;                 // host of an absolute-form target ("http://h/x"), else ""
  std::vector<Header> headers;         // in arrival order
  std::string body;
  std::map<std::string, std::string, std::less<>> vars;  // route variables ("{user}")
  // Set by parseFields(); every read of the query or the form then uses it.
  // Unset (no query and no body, or a request built in memory), each read
  // runs parseFields()'s parse of its text afresh.
  std::shared_ptr<const ParsedFields> parsed;
  // Fires when the client goes away while its answer is awaited; set by the
  // server for asynchronous and blocking handlers (for a blocking one it is
  // also the thread's current token), else unset. Asynchronous calls made
  // for the request take it (platform/exec/cancel.h).
  std::shared_ptr<exec::CancelToken> cancel;
  // The client's machine (netaddr::machineKey): the socket peer's, or, when
  // the peer is a trusted proxy, the one its forwarding header names. Set
  // by the server; "" for requests built in memory.
  std::string client;

  // Parses the query and the form body once and keeps them in `parsed`.
  // False when the query holds more than kMaxFields pairs or the form more
  // than kMaxFields fields; `parsed` then stays unset.
  bool parseFields();
  // The query's pairs and the form body's fields, in order.
  Fields queryFields() const;
  Fields formFields() const;

  // First header of that name, compared without regard to case; "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The request's host: urlHost when the target carried one, else the Host header.
  std::string host() const;
  // First value of a query parameter, decoded; "" when absent.
  std::string query(std::string_view name) const;
  // First value of a form field: the body's form data (URL-encoded or
  // multipart/form-data, by Content-Type) first, else the query; "" when absent.
  std::string formValue(std::string_view name) const;
  // A route variable; "" when absent.
  std::string var(std::string_view name) const;
};

// Parses "a=1&b=2" into ordered pairs, decoding "+" and %XX; a pair with a
// malformed escape or a ";" is dropped. None once more than maxPairs pairs
// are seen. The one parser of queries and URL-encoded forms (parseFields).
std::optional<Fields> parseQueryBounded(std::string_view raw, std::size_t maxPairs);
// Decodes %XX (and "+" as blank when plusAsSpace); malformed escapes stay as they are.
std::string unescape(std::string_view s, bool plusAsSpace);
// The same, but a "%" not followed by two hex digits is an error (none).
std::optional<std::string> unescapeStrict(std::string_view s, bool plusAsSpace);

class ResponseWriter {
 public:
  // Sets (replaces) a header; the canonical name form is applied on the wire.
  void setHeader(std::string_view name, std::string_view value);
  void addHeader(std::string_view name, std::string_view value);
  void delHeader(std::string_view name);
  std::string header(std::string_view name) const;
  const std::vector<Header>& headers() const { return headers_; }

  // The status; only the first call counts. Defaults to 200 on first write.
  void writeHeader(int status);
  void write(std::string_view data);
  // The same; a whole first body is taken over without a copy.
  void write(std::string&& data);
  void write(const char* data) { write(std::string_view(data)); }
  // A whole first body that is shared and never changes (an answer kept
  // ready): the server writes it to the socket from where it lies. Any
  // later write copies it into a body of the writer's own first.
  void write(std::shared_ptr<const std::string> data);

  int status() const { return status_ ? status_ : 200; }
  bool wroteHeader() const { return status_ != 0; }
  const std::string& body() const { return shared_ ? *shared_ : body_; }
  // The shared body given to write(), or null.
  const std::shared_ptr<const std::string>& sharedBody() const { return shared_; }
  // Hands the shared body over (the writer holds none after).
  std::shared_ptr<const std::string> takeSharedBody() { return std::move(shared_); }

  // Runs fn after the answer has been written to the client (or dropped
  // because the connection failed). Used to start background work that must
  // follow the answer. fn must not block.
  void afterWrite(std::function<void()> fn) { after_.push_back(std::move(fn)); }
  std::vector<std::function<void()>> takeAfterWrite() { return std::move(after_); }

 private:
  std::vector<Header> headers_;
  int status_ = 0;
  std::string body_;
  std::shared_ptr<const std::string> shared_;
  std::vector<std::function<void()>> after_;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// A handler that starts its work and suspends while it waits (co_await on
// asynchronous calls), so a waiting request holds no thread. The server runs
// it as a coroutine on the request's io thread, keeps the writer, the request
// and the handler object itself (a lambda's captures) alive until it ends, then writes the writer as for a Handler. It
// must never block. When the client goes away Request::cancel fires: the asynchronous calls given that token end with
// their cancellation error.
using AsyncHandler = std::function<boost::asio::awaitable<void>(ResponseWriter&, const Request&)>;

// A step run before a request's handler (Dispatch::before).
using BeforeHandler = void (*)(ResponseWriter&, const Request&);

// How the server runs one request: the handler, and whether it may block
// (then it runs on the blocking executor rather than an io thread); or,
// when `async` is set, that coroutine instead (handler and mayBlock unused).
struct Dispatch {
  Handler handler;
  bool mayBlock = false;
  AsyncHandler async;
  // The answer when a bound refuses the request (its client holds its share
  // of requests in flight); empty: 503 "Service Unavailable".
  Handler refuse;
  // Runs first, before handler or async (not before refuse), on the thread
  // that runs them: a layer in front of the router (cors) adds its headers
  // here rather than wrapping each request's handler.
  BeforeHandler before = nullptr;
};
// Picks the Dispatch for a request; may fill r.vars. The server's entry.
using Dispatcher = std::function<Dispatch(Request& r)>;

// A plain-text error answer: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status, the text and one line feed.
void httpError(ResponseWriter& w, std::string_view text, int status);
// The same answer with exactly the text as body, no line feed after it.
void plainText(ResponseWriter& w, std::string_view text, int status);

// A redirect with the status (301, 303, ...) and Location; GET and HEAD get a
// short HTML body naming the target, as browsers expect.
void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

// The reason phrase of a status code ("See Other"); "" for unknown codes.
std::string_view statusText(int status);
// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string htmlEscape(std::string_view s);

}  // namespace hg::http
