/* The test-only entry of the SSH transport's fuzz target (see
 * ssh_transport_state.c). */
#ifndef TW_FUZZ_SSH_TRANSPORT_STATE_H
#define TW_FUZZ_SSH_TRANSPORT_STATE_H

#include <libssh2.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The server-to-client framing the stand-in cipher copies. */
enum {
    TW_FUZZ_CIPHER_CTR_HMAC,
    TW_FUZZ_CIPHER_CTR_HMAC_ETM,
    TW_FUZZ_CIPHER_GCM,
    TW_FUZZ_CIPHER_CHACHA
};

/* Puts a session that has not started its handshake in the state after the
 * key exchange (with strict key exchange or without) and, when asked, the
 * login. 0, or -1 when out of memory. */
int tw_fuzz_ssh_after_login(LIBSSH2_SESSION *session, int cipher, int strict,
                            int authenticated);

#ifdef __cplusplus
}
#endif

#endif
