#include "core/pkcs11/PKCS11Library.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>

#include "core/pkcs11/PKCS11ErrorMapper.h"
#include "core/pkcs11/PKCS11Guards.h"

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

// Keeps the PIN copy handed to C_Login only as long as the call needs it.
class WipedBuffer {
 public:
  explicit WipedBuffer(const std::string& text) : bytes_(text.begin(), text.end()) {}
  ~WipedBuffer() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  CK_UTF8CHAR_PTR data() { return bytes_.empty() ? nullptr : bytes_.data(); }
  CK_ULONG size() const { return bytes_.size(); }

 private:
  std::vector<CK_UTF8CHAR> bytes_;
};

}  // namespace

PKCS11Library::PKCS11Library(std::string libraryPath) : libraryPath_(std::move(libraryPath)) {}

PKCS11Library::~PKCS11Library() {
  unload();
}

template <typename Function, typename... Args>
CK_RV PKCS11Library::call(PKCS11Trace& trace, std::string label, Function function, Args... args) {
  const CK_RV rv = function(args...);
  trace.push_back({std::move(label), static_cast<std::int64_t>(rv)});
  return rv;
}

const CK_FUNCTION_LIST& PKCS11Library::requireFunctionList() const {
  if (!functionList_) throw AgentError::libraryLoadFailed(libraryPath_, kNotLoaded);
  return *functionList_;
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
  const auto& list = requireFunctionList();
  if (list.C_Initialize == nullptr) {
    throw AgentError::initializationFailed("C_Initialize unavailable");
  }
  const CK_RV rv = call(trace, "C_Initialize", list.C_Initialize, nullptr);
  if (rv != CKR_OK) throw AgentError::initializationFailed(PKCS11ErrorMapper::description(rv));
}

void PKCS11Library::finalize(PKCS11Trace& trace) {
  const auto& list = requireFunctionList();
  if (list.C_Finalize == nullptr) throw AgentError::finalizationFailed("C_Finalize unavailable");
  const CK_RV rv = call(trace, "C_Finalize", list.C_Finalize, nullptr);
  if (rv != CKR_OK) throw AgentError::finalizationFailed(PKCS11ErrorMapper::description(rv));
}

std::vector<CK_SLOT_ID> PKCS11Library::getSlotList(bool tokenPresent, PKCS11Trace& trace) {
  const auto& list = requireFunctionList();
  if (list.C_GetSlotList == nullptr) {
    throw AgentError::pkcs11Error("C_GetSlotList", "Function unavailable");
  }
  const CK_BBOOL present = tokenPresent ? CK_TRUE : CK_FALSE;
  CK_ULONG count = 0;
  CK_RV rv = call(trace, "C_GetSlotList(count)", list.C_GetSlotList, present,
                  static_cast<CK_SLOT_ID_PTR>(nullptr), &count);
  if (rv != CKR_OK) throw PKCS11ErrorMapper::map(rv);
  if (count == 0) return {};
  if (isImplausibleLength(count, kMaxListCount)) throw PKCS11ErrorMapper::map(CKR_GENERAL_ERROR);

  std::vector<CK_SLOT_ID> slots(count, 0);
  CK_ULONG filled = count;
  rv = call(trace, "C_GetSlotList", list.C_GetSlotList, present, slots.data(), &filled);
  if (rv != CKR_OK) throw PKCS11ErrorMapper::map(rv);
  slots.resize(std::min<CK_ULONG>(filled, count));
  return slots;
}

CK_TOKEN_INFO PKCS11Library::getTokenInfo(CK_SLOT_ID slot, PKCS11Trace& trace) {
  const auto& list = requireFunctionList();
  if (list.C_GetTokenInfo == nullptr) {
    throw AgentError::pkcs11Error("C_GetTokenInfo", "Function unavailable");
  }
  CK_TOKEN_INFO info;
  std::memset(&info, 0, sizeof info);
  const CK_RV rv = call(trace, "C_GetTokenInfo", list.C_GetTokenInfo, slot, &info);
  if (rv != CKR_OK) throw PKCS11ErrorMapper::map(rv);
  return info;
}

