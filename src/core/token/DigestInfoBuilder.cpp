#include "core/token/DigestInfoBuilder.h"

#include <algorithm>

#include "core/model/AgentError.h"

namespace velkor::DigestInfoBuilder {

std::vector<std::uint8_t> build(std::span<const std::uint8_t> digest) {
  if (digest.size() != digestLength) {
    throw AgentError::digestError("SHA-256 digest must be exactly 32 bytes");
  }
  std::vector<std::uint8_t> out(sha256Prefix.size() + digest.size());
  std::copy(sha256Prefix.begin(), sha256Prefix.end(), out.begin());
  std::copy(digest.begin(), digest.end(),
            out.begin() + static_cast<std::ptrdiff_t>(sha256Prefix.size()));
  if (out.size() != digestInfoLength) throw AgentError::digestError("DigestInfo length mismatch");
  return out;
}

void validate(std::span<const std::uint8_t> digestInfo,
              std::span<const std::uint8_t> expectedDigest) {
  if (digestInfo.size() != digestInfoLength) {
    throw AgentError::digestError("DigestInfo must be exactly 51 bytes");
  }
  if (expectedDigest.size() != digestLength) {
    throw AgentError::digestError("Expected digest must be exactly 32 bytes");
  }
  if (!std::equal(sha256Prefix.begin(), sha256Prefix.end(), digestInfo.begin())) {
    throw AgentError::digestError("DigestInfo ASN.1 prefix mismatch");
  }
  if (!std::equal(expectedDigest.begin(), expectedDigest.end(),
                  digestInfo.begin() + static_cast<std::ptrdiff_t>(sha256Prefix.size()))) {
    throw AgentError::digestError("DigestInfo embedded digest does not match DTBS hash");
  }
}

}  // namespace velkor::DigestInfoBuilder
