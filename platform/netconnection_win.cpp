// Winsock TCP. TLS is not built for Windows: tls:// is refused there.
#include "platform/netconnection.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace zarn {

namespace {

using Clock = std::chrono::steady_clock;

// Turns a Winsock or system error code into the system's message text, with trailing newlines,
// carriage returns and full stops stripped and the code added in parentheses; for example, 10061
// gives the message followed by " (10061)". When the system has no text, "error" is used.
std::string WsaText(int error) {
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   static_cast<DWORD>(error), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result = text != nullptr ? text : "error";
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, so it must be released
    // with LocalFree.
    if (text != nullptr) LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == '.')) result.pop_back();
    return result + " (" + std::to_string(error) + ")";
}

// WSAStartup runs once per process through call_once, and its result is kept in `started`; every
// later call reports that same result without trying again.
bool StartWinsock(std::string& error) {
    static std::once_flag once;
    // -1 before the first call; afterwards 0 on success or the WSAStartup error code.
    static int started = -1;
    std::call_once(once, [] {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (started != 0) error = "Winsock cannot be started: " + WsaText(started);
    return started == 0;
}

// Connect reports a final connect error from this set as NetFailure::Transient and any other as
// Permanent.
bool TransientError(int error) {
    return error == WSAECONNREFUSED || error == WSAETIMEDOUT || error == WSAEHOSTUNREACH ||
           error == WSAENETUNREACH || error == WSAECONNRESET || error == WSAENETDOWN;
}

class WinTcpConnection : public NetConnection {
public:
    // Takes ownership of an already connected socket, which the destructor closes; timeoutMs_ is
    // used only in the timeout message.
    WinTcpConnection(SOCKET socket, int timeoutMs) : socket_(socket), timeoutMs_(timeoutMs) {}
    ~WinTcpConnection() override { closesocket(socket_); }

    bool SendAll(const char* data, size_t length, std::string& error) override {
        while (length > 0) {
            // send takes an int length, so each call is capped at 1 << 30 bytes; a 3 GiB buffer
            // goes out in at least three calls, and a short send just advances `data` and loops.
            int chunk = static_cast<int>(std::min<size_t>(length, 1 << 30));
            int sent = send(socket_, data, chunk, 0);
            if (sent == SOCKET_ERROR) {
                int code = WSAGetLastError();
                // WSAETIMEDOUT comes from the SO_SNDTIMEO set in Connect. The seconds use integer
                // division, so 30000 ms reads "30 s" and 1500 ms reads "1 s".
                error = code == WSAETIMEDOUT ? "the receiver took nothing for " + std::to_string(timeoutMs_ / 1000) + " s"
                                             : "sending failed: " + WsaText(code);
                return false;
            }
            data += sent;
            length -= static_cast<size_t>(sent);
        }
        return true;
    }

    // Windows has no send-queue query for a socket; what was sent is taken
    // as acknowledged once the connection still stands after it.
    bool WaitAcknowledged(std::string& error) override {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket_, &readable);
        timeval none{0, 0};
        // A zero timeval makes select a poll that returns at once; only a socket that is readable
        // (data, a close or an error) is peeked at.
        if (select(0, &readable, nullptr, nullptr, &none) > 0) {
            char byte;
            // MSG_PEEK leaves any byte the peer sent in the socket for later reads; a result of 0
            // means an orderly close.
            int got = recv(socket_, &byte, 1, MSG_PEEK);
            if (got == 0) {
                error = "the receiver closed the connection";
                return false;
            }
            if (got == SOCKET_ERROR) {
                error = "the connection broke: " + WsaText(WSAGetLastError());
                return false;
            }
        }
        return true;
    }

private:
    SOCKET socket_;
    int timeoutMs_;
};

}  // namespace

bool TlsAvailable() { return false; }

bool CheckTlsFiles(const NetSettings&, std::string& error) {
    error = "tls:// is not available in the Windows build";
    return false;
}

