#include "core/pkcs11/PKCS11Library.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <type_traits>
#include <utility>

#include "core/pkcs11/PKCS11ErrorMapper.h"
#include "core/pkcs11/PKCS11Guards.h"
#include "core/util/SecretText.h"

namespace velkor {

namespace {

constexpr const char* kNotLoaded = "Library is not loaded";

// Only the entries up to C_Sign are ever used, so only those are copied: a module that hands
// out a shorter (older) list is never read past its end for entries we would not call anyway.
constexpr std::size_t kCopiedFunctionListBytes = offsetof(CK_FUNCTION_LIST, C_SignUpdate);

std::string signInitLabel(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key) {
  return "C_SignInit(" + pkcs11MechanismName(mechanism) + ",handle=" + std::to_string(key) + ")";
}

bool isImplausibleLength(CK_ULONG length, CK_ULONG limit) {
  return length == CK_UNAVAILABLE_INFORMATION || length > limit;
}

// The function-list entry of each function.
template <PKCS11Function F>
constexpr auto listMember() {
  using enum PKCS11Function;
  if constexpr (F == C_Initialize)
    return &CK_FUNCTION_LIST::C_Initialize;
  else if constexpr (F == C_Finalize)
    return &CK_FUNCTION_LIST::C_Finalize;
  else if constexpr (F == C_GetSlotList)
    return &CK_FUNCTION_LIST::C_GetSlotList;
  else if constexpr (F == C_GetTokenInfo)
    return &CK_FUNCTION_LIST::C_GetTokenInfo;
  else if constexpr (F == C_GetMechanismList)
    return &CK_FUNCTION_LIST::C_GetMechanismList;
  else if constexpr (F == C_GetMechanismInfo)
    return &CK_FUNCTION_LIST::C_GetMechanismInfo;
  else if constexpr (F == C_OpenSession)
    return &CK_FUNCTION_LIST::C_OpenSession;
  else if constexpr (F == C_CloseSession)
    return &CK_FUNCTION_LIST::C_CloseSession;
  else if constexpr (F == C_Login)
    return &CK_FUNCTION_LIST::C_Login;
  else if constexpr (F == C_Logout)
    return &CK_FUNCTION_LIST::C_Logout;
  else if constexpr (F == C_CreateObject)
    return &CK_FUNCTION_LIST::C_CreateObject;
  else if constexpr (F == C_GetAttributeValue)
    return &CK_FUNCTION_LIST::C_GetAttributeValue;
  else if constexpr (F == C_FindObjectsInit)
    return &CK_FUNCTION_LIST::C_FindObjectsInit;
  else if constexpr (F == C_FindObjects)
    return &CK_FUNCTION_LIST::C_FindObjects;
  else if constexpr (F == C_FindObjectsFinal)
    return &CK_FUNCTION_LIST::C_FindObjectsFinal;
  else if constexpr (F == C_SignInit)
    return &CK_FUNCTION_LIST::C_SignInit;
  else if constexpr (F == C_Sign)
    return &CK_FUNCTION_LIST::C_Sign;
}

// Signing is reached through the exported symbols as well; every other call needs the list.
constexpr bool hasExportedFallback(PKCS11Function function) {
  return function == PKCS11Function::C_SignInit || function == PKCS11Function::C_Sign;
}

}  // namespace

PKCS11Library::PKCS11Library(std::string libraryPath) : libraryPath_(std::move(libraryPath)) {}

PKCS11Library::~PKCS11Library() {
  unload();
}

template <PKCS11Function F>
auto PKCS11Library::entry() const {
  constexpr auto member = listMember<F>();
  using Entry = std::remove_cvref_t<decltype(std::declval<CK_FUNCTION_LIST>().*member)>;
  const Entry listed = functionList_ ? (*functionList_).*member : nullptr;
  // The function list is what the module's sessions belong to: a proxy module (p11-kit) exports
  // C_SignInit/C_Sign that do not know the sessions opened through the list it returned.
  if constexpr (F == PKCS11Function::C_SignInit) {
    return listed != nullptr ? listed : directSignInit_;
  } else if constexpr (F == PKCS11Function::C_Sign) {
    return listed != nullptr ? listed : directSign_;
  } else {
    return listed;
  }
}

template <PKCS11Function... Fs>
bool PKCS11Library::available() const {
  return ((entry<Fs>() != nullptr) && ...);
}

template <PKCS11Function... Fs>
void PKCS11Library::require() const {
  if (!functionList_ && (!hasExportedFallback(Fs) || ...)) {
    throw AgentError::libraryLoadFailed(libraryPath_, kNotLoaded);
  }
  (
      [this] {
        if (entry<Fs>() == nullptr) throw PKCS11CallRules::unavailable(Fs);
      }(),
      ...);
}

template <PKCS11Function F, typename... Args>
std::optional<CK_RV> PKCS11Library::tryInvoke(PKCS11Trace& trace, std::string_view label,
                                              Args... args) {
  const auto function = entry<F>();
  if (function == nullptr) return std::nullopt;
  const CK_RV rv = function(args...);
  trace.push_back({std::string(label), static_cast<std::int64_t>(rv)});
  return rv;
}

template <PKCS11Function F>
void PKCS11Library::check(CK_RV returnValue, const std::string& call) const {
  if (PKCS11CallRules::fails(F, returnValue)) throw PKCS11CallRules::failure(F, returnValue, call);
}

template <PKCS11Function F, typename... Args>
CK_RV PKCS11Library::invoke(PKCS11Trace& trace, std::string_view label, Args... args) {
  require<F>();
  const CK_RV rv = *tryInvoke<F>(trace, label, args...);
  check<F>(rv);
  return rv;
}

void PKCS11Library::load() {
  if (functionList_) return;
  if (handle_ != nullptr) unload();  // a previous attempt failed half-way: start afresh

  std::error_code ec;
  if (!std::filesystem::exists(libraryPath_, ec)) {
    throw AgentError::libraryNotFound(libraryPath_);
  }

  handle_ = dlopen(libraryPath_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* error = dlerror();
    throw AgentError::libraryLoadFailed(libraryPath_,
                                        error != nullptr ? error : "Unknown loader error");
  }

  auto getFunctionList =
      reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
  if (getFunctionList == nullptr) {
    throw AgentError::libraryLoadFailed(libraryPath_, "C_GetFunctionList symbol not found");
  }

  CK_FUNCTION_LIST_PTR list = nullptr;
  const CK_RV rv = getFunctionList(&list);
  if (rv != CKR_OK) {
    throw AgentError::libraryLoadFailed(libraryPath_, PKCS11ErrorMapper::description(rv));
  }
  if (list == nullptr) {
    // "OK" would read as success in a load-failure message.
    throw AgentError::libraryLoadFailed(libraryPath_, "C_GetFunctionList returned no list");
  }

  CK_FUNCTION_LIST copy;
  std::memset(&copy, 0, sizeof copy);
  std::memcpy(&copy, list, kCopiedFunctionListBytes);
  functionList_ = copy;
  directSignInit_ = reinterpret_cast<CK_C_SignInit>(dlsym(handle_, "C_SignInit"));
  directSign_ = reinterpret_cast<CK_C_Sign>(dlsym(handle_, "C_Sign"));
}

void PKCS11Library::unload() noexcept {
  functionList_.reset();
  directSignInit_ = nullptr;
  directSign_ = nullptr;
  if (handle_ != nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
  }
}

void PKCS11Library::initialize(PKCS11Trace& trace) {
  invoke<PKCS11Function::C_Initialize>(trace, "C_Initialize", static_cast<CK_VOID_PTR>(nullptr));
}

void PKCS11Library::finalize(PKCS11Trace& trace) {
  invoke<PKCS11Function::C_Finalize>(trace, "C_Finalize", static_cast<CK_VOID_PTR>(nullptr));
}

std::vector<CK_SLOT_ID> PKCS11Library::getSlotList(bool tokenPresent, PKCS11Trace& trace) {
  constexpr auto F = PKCS11Function::C_GetSlotList;
  const CK_BBOOL present = tokenPresent ? CK_TRUE : CK_FALSE;
  CK_ULONG count = 0;
  invoke<F>(trace, "C_GetSlotList(count)", present, static_cast<CK_SLOT_ID_PTR>(nullptr), &count);
  if (count == 0) return {};
  if (isImplausibleLength(count, kMaxListCount)) {
    throw PKCS11CallRules::failure(F, CKR_GENERAL_ERROR);
  }

  std::vector<CK_SLOT_ID> slots(count, 0);
  CK_ULONG filled = count;
  invoke<F>(trace, "C_GetSlotList", present, slots.data(), &filled);
  slots.resize(std::min<CK_ULONG>(filled, count));
  return slots;
}

CK_TOKEN_INFO PKCS11Library::getTokenInfo(CK_SLOT_ID slot, PKCS11Trace& trace) {
  CK_TOKEN_INFO info;
  std::memset(&info, 0, sizeof info);
  invoke<PKCS11Function::C_GetTokenInfo>(trace, "C_GetTokenInfo", slot, &info);
  return info;
}

CK_SESSION_HANDLE PKCS11Library::openSession(CK_SLOT_ID slot, PKCS11Trace& trace) {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  invoke<PKCS11Function::C_OpenSession>(
      trace, "C_OpenSession", slot, static_cast<CK_FLAGS>(CKF_SERIAL_SESSION | CKF_RW_SESSION),
      static_cast<CK_VOID_PTR>(nullptr), static_cast<CK_NOTIFY>(nullptr), &session);
  return session;
}

void PKCS11Library::closeSession(CK_SESSION_HANDLE session, PKCS11Trace& trace) {
  invoke<PKCS11Function::C_CloseSession>(trace, "C_CloseSession", session);
}

void PKCS11Library::loginAs(CK_SESSION_HANDLE session, CK_USER_TYPE user, std::string_view label,
                            std::string_view pin, PKCS11Trace& trace) {
  require<PKCS11Function::C_Login>();
  // C_Login takes a writable buffer: a copy of its own, wiped once the call is done.
  SecretText pinCopy(pin);
  invoke<PKCS11Function::C_Login>(trace, label, session, user,
                                  reinterpret_cast<CK_UTF8CHAR_PTR>(pinCopy.data()),
                                  static_cast<CK_ULONG>(pinCopy.size()));
}

void PKCS11Library::login(CK_SESSION_HANDLE session, std::string_view pin, PKCS11Trace& trace) {
  loginAs(session, CKU_USER, "C_Login", pin, trace);
}

void PKCS11Library::loginContextSpecific(CK_SESSION_HANDLE session, std::string_view pin,
                                         PKCS11Trace& trace) {
  loginAs(session, CKU_CONTEXT_SPECIFIC, "C_Login(CKU_CONTEXT_SPECIFIC)", pin, trace);
}

void PKCS11Library::logout(CK_SESSION_HANDLE session, PKCS11Trace& trace) {
  invoke<PKCS11Function::C_Logout>(trace, "C_Logout", session);
}

std::vector<CK_MECHANISM_TYPE> PKCS11Library::getMechanismList(CK_SLOT_ID slot,
                                                               PKCS11Trace& trace) {
  constexpr auto F = PKCS11Function::C_GetMechanismList;
  CK_ULONG count = 0;
  invoke<F>(trace, "C_GetMechanismList(count)", slot, static_cast<CK_MECHANISM_TYPE_PTR>(nullptr),
            &count);
  if (isImplausibleLength(count, kMaxListCount)) {
    throw PKCS11CallRules::failure(F, CKR_GENERAL_ERROR);
  }

  std::vector<CK_MECHANISM_TYPE> mechanisms(count, 0);
  CK_ULONG filled = count;
  invoke<F>(trace, "C_GetMechanismList", slot, count == 0 ? nullptr : mechanisms.data(), &filled);
  mechanisms.resize(std::min<CK_ULONG>(filled, count));
  return mechanisms;
}

void PKCS11Library::verifyMechanism(CK_SLOT_ID slot, PKCS11Trace& trace) {
  require<PKCS11Function::C_GetMechanismList, PKCS11Function::C_GetMechanismInfo>();
  const auto mechanisms = getMechanismList(slot, trace);

  if (std::find(mechanisms.begin(), mechanisms.end(), CKM_RSA_PKCS) == mechanisms.end()) {
    throw AgentError::unsupportedMechanism();
  }
  // Only the listing decides; the information query's answer is only recorded.
  CK_MECHANISM_INFO info;
  std::memset(&info, 0, sizeof info);
  invoke<PKCS11Function::C_GetMechanismInfo>(trace, "C_GetMechanismInfo", slot,
                                             static_cast<CK_MECHANISM_TYPE>(CKM_RSA_PKCS), &info);
}

CK_OBJECT_HANDLE PKCS11Library::createObject(CK_SESSION_HANDLE session,
                                             std::span<const CK_ATTRIBUTE> attributes,
                                             const std::string& objectKind, PKCS11Trace& trace) {
  // The module's prototype takes a mutable template although it only reads it.
  std::vector<CK_ATTRIBUTE> copy(attributes.begin(), attributes.end());
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  invoke<PKCS11Function::C_CreateObject>(trace, "C_CreateObject(" + objectKind + ")", session,
                                         copy.empty() ? nullptr : copy.data(),
                                         static_cast<CK_ULONG>(copy.size()), &object);
  return object;
}

CK_RV PKCS11Library::beginSearch(CK_SESSION_HANDLE session,
                                 std::span<const CK_ATTRIBUTE> searchTemplate, const char* label,
                                 PKCS11Trace& trace) {
  // The module's prototype takes a mutable template although it only reads it.
  std::vector<CK_ATTRIBUTE> attributes(searchTemplate.begin(), searchTemplate.end());
  // Callers have made sure the search functions exist.
  return tryInvoke<PKCS11Function::C_FindObjectsInit>(
             trace, label, session, attributes.empty() ? nullptr : attributes.data(),
             static_cast<CK_ULONG>(attributes.size()))
      .value_or(CKR_FUNCTION_FAILED);
}

CK_RV PKCS11Library::collectFound(CK_SESSION_HANDLE session, const char* label, PKCS11Trace& trace,
                                  std::vector<CK_OBJECT_HANDLE>& objects) {
  objects.clear();
  std::vector<CK_OBJECT_HANDLE> batch(kMaxFoundObjects, 0);
  while (objects.size() < kMaxFoundObjects) {
    const CK_ULONG room = kMaxFoundObjects - static_cast<CK_ULONG>(objects.size());
    std::fill(batch.begin(), batch.end(), 0);
    CK_ULONG found = 0;
    const CK_RV rv =
        tryInvoke<PKCS11Function::C_FindObjects>(trace, label, session, batch.data(), room, &found)
            .value_or(CKR_FUNCTION_FAILED);
    if (rv != CKR_OK) return rv;
    // A count beyond the room given is the module's mistake; only the room was written.
    found = std::min(found, room);
    if (found == 0) break;
    objects.insert(objects.end(), batch.begin(),
                   batch.begin() + static_cast<std::ptrdiff_t>(found));
  }
  return CKR_OK;
}

CK_RV PKCS11Library::findObjectsFinal(CK_SESSION_HANDLE session, const char* label,
                                      PKCS11Trace& trace) noexcept {
  try {
    return tryInvoke<PKCS11Function::C_FindObjectsFinal>(trace, label, session)
        .value_or(CKR_FUNCTION_FAILED);
  } catch (...) {
    // Out of memory while recording: the call was made, the search is finished all the same.
    return CKR_HOST_MEMORY;
  }
}

std::vector<CK_OBJECT_HANDLE> PKCS11Library::findObjects(
    CK_SESSION_HANDLE session, std::span<const CK_ATTRIBUTE> searchTemplate, PKCS11Trace& trace) {
  using enum PKCS11Function;
  require<C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal>();
  check<C_FindObjectsInit>(beginSearch(session, searchTemplate, "C_FindObjectsInit", trace));

  ObjectSearchGuard search(*this, session, trace, "C_FindObjectsFinal");
  std::vector<CK_OBJECT_HANDLE> objects;
  const CK_RV rv = collectFound(session, "C_FindObjects", trace, objects);
  // The search is finished before a failure of it is reported.
  search.finish();
  check<C_FindObjects>(rv);
  return objects;
}

std::vector<CK_OBJECT_HANDLE> PKCS11Library::findObjectsOfClass(CK_SESSION_HANDLE session,
                                                                CK_OBJECT_CLASS objectClass,
                                                                PKCS11Trace& trace) {
  CK_OBJECT_CLASS value = objectClass;
  const CK_ATTRIBUTE searchTemplate[] = {{CKA_CLASS, &value, sizeof value}};
  return findObjects(session, searchTemplate, trace);
}

std::vector<CK_OBJECT_HANDLE> PKCS11Library::findPrivateKeyByTokenID(
    CK_SESSION_HANDLE session, std::span<const std::uint8_t> tokenID, PKCS11Trace& trace) {
  if (tokenID.empty()) return {};
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  Bytes id(tokenID.begin(), tokenID.end());
  const CK_ATTRIBUTE searchTemplate[] = {
      {CKA_CLASS, &keyClass, sizeof keyClass},
      {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())},
  };
  return findObjects(session, searchTemplate, trace);
}

