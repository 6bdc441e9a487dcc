/* The test-only entry of the SSH transport's fuzz target, compiled into that
 * target alone with libssh2's private headers: it puts a fresh session in the
 * state that follows the key exchange and the login, with stand-in ciphers and
 * MACs that a fuzzer can satisfy. Each stand-in has the framing of one real
 * cipher (its block size, tag length, flags and length decoder), leaves the
 * bytes as they are, and takes a tag or MAC of zero bytes as valid and any
 * other as forged, so that the packets behind the key exchange reach the
 * transport's checks and _libssh2_packet_add as a server's would. Where a real
 * cipher relies on the transport for its input's shape, the stand-in aborts
 * with what it was given. */
#include "libssh2_priv.h"
#include "mac.h"

#include <stdio.h>
#include <stdlib.h>

#include "ssh_transport_state.h"

static void broken(const char *what, size_t length)
{
    fprintf(stderr, "invariant violated: %s\n  length %zu\n", what, length);
    abort();
}

static int all_zero(const unsigned char *bytes, size_t length)
{
    size_t i;
    unsigned char any = 0;
    for(i = 0; i < length; ++i)
        any |= bytes[i];
    return any == 0;
}

static int stand_in_init(LIBSSH2_SESSION *session,
                         const LIBSSH2_CRYPT_METHOD *method,
                         unsigned char *iv, int *free_iv,
                         unsigned char *secret, int *free_secret,
                         int encrypt, void **abstract)
{
    (void)session; (void)method; (void)iv; (void)secret; (void)encrypt;
    *free_iv = 1;
    *free_secret = 1;
    *abstract = NULL;
    return 0;
}

static int stand_in_dtor(LIBSSH2_SESSION *session, void **abstract)
{
    (void)session;
    *abstract = NULL;
    return 0;
}

/* AES-CTR: the transport decrypts whole 16-byte blocks. */
static int block_crypt(LIBSSH2_SESSION *session, unsigned int seqno,
                       unsigned char *block, size_t length, void **abstract,
                       int firstlast)
{
    (void)session; (void)seqno; (void)block; (void)abstract; (void)firstlast;
    if(length == 0 || length % 16)
        broken("the transport hands a block cipher a part of a block",
               length);
    return 0;
}

/* AES-GCM: the four length bytes are additional data in the first call, the
 * tag ends the last; the text between is whole blocks. */
static size_t gcm_text;
static int gcm_crypt(LIBSSH2_SESSION *session, unsigned int seqno,
                     unsigned char *block, size_t length, void **abstract,
                     int firstlast)
{
    size_t aad = IS_FIRST(firstlast) ? 4 : 0;
    size_t tag = IS_LAST(firstlast) ? 16 : 0;
    (void)session; (void)seqno; (void)abstract;
    if(length < aad + tag)
        return 1;
    if(IS_FIRST(firstlast))
        gcm_text = 0;
    gcm_text += length - aad - tag;
    if(!IS_LAST(firstlast))
        return 0;
    if(gcm_text == 0 || gcm_text % 16)
        broken("an AES-GCM packet that is not whole blocks reaches the "
               "cipher's tag check", gcm_text);
    return all_zero(block + length - tag, tag) ? 0 : 1;
}

/* chacha20-poly1305@openssh.com: the length is decoded on its own from the
 * first four bytes; then the whole packet, length field, text and tag, is
 * authenticated and decrypted in one call that drops the length field. */
static int chacha_get_len(LIBSSH2_SESSION *session, unsigned int seqno,
                          unsigned char *data, size_t size,
                          unsigned int *length, void **abstract)
{
    (void)session; (void)seqno; (void)abstract;
    if(size < 4)
        return LIBSSH2_ERROR_PROTO;
    *length = _libssh2_ntohu32(data);
    return 0;
}

static int chacha_crypt(LIBSSH2_SESSION *session, unsigned int seqno,
                        unsigned char *packet, size_t length, void **abstract,
                        int firstlast)
{
    (void)session; (void)seqno; (void)abstract; (void)firstlast;
    if(!all_zero(packet + 4 + length, 16))
        return 1;
    if(length < 4 || length % 8)
        broken("a chacha20-poly1305 packet that is not whole blocks reaches "
               "the cipher", length);
    memmove(packet, packet + 4, length - 4);
    return 0;
}

/* The client's side: its packets go nowhere, and the transport's send path
 * cuts them its own way. */
static int send_crypt(LIBSSH2_SESSION *session, unsigned int seqno,
                      unsigned char *block, size_t length, void **abstract,
                      int firstlast)
{
    (void)session; (void)seqno; (void)block; (void)length; (void)abstract;
    (void)firstlast;
    return 0;
}

