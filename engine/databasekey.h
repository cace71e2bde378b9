// The names under which an incremental state, a plan and a summary know a
// device and an archive: their place in the database, whatever way the data
// folder was spelled. A device is known by its device type's folder name and
// its own ("Firewalls/10.1.2.3"), an archive by that and its path below the
// device folder, so that -input DATA, DATA/Firewalls, a device folder, a
// trailing separator, "." or a moved database all name an archive alike.
#pragma once

#include <string>

namespace zarn {

// The state setting that says its archives are kept by these names; a state
// from before it kept them below the data folder as the run spelled it.
inline constexpr const char* kKeysSetting = "keys";
inline constexpr const char* kDatabaseKeys = "database";

// "Type/Address" of the device folder `devicePath` (native separators).
std::string DeviceKeyOf(const std::string& devicePath);
// The device key joined with the archive's path below the device folder.
std::string ArchiveKeyOf(const std::string& devicePath, const std::string& archivePath);
// The device folder of an archive the walk found at `level` (1: in the device
// folder itself): its path without its last `level` names.
std::string DevicePathOf(const std::string& archivePath, int level);
// Whether an archive key of an older state already has this form: a device
// type's name, then a device folder's name (an IP address), then more.
bool IsDatabaseKey(const std::string& key);

// A run may export a share of the devices: shard K of N takes the devices
// whose key falls on K.
// "K/N" with 0 <= K < N <= kMaxShards.
inline constexpr int kMaxShards = 100000;
bool ParseShard(const std::string& text, int& shard, int& shards);
// The shard of a device: FNV-1a (64 bit) of its key (device type and device
// folder names), modulo `shards`.
int ShardOf(const std::string& deviceKey, int shards);

}  // namespace zarn
