#pragma once

#include <QObject>
#include <optional>
#include <string>
#include <vector>

#include "app/AsyncTask.h"
#include "core/model/SignModels.h"
#include "core/model/TokenRecords.h"

namespace velkor {

class AgentEventLog;
class PKCS11Manager;

// What the user interface knows about the token: status, the certificates readable without a PIN,
// the certificate chosen for the signing test, the last demo signing and the last error. Main
// thread only; the token work runs on `work` and the results are applied on the main thread.
// `changed` is emitted after a field takes a different value (an equal value does not notify).
class TokenViewModel : public QObject {
  Q_OBJECT

 public:
  TokenViewModel(PKCS11Manager& manager, AgentEventLog& log, BackgroundWork& work,
                 QObject* parent = nullptr);

  // The payload hash of the empty text, as the demo signing sends it.
  static const std::string& demoPayloadHash();

  // Loads the module; on success takes its status and lists the certificates, on failure resets
  // the status to empty. Never fails to its caller, nor do the two below.
  AsyncTask initialize();
  // Keeps the last status when reading fails, and logs a warning.
  AsyncTask refreshStatus();
  AsyncTask loadCertificatesWithoutPIN();

  const TokenStatus& status() const { return status_; }
  const std::vector<TokenCertificate>& certificates() const { return certificates_; }
  const std::optional<std::string>& selectedCertificateID() const { return selectedCertificateID_; }
  // The listed certificate whose id is selected, if any.
  std::optional<TokenCertificate> selectedCertificate() const;
  const std::optional<SignResult>& signResult() const { return signResult_; }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  bool isInitializing() const { return isInitializing_; }
  bool isReadingCertificates() const { return isReadingCertificates_; }
  bool isSigning() const { return isSigning_; }
  bool certificatesRequirePIN() const { return certificatesRequirePIN_; }

  // Written by the dashboard.
  void setSelectedCertificateID(std::optional<std::string> id);
  void setSignResult(std::optional<SignResult> result);
  void setIsSigning(bool value);
  void setErrorMessage(std::optional<std::string> message);
  // The token module is being replaced: what was read from the old one (status, certificates,
  // selection, last signing) no longer holds.
  void forgetToken();

 signals:
  void changed();

 private:
  template <class T>
  void assign(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    emit changed();
  }

  PKCS11Manager& manager_;
  AgentEventLog& log_;
  BackgroundWork& work_;
  TokenStatus status_ = TokenStatus::empty();
  std::vector<TokenCertificate> certificates_;
  std::optional<std::string> selectedCertificateID_;
  std::optional<SignResult> signResult_;
  std::optional<std::string> errorMessage_;
  bool isInitializing_ = false;
  bool isReadingCertificates_ = false;
  bool isSigning_ = false;
  bool certificatesRequirePIN_ = false;
};

}  // namespace velkor
