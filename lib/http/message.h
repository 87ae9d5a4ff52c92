#pragma once

// Between Beast's messages and what a handler sees: the Request a handler
// reads, and the response written for the Response it filled.

#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "lib/http/handler.h"

namespace vantrel::http::detail {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
using BeastResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Moves what a handler reads out of a parsed message.
void FillRequest(Request& request, BeastRequest&& message);

// The request target forms a server answers: origin form, absolute form,
// "*", and an authority for CONNECT.
bool ValidTarget(std::string_view method, std::string_view target);

// The message written for a handler's Response. The framing is the server's:
// the body goes whole with its length (HEAD: the length only). keepAlive is
// cleared when the handler asked to close.
BeastResponse BuildResponse(Response& response, unsigned version, bool head, bool& keepAlive);

// The status the server answers a request it could not read with, and its
// text; 0 when it just closes (the client went away or sent nothing).
// received is what was read of the request, for the version of a request
// line the parser refused: a major version of 2 or more answers 505.
int ReadErrorStatus(const boost::beast::error_code& ec, std::string_view received, std::string_view& text);

// The framing rules the parser leaves to us, checked once the header is
// read: Transfer-Encoding only with chunked as its last and only chunked
// coding, and never in HTTP/1.0; exactly one Host in HTTP/1.1, at most one
// before. Otherwise a body could be taken for the next request by one
// reader and not by another. 0 when the request may be served; else 400 and
// its text.
int FramingStatus(const BeastRequest& header, std::string_view& text);

}  // namespace vantrel::http::detail
