#include "core/model/SignModels.h"

#include <cstdio>

namespace velkor {

std::string formatReturnCode(std::int64_t returnCode) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%08llX",
                static_cast<unsigned long long>(static_cast<std::uint64_t>(returnCode)));
  return buffer;
}

std::string PKCS11OperationTrace::formattedCode() const {
  return formatReturnCode(returnCode);
}

std::string PrivateKeyMatchDiagnostics::formattedReport() const {
  std::vector<std::string> lines;
  lines.push_back(summary);
  lines.emplace_back();
  lines.push_back("Certificate CKA_ID: " + (certificateTokenIDHex.empty()
                                                ? std::string("<unavailable>")
                                                : certificateTokenIDHex));
  lines.push_back("Certificate label: " +
                  (certificateLabel.empty() ? std::string("<unavailable>") : certificateLabel));
  lines.push_back("Private key objects found: " + std::to_string(privateKeyCount));
  lines.push_back("Match method: " + matchMethod);
  if (matchedHandle) {
    lines.push_back("Matched private key handle: " + std::to_string(*matchedHandle));
  }
  lines.emplace_back();
  for (const auto& key : privateKeys) {
    lines.push_back("Private key handle " + std::to_string(key.handle) + ":");
    for (const auto& attribute : key.attributes) {
      lines.push_back("  " + attribute.name + ": " +
                      (attribute.readable
                           ? attribute.displayValue
                           : "unreadable (" + formatReturnCode(attribute.returnCode) + ")"));
    }
    lines.emplace_back();
  }
  std::string report;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) report += '\n';
    report += lines[i];
  }
  return report;
}

}  // namespace velkor
