// The file: URI that names a database file, with the connection settings every connection carries.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tarnwell::localdb {

struct ConnectionSetting {
  std::string_view name;      // pragma name
  std::string_view value;     // value set on a new connection
  std::string_view in_force;  // what the pragma reads back once the value holds
};

// Foreign keys on, a 5000 ms busy timeout, the write-ahead log, synchronous FULL.
inline constexpr std::array<ConnectionSetting, 4> kConnectionSettings{{
    {"foreign_keys", "1", "1"},
    {"busy_timeout", "5000", "5000"},
    {"journal_mode", "WAL", "wal"},
    {"synchronous", "FULL", "2"},
}};

// "file://" + the percent-encoded path (backslashes turned into "/", a drive letter given a
// leading "/") + "?" + one "_pragma" parameter per setting. Pure: no file is touched.
std::string ConnectionString(std::string_view absolute_path);

}  // namespace tarnwell::localdb
