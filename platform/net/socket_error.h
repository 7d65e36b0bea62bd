// The failure of a socket or of a descriptor the socket layer waits on,
// with the system's own error text and errno.
#pragma once

#include <string>

#include "platform/rtl/exception.h"

class ESocketError : public Exception {
 public:
  ESocketError(std::string Msg, int Code) : Exception(std::move(Msg)), FCode(Code) {}
  // errno of the failure (0 when the failure had no system error).
  int Code() const { return FCode; }

 private:
  int FCode;
};
