#include "tools/forwardsetup.h"

#include <algorithm>

#include "output/forwarddestination.h"
#include "platform/filesystem.h"
#include "platform/netconnection.h"

namespace zarn::exporter {

namespace {

// Commits of a forwarding incremental run come at least every so many bytes:
// the lines since the last commit are kept to be sent again after a break.
constexpr uint64_t kForwardCommitBytes = 8ull << 20;

// A regular file that can be opened for reading (links followed).
bool ReadableFile(const std::string& path) {
    int error = 0;
    return FileSystem::Native().OpenShared(path, error) != nullptr;
}

}  // namespace

bool SetUpForwarding(const ParsedOptions& options, ExportSettings& run, std::string& error) {
    if (!options.Has("forward")) return true;
    ForwardSettings settings;
    settings.url = options.Value("forward");
    if (!ParseForwardUrl(settings.url, settings.net, error)) {
        error = "-forward: " + error;
        return false;
    }
    // Forwarded lines go out as they are: nothing compresses them.
    for (const char* name : {"clean", "append", "limit", "compress"}) {
        if (options.Has(name)) {
            error = "option -" + std::string(name) + " has no meaning with -forward";
            return false;
        }
    }
    if (options.Has("incremental") && !options.Has("state")) {
        error = "-incremental with -forward needs -state FILE: there is no output folder to keep the state in";
        return false;
    }
    if (options.Has("framing")) {
        const std::string framing = options.Value("framing");
        if (framing == "lf") {
            settings.framing = Framing::LineFeed;
        } else if (framing != "octet") {
            error = "-framing takes octet or lf, not '" + framing + "'";
            return false;
        }
    }
    if (options.Has("forward-timeout")) {
        const std::string value = options.Value("forward-timeout");
        int seconds = 0;
        if (value.empty() || value.size() > 4 || value.find_first_not_of("0123456789") != std::string::npos ||
            (seconds = std::stoi(value)) < 1 || seconds > 3600) {
            error = "-forward-timeout takes seconds from 1 to 3600, not '" + value + "'";
            return false;
        }
        settings.net.timeoutMs = seconds * 1000;
    }
    if (!settings.net.tls) {
        for (const char* name : {"ca", "cert", "key"}) {
            if (options.Has(name)) {
                error = "option -" + std::string(name) + " has no meaning with tcp:// (it is for tls://)";
                return false;
            }
        }
    } else if (!TlsAvailable()) {
        error = "tls:// is not available in this build (Windows: no TLS library); use tcp://";
        return false;
    }
    for (const char* name : {"ca", "cert", "key"}) {
        if (!options.Has(name)) continue;
        // -ca also takes a folder of certificates named by their hashes.
        if (std::string(name) == "ca" && FileSystem::Native().IsDirectory(options.Value(name))) continue;
        if (!ReadableFile(options.Value(name))) {
            error = "-" + std::string(name) + ": no such file: " + options.Value(name);
            return false;
        }
    }
    settings.net.caFile = options.Value("ca");
    settings.net.certFile = options.Value("cert");
    settings.net.keyFile = options.Value("key");
    // Files that cannot serve are refused now, not at the first connection.
    if (settings.net.tls && !CheckTlsFiles(settings.net, error)) return false;
    const bool ids = options.Has("forward-id");
    if (ids && run.format != Syslog5424) {
        error = "-forward-id needs -syslog: the id is a structured-data parameter of RFC 5424 lines";
        return false;
    }

    run.forward = settings;
    run.messageIds = ids;
    run.incremental.commitBytes = std::min(run.incremental.commitBytes, kForwardCommitBytes);
    return true;
}

}  // namespace zarn::exporter
