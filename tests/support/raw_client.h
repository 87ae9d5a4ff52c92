#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/unique_fd.h"
#include "tests/support/http_client.h"

namespace vantrel::testing {

// A plain TCP connection to 127.0.0.1, to send what a library client never
// would: pipelined, partial or malformed requests, or none at all.
class RawClient {
 public:
  // receiveBuffer, when set, shrinks the socket's receive buffer before it
  // connects, so that a client that does not read stops the server's writes soon.
  // source, when set, is the local address to connect from (another
  // loopback address, "127.0.0.2", is another client to the server).
  explicit RawClient(std::uint16_t port, int receiveBuffer = 0, std::string_view source = {});

  bool Connected() const { return connected; }

  // Sends all of data; false when the connection failed.
  bool Send(std::string_view data);

  // One response; the body by Content-Length (none for HEAD or a 100).
  // nullopt when the connection ended or 30 s passed first.
  std::optional<HttpReply> Read(bool head = false);

  // True when the server closed the connection (after what was pending).
  bool PeerClosed();

  // Every byte not yet taken by Read, up to the server's close (or 30 s of
  // silence).
  std::string ReadUntilClosed();

  // Receives at most max bytes, waiting up to timeout for the first; the
  // count, 0 on silence, the close or an error.
  std::size_t ReceiveSome(std::size_t max, std::chrono::milliseconds timeout);

  // True when bytes have come that Read has not taken, without waiting.
  bool Answered();

  // Bytes received so far and not yet taken by Read.
  std::size_t Pending() const { return pending.size(); }
  void Discard() { pending.clear(); }

 private:
  bool fill();

  UniqueFd fd;
  bool connected = false;
  std::string pending;
  bool eof = false;
};

}  // namespace vantrel::testing
