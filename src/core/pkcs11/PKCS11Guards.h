#pragma once

#include <string>
#include <utility>

#include "core/pkcs11/PKCS11Library.h"

namespace velkor {

// Scoped PKCS#11 state. Each guard undoes its step when it goes out of scope, on every path;
// a failing clean-up call is recorded in the trace but never replaces the operation's own
// result or exception. Declare them in the order the steps happen (session, then login) so
// that they unwind in reverse (logout, then close). The trace must outlive the guard; a caller
// that must not report the clean-up calls copies its trace before the guards unwind.

// An initialised module: C_Initialize on construction (throws initializationFailed, and then
// nothing is finalised), C_Finalize when released. For a module used for one task; a service
// that keeps the module initialised finalises it itself.
class InitializationGuard {
 public:
  InitializationGuard(PKCS11Library& library, PKCS11Trace& trace)
      : library_(&library), trace_(&trace) {
    library.initialize(trace);
  }
  ~InitializationGuard() {
    try {
      library_->finalize(*trace_);
    } catch (...) {
    }
  }
  InitializationGuard(const InitializationGuard&) = delete;
  InitializationGuard& operator=(const InitializationGuard&) = delete;

 private:
  PKCS11Library* library_;
  PKCS11Trace* trace_;
};

// An open session: C_OpenSession on construction (throws sessionOpenFailed), C_CloseSession
// when released.
class SessionGuard {
 public:
  SessionGuard(PKCS11Library& library, CK_SLOT_ID slot, PKCS11Trace& trace)
      : library_(&library), trace_(&trace), session_(library.openSession(slot, trace)) {}
  ~SessionGuard() { close(); }
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;

  CK_SESSION_HANDLE handle() const { return session_; }
  bool isOpen() const { return open_; }

  // Closes now (idempotent); a close failure is ignored.
  void close() noexcept {
    if (!open_) return;
    open_ = false;
    try {
      library_->closeSession(session_, *trace_);
    } catch (...) {
    }
  }

 private:
  PKCS11Library* library_;
  PKCS11Trace* trace_;
  CK_SESSION_HANDLE session_;
  bool open_ = true;
};

// A user login on a session: C_Login on construction (throws the mapped error, e.g. wrongPIN or
// tokenLocked, and then nothing is logged out), C_Logout when released.
class LoginGuard {
 public:
  LoginGuard(PKCS11Library& library, CK_SESSION_HANDLE session, std::string_view pin,
             PKCS11Trace& trace)
      : library_(&library), trace_(&trace), session_(session) {
    library.login(session, pin, trace);
    loggedIn_ = true;
  }
  ~LoginGuard() { logout(); }
  LoginGuard(const LoginGuard&) = delete;
  LoginGuard& operator=(const LoginGuard&) = delete;

  bool isLoggedIn() const { return loggedIn_; }

  // Logs out now (idempotent); a logout failure is ignored.
  void logout() noexcept {
    if (!loggedIn_) return;
    loggedIn_ = false;
    try {
      library_->logout(session_, *trace_);
    } catch (...) {
    }
  }

 private:
  PKCS11Library* library_;
  PKCS11Trace* trace_;
  CK_SESSION_HANDLE session_;
  bool loggedIn_ = false;
};

// An object search whose C_FindObjectsInit has succeeded: C_FindObjectsFinal (traced with the
// given label) runs exactly once, at finish() or when the guard goes out of scope.
class ObjectSearchGuard {
 public:
  ObjectSearchGuard(PKCS11Library& library, CK_SESSION_HANDLE session, PKCS11Trace& trace,
                    const char* finalLabel)
      : library_(&library), trace_(&trace), session_(session), finalLabel_(finalLabel) {}
  ~ObjectSearchGuard() { finish(); }
  ObjectSearchGuard(const ObjectSearchGuard&) = delete;
  ObjectSearchGuard& operator=(const ObjectSearchGuard&) = delete;

  // Ends the search now; the module's return value is reported, never thrown.
  CK_RV finish() noexcept {
    if (finished_) return CKR_OK;
    finished_ = true;
    return library_->findObjectsFinal(session_, finalLabel_, *trace_);
  }

 private:
  PKCS11Library* library_;
  PKCS11Trace* trace_;
  CK_SESSION_HANDLE session_;
  const char* finalLabel_;
  bool finished_ = false;
};

}  // namespace velkor
