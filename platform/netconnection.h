// A stream connection to a network receiver: TCP, optionally with TLS over
// it. Blocking, with a time limit on every wait, for one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zarn {

struct NetSettings {
    std::string host;  // a name or an address
    uint16_t port = 0;
    bool tls = false;
    // TLS: the certificate authorities that the receiver's certificate must
    // chain to (empty: the system's store), and an optional client
    // certificate (PEM, with its chain) and its key for mutual TLS.
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    // Limit of each wait: connecting, the TLS handshake, a send that does not
    // move, the receiver acknowledging what was sent.
    int timeoutMs = 30000;
};

class NetConnection {
public:
    virtual ~NetConnection() = default;

    // Sends all of `data`; false with `error` set when the connection broke
    // or did not take anything within the time limit.
    virtual bool SendAll(const char* data, size_t length, std::string& error) = 0;
    // Waits until the receiver's TCP stack has acknowledged everything sent
    // (the socket's send queue is empty) and the receiver has not closed the
    // connection; false with `error` set otherwise or after the time limit.
    virtual bool WaitAcknowledged(std::string& error) = 0;
    // After a failure: whether the receiver refused us (a TLS alert, such as
    // a client certificate it wants or does not trust), which trying again
    // cannot mend.
    virtual bool Refused() const { return false; }
};

// Why a connection could not be made.
enum class NetFailure {
    None,
    Transient,  // refused, unreachable, timed out, reset: worth trying again
    Permanent,  // a certificate or TLS set-up the receiver or we refuse: trying again cannot help
};

// Connects (and for TLS completes the handshake with the receiver's
// certificate verified against the CA store and its name checked against
// `host`). Null with `error` and `failure` set when it cannot.
std::unique_ptr<NetConnection> Connect(const NetSettings& settings, std::string& error, NetFailure& failure);

// Whether this build can make TLS connections.
bool TlsAvailable();

// Loads the CA certificates, the client certificate and its key of
// `settings` as a TLS connection would, so that a file that cannot serve is
// refused before any work rather than at the first connection. False with
// `error` set. A key protected by a pass phrase is refused: nothing ever
// asks for one on the terminal.
bool CheckTlsFiles(const NetSettings& settings, std::string& error);

}  // namespace zarn
