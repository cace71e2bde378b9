/*
 * Implements NetConnection over a POSIX TCP socket, with optional OpenSSL TLS on top. Connect
 * resolves the host and tries each address in turn with a non-blocking connect bounded by the time
 * limit. It then switches the socket to blocking mode with send and receive timeouts, so every
 * later blocking call waits at most that long. For TLS, StartTls builds a client context that
 * verifies the peer, binds it to the socket, pins the expected host name or address and runs the
 * handshake. Failures are classed as Transient or Permanent by errno and by the stage that failed.
 * After a TLS send or acknowledgement wait fails, a waiting alert is read to tell whether the
 * receiver refused us.
 */
#include "platform/netconnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace zarn {

namespace {

using Clock = std::chrono::steady_clock;

// Produces strerror's text followed by the errno number in parentheses.
std::string ErrnoText(int error) {
    return std::string(std::strerror(error)) + " (" + std::to_string(error) + ")";
}

// The oldest queued OpenSSL error as text, the queue emptied.
std::string TlsErrorText() {
    // Only the oldest code is rendered. ERR_clear_error then discards the rest, so they are not
    // reported against a later call.
    unsigned long code = ERR_get_error();
    std::string text;
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

// These errno values mark failures that trying again may mend. Connect and StartTls class any
// other errno as Permanent.
bool TransientErrno(int error) {
    return error == ECONNREFUSED || error == ETIMEDOUT || error == EHOSTUNREACH || error == ENETUNREACH ||
           error == ECONNRESET || error == EAGAIN || error == EINTR || error == ENETDOWN || error == EADDRNOTAVAIL;
}

void SetTimeouts(int fd, int timeoutMs) {
    timeval tv{};
    // The milliseconds are split into seconds and microseconds: 1500 gives 1 s and 500000 µs.
    // These timeouts bound each blocking send and receive, which is how a stalled receiver
    // surfaces as EAGAIN in SendPlain, SendTls and StartTls.
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One TCP connection to one address, within the time limit; -1 with `error`.
int ConnectAddress(const addrinfo& address, int timeoutMs, int& error) {
    // The socket is created non-blocking so that connect returns at once and the wait can be
    // bounded by poll.
    int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            error = errno;
            ::close(fd);
            return -1;
        }
        // With EINPROGRESS the connect is still under way, so the code waits for the socket to
        // become writable. After a signal, poll is restarted with the full timeoutMs.
        pollfd p{fd, POLLOUT, 0};
        int ready = 0;
        do {
            ready = ::poll(&p, 1, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        int soError = 0;
        socklen_t size = sizeof soError;
        // A poll timeout is recorded as ETIMEDOUT so that TransientErrno counts it as worth
        // retrying. Once the socket is writable, SO_ERROR holds the connect's outcome.
        if (ready <= 0) {
            soError = ready == 0 ? ETIMEDOUT : errno;
        } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &size) != 0) {
            soError = errno;
        }
        if (soError != 0) {
            error = soError;
            ::close(fd);
            return -1;
        }
    }
    // The socket goes back to blocking mode, because from here on the time limits come from
    // SO_SNDTIMEO and SO_RCVTIMEO rather than from poll.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    SetTimeouts(fd, timeoutMs);
    return fd;
}

class TcpConnection : public NetConnection {
public:
    TcpConnection(int fd, int timeoutMs) : fd_(fd), timeoutMs_(timeoutMs) {}
    ~TcpConnection() override {
        if (ssl_ != nullptr) {
            // A close_notify without waiting for the receiver's: it may be gone.
            if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
            SSL_free(ssl_);
            ERR_clear_error();
        }
        // The context is freed after the SSL object that was made from it.
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
        ::close(fd_);
    }

    bool StartTls(const NetSettings& settings, std::string& error, NetFailure& failure);

