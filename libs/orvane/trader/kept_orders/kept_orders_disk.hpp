#pragma once
// Whether the disk under the keys file gives the kept orders' database what
// SQLite's WAL needs: file locks and shared memory that reach every process
// opening it. A network file system may not (two machines on one keys file
// damage the database, and nothing tells until the next open); where the
// engine can tell the folder is on one, a connect says so.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::trader::exchange_trader::kept_orders_disk {

// The name of the network (or user-space) file system of `statfs` type
// `type` ("NFS", "SMB", "CIFS", "FUSE", "9p", "Ceph", ...), or nothing.
std::optional<std::string_view> network_kind(std::uint32_t type);

// The warning for the keys file at `keys_path`, whose folder is on such a
// file system, or nothing (a local disk, or a folder that does not stat).
std::optional<std::string> shared_disk_warning(const std::string& keys_path);
// Its words for a folder on a file system of `kind`.
std::string shared_disk_text(const std::string& keys_path, std::string_view kind);

}  // namespace orvane::trader::exchange_trader::kept_orders_disk
