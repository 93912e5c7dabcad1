#pragma once

namespace rtc::impl {

// Debian's libsrtp does its AES and HMAC through NSS, which builds and tears down a cipher
// context for every packet (a dozen allocations and thirty-odd locks each way). This puts
// OpenSSL-backed AES-128 counter mode, AES-128-GCM and HMAC-SHA1 into libsrtp's crypto kernel
// in their place, each keeping its keyed context from packet to packet; libsrtp itself still
// does the SRTP. Call once, after srtp_init. Returns false when libsrtp refused one of them
// (its own self-test failed), in which case libsrtp's own stays in use.
bool installSrtpCrypto();

}  // namespace rtc::impl