std::optional<PKCS11Library::PreSignMatch> PKCS11Library::trySignInitBeforeFindFinal(
    CK_SESSION_HANDLE session, PKCS11Trace& trace, std::span<const std::uint8_t> tokenID) {
  using enum PKCS11Function;
  if (!available<C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal>()) return std::nullopt;
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  Bytes id(tokenID.begin(), tokenID.end());
  const CK_ATTRIBUTE searchTemplate[] = {
      {CKA_CLASS, &keyClass, sizeof keyClass},
      {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())},
  };
  const std::span<const CK_ATTRIBUTE> used(searchTemplate, id.empty() ? 1 : 2);
  if (beginSearch(session, used, "C_FindObjectsInit(pre-sign)", trace) != CKR_OK) {
    return std::nullopt;
  }

  ObjectSearchGuard search(*this, session, trace, "C_FindObjectsFinal(pre-sign)");
  std::vector<CK_OBJECT_HANDLE> objects;
  if (collectFound(session, "C_FindObjects(pre-sign)", trace, objects) == CKR_OK) {
    for (const CK_OBJECT_HANDLE key : objects) {
      if (probeSignInit(session, key, CKM_RSA_PKCS, trace) == CKR_OK) {
        search.finish();
        return PreSignMatch{key, CKR_OK};
      }
    }
  }
  search.finish();
  return std::nullopt;
}

