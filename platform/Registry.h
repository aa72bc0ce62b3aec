// Registry: the one registry value the server reads, the path of its configuration file.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Linux has no registry: the value HKEY_LOCAL_MACHINE "SOFTWARE\Halvern" "ServerConfig" is held
// here, set by the host from `vessikd --config FILE`; while it is not set, the environment
// variable HALVERN_SERVER_CONFIG stands in for it. Both calls are safe from any thread.
class Registry {
 public:
  static constexpr const char* kHalvernKey = "SOFTWARE\\Halvern";  // under HKEY_LOCAL_MACHINE
  static constexpr const char* kServerConfigValue = "ServerConfig";
  static constexpr const char* kServerConfigVariable = "HALVERN_SERVER_CONFIG";
  // The query reads into a buffer of this many bytes, the terminating NUL included; a longer
  // value does not fit and reads as absent, so a path may have at most kValueBufferSize - 1
  // bytes.
  static constexpr size_t kValueBufferSize = 259;

  Registry() = delete;

  // Sets the value "ServerConfig" (the host, before the server module starts). An empty path
  // deletes the value, so the environment answers again. Returns false when the path is too long
  // to be read back: the value is then kept but reads as absent, as the query would fail.
  static bool setServerConfigPath(const std::string& path);
  // Queries "SOFTWARE\Halvern" "ServerConfig": the value set, else HALVERN_SERVER_CONFIG, else the
  // empty text, which means "no configuration". A value longer than the buffer is empty too.
  static std::string readServerConfigPath();
};

}  // namespace platform
