#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/AgentError.h"
#include "core/model/SignModels.h"
#include "core/pkcs11/PKCS11CallRules.h"
#include "core/pkcs11/PKCS11Types.h"

namespace velkor {

// Thin binding over one PKCS#11 module loaded at run time. It keeps no session state: sessions,
// logins and object handles belong to the callers, which use one object from one operation at
// a time. Every call into the module goes through one invoke, which records it in the caller's
// trace and applies the function's rule from PKCS11CallRules, so every failure is an AgentError
// chosen in one table. Shared by the services built on it (hold it in a std::shared_ptr).
class PKCS11Library {
 public:
  // Result of an attribute read that is allowed to fail: bytes absent when the read failed.
  struct AttributeResult {
    std::optional<Bytes> value;
    CK_RV returnValue = CKR_OK;

    bool operator==(const AttributeResult&) const = default;
  };

  struct PreallocatedSignResult {
    Bytes signature;
    SignOperationDiagnostics diagnostics;
  };

  // A key on which a signature start succeeded while its search was still open.
  struct PreSignMatch {
    CK_OBJECT_HANDLE object = 0;
    CK_RV returnValue = CKR_OK;

    bool operator==(const PreSignMatch&) const = default;
  };

  // Guards against modules that report absurd lengths or counts: nothing larger is allocated.
  static constexpr CK_ULONG kMaxListCount = 4096;
  static constexpr CK_ULONG kMaxAttributeLength = 1u << 20;
  static constexpr CK_ULONG kMaxFoundObjects = 64;

  explicit PKCS11Library(std::string libraryPath);
  // Closes the module if it is still open, without C_Finalize.
  ~PKCS11Library();
  PKCS11Library(const PKCS11Library&) = delete;
  PKCS11Library& operator=(const PKCS11Library&) = delete;

  const std::string& libraryPath() const { return libraryPath_; }
  bool isLoaded() const { return functionList_.has_value(); }
  bool hasModuleHandle() const { return handle_ != nullptr; }
  bool hasDirectSignInit() const { return directSignInit_ != nullptr; }
  bool hasDirectSign() const { return directSign_ != nullptr; }
  // The C_SignInit / C_Sign that signing calls: the function list's entry, else the exported
  // symbol; null when the module offers neither.
  CK_C_SignInit signInitFunction() const;
  CK_C_Sign signFunction() const;

  // Opens the module (RTLD_NOW), copies its function list and looks up C_SignInit and C_Sign by
  // name (used only where the list's entries are empty). Does nothing when already loaded.
  void load();
  // Closes the module and forgets the function list and direct symbols (after finalize, or to
  // drop a module whose load failed half-way).
  void unload() noexcept;

  void initialize(PKCS11Trace& trace);
  void finalize(PKCS11Trace& trace);

  std::vector<CK_SLOT_ID> getSlotList(bool tokenPresent, PKCS11Trace& trace);
  CK_TOKEN_INFO getTokenInfo(CK_SLOT_ID slot, PKCS11Trace& trace);

  CK_SESSION_HANDLE openSession(CK_SLOT_ID slot, PKCS11Trace& trace);
  void closeSession(CK_SESSION_HANDLE session, PKCS11Trace& trace);
  void login(CK_SESSION_HANDLE session, std::string_view pin, PKCS11Trace& trace);
  // C_Login(CKU_CONTEXT_SPECIFIC): unlocks the operation just started on the session for a key
  // that asks for the PIN with every use (CKA_ALWAYS_AUTHENTICATE). Failures as for login.
  void loginContextSpecific(CK_SESSION_HANDLE session, std::string_view pin, PKCS11Trace& trace);
  void logout(CK_SESSION_HANDLE session, PKCS11Trace& trace);

  // The slot's mechanisms, in the module's order.
  std::vector<CK_MECHANISM_TYPE> getMechanismList(CK_SLOT_ID slot, PKCS11Trace& trace);
  // Succeeds when the slot lists CKM_RSA_PKCS.
  void verifyMechanism(CK_SLOT_ID slot, PKCS11Trace& trace);

  // One search: C_FindObjectsInit, C_FindObjects until it returns none or 64 handles are
  // collected, C_FindObjectsFinal. Objects beyond the first 64 are not seen.
  std::vector<CK_OBJECT_HANDLE> findObjects(CK_SESSION_HANDLE session,
                                            std::span<const CK_ATTRIBUTE> searchTemplate,
                                            PKCS11Trace& trace);
  // Convenience for the common template CKA_CLASS = objectClass.
  std::vector<CK_OBJECT_HANDLE> findObjectsOfClass(CK_SESSION_HANDLE session,
                                                   CK_OBJECT_CLASS objectClass, PKCS11Trace& trace);
  std::vector<CK_OBJECT_HANDLE> findPrivateKeyByTokenID(CK_SESSION_HANDLE session,
                                                        std::span<const std::uint8_t> tokenID,
                                                        PKCS11Trace& trace);
  // Searches private keys (those with CKA_ID `tokenID` when it is given) and tries
  // C_SignInit(CKM_RSA_PKCS) on each while the search is still open; on success the signature
  // operation stays initialised. Never fails.
  std::optional<PreSignMatch> trySignInitBeforeFindFinal(
      CK_SESSION_HANDLE session, PKCS11Trace& trace, std::span<const std::uint8_t> tokenID = {});

