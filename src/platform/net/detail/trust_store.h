// The certificates that the TLS settings trust, from the system the program
// runs on.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include "platform/os/process.h"

namespace tw::platform::detail {

// Adds the trusted certificates to `settings`. SSL_CERT_FILE and SSL_CERT_DIR
// (as `environment` gives them) are an explicit choice of trust store: when
// either is set, what they name is trusted and the system's own store is not.
// Otherwise the system's store: the distribution's bundle on Linux, the
// ROOT store on Windows. A file or folder that cannot be read adds nothing,
// and verification then fails on the certificates it would have trusted.
void trustCertificates(boost::asio::ssl::context& settings, const environmentLookup& environment);

}  // namespace tw::platform::detail
