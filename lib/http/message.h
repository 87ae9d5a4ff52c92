#pragma once

// Between Beast's messages and what a handler sees: the Request a handler
// reads, and the response written for the Response it filled.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>

#include "lib/http/handler.h"

namespace vantrel::http::detail {

// A body no route reads: its bytes are dropped as the parser takes them, so
// a request's body is never held, whatever its size.
struct DiscardBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }
  };
};

using BeastRequest = boost::beast::http::request<DiscardBody>;
using BeastResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A request the server answers itself: the status and its text.
struct Refusal {
  int Status = 400;
  std::string_view Text;
};

// What a handler reads of a parsed header; Received is now.
void FillRequest(Request& request, const BeastRequest& header);

// The request target forms a server answers: origin form, absolute form,
// "*", and an authority for CONNECT.
bool ValidTarget(std::string_view method, std::string_view target);

// The message written for a handler's Response. The framing is the server's:
// the body goes whole with its length (HEAD: the length only). Keep-alive is
// dropped when the handler asked to close; the message's keep_alive() tells.
BeastResponse BuildResponse(Response& response, unsigned version, bool head, bool keepAlive);

// How the server answers a request it could not read; nullopt when it just
// closes (the client went away or sent nothing). received is what was read
// of the request, for the version of a request line the parser refused: a
// major version of 2 or more answers 505. inBody: the error came while the
// body was read, where running out of room means the body is too large.
std::optional<Refusal> ReadErrorStatus(const boost::beast::error_code& ec, std::string_view received,
                                       bool inBody = false);

// The framing rules the parser leaves to us, checked once the header is
// read: Transfer-Encoding only with chunked as its last and only chunked
// coding, and never in HTTP/1.0; exactly one Host in HTTP/1.1, at most one
// before, and a valid uri-host[:port] (empty host and empty port allowed).
// Otherwise a body could be taken for the next request by one reader and
// not by another. nullopt when the request may be served.
std::optional<Refusal> FramingStatus(const BeastRequest& header);

// Whether a Host field's value is uri-host [ ":" port ] (RFC 3986).
bool ValidHost(std::string_view host);

// Rewrites a complete request line ending in "HTTP/1.x", x from 2 to 9, to
// "HTTP/1.1" in place: a later minor version of HTTP/1 is served as 1.1,
// which the parser would refuse. False while the line is not complete yet.
bool PatchMinorVersion(char* data, std::size_t size);

}  // namespace vantrel::http::detail
