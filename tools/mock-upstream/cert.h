#pragma once
// A throwaway self-signed certificate for the mock's TLS mode.

#include <string>

#include <openssl/ssl.h>

namespace mock {

// Makes a fresh P-256 key and a self-signed certificate for "localhost",
// 127.0.0.1 and ::1 (valid for 30 days), and installs both in ctx. Nothing
// touches the disk. On failure returns false with a reason in err.
bool useSelfSignedCertificate(SSL_CTX* ctx, std::string& err);

}  // namespace mock