std::unique_ptr<NetConnection> Connect(const NetSettings& settings, std::string& error, NetFailure& failure) {
    // The failure is Permanent until Winsock has started, because refusing TLS and a failed
    // Winsock start are not worth retrying; after that it is Transient unless a later step decides
    // otherwise.
    failure = NetFailure::Permanent;
    if (settings.tls) {
        error = "tls:// is not available in the Windows build; use tcp:// or forward from a Linux machine";
        return nullptr;
    }
    if (!StartWinsock(error)) return nullptr;
    failure = NetFailure::Transient;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(settings.port);
    // AF_UNSPEC lets resolution return both IPv4 and IPv6 addresses; the loop below tries each one
    // in order.
    int resolved = getaddrinfo(settings.host.c_str(), port.c_str(), &hints, &found);
    if (resolved != 0) {
        error = "cannot resolve " + settings.host + ": " + WsaText(resolved);
        // Only WSATRY_AGAIN, a temporary name-server failure, is retried; an unknown host is
        // Permanent.
        failure = resolved == WSATRY_AGAIN ? NetFailure::Transient : NetFailure::Permanent;
        return nullptr;
    }
    SOCKET connected = INVALID_SOCKET;
    int lastError = 0;
    // The loop stops at the first socket that connects. lastError keeps the error of the last
    // address tried, which sets the message and the failure kind when no address connects.
    for (addrinfo* address = found; address != nullptr && connected == INVALID_SOCKET; address = address->ai_next) {
        SOCKET s = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (s == INVALID_SOCKET) {
            lastError = WSAGetLastError();
            continue;
        }
        u_long nonBlocking = 1;
        // The socket is made non-blocking so that connect returns at once with WSAEWOULDBLOCK, and
        // the wait below can be bounded by settings.timeoutMs.
        ioctlsocket(s, FIONBIO, &nonBlocking);
        if (connect(s, address->ai_addr, static_cast<int>(address->ai_addrlen)) == SOCKET_ERROR &&
            WSAGetLastError() != WSAEWOULDBLOCK) {
            lastError = WSAGetLastError();
            closesocket(s);
            continue;
        }
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        // Splits milliseconds into seconds and microseconds: 2500 ms gives {2, 500000}.
        timeval limit{settings.timeoutMs / 1000, (settings.timeoutMs % 1000) * 1000};
        // Winsock's select ignores its first argument. The socket becomes writable once the
        // connection is made and lands in the failed set when the connection is refused.
        int ready = select(0, nullptr, &writable, &failed, &limit);
        int soError = 0;
        int size = sizeof soError;
        if (ready <= 0) {
            // A select timeout (result 0) is recorded as WSAETIMEDOUT, so it counts as transient.
            soError = ready == 0 ? WSAETIMEDOUT : WSAGetLastError();
        } else {
            // SO_ERROR holds the outcome of the asynchronous connect; 0 means connected.
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &size);
        }
        if (soError != 0) {
            lastError = soError;
            closesocket(s);
            continue;
        }
        // The socket goes back to blocking mode, so the send in SendAll and the recv in
        // WaitAcknowledged block, bounded by the send and receive timeouts set next.
        nonBlocking = 0;
        ioctlsocket(s, FIONBIO, &nonBlocking);
        DWORD timeout = static_cast<DWORD>(settings.timeoutMs);
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
        BOOL on = TRUE;
        // TCP_NODELAY sends small writes at once instead of holding them back to combine them.
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        connected = s;
    }
    freeaddrinfo(found);
    if (connected == INVALID_SOCKET) {
        error = "cannot connect: " + WsaText(lastError);
        failure = TransientError(lastError) ? NetFailure::Transient : NetFailure::Permanent;
        return nullptr;
    }
    failure = NetFailure::None;
    return std::make_unique<WinTcpConnection>(connected, settings.timeoutMs);
}

}  // namespace zarn
