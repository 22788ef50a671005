#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "server/AgentServerConfiguration.h"

namespace velkor {

// Why starting the HTTPS server failed, as shown and logged by the application.
class AgentServerStartupError : public std::exception {
 public:
  enum class Case { portInUse, underlying };

  static AgentServerStartupError portInUse(std::string host, std::int64_t port);
  static AgentServerStartupError underlying(std::string description);

  // True when a bind failure means the address or port is taken: its description mentions
  // "address already in use" or "eaddrinuse" (any case), or it is a system error EADDRINUSE.
  static bool isAddressInUse(const std::exception& error);

  // The classification the application applies to an error thrown by HTTPServer::start().
  static AgentServerStartupError fromStartFailure(const std::exception& error,
                                                  const AgentServerConfiguration& configuration);

  Case kind() const { return kind_; }
  const std::string& host() const { return host_; }
  std::int64_t port() const { return port_; }
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  AgentServerStartupError(Case kind, std::string description)
      : kind_(kind), description_(std::move(description)) {}

  Case kind_;
  std::string host_;
  std::int64_t port_ = 0;
  std::string description_;
};

}  // namespace velkor
