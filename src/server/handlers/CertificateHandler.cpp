#include "server/handlers/CertificateHandler.h"

#include <utility>

#include "core/util/InternetDateTime.h"
#include "server/AgentAPIError.h"

namespace velkor {

nlohmann::json CertificateHandler::certificateData(const TokenCertificate& certificate) {
  // The thumbprint, not the token's own object id, is what a sign request names.
  return {
      {"id", certificate.sha256Thumbprint},
      {"subject", certificate.subject},
      {"issuer", certificate.issuer},
      {"serial_number", certificate.serialNumber},
      {"valid_from", internetDateTime(certificate.validFrom)},
      {"valid_until", internetDateTime(certificate.validUntil)},
      {"sha256_thumbprint", certificate.sha256Thumbprint},
      {"signature_algorithm", certificate.signatureAlgorithm},
      {"public_key_algorithm", certificate.publicKeyAlgorithm},
      {"key_usage", certificate.keyUsage},
      {"label", certificate.label},
  };
}

APIResponse CertificateHandler::handle() const {
  if (!runtime.isReady()) throw AgentAPIError::of(AgentAPIError::Case::agentInitializing);
  nlohmann::json certificates = nlohmann::json::array();
  for (const auto& certificate : runtime.listCertificatesWithoutPIN()) {
    certificates.push_back(certificateData(certificate));
  }
  nlohmann::json data = nlohmann::json::object();
  data["certificates"] = std::move(certificates);  // a braced list would copy the array
  return APIResponse::ok("certificates retrieved", std::move(data));
}

}  // namespace velkor
