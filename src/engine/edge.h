// What a listen endpoint checks of every connection before any TLS work or dial: the PROXY
// header it expects first from load balancers (`listen.proxy-protocol`, `listen.proxy-from`),
// and the client addresses it admits (`listen.allow-from`, `listen.deny-from`), checked on the
// effective client: the header's source once a header named one, else the peer.
//
// These keys belong to the endpoint: they are read from the tunnel, and checkEdge is the one
// place that decodes them; an endpoint shared by server name checks its first tunnel's, which
// its other tunnels must equal (tls/endpoints.h).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "config/records.h"
#include "console/status.h"
#include "engine/sockets.h"
#include "ops/address_list.h"
#include "ops/proxy_header.h"
#include "util/error.h"

namespace kavrik::engine {

struct ListenEdge {
  ops::ProxyExpect proxy = ops::ProxyExpect::None;
  ops::AddressList proxyFrom;  // empty: every peer sends a header
  ops::AddressList allowFrom;  // empty: every client
  ops::AddressList denyFrom;
  int32_t timeout = 0;  // `listen.handshake-timeout`, for the header

  // Whether anything is checked at all: when not, connections go straight on, as they always
  // did.
  bool active() const {
    return proxy != ops::ProxyExpect::None || !allowFrom.empty() || !denyFrom.empty();
  }
  // Whether a connection from peer must begin with a header.
  bool expectsHeader(const asio::ip::address& peer) const;
  // Whether client is admitted: not denied, and allowed when a list of allowed ones is set.
  bool admits(const asio::ip::address& client) const;
};

// Decodes the listen endpoint's keys of tunnel. An invalid one ends the run (exit code 2,
// "Tunnel %s listen settings is invalid."). Source lists that every peer's header can decide
// (a header expected, from any peer) are worth a warning to out.
Result<ListenEdge, console::StatusLine> checkEdge(const config::Tunnel& tunnel, console::Sink& out);

// The header read at the start of a connection, or why none was taken: "missing",
// "malformed", "too-long", "version", "timeout" (not whole within the deadline) or "closed"
// (the peer closed or reset the connection first).
struct EdgeHeader {
  ops::ReceivedProxy header;
  std::string failure;
};

// Reads the header that must begin socket's bytes, within edge.timeout from now, taking from
// the socket exactly the header's bytes: what the client sent after it stays there, for the
// relay or the TLS handshake. Holds no more than the longest header meanwhile.
asio::awaitable<EdgeHeader> readProxyHeader(TcpSocket& socket, const ListenEdge& edge);

}  // namespace kavrik::engine
