// Where TLS plugs into the tunnel engine. The engine decides per tunnel which side is TLS
// (listen side: `listen.certs` non-empty; connect side: `connect.tls` true) and calls these
// only then; everything plain stays in the engine. The definitions live in
// engine/tls_seams.cpp.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "engine/net.h"
#include "engine/stream.h"
#include "util/error.h"

namespace kavrik::engine {

// Turns one accepted, already tuned TCP connection into the client stream of its relay.
// Called on the accepting thread; the stream is then used on the connection's own thread.
// Must not block and must not start the handshake: a TLS server stream runs its handshake
// on the first readSome or writeAll, after the backend has been dialled.
using StreamFactory = std::function<std::unique_ptr<Stream>(asio::ip::tcp::socket)>;

// Start-up check, in initTunnel before the listener is opened, when `connect.tls` is true.
// Ends the process itself (exit code 2) when `connect.custom` is invalid.
void checkConnectCustom(const config::Tunnel& tunnel, bool mono);

// The listener's TLS side, in initTunnel when `listen.certs` is non-empty: builds the
// listener TLS profile (printing its own warnings and aborts) and returns the factory of TLS
// server streams that shares it. The engine then opens the TCP listener. An error (no
// server certificate loaded, ...) is reported by the engine as "Failed to start tunnel".
Result<StreamFactory> openTlsListener(const config::Tunnel& tunnel, bool mono);

// The backend's TLS dial, in handleConn when `connect.tls` is true: builds the backend TLS
// profile (printing its own warnings), dials TCP with dialTcp(address, deadline), runs the
// client handshake within the same deadline (runWithin helps), and returns the TLS stream.
// The TCP connection is closed when the handshake fails. An error is reported by the engine
// as "Failed to dial to backend server".
asio::awaitable<Result<std::unique_ptr<Stream>>> dialTlsBackend(const config::Tunnel& tunnel,
                                                                std::string address,
                                                                DialDeadline deadline, bool mono);

}  // namespace kavrik::engine