PKCS11Library::AttributeResult PKCS11Library::readAttributeValue(CK_SESSION_HANDLE session,
                                                                 CK_OBJECT_HANDLE object,
                                                                 CK_ATTRIBUTE_TYPE type,
                                                                 PKCS11Trace& trace) {
  constexpr auto F = PKCS11Function::C_GetAttributeValue;
  if (!available<F>()) return {std::nullopt, CKR_FUNCTION_FAILED};
  const std::string name = pkcs11AttributeName(type);

  CK_ATTRIBUTE sizeQuery = {type, nullptr, 0};
  CK_RV rv = *tryInvoke<F>(trace, "C_GetAttributeValue(" + name + ".size)", session, object,
                           &sizeQuery, CK_ULONG{1});
  if (rv != CKR_OK) return {std::nullopt, rv};
  if (sizeQuery.ulValueLen == 0) return {Bytes{}, CKR_OK};
  // CKR_OK with "unavailable" (or an absurd length) breaks the standard: count it as a failed
  // read rather than allocate what the module claims.
  if (isImplausibleLength(sizeQuery.ulValueLen, kMaxAttributeLength)) {
    return {std::nullopt, CKR_FUNCTION_FAILED};
  }

  Bytes buffer(sizeQuery.ulValueLen, 0);
  CK_ATTRIBUTE valueQuery = {type, buffer.data(), static_cast<CK_ULONG>(buffer.size())};
  rv = *tryInvoke<F>(trace, "C_GetAttributeValue(" + name + ")", session, object, &valueQuery,
                     CK_ULONG{1});
  if (rv != CKR_OK) return {std::nullopt, rv};
  buffer.resize(std::min<CK_ULONG>(buffer.size(), valueQuery.ulValueLen));
  return {std::move(buffer), CKR_OK};
}

