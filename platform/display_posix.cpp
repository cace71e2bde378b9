/*
 * Checks whether an X server or a Wayland compositor accepts a connection, then closes that
 * connection. ProbeX11Display runs xcb_connect on a detached thread that reports through a shared
 * X11Attempt, and waits for it up to a timeout. Meanwhile a StandardErrorCapture diverts standard
 * error into a pipe, so that the X library's own refusal text can go into `problem`.
 * ProbeWaylandDisplay resolves the socket path and tries a plain Unix-socket connect.
 */
#include "platform/display.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace zarn {

namespace {

// Used only when nothing was written to standard error. Any code not listed, including a plain
// connection failure, reads "no X server answers there".
const char* X11ErrorText(int error) {
    switch (error) {
        case XCB_CONN_CLOSED_PARSE_ERR:
            return "not a display name";
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return "the server has no such screen";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
        case XCB_CONN_CLOSED_FDPASSING_FAILED:
            return "the connection failed";
        default:
            return "no X server answers there";
    }
}

// The outcome of one connection attempt, shared with the thread that makes it.
struct X11Attempt {
    std::mutex lock;
    std::condition_variable finished;
    // The flag lets the waiter see a result that arrived before it started waiting, and lets it
    // ignore spurious wake-ups.
    bool done = false;
    // Holds the value of xcb_connection_has_error, 0 when the connection succeeded.
    int error = 0;
};

}  // namespace

bool HasNativeWindowSystem() { return false; }

// Holds what is written to standard error meanwhile: the X library writes a
// server's refusal there ("Authorization required, ...") itself.
class StandardErrorCapture {
public:
    StandardErrorCapture() {
        int ends[2];
        // If the pipe cannot be made, saved_ stays -1, Finish returns an empty text and standard
        // error is left alone.
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
        // Asking for a descriptor of at least 3 keeps the saved copy clear of 0 to 2; CLOEXEC
        // keeps it out of child processes.
        saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (saved_ < 0 || ::dup2(ends[1], STDERR_FILENO) < 0) {
            ::close(ends[0]);
            ::close(ends[1]);
            if (saved_ >= 0) ::close(saved_);
            saved_ = -1;
            return;
        }
        ::close(ends[1]);
        // The write end now survives only as descriptor 2.
        read_ = ends[0];
    }
    // Restores standard error on every way out of the probe. A second Finish returns at once,
    // because saved_ is then -1.
    ~StandardErrorCapture() { Finish(); }

    // Puts standard error back; what was held, as one line.
    std::string Finish() {
        std::string text;
        if (saved_ < 0) return text;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
        // The read end is non-blocking, so the loop below stops at an empty pipe instead of
        // waiting.
        char buffer[512];
        ssize_t n = 0;
        while ((n = ::read(read_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
        ::close(read_);
        // Turns a multi-line message such as "Authorization required, ..." followed by a newline
        // into one line, with trailing blanks trimmed.
        for (char& c : text) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
    }

private:
    int saved_ = -1;
    int read_ = -1;
};

bool ProbeX11Display(const std::string& display, int timeoutMs, std::string& problem) {
    StandardErrorCapture capture;
    // The thread's copy of the shared pointer keeps the attempt alive after this function returns
    // on a timeout.
    auto attempt = std::make_shared<X11Attempt>();
    // A remote host that drops the packets keeps connect() waiting for
    // minutes; the attempt is left behind then, the caller ends anyway.
    std::thread([attempt, display]() {
        int screen = 0;
        xcb_connection_t* connection = xcb_connect(display.c_str(), &screen);
        int error = xcb_connection_has_error(connection);
        xcb_disconnect(connection);
        std::lock_guard<std::mutex> guard(attempt->lock);
        attempt->error = error;
        attempt->done = true;
        attempt->finished.notify_all();
    }).detach();
    std::unique_lock<std::mutex> guard(attempt->lock);
    // Returns true at once if the thread has already finished, and false once timeoutMs passes
    // without a result.
    const bool done =
        attempt->finished.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&]() { return attempt->done; });
    // Standard error is put back before any result is read, including after a timeout while the
    // thread may still be connecting.
    const std::string refusal = capture.Finish();
    if (!done) {
        // Whole seconds only: 2500 ms is reported as "2 seconds".
        problem = "X display \"" + display + "\" did not answer within " + std::to_string(timeoutMs / 1000) +
                  " seconds";
        return false;
    }
    if (attempt->error == 0) return true;
    problem = "X display \"" + display + "\" takes no connection: " +
              (refusal.empty() ? std::string(X11ErrorText(attempt->error)) : "the server refused it: " + refusal);
    return false;
}

bool ProbeWaylandDisplay(const std::string& name, std::string& problem) {
    std::string path = name;
    // A name without a leading '/' is looked up in XDG_RUNTIME_DIR, and an empty name becomes
    // "wayland-0" there.
    if (path.empty() || path.front() != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || *runtime == '\0') {
            problem = "Wayland display \"" + name + "\" cannot be found: XDG_RUNTIME_DIR is unset";
            return false;
        }
        path = std::string(runtime) + "/" + (name.empty() ? "wayland-0" : name);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zero-initialised address keeps a shorter path terminated, and the length passed below
    // counts only the path's bytes.
    if (path.size() >= sizeof(address.sun_path)) {
        problem = "Wayland display \"" + name + "\": its socket's path is too long";
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    // errno is taken before close can change it; when socket failed, it is socket's own error.
    int error = errno;
    if (fd >= 0) ::close(fd);
    if (!connected) {
        problem = "Wayland display \"" + name + "\" takes no connection: " + std::strerror(error);
        return false;
    }
    return true;
}

}  // namespace zarn
