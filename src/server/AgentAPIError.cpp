/*
 * Maps failures from the token and ticket layers onto one catalogue of API codes, HTTP statuses
 * and messages. A caught exception enters through from(exception_ptr), which picks a table by its
 * type; the table picks a case, and withText, of or wrongPIN builds the error. An error stores its
 * case and message, while code and status are looked up again in entry whenever they are asked
 * for. Failures without a case of their own end as signingFailed.
 */
#include "server/AgentAPIError.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "core/ticket/TicketSecurityError.h"
#include "core/util/ASCIIText.h"

namespace velkor {

namespace {

struct CatalogueEntry {
  std::int64_t code;
  int httpStatus;
  const char* fixedMessage;  // nullptr for cases that carry their text
};

// The single source for codes and statuses. No two cases share a code, though many share an HTTP
// status, so clients need the code to tell them apart. A new case needs a line here, or it falls
// through to the 1001 entry at the end.
CatalogueEntry entry(AgentAPIError::Case kind) {
  using C = AgentAPIError::Case;
  switch (kind) {
    case C::invalidRequest:
      return {1001, 400, nullptr};
    case C::validationFailed:
      return {1002, 400, nullptr};
    case C::wrongPIN:
      return {2102, 401, "PIN incorrect"};
    case C::pkcs11Error:
      return {3001, 500, nullptr};
    case C::signingFailed:
      return {3002, 500, nullptr};
    case C::digestError:
      return {3003, 500, nullptr};
    case C::libraryNotFound:
      return {9002, 503, nullptr};
    case C::agentTicketInvalid:
      return {1502, 403, nullptr};
    case C::agentTicketActionDenied:
      return {1505, 403, nullptr};
    case C::agentTicketBindingMismatch:
      return {1509, 403, nullptr};
    case C::jwksUnavailable:
      return {1508, 503, nullptr};
    case C::jwksCacheInvalid:
      return {1511, 503, nullptr};
    case C::certificateNotFound:
      return {1004, 404, "Certificate not found"};
    case C::signingInProgress:
      return {2001, 409, "Another signing operation is already in progress"};
    case C::pinRequired:
      return {2101, 401, "PIN is required"};
    case C::pinLocked:
      return {2103, 422, "Token PIN is locked"};
    case C::noToken:
      return {2201, 422, "No token present"};
    case C::tokenLocked:
      return {2202, 422, "Token is locked"};
    case C::unsupportedMechanism:
      return {2301, 422, "Unsupported signing mechanism"};
    case C::unsupportedKey:
      return {2302, 422, "Unsupported signing key"};
    case C::agentInitializing:
      return {9001, 503, "Agent is initializing"};
    case C::agentTicketMissing:
      return {1501, 401, "agent_ticket is required"};
    case C::agentTicketExpired:
      return {1503, 403, "agent_ticket expired"};
    case C::agentTicketReplayed:
      return {1504, 403, "agent_ticket already consumed"};
    case C::agentTicketAttemptLimit:
      return {1510, 403, "agent_ticket sign attempt limit reached"};
    case C::originMismatch:
      return {1506, 403, "Origin does not match agent_ticket origin"};
    case C::unknownKeyID:
      return {1507, 403, "unknown ticket signing kid"};
  }
  // Reached only by a value outside the listed cases; it then reads as an invalid request.
  return {1001, 400, nullptr};
}

}  // namespace

// A fixed catalogue message wins over the given text: withText(noToken, "slot 3 empty") still says
// "No token present". The text is kept only where the entry holds nullptr.
AgentAPIError AgentAPIError::withText(Case kind, std::string text) {
  const char* fixed = entry(kind).fixedMessage;
  return AgentAPIError(kind, fixed ? std::string(fixed) : std::move(text));
}

// For a case that should carry a text, such as signingFailed, this gives an empty message; use
// withText for those.
AgentAPIError AgentAPIError::of(Case kind) {
  const char* fixed = entry(kind).fixedMessage;
  return AgentAPIError(kind, fixed ? fixed : "");
}

// The count travels beside the message, not in it, and is absent when the token did not tell it.
AgentAPIError AgentAPIError::wrongPIN(std::optional<std::int64_t> retriesRemaining) {
  AgentAPIError error = of(Case::wrongPIN);
  error.retriesRemaining_ = retriesRemaining;
  return error;
}

std::int64_t AgentAPIError::code() const {
  return entry(kind_).code;
}
int AgentAPIError::httpStatus() const {
  return entry(kind_).httpStatus;
}

namespace {

// Cases whose catalogue entry has a null message pass on the ticket error's own text; the others
// use the fixed wording.
AgentAPIError fromTicketError(const TicketSecurityError& error) {
  using T = TicketSecurityError::Case;
  using C = AgentAPIError::Case;
  switch (error.kind()) {
    case T::agentTicketInvalid:
      return AgentAPIError::withText(C::agentTicketInvalid, error.message());
    case T::agentTicketActionDenied:
      return AgentAPIError::withText(C::agentTicketActionDenied, error.message());
    case T::agentTicketBindingMismatch:
      return AgentAPIError::withText(C::agentTicketBindingMismatch, error.message());
    case T::jwksUnavailable:
      return AgentAPIError::withText(C::jwksUnavailable, error.message());
    case T::jwksCacheInvalid:
      return AgentAPIError::withText(C::jwksCacheInvalid, error.message());
    case T::agentTicketMissing:
      return AgentAPIError::of(C::agentTicketMissing);
    case T::agentTicketExpired:
      return AgentAPIError::of(C::agentTicketExpired);
    case T::agentTicketReplayed:
      return AgentAPIError::of(C::agentTicketReplayed);
    case T::agentTicketAttemptLimit:
      return AgentAPIError::of(C::agentTicketAttemptLimit);
    // A missing origin has no case of its own and becomes 1001 with status 400, while a mismatched
    // one below gives 1506 with status 403.
    case T::originMissing:
      return AgentAPIError::withText(C::invalidRequest, error.message());
    case T::originMismatch:
      return AgentAPIError::of(C::originMismatch);
    case T::unknownKeyID:
      return AgentAPIError::of(C::unknownKeyID);
  }
  return AgentAPIError::withText(C::signingFailed, error.message());
}

}  // namespace

AgentAPIError AgentAPIError::from(const AgentError& error) {
  using A = AgentError::Case;
  switch (error.kind()) {
    case A::libraryNotFound:
      return withText(Case::libraryNotFound, "PKCS#11 library not found at " + error.path());
    // A library that is present but fails to load shares code 9002 with a missing one; only the
    // message tells them apart.
    case A::libraryLoadFailed:
      return withText(Case::libraryNotFound,
                      "Failed to load PKCS#11 library at " + error.path() + ": " + error.detail());
    case A::initializationFailed:
      return of(Case::agentInitializing);
    // Only the detail text shows whether a PIN was the problem. "PIN required" gives 2101 with
    // status 401, whereas "session closed" leaves the switch and becomes signingFailed, 3002 with
    // status 500.
    case A::loginFailed:
      if (containsIgnoringASCIICase(error.detail(), "pin")) return of(Case::pinRequired);
      break;
    case A::digestError:
      return withText(Case::digestError, error.detail());
    case A::validationFailed:
      return withText(Case::validationFailed, error.detail());
    case A::certificateNotFound:
      return of(Case::certificateNotFound);
    case A::signingFailed:
      return withText(Case::signingFailed, error.detail());
    case A::pkcs11Error:
      return withText(Case::pkcs11Error, error.detail());
    case A::noToken:
      return of(Case::noToken);
    // This path passes no count, so the reply does not say how many tries remain.
    case A::wrongPIN:
      return wrongPIN(std::nullopt);
    // Reported as pinLocked, code 2103, and not as the catalogue's tokenLocked, code 2202.
    case A::tokenLocked:
      return of(Case::pinLocked);
    case A::signingInProgress:
      return of(Case::signingInProgress);
    case A::unsupportedMechanism:
      return of(Case::unsupportedMechanism);
    case A::unsupportedKey:
      return of(Case::unsupportedKey);
    // Listed one by one without a default, so a compiler can warn when a new token error is not
    // handled. They share the general description below.
    case A::finalizationFailed:
    case A::sessionOpenFailed:
    case A::sessionCloseFailed:
    case A::logoutFailed:
    case A::certificateReadFailed:
    case A::providerNotAvailable:
    case A::noReader:
    case A::noSlot:
      break;
  }
  return withText(Case::signingFailed, error.errorDescription());
}

// The pointer must hold an exception, since rethrowing a null one is undefined. The specific types
// are caught first: AgentAPIError is itself a std::exception, so an earlier general clause would
// reduce it to signingFailed and lose its code and retry count.
AgentAPIError AgentAPIError::from(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AgentAPIError& error) {
    return error;
  } catch (const TicketSecurityError& error) {
    return fromTicketError(error);
  } catch (const AgentError& error) {
    return from(error);
  } catch (const std::exception& error) {
    return withText(Case::signingFailed, error.what());
  } catch (...) {
    return withText(Case::signingFailed, "Unknown error");
  }
}

}  // namespace velkor