    bool SendAll(const char* data, size_t length, std::string& error) override {
        if (ssl_ == nullptr) return SendPlain(data, length, error);
        if (SendTls(data, length, error)) return true;
        // A TLS receiver that ends the connection may have sent an alert first; reading it can
        // replace the error text and set refused_.
        ReadAlert(error);
        return false;
    }

    bool Refused() const override { return refused_; }

    bool WaitAcknowledged(std::string& error) override {
        // Polls the kernel's send queue with SIOCOUTQ. The time limit runs from the last change in
        // the queue length, so a receiver that is slow but still moving is never cut off. Pauses
        // grow 1, 2, 4, 8, 16, 20, 20 ms and start again at 1 ms after progress.
        auto lastProgress = Clock::now();
        int lastQueued = -1;
        int pauseMs = 1;
        for (;;) {
            if (!PeerAlive(error)) {
                if (ssl_ != nullptr) ReadAlert(error);
                return false;
            }
            int queued = 0;
            if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) {
                error = "cannot read the send queue: " + ErrnoText(errno);
                return false;
            }
            // Zero queued bytes means the receiver's TCP stack has acknowledged every byte sent.
            if (queued == 0) return true;
            if (queued != lastQueued) {
                lastQueued = queued;
                lastProgress = Clock::now();
                pauseMs = 1;
            } else if (Clock::now() - lastProgress > std::chrono::milliseconds(timeoutMs_)) {
                error = "the receiver acknowledged nothing for " + std::to_string(timeoutMs_ / 1000) + " s (" +
                        std::to_string(queued) + " bytes waiting)";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            pauseMs = std::min(pauseMs * 2, 20);
        }
    }

private:
    friend std::unique_ptr<NetConnection> Connect(const NetSettings&, std::string&, NetFailure&);

    // False when the receiver closed its side or the connection has an error.
    bool PeerAlive(std::string& error) {
        // A poll with zero timeout only inspects the socket's state. Only POLLRDHUP is requested,
        // and POLLHUP and POLLERR are reported whether requested or not.
        pollfd p{fd_, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0) {
            int soError = 0;
            socklen_t size = sizeof soError;
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &size);
            if (soError != 0) {
                error = "the connection broke: " + ErrnoText(soError);
                return false;
            }
            if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                error = "the receiver closed the connection";
                return false;
            }
        }
        return true;
    }

    // A TLS receiver that ends the connection says why with an alert first
    // (TLS 1.3 checks the client's certificate after the handshake): the
    // alert's text replaces `error` when one is waiting.
    void ReadAlert(std::string& error) {
        // The receive timeout is lowered to 200 ms for this read, so looking for an alert never
        // waits the full time limit.
        timeval tv{0, 200000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char byte;
        ERR_clear_error();
        int got = SSL_read(ssl_, &byte, 1);
        // Only an SSL_ERROR_SSL whose text mentions "alert" counts as a refusal; a timeout or a
        // plain close leaves `error` unchanged.
        if (got <= 0 && SSL_get_error(ssl_, got) == SSL_ERROR_SSL) {
            std::string text = TlsErrorText();
            if (text.find("alert") != std::string::npos) {
                error = "the receiver refused the connection: " + text;
                refused_ = true;
            }
        }
        ERR_clear_error();
    }

    bool SendPlain(const char* data, size_t length, std::string& error) {
        while (length > 0) {
            // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, so the failure comes back as
            // EPIPE instead. A partial send advances the data pointer and the loop sends the rest.
            ssize_t sent = ::send(fd_, data, length, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                // EAGAIN here means SO_SNDTIMEO expired without the receiver taking any data.
                error = errno == EAGAIN || errno == EWOULDBLOCK
                            ? "the receiver took nothing for " + std::to_string(timeoutMs_ / 1000) + " s"
                            : "sending failed: " + ErrnoText(errno);
                return false;
            }
            data += sent;
            length -= static_cast<size_t>(sent);
        }
        return true;
    }

    bool SendTls(const char* data, size_t length, std::string& error) {
        while (length > 0) {
            // SSL_write takes an int length, so large buffers are written in pieces of at most
            // 2^30 bytes.
            const int chunk = static_cast<int>(std::min<size_t>(length, 1 << 30));
            // errno is reset so that a value left over from earlier is not taken as the cause of
            // an SSL_ERROR_SYSCALL.
            errno = 0;
            int sent = SSL_write(ssl_, data, chunk);
            if (sent <= 0) {
                int code = SSL_get_error(ssl_, sent);
                int saved = errno;
                if (code == SSL_ERROR_SYSCALL && (saved == EAGAIN || saved == EWOULDBLOCK)) {
                    error = "the receiver took nothing for " + std::to_string(timeoutMs_ / 1000) + " s";
                } else if (code == SSL_ERROR_SYSCALL && saved != 0) {
                    error = "sending failed: " + ErrnoText(saved);
                } else if (code == SSL_ERROR_ZERO_RETURN) {
                    error = "the receiver closed the TLS connection";
                } else {
                    std::string text = TlsErrorText();
                    error = "TLS write failed" + (text.empty() ? std::string() : ": " + text);
                }
                ERR_clear_error();
                return false;
            }
            data += sent;
            length -= static_cast<size_t>(sent);
        }
        return true;
    }

    int fd_;
    int timeoutMs_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool refused_ = false;
};