std::optional<bool> PKCS11Library::readBoolAttribute(CK_SESSION_HANDLE session,
                                                     CK_OBJECT_HANDLE object,
                                                     CK_ATTRIBUTE_TYPE type, PKCS11Trace& trace) {
  constexpr auto F = PKCS11Function::C_GetAttributeValue;
  if (!available<F>()) return std::nullopt;
  CK_BBOOL value = CK_FALSE;
  CK_ATTRIBUTE query = {type, &value, sizeof value};
  const CK_RV rv = *tryInvoke<F>(trace, "C_GetAttributeValue(" + pkcs11AttributeName(type) + ")",
                                 session, object, &query, CK_ULONG{1});
  if (rv != CKR_OK || query.ulValueLen != sizeof value) return std::nullopt;
  return value != CK_FALSE;
}

Bytes PKCS11Library::readAttributeData(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                       CK_ATTRIBUTE_TYPE type, PKCS11Trace& trace) {
  constexpr auto F = PKCS11Function::C_GetAttributeValue;
  CK_ATTRIBUTE sizeQuery = {type, nullptr, 0};
  invoke<F>(trace, "C_GetAttributeValue(size)", session, object, &sizeQuery, CK_ULONG{1});
  const CK_ULONG length = sizeQuery.ulValueLen;
  if (length == CK_UNAVAILABLE_INFORMATION) {
    throw AgentError::certificateReadFailed("Attribute length unavailable");
  }
  if (length > kMaxAttributeLength) {
    throw AgentError::certificateReadFailed("Attribute length " + std::to_string(length) +
                                            " exceeds limit");
  }

  Bytes buffer(length, 0);
  CK_ATTRIBUTE valueQuery = {type, length == 0 ? nullptr : buffer.data(), length};
  invoke<F>(trace, "C_GetAttributeValue", session, object, &valueQuery, CK_ULONG{1});
  // The value call reports the exact length; bytes past it were never written by the module.
  buffer.resize(std::min<CK_ULONG>(length, valueQuery.ulValueLen));
  return buffer;
}

