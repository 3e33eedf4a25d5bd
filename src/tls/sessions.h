// Sessions bound to a listener's policy. A policy (the listen endpoint, its server names, the
// client policy and the certificates it trusts or pins) gives the session-ID context; every
// context built for that policy, on every event loop and at every reload, shares one session
// cache and one set of ticket keys, so a reload that leaves the policy as it was keeps its
// sessions, and no session resumes under another policy. With a ticket-key file the keys come
// from the file, derived for the policy, so processes with the same file and policy resume
// each other's tickets.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pki/ossl.h"
#include "pki/ticket_keys.h"
#include "tls/session_cache.h"
#include "util/error.h"

namespace kavrik::tls {

struct ContextState;

using SessionContext = std::array<unsigned char, SSL_MAX_SID_CTX_LENGTH>;

struct SessionPolicy {
  std::string address;                   // the listen address text, as configured
  int32_t port = 0;                      // the listen port
  std::vector<std::string> serverNames;  // the names routed to the listener
  std::string clientAuth;                // "client-auth", as loaded
  std::string clientVerify;              // "client-verify", as loaded
};

// SHA-256 over the policy's fields and the DER form of its CA and pinned certificates, each
// field framed by its length, so that no two policies share a context.
Result<SessionContext> policyContext(const SessionPolicy& policy,
                                     const std::optional<std::vector<pki::X509Ptr>>& cas,
                                     const std::optional<std::vector<pki::X509Ptr>>& pins);

// The ticket keys of the policy whose context is context, one for each of keys, in its order:
// name and keys together derived by HKDF-SHA256 from the 80 bytes of the file's key, with the
// context as info. Equal policies derive equal keys, different ones never share a key name.
Result<std::vector<pki::TicketKey>> deriveTicketKeys(std::span<const pki::TicketKey> keys,
                                                     const SessionContext& context);

// What the contexts of one policy share in this process: ticket keys drawn at random once (used
// when there is no key file), and the session cache.
struct PolicySessions {
  std::array<unsigned char, 80> ticketKeys{};  // key name, HMAC key, AES key
  SessionCache cache;

  PolicySessions() = default;
  PolicySessions(const PolicySessions&) = delete;
  PolicySessions& operator=(const PolicySessions&) = delete;
  ~PolicySessions();
};

// The sessions of the policy whose context is context: the same object for every call while
// anyone holds it, new (with fresh random keys) once nobody does. Safe from any thread.
Result<std::shared_ptr<PolicySessions>> policySessions(const SessionContext& context);

// The keys a server context encrypts and decrypts its tickets with, and the cipher fetched for
// them once in the context's library context.
struct TicketKeyring {
  std::vector<pki::TicketKey> keys;  // the first encrypts new tickets; every one decrypts
  pki::EvpCipherPtr cipher;          // AES-256-CBC
};

// Makes ctx seal its tickets with keys (at least one), looked up by name when a ticket comes
// back: an unknown name gets a full handshake, a key that is not the first a renewed ticket.
// The keyring goes into st, which must become ctx's state (attachState).
Status installTicketKeys(SSL_CTX* ctx, ContextState& st, std::vector<pki::TicketKey> keys,
                         OSSL_LIB_CTX* lib);

}  // namespace kavrik::tls
