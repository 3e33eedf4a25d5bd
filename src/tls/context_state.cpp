/*
 * Ties a ContextState to its SSL_CTX through one OpenSSL ex_data index that storing, lookup and
 * the free callback share.
 */
#include "tls/context_state.h"

#include "tls/session_cache.h"

namespace kavrik::tls {
namespace {

void freeState(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
               void* /*argp*/) {
  std::unique_ptr<ContextState> owned(static_cast<ContextState*>(ptr));
}

int stateIndex() {
  // A function-local static is initialised once even under concurrent first calls, so the index
  // never changes afterwards.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeState);
  return index;
}

}  // namespace

ContextState* stateOf(const SSL_CTX* ctx) {
  return static_cast<ContextState*>(SSL_CTX_get_ex_data(ctx, stateIndex()));
}

ContextState* stateOf(const SSL* ssl) { return stateOf(SSL_get_SSL_CTX(ssl)); }

Status attachState(SSL_CTX* ctx, std::unique_ptr<ContextState> state) {
  // On failure the unique_ptr still owns the state and frees it on return.
  if (SSL_CTX_set_ex_data(ctx, stateIndex(), state.get()) != 1) {
    return pki::osslError("cannot attach the context state");
  }
  (void)state.release();  // freed by freeState with the context
  return std::nullopt;
}

}  // namespace kavrik::tls