bool IsAddress(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// A pass phrase is never asked for: a protected key fails to load.
int NoPassPhrase(char*, int, int, void*) { return 0; }

// A client context with the CA certificates, client certificate and key of
// `settings`; null with `error` set.
SSL_CTX* NewTlsContext(const NetSettings& settings, std::string& error) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        error = "TLS cannot be set up: " + TlsErrorText();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // With auto retry on a blocking socket, SSL_write and SSL_read retry internally when TLS
    // handshake messages arrive, instead of returning a want-read or want-write result.
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_default_passwd_cb(ctx, NoPassPhrase);
    bool loaded = true;
    if (!settings.caFile.empty()) {
        // A file of certificates, or a folder of them named by their hashes.
        struct stat st {};
        // stat decides between a file and a folder; a path that cannot be examined is passed as a
        // file, so the load reports the failure.
        const bool folder = ::stat(settings.caFile.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        const char* file = folder ? nullptr : settings.caFile.c_str();
        const char* path = folder ? settings.caFile.c_str() : nullptr;
        if (SSL_CTX_load_verify_locations(ctx, file, path) != 1) {
            error = "cannot load the CA certificates " + settings.caFile + ": " + TlsErrorText();
            loaded = false;
        }
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        error = "cannot load the system's CA certificates: " + TlsErrorText();
        loaded = false;
    }
    if (loaded && !settings.certFile.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx, settings.certFile.c_str()) != 1) {
            error = "cannot load the client certificate " + settings.certFile + ": " + TlsErrorText();
            loaded = false;
        } else {
            // Without keyFile, the key is read from the certificate file.
            // SSL_CTX_check_private_key confirms that the key belongs to the certificate.
            const std::string& key = settings.keyFile.empty() ? settings.certFile : settings.keyFile;
            if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_check_private_key(ctx) != 1) {
                error = "cannot load the client key " + key + " for " + settings.certFile + ": " + TlsErrorText();
                loaded = false;
            }
        }
    }
    if (loaded) return ctx;
    SSL_CTX_free(ctx);
    return nullptr;
}

