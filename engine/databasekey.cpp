/*
 * Turns device and archive paths, however they were spelled, into short slash-joined keys, and
 * picks a shard for each device key. SplitNames normalises a path's names by text alone.
 * NormalNames falls back to the current folder when a relative path is too short or climbs with
 * "..". LastNames keeps the tail of those names, which gives a device its "Type/Address" key and
 * gives an archive that key plus its path below the device folder. ParseShard and ShardOf split
 * the devices across runs.
 */
#include "engine/databasekey.h"

#include <cctype>
#include <cstdint>
#include <vector>

#include "engine/zarnconverterutils.h"
#include "platform/filesystem.h"

namespace zarn {

namespace {

std::vector<std::string> SplitNames(const std::string& path) {
    std::vector<std::string> names;
    size_t start = 0;
    // The loop runs one past the end so that the last name is closed off without a trailing
    // separator. The root of an absolute path yields an empty name, which is dropped.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && !IsPathSeparator(path[i])) continue;
        std::string name = path.substr(start, i - start);
        start = i + 1;
        if (name.empty() || name == ".") continue;
        // ".." removes the name before it. A leading ".." (or one after another "..") has nothing
        // to remove and is kept, e.g. "../a/./b/../c" gives [.., a, c].
        if (name == ".." && !names.empty() && names.back() != "..") {
            names.pop_back();
            continue;
        }
        names.push_back(std::move(name));
    }
    return names;
}

bool IsAbsolute(const std::string& path) {
    if (!path.empty() && IsPathSeparator(path[0])) return true;
#ifdef _WIN32
    return path.size() >= 3 && path[1] == ':' && IsPathSeparator(path[2]);
#else
    return false;
#endif
}

std::string JoinNames(const std::vector<std::string>& names, size_t from) {
    std::string joined;
    for (size_t i = from; i < names.size(); ++i) {
        if (!joined.empty()) joined += kPathSeparator;
        joined += names[i];
    }
    return joined;
}

// The names of `path` with "." and empty names left out and ".." taken back
// (by name, not by following links); a relative path is taken from the
// current folder when it has fewer than `atLeast` names of its own.
std::vector<std::string> NormalNames(const std::string& path, size_t atLeast) {
    std::vector<std::string> names = SplitNames(path);
    size_t own = 0;
    for (const std::string& name : names) own += name != "..";
    if (!IsAbsolute(path) && (own < atLeast || own < names.size())) {
        const std::string here = CurrentFolder();
        if (!here.empty()) names = SplitNames(JoinPath(here, path));
    }
    return names;
}

// The last `count` names of `path`, or all it has.
std::string LastNames(const std::string& path, size_t count) {
    std::vector<std::string> names = NormalNames(path, count);
    // With fewer names than `count`, the join starts at 0 and keeps them all.
    return JoinNames(names, names.size() > count ? names.size() - count : 0);
}

}  // namespace

std::string DeviceKeyOf(const std::string& devicePath) { return LastNames(devicePath, 2); }

std::string ArchiveKeyOf(const std::string& devicePath, const std::string& archivePath) {
    std::string below = PathBelow(devicePath, archivePath);
    // PathBelow handing the archive path back unchanged is taken to mean the archive lies outside
    // the device folder. Its last three names then stand in, like a type, a device and a file.
    if (below == archivePath) return LastNames(archivePath, 3);
    return JoinPath(DeviceKeyOf(devicePath), JoinNames(SplitNames(below), 0));
}

std::string DevicePathOf(const std::string& archivePath, int level) {
    size_t end = archivePath.size();
    for (int i = 0; i < level; ++i) {
        while (end > 0 && IsPathSeparator(archivePath[end - 1])) --end;
        while (end > 0 && !IsPathSeparator(archivePath[end - 1])) --end;
        if (end == 0) return ".";
    }
    while (end > 1 && IsPathSeparator(archivePath[end - 1])) --end;
    return archivePath.substr(0, end);
}

bool IsDatabaseKey(const std::string& key) {
    std::vector<std::string> names = SplitNames(key);
    return names.size() >= 3 && !ZARNConverterUtils::IsIpAddressName(names[0].c_str()) &&
           ZARNConverterUtils::IsIpAddressName(names[1].c_str());
}

bool ParseShard(const std::string& text, int& shard, int& shards) {
    size_t slash = text.find('/');
    // At most six digits on either side keeps std::stoi within int. Because only digits are
    // allowed, neither number can be negative.
    if (slash == std::string::npos || slash == 0 || slash + 1 == text.size() || slash > 6 ||
        text.size() - slash - 1 > 6)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i != slash && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    shard = std::stoi(text.substr(0, slash));
    shards = std::stoi(text.substr(slash + 1));
    // Example: "3/8" gives shard 3 of 8. "8/8" and "0/0" are refused.
    return shards >= 1 && shards <= kMaxShards && shard < shards;
}

int ShardOf(const std::string& deviceKey, int shards) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : deviceKey) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    // Every key falls on shard 0 when there is one shard or fewer.
    return shards <= 1 ? 0 : static_cast<int>(hash % static_cast<uint64_t>(shards));
}

}  // namespace zarn