CK_SESSION_HANDLE PKCS11Library::openSession(CK_SLOT_ID slot, PKCS11Trace& trace) {
  const auto& list = requireFunctionList();
  if (list.C_OpenSession == nullptr) {
    throw AgentError::sessionOpenFailed("C_OpenSession unavailable");
  }
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  const CK_RV rv = call(trace, "C_OpenSession", list.C_OpenSession, slot,
                        static_cast<CK_FLAGS>(CKF_SERIAL_SESSION | CKF_RW_SESSION),
                        static_cast<void*>(nullptr), static_cast<CK_NOTIFY>(nullptr), &session);
  if (rv != CKR_OK) throw AgentError::sessionOpenFailed(PKCS11ErrorMapper::description(rv));
  return session;
}

void PKCS11Library::closeSession(CK_SESSION_HANDLE session, PKCS11Trace& trace) {
  const auto& list = requireFunctionList();
  if (list.C_CloseSession == nullptr) {
    throw AgentError::sessionCloseFailed("C_CloseSession unavailable");
  }
  const CK_RV rv = call(trace, "C_CloseSession", list.C_CloseSession, session);
  if (rv != CKR_OK) throw AgentError::sessionCloseFailed(PKCS11ErrorMapper::description(rv));
}

void PKCS11Library::login(CK_SESSION_HANDLE session, const std::string& pin, PKCS11Trace& trace) {
  const auto& list = requireFunctionList();
  if (list.C_Login == nullptr) throw AgentError::loginFailed("C_Login unavailable");
  CK_RV rv = CKR_OK;
  {
    WipedBuffer pinCopy(pin);
    rv = call(trace, "C_Login", list.C_Login, session, static_cast<CK_USER_TYPE>(CKU_USER),
              pinCopy.data(), pinCopy.size());
  }
  if (rv != CKR_OK) throw PKCS11ErrorMapper::map(rv);
}

void PKCS11Library::logout(CK_SESSION_HANDLE session, PKCS11Trace& trace) {
  const auto& list = requireFunctionList();
  if (list.C_Logout == nullptr) throw AgentError::logoutFailed("C_Logout unavailable");
  const CK_RV rv = call(trace, "C_Logout", list.C_Logout, session);
  if (rv != CKR_OK) throw AgentError::logoutFailed(PKCS11ErrorMapper::description(rv));
}

void PKCS11Library::verifyMechanism(CK_SLOT_ID slot, PKCS11Trace& trace) {
  const auto& list = requireFunctionList();
  if (list.C_GetMechanismList == nullptr || list.C_GetMechanismInfo == nullptr) {
    throw AgentError::unsupportedMechanism();
  }
  CK_ULONG count = 0;
  CK_RV rv = call(trace, "C_GetMechanismList(count)", list.C_GetMechanismList, slot,
                  static_cast<CK_MECHANISM_TYPE_PTR>(nullptr), &count);
  if (rv != CKR_OK) throw PKCS11ErrorMapper::map(rv);
  if (isImplausibleLength(count, kMaxListCount)) throw PKCS11ErrorMapper::map(CKR_GENERAL_ERROR);

  std::vector<CK_MECHANISM_TYPE> mechanisms(count, 0);
  CK_ULONG filled = count;
  rv = call(trace, "C_GetMechanismList", list.C_GetMechanismList, slot,
            count == 0 ? nullptr : mechanisms.data(), &filled);
  if (rv != CKR_OK) throw PKCS11ErrorMapper::map(rv);
  mechanisms.resize(std::min<CK_ULONG>(filled, count));

  if (std::find(mechanisms.begin(), mechanisms.end(), CKM_RSA_PKCS) == mechanisms.end()) {
    throw AgentError::unsupportedMechanism();
  }
  // Some modules answer the information query badly although they sign fine; only the listing
  // decides.
  CK_MECHANISM_INFO info;
  std::memset(&info, 0, sizeof info);
  call(trace, "C_GetMechanismInfo", list.C_GetMechanismInfo, slot,
       static_cast<CK_MECHANISM_TYPE>(CKM_RSA_PKCS), &info);
}