CK_C_SignInit PKCS11Library::signInitFunction() const {
  return entry<PKCS11Function::C_SignInit>();
}

CK_C_Sign PKCS11Library::signFunction() const {
  return entry<PKCS11Function::C_Sign>();
}

std::optional<CK_RV> PKCS11Library::probeSignInit(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                                                  CK_MECHANISM_TYPE mechanism, PKCS11Trace& trace) {
  CK_MECHANISM parameters = {mechanism, nullptr, 0};
  return tryInvoke<PKCS11Function::C_SignInit>(trace, signInitLabel(mechanism, key), session,
                                               &parameters, key);
}

CK_RV PKCS11Library::signInit(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                              CK_MECHANISM_TYPE mechanism, PKCS11Trace& trace) {
  constexpr auto F = PKCS11Function::C_SignInit;
  const std::string call = "C_SignInit(" + pkcs11MechanismName(mechanism) + ")";
  const auto rv = probeSignInit(session, key, mechanism, trace);
  if (!rv) throw PKCS11CallRules::unavailable(F, call);
  check<F>(*rv, call);
  return *rv;
}

CK_ULONG PKCS11Library::signatureBufferLength(std::int64_t rsaKeySizeBits) {
  if (rsaKeySizeBits <= 2048) return 256;
  if (rsaKeySizeBits <= 3072) return 384;
  return 512;
}

