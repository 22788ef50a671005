#include "app/TokenViewModel.h"

#include <algorithm>
#include <exception>

#include "core/log/AgentEventLog.h"
#include "core/token/DTBSBuilder.h"
#include "core/token/PKCS11Manager.h"

namespace velkor {

TokenViewModel::TokenViewModel(PKCS11Manager& manager, AgentEventLog& log, BackgroundWork& work,
                               QObject* parent)
    : QObject(parent), manager_(manager), log_(log), work_(work) {}

const std::string& TokenViewModel::demoPayloadHash() {
  static const std::string hash = DTBSInput::payloadHashHex("");
  return hash;
}

AsyncTask TokenViewModel::initialize() {
  assign(isInitializing_, true);
  assign(errorMessage_, std::optional<std::string>());
  bool loaded = false;
  try {
    TokenStatus status = co_await work_.run([this] { return manager_.loadLibrary(); });
    assign(status_, std::move(status));
    loaded = true;
  } catch (const std::exception& error) {
    assign(status_, TokenStatus::empty());
    assign(errorMessage_, std::optional<std::string>(error.what()));
  }
  if (loaded) co_await work_.wait(loadCertificatesWithoutPIN());
  assign(isInitializing_, false);
}

AsyncTask TokenViewModel::refreshStatus() {
  try {
    TokenStatus status = co_await work_.run([this] { return manager_.refreshTokenStatus(); });
    assign(status_, std::move(status));
  } catch (const std::exception& error) {
    const std::string description = error.what();
    assign(errorMessage_, std::optional<std::string>(description));
    log_.log(AgentLogLevel::warning, "Token status refresh failed: " + description);
  }
}

void TokenViewModel::forgetToken() {
  assign(status_, TokenStatus::empty());
  assign(certificates_, std::vector<TokenCertificate>());
  // Reset in place: GCC 12 takes an empty optional built for assign() as maybe uninitialised
  // in the sanitizer build.
  if (selectedCertificateID_ || signResult_) {
    selectedCertificateID_.reset();
    signResult_.reset();
    emit changed();
  }
}

AsyncTask TokenViewModel::loadCertificatesWithoutPIN() {
  assign(isReadingCertificates_, true);
  assign(errorMessage_, std::optional<std::string>());
  try {
    auto certificates =
        co_await work_.run([this] { return manager_.listCertificatesWithoutPIN(); });
    assign(certificatesRequirePIN_, false);
    if (!selectedCertificateID_ && !certificates.empty()) {
      assign(selectedCertificateID_, std::optional<std::string>(certificates.front().id));
    }
    assign(certificates_, std::move(certificates));
  } catch (const std::exception& error) {
    assign(certificates_, std::vector<TokenCertificate>());
    assign(certificatesRequirePIN_, true);
    assign(errorMessage_, std::optional<std::string>(error.what()));
  }
  assign(isReadingCertificates_, false);
}

std::optional<TokenCertificate> TokenViewModel::selectedCertificate() const {
  if (!selectedCertificateID_) return std::nullopt;
  auto found =
      std::find_if(certificates_.begin(), certificates_.end(),
                   [&](const TokenCertificate& c) { return c.id == *selectedCertificateID_; });
  if (found == certificates_.end()) return std::nullopt;
  return *found;
}

void TokenViewModel::setSelectedCertificateID(std::optional<std::string> id) {
  assign(selectedCertificateID_, std::move(id));
}

void TokenViewModel::setSignResult(std::optional<SignResult> result) {
  assign(signResult_, std::move(result));
}

void TokenViewModel::setIsSigning(bool value) {
  assign(isSigning_, value);
}

void TokenViewModel::setErrorMessage(std::optional<std::string> message) {
  assign(errorMessage_, std::move(message));
}

}  // namespace velkor
