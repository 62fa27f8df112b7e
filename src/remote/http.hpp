#pragma once
// The phone server's requests and answers as the router sees them, whichever protocol carried
// them (HTTP/2 or HTTP/1.1): the transport (https_server) fills a Request from the wire and
// writes the Response back.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace mv::remote {

// One header of a request or an answer.
struct Header {
  std::string name;  // lower case
  std::string value;
};

// One request as the transport read it; the handler owns it from then on.
struct Request {
  std::string method;           // "GET", "POST", ...
  std::string path;             // the target without its query
  std::string query;            // without the "?"
  std::vector<Header> headers;  // values trimmed of blanks, in the order they came
  std::string body;             // at most kBodyLimit bytes
  boost::asio::ip::address peer;
  std::uint16_t peer_port = 0;
  std::optional<std::uint64_t> content_length;  // as the head declared it

  // The first header of that (lower-case) name.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& h : headers)
      if (h.name == name) return std::string_view(h.value);
    return std::nullopt;
  }
};

// The body of an answer that is sent as it is made (a stream of server-sent events): the handler
// keeps the writer and pushes pieces from any thread; end() finishes the answer. closed() turns
// true once the client has gone or the server stops, and pieces pushed then are dropped.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;  // the transport keeps its own writer alive while it needs it
  virtual void push(std::string piece) = 0;
  virtual void end() = 0;
  virtual bool closed() const = 0;
};
// Starts a streamed body; called once, on a server thread, with the answer's writer.
using BodyStream = std::function<void(std::shared_ptr<BodyWriter>)>;

// One answer: status, headers and one of three bodies (body, stored or stream).
struct Response {
  unsigned status = 200;        // content-length and transfer-encoding are the transport's own
  std::vector<Header> headers;  // names in lower case
  std::string body;
  // When set, the body is these bytes instead (they live as long as the program: a stored file).
  std::string_view stored;
  // When set, the body is streamed instead: called with the writer once the head is out
  // (HTTP/1.1 chunks, HTTP/2 deferred data).
  BodyStream stream;

  // The status with no header and no body.
  static Response empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
  }
  // The bytes of a body that is not streamed (a view of this answer's own).
  std::string_view bytes() const { return stored.data() ? stored : std::string_view(body); }
  // Sets a header, replacing every earlier one of the same name.
  void set(std::string_view name, std::string value) {
    std::erase_if(headers, [&](const Header& h) { return h.name == name; });
    headers.push_back({std::string(name), std::move(value)});
  }
  // The first header of that (lower-case) name.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& h : headers)
      if (h.name == name) return std::string_view(h.value);
    return std::nullopt;
  }
};

// Hands the answer back; called exactly once, from any thread.
using Respond = std::function<void(Response)>;

// The transport's view of the router: a look at the head alone (an answer refuses the request
// before its body is read), then the whole request.
struct Handler {
  std::function<std::optional<Response>(const Request& head)> check_head;  // on a server thread; must not block
  std::function<void(Request, Respond)> handle;                            // the same
};

// The largest request body the phone server reads.
inline constexpr std::size_t kBodyLimit = 262'144;

}  // namespace mv::remote