bool TcpConnection::StartTls(const NetSettings& settings, std::string& error, NetFailure& failure) {
    // Every failure in StartTls is Permanent unless the handshake fails with a transient errno.
    failure = NetFailure::Permanent;
    ctx_ = NewTlsContext(settings, error);
    if (ctx_ == nullptr) return false;
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
        error = "TLS cannot be set up: " + TlsErrorText();
        return false;
    }
    // The receiver's certificate must name the host we were told to reach.
    if (IsAddress(settings.host)) {
        // An address host is checked against the certificate's IP entries and sends no SNI, since
        // SNI carries only names.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), settings.host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl_, settings.host.c_str());
        // The name must be in the subjectAltName: the subject's CN is not read.
        SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        SSL_set1_host(ssl_, settings.host.c_str());
    }
    errno = 0;
    // The handshake blocks, and the socket's timeouts bound how long it waits.
    int result = SSL_connect(ssl_);
    if (result == 1) return true;
    const int code = SSL_get_error(ssl_, result);
    const int saved = errno;
    // The verify result is checked first, because a rejected certificate explains a failed
    // handshake better than the general error. TlsErrorText is called in every case so the error
    // queue is emptied.
    const long verify = SSL_get_verify_result(ssl_);
    std::string text = TlsErrorText();
    if (verify != X509_V_OK) {
        error = "the receiver's certificate is not accepted: " + std::string(X509_verify_cert_error_string(verify));
    } else if (code == SSL_ERROR_SYSCALL && (saved == EAGAIN || saved == EWOULDBLOCK)) {
        error = "no TLS handshake from the receiver within " + std::to_string(settings.timeoutMs / 1000) +
                " s (is it a TLS receiver?)";
    } else if (code == SSL_ERROR_SYSCALL && saved != 0) {
        error = "TLS handshake failed: " + ErrnoText(saved);
        if (TransientErrno(saved)) failure = NetFailure::Transient;
    } else if (code == SSL_ERROR_SYSCALL || code == SSL_ERROR_ZERO_RETURN) {
        error = "the receiver closed the connection during the TLS handshake";
    } else {
        error = "TLS handshake failed" + (text.empty() ? std::string() : ": " + text);
    }
    return false;
}

}  // namespace

bool TlsAvailable() { return true; }

// Builds and frees a context, so the files are loaded exactly as NewTlsContext will load them for
// a connection.
bool CheckTlsFiles(const NetSettings& settings, std::string& error) {
    SSL_CTX* ctx = NewTlsContext(settings, error);
    if (ctx == nullptr) return false;
    SSL_CTX_free(ctx);
    return true;
}

std::unique_ptr<NetConnection> Connect(const NetSettings& settings, std::string& error, NetFailure& failure) {
    // Starts as Transient; each failure path sets its own class, and success sets None.
    failure = NetFailure::Transient;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_ADDRCONFIG returns only address families for which this host has a configured address.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(settings.port);
    int resolved = ::getaddrinfo(settings.host.c_str(), port.c_str(), &hints, &found);
    if (resolved != 0) {
        error = "cannot resolve " + settings.host + ": " + ::gai_strerror(resolved);
        // Only a temporary resolver failure (EAI_AGAIN) is retried; an unknown host and other
        // resolver errors are Permanent.
        failure = resolved == EAI_AGAIN ? NetFailure::Transient : NetFailure::Permanent;
        return nullptr;
    }
    int fd = -1;
    int lastError = 0;
    // Addresses are tried in resolver order until one connects. lastError holds the errno of the
    // last attempt that failed.
    for (addrinfo* address = found; address != nullptr && fd < 0; address = address->ai_next) {
        fd = ConnectAddress(*address, settings.timeoutMs, lastError);
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        error = "cannot connect: " + ErrnoText(lastError);
        failure = TransientErrno(lastError) ? NetFailure::Transient : NetFailure::Permanent;
        return nullptr;
    }
    auto connection = std::make_unique<TcpConnection>(fd, settings.timeoutMs);
    // On a TLS failure, the unique_ptr destroys the connection, which frees the SSL objects and
    // closes the socket.
    if (settings.tls && !connection->StartTls(settings, error, failure)) return nullptr;
    failure = NetFailure::None;
    return connection;
}

}  // namespace zarn
