// Registry: the configuration path value, set by the host or taken from the environment.
#include "platform/Registry.h"

#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

std::mutex gValueLock;
std::string gServerConfig;  // guarded by gValueLock; empty: the value does not exist

bool fitsValueBuffer(const std::string& value) { return value.size() < Registry::kValueBufferSize; }

}  // namespace

bool Registry::setServerConfigPath(const std::string& path) {
  std::lock_guard<std::mutex> hold(gValueLock);
  gServerConfig = path;
  return fitsValueBuffer(path);
}

std::string Registry::readServerConfigPath() {
  std::string value;
  {
    std::lock_guard<std::mutex> hold(gValueLock);
    value = gServerConfig;
  }
  if (value.empty()) {
    const char* variable = std::getenv(kServerConfigVariable);
    if (variable != nullptr) value = variable;
  }
  return fitsValueBuffer(value) ? value : std::string();
}

}  // namespace platform
