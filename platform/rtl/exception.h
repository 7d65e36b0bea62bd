// Base of every failure the daemon raises: an exception with a message text.
#pragma once

#include <exception>
#include <string>

class Exception : public std::exception {
 public:
  explicit Exception(std::string msg) : FMessage(std::move(msg)) {}
  const std::string& Message() const { return FMessage; }
  void SetMessage(std::string msg) { FMessage = std::move(msg); }
  const char* what() const noexcept override { return FMessage.c_str(); }

 protected:
  std::string FMessage;
};

// A text that could not be turned into a number (or similar conversion).
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// A variant that cannot be converted to the asked type.
class EVariantError : public Exception {
 public:
  using Exception::Exception;
};
