// SlaveServerConfig: one slave server of a block, as its configuration names it.
#pragma once

#include <cstdint>

#include "runtime/HVNString.h"

// Copied by value into and out of the block's list. The index is the position number the block
// gave it when it was added; it identifies the slave's link and is never reused.
struct SlaveServerConfig {
  HVNString label;
  HVNString address;  // host name or dotted quad
  uint16_t port = 0;
  int16_t serverId = 0;
  int32_t index = 0;

  // The list removes by value: the index alone names a slave.
  bool operator==(const SlaveServerConfig& other) const { return index == other.index; }
};
