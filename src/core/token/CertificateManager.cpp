#include "core/token/CertificateManager.h"

#include "core/token/CertificateSelection.h"

namespace velkor {

std::vector<TokenCertificateRecord> CertificateManager::listCertificates(CK_SESSION_HANDLE session,
                                                                         PKCS11Trace& trace) const {
  const auto objects = library_->findObjectsOfClass(session, CKO_CERTIFICATE, trace);
  // One instant for the whole listing, so that two certificates are never judged at different
  // times.
  const TimePoint now = clock_->now();
  std::vector<TokenCertificateRecord> records;
  for (const CK_OBJECT_HANDLE object : objects) {
    const Bytes label = library_->readAttributeData(session, object, CKA_LABEL, trace);
    const Bytes der = library_->readAttributeData(session, object, CKA_VALUE, trace);
    const Bytes tokenID = library_->readAttributeData(session, object, CKA_ID, trace);
    if (auto record = CertificateSelection::signingRecord(object, pkcs11UTF8String(label), der,
                                                          tokenID, now)) {
      records.push_back(std::move(*record));
    }
  }
  CertificateSelection::sortBySubject(records);
  return records;
}

}  // namespace velkor
