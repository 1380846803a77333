// The TLS certificate of the MQTT TLS listener and the HTTPS server: loaded from PEM files, made
// self-signed first when neither file exists.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "net/tls.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"

namespace qyl::app {

// Creates a self-signed ECDSA P-256 certificate for `hosts` (names and IP addresses) when neither
// file exists; does nothing when both do; an error when only one does. Both files are written in
// full under temporary names first and then renamed, the key first, so neither ever appears
// half-written and a certificate never appears without its key.
Status ensureCertificate(const std::string& certPath, const std::string& keyPath,
                         const std::vector<std::string>& hosts);

// The one server configuration of the MQTT TLS listener and the HTTPS server: the certificate of
// `tls` (self-signed first when allowed), TLS 1.2 at least, ALPN "http/1.1" only (the protocol the
// dashboard serves; clients that offer none still connect). A certificate that has expired or
// expires within 30 days is reported with a warning.
Result<std::shared_ptr<net::TlsContext>> buildTLS(const TLSSection& tls, Logger& log);

// The end of the certificate in a PEM file.
Result<std::chrono::system_clock::time_point> certificateNotAfter(const std::string& certPath);

}  // namespace qyl::app