  // Creates one object (the demo token's keys and certificates); traced as
  // "C_CreateObject(<objectKind>)". Failures are mapped.
  CK_OBJECT_HANDLE createObject(CK_SESSION_HANDLE session, std::span<const CK_ATTRIBUTE> attributes,
                                const std::string& objectKind, PKCS11Trace& trace);

  // Size then value; never fails (diagnostics and key matching).
  AttributeResult readAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                     CK_ATTRIBUTE_TYPE type, PKCS11Trace& trace);
  // A CK_BBOOL attribute in one call; nothing when the object lacks it or the read fails.
  std::optional<bool> readBoolAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                        CK_ATTRIBUTE_TYPE type, PKCS11Trace& trace);
  // Size then value; any failure is certificateReadFailed.
  Bytes readAttributeData(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE_TYPE type, PKCS11Trace& trace);

  // Starts a signature (signInitFunction); returns 0 or throws pkcs11Error.
  CK_RV signInit(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism,
                 PKCS11Trace& trace);
  // Same call for probing candidates: the raw return value, or nothing (and no trace entry)
  // when the module offers no C_SignInit.
  std::optional<CK_RV> probeSignInit(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                                     CK_MECHANISM_TYPE mechanism, PKCS11Trace& trace);
  // Bytes offered for a signature by an RSA key of that size: 256 up to 2048 bits, 384 up to
  // 3072, 512 above.
  static CK_ULONG signatureBufferLength(std::int64_t rsaKeySizeBits);
  // Exactly one C_Sign (signFunction) into a buffer sized from the key; no length query.
  PreallocatedSignResult signPreallocated(CK_SESSION_HANDLE session,
                                          std::span<const std::uint8_t> digestInfo,
                                          std::int64_t rsaKeySizeBits,
                                          std::int64_t signInitReturnCode, PKCS11Trace& trace);

  // C_FindObjectsFinal with the given trace label; its return value is only reported. Used by
  // ObjectSearchGuard so that every opened search is finished on every path.
  CK_RV findObjectsFinal(CK_SESSION_HANDLE session, const char* label, PKCS11Trace& trace) noexcept;

 private:
  // Where a function is called from: the function list, and for C_SignInit and C_Sign the
  // exported symbol where the list's entry is empty. Null when the module offers it nowhere.
  template <PKCS11Function F>
  auto entry() const;
  template <PKCS11Function... Fs>
  bool available() const;
  // Before load: libraryLoadFailed (the signing functions excepted, which then count as
  // missing). Then the rule's error for the first function the module lacks.
  template <PKCS11Function... Fs>
  void require() const;
  // The one place that calls into the module: make the call, then record it in the trace.
  // Nothing (and no trace entry) when the module does not offer the function.
  template <PKCS11Function F, typename... Args>
  std::optional<CK_RV> tryInvoke(PKCS11Trace& trace, std::string_view label, Args... args);
  // Throws the rule's error when the return value fails the call.
  template <PKCS11Function F>
  void check(CK_RV returnValue, const std::string& call = PKCS11CallRules::name(F)) const;
  // tryInvoke under the function's rule: a missing function or a failing return value throws;
  // a value the rule only reports is returned.
  template <PKCS11Function F, typename... Args>
  CK_RV invoke(PKCS11Trace& trace, std::string_view label, Args... args);

  // The PIN is copied for the call only and the copy wiped afterwards.
  void loginAs(CK_SESSION_HANDLE session, CK_USER_TYPE user, std::string_view label,
               std::string_view pin, PKCS11Trace& trace);

  CK_RV beginSearch(CK_SESSION_HANDLE session, std::span<const CK_ATTRIBUTE> searchTemplate,
                    const char* label, PKCS11Trace& trace);
  // C_FindObjects of an open search until it returns none (a module may hand out fewer handles
  // than asked while more remain) or kMaxFoundObjects are collected. Stops at the first failure
  // and reports it with what was collected before.
  CK_RV collectFound(CK_SESSION_HANDLE session, const char* label, PKCS11Trace& trace,
                     std::vector<CK_OBJECT_HANDLE>& objects);

  std::string libraryPath_;
  void* handle_ = nullptr;
  std::optional<CK_FUNCTION_LIST> functionList_;
  CK_C_SignInit directSignInit_ = nullptr;
  CK_C_Sign directSign_ = nullptr;
};

}  // namespace velkor