PKCS11Library::PreallocatedSignResult PKCS11Library::signPreallocated(
    CK_SESSION_HANDLE session, std::span<const std::uint8_t> digestInfo,
    std::int64_t rsaKeySizeBits, std::int64_t signInitReturnCode, PKCS11Trace& trace) {
  if (digestInfo.size() != 51) {
    throw AgentError::signingFailed("DigestInfo must be 51 bytes, got " +
                                    std::to_string(digestInfo.size()));
  }
  require<PKCS11Function::C_Sign>();

  const CK_ULONG bufferLength = signatureBufferLength(rsaKeySizeBits);
  Bytes data(digestInfo.begin(), digestInfo.end());
  Bytes signature(bufferLength, 0);
  CK_ULONG signatureLength = bufferLength;
  invoke<PKCS11Function::C_Sign>(trace, "C_Sign", session, data.data(),
                                 static_cast<CK_ULONG>(data.size()), signature.data(),
                                 &signatureLength);
  signature.resize(std::min(signatureLength, bufferLength));

  PreallocatedSignResult result;
  result.signature = std::move(signature);
  result.diagnostics.digestInfoLength = 51;
  result.diagnostics.rsaKeySizeBits = rsaKeySizeBits;
  result.diagnostics.allocatedSignatureBufferLength = static_cast<std::int64_t>(bufferLength);
  result.diagnostics.returnedSignatureLength = static_cast<std::int64_t>(signatureLength);
  result.diagnostics.signInitReturnCode = signInitReturnCode;
  result.diagnostics.signReturnCode = 0;
  result.diagnostics.signingStrategy = "preallocated-buffer";
  return result;
}

}  // namespace velkor