CK_RV PKCS11Library::beginSearch(CK_SESSION_HANDLE session,
                                 std::span<const CK_ATTRIBUTE> searchTemplate, const char* label,
                                 PKCS11Trace& trace) {
  // The module's prototype takes a mutable template although it only reads it.
  std::vector<CK_ATTRIBUTE> attributes(searchTemplate.begin(), searchTemplate.end());
  return call(trace, label, functionList_->C_FindObjectsInit, session,
              attributes.empty() ? nullptr : attributes.data(),
              static_cast<CK_ULONG>(attributes.size()));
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
        call(trace, label, functionList_->C_FindObjects, session, batch.data(), room, &found);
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
  if (!functionList_ || functionList_->C_FindObjectsFinal == nullptr) {
    return CKR_FUNCTION_FAILED;
  }
  const CK_RV rv = functionList_->C_FindObjectsFinal(session);
  try {
    trace.push_back({label, static_cast<std::int64_t>(rv)});
  } catch (...) {
    // Out of memory while recording: the search is finished all the same.
  }
  return rv;
}

std::vector<CK_OBJECT_HANDLE> PKCS11Library::findObjects(
    CK_SESSION_HANDLE session, std::span<const CK_ATTRIBUTE> searchTemplate, PKCS11Trace& trace) {
  const auto& list = requireFunctionList();
  if (list.C_FindObjectsInit == nullptr || list.C_FindObjects == nullptr ||
      list.C_FindObjectsFinal == nullptr) {
    throw AgentError::certificateReadFailed("Find object functions unavailable");
  }
  CK_RV rv = beginSearch(session, searchTemplate, "C_FindObjectsInit", trace);
  if (rv != CKR_OK) throw AgentError::certificateReadFailed(PKCS11ErrorMapper::description(rv));

  ObjectSearchGuard search(*this, session, trace, "C_FindObjectsFinal");
  std::vector<CK_OBJECT_HANDLE> objects;
  rv = collectFound(session, "C_FindObjects", trace, objects);
  search.finish();

  if (rv != CKR_OK) throw AgentError::certificateReadFailed(PKCS11ErrorMapper::description(rv));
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
    CK_SESSION_HANDLE session, PKCS11Trace& trace) {
  if (!functionList_ || functionList_->C_FindObjectsInit == nullptr ||
      functionList_->C_FindObjects == nullptr || functionList_->C_FindObjectsFinal == nullptr) {
    return std::nullopt;
  }
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  const CK_ATTRIBUTE searchTemplate[] = {{CKA_CLASS, &keyClass, sizeof keyClass}};
  if (beginSearch(session, searchTemplate, "C_FindObjectsInit(pre-sign)", trace) != CKR_OK) {
    return std::nullopt;
  }

  ObjectSearchGuard search(*this, session, trace, "C_FindObjectsFinal(pre-sign)");
  std::vector<CK_OBJECT_HANDLE> objects;
  const CK_RV rv = collectFound(session, "C_FindObjects(pre-sign)", trace, objects);
  const CK_C_SignInit signInit = signInitFunction();
  if (rv == CKR_OK && signInit != nullptr) {
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    for (const CK_OBJECT_HANDLE key : objects) {
      if (call(trace, signInitLabel(CKM_RSA_PKCS, key), signInit, session, &mechanism, key) ==
          CKR_OK) {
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
  if (!functionList_ || functionList_->C_GetAttributeValue == nullptr) {
    return {std::nullopt, CKR_FUNCTION_FAILED};
  }
  const auto getAttributeValue = functionList_->C_GetAttributeValue;
  const std::string name = pkcs11AttributeName(type);

  CK_ATTRIBUTE sizeQuery = {type, nullptr, 0};
  CK_RV rv = call(trace, "C_GetAttributeValue(" + name + ".size)", getAttributeValue, session,
                  object, &sizeQuery, CK_ULONG{1});
  if (rv != CKR_OK) return {std::nullopt, rv};
  if (sizeQuery.ulValueLen == 0) return {Bytes{}, CKR_OK};
  // CKR_OK with "unavailable" (or an absurd length) breaks the standard: count it as a failed
  // read rather than allocate what the module claims.
  if (isImplausibleLength(sizeQuery.ulValueLen, kMaxAttributeLength)) {
    return {std::nullopt, CKR_FUNCTION_FAILED};
  }

  Bytes buffer(sizeQuery.ulValueLen, 0);
  CK_ATTRIBUTE valueQuery = {type, buffer.data(), static_cast<CK_ULONG>(buffer.size())};
  rv = call(trace, "C_GetAttributeValue(" + name + ")", getAttributeValue, session, object,
            &valueQuery, CK_ULONG{1});
  if (rv != CKR_OK) return {std::nullopt, rv};
  buffer.resize(std::min<CK_ULONG>(buffer.size(), valueQuery.ulValueLen));
  return {std::move(buffer), CKR_OK};
}

Bytes PKCS11Library::readAttributeData(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                       CK_ATTRIBUTE_TYPE type, PKCS11Trace& trace) {
  const auto& list = requireFunctionList();
  if (list.C_GetAttributeValue == nullptr) {
    throw AgentError::certificateReadFailed("C_GetAttributeValue unavailable");
  }
  CK_ATTRIBUTE sizeQuery = {type, nullptr, 0};
  CK_RV rv = call(trace, "C_GetAttributeValue(size)", list.C_GetAttributeValue, session, object,
                  &sizeQuery, CK_ULONG{1});
  if (rv != CKR_OK) throw AgentError::certificateReadFailed(PKCS11ErrorMapper::description(rv));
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
  rv = call(trace, "C_GetAttributeValue", list.C_GetAttributeValue, session, object, &valueQuery,
            CK_ULONG{1});
  if (rv != CKR_OK) throw AgentError::certificateReadFailed(PKCS11ErrorMapper::description(rv));
  // The value call reports the exact length; bytes past it were never written by the module.
  buffer.resize(std::min<CK_ULONG>(length, valueQuery.ulValueLen));
  return buffer;
}

// The function list is what the module's sessions belong to: a proxy module (p11-kit) exports
// C_SignInit/C_Sign that do not know the sessions opened through the list it returned.
CK_C_SignInit PKCS11Library::signInitFunction() const {
  if (functionList_ && functionList_->C_SignInit != nullptr) return functionList_->C_SignInit;
  return directSignInit_;
}

CK_C_Sign PKCS11Library::signFunction() const {
  if (functionList_ && functionList_->C_Sign != nullptr) return functionList_->C_Sign;
  return directSign_;
}

std::optional<CK_RV> PKCS11Library::probeSignInit(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                                                  CK_MECHANISM_TYPE mechanism, PKCS11Trace& trace) {
  const CK_C_SignInit signInit = signInitFunction();
  if (signInit == nullptr) return std::nullopt;
  CK_MECHANISM parameters = {mechanism, nullptr, 0};
  return call(trace, signInitLabel(mechanism, key), signInit, session, &parameters, key);
}

CK_RV PKCS11Library::signInit(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                              CK_MECHANISM_TYPE mechanism, PKCS11Trace& trace) {
  const CK_RV rv = probeSignInit(session, key, mechanism, trace).value_or(CKR_FUNCTION_FAILED);
  if (rv == CKR_OK) return CKR_OK;
  throw AgentError::pkcs11Error(formatReturnCode(static_cast<std::int64_t>(rv)),
                                "C_SignInit(" + pkcs11MechanismName(mechanism) +
                                    ") failed: " + PKCS11ErrorMapper::description(rv));
}

PKCS11Library::PreallocatedSignResult PKCS11Library::signPreallocated(
    CK_SESSION_HANDLE session, std::span<const std::uint8_t> digestInfo,
    std::int64_t rsaKeySizeBits, std::int64_t signInitReturnCode, PKCS11Trace& trace) {
  if (digestInfo.size() != 51) {
    throw AgentError::signingFailed("DigestInfo must be 51 bytes, got " +
                                    std::to_string(digestInfo.size()));
  }
  const CK_C_Sign sign = signFunction();
  if (sign == nullptr) throw AgentError::signingFailed("C_Sign unavailable");

  const CK_ULONG bufferLength = rsaKeySizeBits <= 2048 ? 256 : rsaKeySizeBits <= 3072 ? 384 : 512;
  Bytes data(digestInfo.begin(), digestInfo.end());
  Bytes signature(bufferLength, 0);
  CK_ULONG signatureLength = bufferLength;
  const CK_RV rv = call(trace, "C_Sign", sign, session, data.data(),
                        static_cast<CK_ULONG>(data.size()), signature.data(), &signatureLength);
  if (rv != CKR_OK) {
    throw AgentError::pkcs11Error(formatReturnCode(static_cast<std::int64_t>(rv)),
                                  "C_Sign failed: " + PKCS11ErrorMapper::description(rv));
  }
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
