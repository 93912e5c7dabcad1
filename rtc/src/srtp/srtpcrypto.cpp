#include "srtp/srtpcrypto.hpp"

// The one-shot SHA-1 functions keep their state in a plain struct: an HMAC made of them can
// restart from a copy of its keyed state without touching the heap, which EVP's HMAC cannot in
// OpenSSL 3.0 (each restart duplicates a provider context).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <srtp2/auth.h>
#include <srtp2/cipher.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/logging.hpp"

namespace rtc::impl {
namespace {

constexpr int kAesKeyLength = 16;
constexpr int kIcmSaltLength = 14;
constexpr int kIcmKeyWithSalt = kAesKeyLength + kIcmSaltLength;
constexpr int kGcmSaltLength = 12;
constexpr int kGcmKeyWithSalt = kAesKeyLength + kGcmSaltLength;
constexpr int kGcmIvLength = 12;
constexpr int kSha1Length = 20;
constexpr int kSha1Block = 64;

// Fetched once: an implicit fetch inside EVP_*Init would take the provider store's locks.
const EVP_CIPHER* aes128Ctr = nullptr;
const EVP_CIPHER* aes128Gcm = nullptr;

extern const srtp_cipher_type_t icmType;
extern const srtp_cipher_type_t gcmType;
extern const srtp_auth_type_t hmacType;

// AES-128 in integer counter mode: the counter block is the salt XOR the packet's IV, and the
// keystream runs from it within one packet. The key schedule stays in the context.
struct IcmState
{
    EVP_CIPHER_CTX* ctx = nullptr;
    unsigned char salt[16] = {};
};

// A cipher object of libsrtp's with a state of ours that holds one OpenSSL context.
template <typename State>
srtp_err_status_t allocCipher(srtp_cipher_pointer_t* out, const srtp_cipher_type_t& type, int keyLength,
                              int algorithm, State* state)
{
    auto* cipher = static_cast<srtp_cipher_t*>(std::calloc(1, sizeof(srtp_cipher_t)));
    if (!cipher || !state || !(state->ctx = EVP_CIPHER_CTX_new()))
    {
        std::free(cipher);
        delete state;
        return srtp_err_status_alloc_fail;
    }
    cipher->type = &type;
    cipher->state = state;
    cipher->key_len = keyLength;
    cipher->algorithm = algorithm;
    *out = cipher;
    return srtp_err_status_ok;
}

template <typename State>
srtp_err_status_t deallocCipher(srtp_cipher_pointer_t cipher)
{
    if (!cipher)
        return srtp_err_status_bad_param;
    auto* state = static_cast<State*>(cipher->state);
    EVP_CIPHER_CTX_free(state->ctx);
    OPENSSL_cleanse(state, sizeof *state);
    delete state;
    std::free(cipher);
    return srtp_err_status_ok;
}

srtp_err_status_t icmAlloc(srtp_cipher_pointer_t* out, int keyLength, int)
{
    if (keyLength != kIcmKeyWithSalt)
        return srtp_err_status_bad_param;
    return allocCipher(out, icmType, keyLength, SRTP_AES_ICM_128, new (std::nothrow) IcmState);
}

srtp_err_status_t icmInit(void* raw, const uint8_t* key)
{
    auto* state = static_cast<IcmState*>(raw);
    std::memset(state->salt, 0, sizeof state->salt);
    std::memcpy(state->salt, key + kAesKeyLength, kIcmSaltLength);
    return EVP_EncryptInit_ex(state->ctx, aes128Ctr, nullptr, key, nullptr) ? srtp_err_status_ok
                                                                            : srtp_err_status_init_fail;
}

srtp_err_status_t icmSetIv(void* raw, uint8_t* iv, srtp_cipher_direction_t)
{
    auto* state = static_cast<IcmState*>(raw);
    unsigned char counter[16];
    for (int i = 0; i < 16; ++i)
        counter[i] = static_cast<unsigned char>(state->salt[i] ^ iv[i]);
    return EVP_EncryptInit_ex(state->ctx, nullptr, nullptr, nullptr, counter) ? srtp_err_status_ok
                                                                               : srtp_err_status_init_fail;
}

srtp_err_status_t icmCrypt(void* raw, uint8_t* buffer, unsigned int* length)
{
    auto* state = static_cast<IcmState*>(raw);
    int out = 0;
    if (*length > 0x7fffffffu || !EVP_EncryptUpdate(state->ctx, buffer, &out, buffer, int(*length)))
        return srtp_err_status_cipher_fail;
    *length = unsigned(out);
    return srtp_err_status_ok;
}

// AES-128-GCM: libsrtp hands over the IV it built, then the header as AAD, then the payload;
// for decryption the tag sits at the end of the payload.
struct GcmState
{
    EVP_CIPHER_CTX* ctx = nullptr;
    int tagLength = 16;
    bool encrypting = true;
};

srtp_err_status_t gcmAlloc(srtp_cipher_pointer_t* out, int keyLength, int tagLength)
{
    if (keyLength != kGcmKeyWithSalt || (tagLength != 8 && tagLength != 16))
        return srtp_err_status_bad_param;
    auto* state = new (std::nothrow) GcmState;
    if (state)
        state->tagLength = tagLength;
    return allocCipher(out, gcmType, keyLength, SRTP_AES_GCM_128, state);
}

srtp_err_status_t gcmInit(void* raw, const uint8_t* key)
{
    auto* state = static_cast<GcmState*>(raw);
    return EVP_CipherInit_ex(state->ctx, aes128Gcm, nullptr, key, nullptr, 1) ? srtp_err_status_ok
                                                                              : srtp_err_status_init_fail;
}

srtp_err_status_t gcmSetIv(void* raw, uint8_t* iv, srtp_cipher_direction_t direction)
{
    auto* state = static_cast<GcmState*>(raw);
    if (direction != srtp_direction_encrypt && direction != srtp_direction_decrypt)
        return srtp_err_status_bad_param;
    state->encrypting = direction == srtp_direction_encrypt;
    return EVP_CipherInit_ex(state->ctx, nullptr, nullptr, nullptr, iv, state->encrypting ? 1 : 0)
               ? srtp_err_status_ok
               : srtp_err_status_init_fail;
}

srtp_err_status_t gcmSetAad(void* raw, const uint8_t* aad, uint32_t length)
{
    auto* state = static_cast<GcmState*>(raw);
    int out = 0;
    if (length > 0x7fffffffu || !EVP_CipherUpdate(state->ctx, nullptr, &out, aad, int(length)))
        return srtp_err_status_algo_fail;
    return srtp_err_status_ok;
}

srtp_err_status_t gcmEncrypt(void* raw, uint8_t* buffer, unsigned int* length)
{
    auto* state = static_cast<GcmState*>(raw);
    int out = 0;
    if (!state->encrypting || *length > 0x7fffffffu ||
        !EVP_CipherUpdate(state->ctx, buffer, &out, buffer, int(*length)))
        return srtp_err_status_cipher_fail;
    return srtp_err_status_ok;
}

srtp_err_status_t gcmGetTag(void* raw, uint8_t* tag, uint32_t* length)
{
    auto* state = static_cast<GcmState*>(raw);
    unsigned char rest[16];
    int out = 0;
    if (!EVP_CipherFinal_ex(state->ctx, rest, &out) ||
        !EVP_CIPHER_CTX_ctrl(state->ctx, EVP_CTRL_GCM_GET_TAG, state->tagLength, tag))
        return srtp_err_status_algo_fail;
    *length = uint32_t(state->tagLength);
    return srtp_err_status_ok;
}

srtp_err_status_t gcmDecrypt(void* raw, uint8_t* buffer, unsigned int* length)
{
    auto* state = static_cast<GcmState*>(raw);
    if (state->encrypting || *length < unsigned(state->tagLength) || *length > 0x7fffffffu)
        return srtp_err_status_bad_param;
    const int body = int(*length) - state->tagLength;
    int out = 0;
    unsigned char rest[16];
    if (!EVP_CIPHER_CTX_ctrl(state->ctx, EVP_CTRL_GCM_SET_TAG, state->tagLength, buffer + body) ||
        !EVP_CipherUpdate(state->ctx, buffer, &out, buffer, body))
        return srtp_err_status_cipher_fail;
    if (!EVP_CipherFinal_ex(state->ctx, rest, &out))
        return srtp_err_status_auth_fail;
    *length = unsigned(body);
    return srtp_err_status_ok;
}

// HMAC-SHA1 (RFC 2104) with the inner and outer pads hashed once per key.
struct HmacState
{
    SHA_CTX keyedInner;
    SHA_CTX keyedOuter;
    SHA_CTX running;
};

srtp_err_status_t hmacAlloc(srtp_auth_pointer_t* out, int keyLength, int tagLength)
{
    if (keyLength < 0 || keyLength > kSha1Length || tagLength < 0 || tagLength > kSha1Length)
        return srtp_err_status_bad_param;
    auto* auth = static_cast<srtp_auth_t*>(std::calloc(1, sizeof(srtp_auth_t)));
    auto* state = static_cast<HmacState*>(std::calloc(1, sizeof(HmacState)));
    if (!auth || !state)
    {
        std::free(auth);
        std::free(state);
        return srtp_err_status_alloc_fail;
    }
    auth->type = &hmacType;
    auth->state = state;
    auth->out_len = tagLength;
    auth->key_len = keyLength;
    auth->prefix_len = 0;
    *out = auth;
    return srtp_err_status_ok;
}

srtp_err_status_t hmacDealloc(srtp_auth_pointer_t auth)
{
    if (!auth)
        return srtp_err_status_bad_param;
    OPENSSL_cleanse(auth->state, sizeof(HmacState));
    std::free(auth->state);
    std::free(auth);
    return srtp_err_status_ok;
}

srtp_err_status_t hmacInit(void* raw, const uint8_t* key, int keyLength)
{
    auto* state = static_cast<HmacState*>(raw);
    if (keyLength < 0 || keyLength > kSha1Block)
        return srtp_err_status_bad_param;
    unsigned char inner[kSha1Block];
    unsigned char outer[kSha1Block];
    for (int i = 0; i < kSha1Block; ++i)
    {
        const unsigned char k = i < keyLength ? key[i] : 0;
        inner[i] = static_cast<unsigned char>(k ^ 0x36);
        outer[i] = static_cast<unsigned char>(k ^ 0x5c);
    }
    const bool ok = SHA1_Init(&state->keyedInner) && SHA1_Update(&state->keyedInner, inner, kSha1Block) &&
                    SHA1_Init(&state->keyedOuter) && SHA1_Update(&state->keyedOuter, outer, kSha1Block);
    OPENSSL_cleanse(inner, sizeof inner);
    OPENSSL_cleanse(outer, sizeof outer);
    state->running = state->keyedInner;
    return ok ? srtp_err_status_ok : srtp_err_status_auth_fail;
}

srtp_err_status_t hmacStart(void* raw)
{
    auto* state = static_cast<HmacState*>(raw);
    state->running = state->keyedInner;
    return srtp_err_status_ok;
}

srtp_err_status_t hmacUpdate(void* raw, const uint8_t* data, int length)
{
    auto* state = static_cast<HmacState*>(raw);
    if (length < 0 || !SHA1_Update(&state->running, data, size_t(length)))
        return srtp_err_status_auth_fail;
    return srtp_err_status_ok;
}

srtp_err_status_t hmacCompute(void* raw, const uint8_t* data, int length, int tagLength, uint8_t* tag)
{
    auto* state = static_cast<HmacState*>(raw);
    if (tagLength < 0 || tagLength > kSha1Length || length < 0)
        return srtp_err_status_bad_param;
    unsigned char digest[kSha1Length];
    SHA_CTX outer = state->keyedOuter;
    if (!SHA1_Update(&state->running, data, size_t(length)) || !SHA1_Final(digest, &state->running) ||
        !SHA1_Update(&outer, digest, kSha1Length) || !SHA1_Final(digest, &outer))
        return srtp_err_status_auth_fail;
    std::memcpy(tag, digest, size_t(tagLength));
    return srtp_err_status_ok;
}

// Known answers libsrtp checks before it takes a replacement: RFC 3711 B.2 for counter mode,
// test case 2 of McGrew and Viega's GCM paper (all-zero key, IV and block), RFC 2202 case 1 for HMAC.
const uint8_t icmKey[kIcmKeyWithSalt] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7,
                                         0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c, 0xf0, 0xf1, 0xf2, 0xf3,
                                         0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
uint8_t icmIv[16] = {};
const uint8_t icmPlain[32] = {};
const uint8_t icmCipher[32] = {0xe0, 0x3e, 0xad, 0x09, 0x35, 0xc9, 0x5e, 0x80, 0xe1, 0x66, 0xb1,
                               0x6d, 0xd9, 0x2b, 0x4e, 0xb4, 0xd2, 0x35, 0x13, 0x16, 0x2b, 0x02,
                               0xd0, 0xf7, 0x2a, 0x43, 0xa2, 0xfe, 0x4a, 0x5f, 0x97, 0xab};
const srtp_cipher_test_case_t icmTest = {
    kIcmKeyWithSalt, icmKey, icmIv, 32, icmPlain, 32, icmCipher, 0, nullptr, 0, nullptr};

const uint8_t gcmKey[kGcmKeyWithSalt] = {};
uint8_t gcmIv[16] = {};
const uint8_t gcmPlain[16] = {};
const uint8_t gcmCipher[32] = {0x03, 0x88, 0xda, 0xce, 0x60, 0xb6, 0xa3, 0x92, 0xf3, 0x28, 0xc2,
                               0xb9, 0x71, 0xb2, 0xfe, 0x78, 0xab, 0x6e, 0x47, 0xd4, 0x2c, 0xec,
                               0x13, 0xbd, 0xf5, 0x3a, 0x67, 0xb2, 0x12, 0x57, 0xbd, 0xdf};
const srtp_cipher_test_case_t gcmTest = {
    kGcmKeyWithSalt, gcmKey, gcmIv, 16, gcmPlain, 32, gcmCipher, 0, nullptr, 16, nullptr};

const uint8_t hmacKey[20] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                             0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
const uint8_t hmacData[8] = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
const uint8_t hmacTag[20] = {0xb6, 0x17, 0x31, 0x86, 0x55, 0x05, 0x72, 0x64, 0xe2, 0x8b,
                             0xc0, 0xb6, 0xfb, 0x37, 0x8c, 0x8e, 0xf1, 0x46, 0xbe, 0x00};
const srtp_auth_test_case_t hmacTest = {20, hmacKey, 8, hmacData, 20, hmacTag, nullptr};

const srtp_cipher_type_t icmType = {icmAlloc, deallocCipher<IcmState>, icmInit,  nullptr, icmCrypt,
                                    icmCrypt,  icmSetIv,   nullptr,  "AES-128 counter mode (OpenSSL, kept context)",
                                    &icmTest,  SRTP_AES_ICM_128};

const srtp_cipher_type_t gcmType = {gcmAlloc, deallocCipher<GcmState>, gcmInit,  gcmSetAad, gcmEncrypt,
                                    gcmDecrypt, gcmSetIv, gcmGetTag, "AES-128-GCM (OpenSSL, kept context)",
                                    &gcmTest,  SRTP_AES_GCM_128};

const srtp_auth_type_t hmacType = {hmacAlloc,   hmacDealloc, hmacInit,
                                   hmacCompute, hmacUpdate,  hmacStart,
                                   "HMAC-SHA1 (OpenSSL SHA-1, kept pads)", &hmacTest,
                                   SRTP_HMAC_SHA1};

}  // namespace

bool installSrtpCrypto()
{
    aes128Ctr = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
    aes128Gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    if (!aes128Ctr || !aes128Gcm)
    {
        RTC_LOG_WARN << "SRTP: OpenSSL lacks AES-128-CTR or AES-128-GCM; keeping libsrtp's own ciphers";
        return false;
    }
    bool all = true;
    if (const auto status = srtp_replace_cipher_type(&icmType, SRTP_AES_ICM_128); status != srtp_err_status_ok)
    {
        RTC_LOG_WARN << "SRTP: counter mode replacement refused, status " << status;
        all = false;
    }
    if (const auto status = srtp_replace_cipher_type(&gcmType, SRTP_AES_GCM_128); status != srtp_err_status_ok)
    {
        RTC_LOG_WARN << "SRTP: GCM replacement refused, status " << status;
        all = false;
    }
    if (const auto status = srtp_replace_auth_type(&hmacType, SRTP_HMAC_SHA1); status != srtp_err_status_ok)
    {
        RTC_LOG_WARN << "SRTP: HMAC-SHA1 replacement refused, status " << status;
        all = false;
    }
    return all;
}

}  // namespace rtc::impl
