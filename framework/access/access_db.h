// The access database of a polling line as the door and key-reader units see
// it. The line hands it to its devices with SetResource; a driver that checks
// keys picks it with dynamic_cast and borrows it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/device/data_source.h"

class IAccessDB : public TResource {
 public:
  // The server's answer to a key presented at a gate; 1 lets the key pass,
  // every other answer refuses it. Raises on any failure (connection,
  // statement, or an answer that is no integer): the caller keeps the door
  // shut.
  virtual int32_t CheckKey(const std::string& Code, int32_t Gate, int32_t Direction, int32_t Flag) = 0;
  // Stores one key event. Raises on failure.
  virtual void WriteLog(const std::string& Code, int32_t Gate, int32_t Direction, int32_t Result) = 0;
  // Reloads the superkeys when the last load is older than 10 minutes; false
  // when that load failed (the previous list is kept). Never raises for a
  // database failure.
  virtual bool RefreshSuperKeys() = 0;
  // The superkey codes of the last successful load, at most 1000.
  virtual const std::vector<std::string>& SuperKeys() const = 0;
};