static const LIBSSH2_CRYPT_METHOD stand_in_send = {
    "aes128-ctr", "", 16, 16, 16, 0, 0,
    stand_in_init, NULL, send_crypt, stand_in_dtor, _libssh2_cipher_aes128ctr
};

static const LIBSSH2_CRYPT_METHOD stand_in_ctr = {
    "aes128-ctr", "", 16, 16, 16, 0, 0,
    stand_in_init, NULL, block_crypt, stand_in_dtor, _libssh2_cipher_aes128ctr
};

static const LIBSSH2_CRYPT_METHOD stand_in_gcm = {
    "aes128-gcm@openssh.com", "", 16, 12, 16, 16,
    LIBSSH2_CRYPT_FLAG_INTEGRATED_MAC | LIBSSH2_CRYPT_FLAG_PKTLEN_AAD,
    stand_in_init, NULL, gcm_crypt, stand_in_dtor, _libssh2_cipher_aes128gcm
};

static const LIBSSH2_CRYPT_METHOD stand_in_chacha = {
    "chacha20-poly1305@openssh.com", "", 8, 0, 64, 16,
    LIBSSH2_CRYPT_FLAG_REQUIRES_FULL_PACKET,
    stand_in_init, chacha_get_len, chacha_crypt, stand_in_dtor,
    _libssh2_cipher_chacha20
};

static int mac_init(LIBSSH2_SESSION *session, unsigned char *key,
                    int *free_key, void **abstract)
{
    (void)session; (void)key;
    *free_key = 1;
    *abstract = NULL;
    return 0;
}

/* Every MAC is zero bytes: the fuzzer forges one by writing anything else. */
static int mac_hash_32(LIBSSH2_SESSION *session, unsigned char *buf,
                       uint32_t seqno, const unsigned char *packet,
                       size_t packet_len, const unsigned char *addtl,
                       size_t addtl_len, void **abstract)
{
    (void)session; (void)seqno; (void)packet; (void)packet_len; (void)addtl;
    (void)addtl_len; (void)abstract;
    memset(buf, 0, 32);
    return 0;
}

static int mac_dtor(LIBSSH2_SESSION *session, void **abstract)
{
    (void)session;
    *abstract = NULL;
    return 0;
}

static const LIBSSH2_MAC_METHOD stand_in_hmac = {
    "hmac-sha2-256", 32, 32, mac_init, mac_hash_32, mac_dtor, 0
};

static const LIBSSH2_MAC_METHOD stand_in_hmac_etm = {
    "hmac-sha2-256-etm@openssh.com", 32, 32, mac_init, mac_hash_32, mac_dtor,
    1
};

/* What AES-GCM's key exchange sets as the MAC: only its length counts. */
static const LIBSSH2_MAC_METHOD stand_in_gcm_mac = {
    "INTEGRATED-AES-GCM", 16, 16, mac_init, mac_hash_32, mac_dtor, 0
};

static int copy_banner(LIBSSH2_SESSION *session)
{
    static const char banner[] = "SSH-2.0-OpenSSH_9.2p1";
    session->remote.banner = LIBSSH2_ALLOC(session, sizeof(banner));
    if(!session->remote.banner)
        return -1;
    memcpy(session->remote.banner, banner, sizeof(banner));
    return 0;
}

int tw_fuzz_ssh_after_login(LIBSSH2_SESSION *session, int cipher,
                            int strict, int authenticated)
{
    if(copy_banner(session))
        return -1;
    switch(cipher) {
    case TW_FUZZ_CIPHER_CTR_HMAC:
        session->remote.crypt = &stand_in_ctr;
        session->remote.mac = &stand_in_hmac;
        break;
    case TW_FUZZ_CIPHER_CTR_HMAC_ETM:
        session->remote.crypt = &stand_in_ctr;
        session->remote.mac = &stand_in_hmac_etm;
        break;
    case TW_FUZZ_CIPHER_GCM:
        session->remote.crypt = &stand_in_gcm;
        session->remote.mac = &stand_in_gcm_mac;
        break;
    default:
        session->remote.crypt = &stand_in_chacha;
        /* Agreed on, and never used with this cipher. */
        session->remote.mac = &stand_in_hmac;
        break;
    }
    /* What the client sends goes nowhere; a MAC of the fuzzer's choice on it
     * would change nothing. */
    session->local.crypt = &stand_in_send;
    session->local.mac = &stand_in_hmac;
    session->kex_strict = strict;
    session->state = LIBSSH2_STATE_NEWKEYS |
        (authenticated ? LIBSSH2_STATE_AUTHENTICATED : 0);
    return 0;
}
