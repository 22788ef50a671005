/*
 * Checks that memory which held a PIN is wiped before it is freed. A FreedBlockWatch is given the
 * secret, told which blocks to follow, and later asked whether each was freed wiped, freed with
 * the secret still in it, or not freed. The tests first show that the watch can detect a leak,
 * then follow SecretText through copy, move, assignment and clearing, and finally send a sign
 * request through the real routes with a fake runtime.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/util/SecretText.h"
#include "fixtures/FakeAPIRuntime.h"
#include "fixtures/FreedBlockWatch.h"
#include "fixtures/RouterTestSupport.h"
#include "server/APIRoutes.h"
#include "server/Router.h"

namespace velkor {
namespace {

using test::FreedBlockWatch;
using Fate = FreedBlockWatch::Fate;

const std::string kPIN = "4711";  // short: a std::string would keep it inside the object

TEST(SecretTextTest, AWatchSeesAPlainStringLeaveThePINBehind) {
  // The control: without wiping, the freed block still holds the PIN, and the watch says so.
  FreedBlockWatch watch(kPIN);
  // The string object itself is put on the heap because a PIN this short sits inside it; deleting
  // the object then frees the very block that held the characters.
  auto* plain = new std::string(kPIN);
  const auto block = watch.watch(plain);
  delete plain;
  EXPECT_EQ(watch.fate(block), Fate::freedHoldingSecret);
}

TEST(SecretTextTest, EveryBlockItLetsGoOfIsWipedFirst) {
  FreedBlockWatch watch(kPIN);
  auto first = std::make_unique<SecretText>(kPIN);
  // The bytes live on the heap even for a short PIN, never inside the object a move leaves.
  const auto* object = reinterpret_cast<const char*>(first.get());
  EXPECT_TRUE(first->data() < object || first->data() >= object + sizeof(SecretText));
  const auto firstBlock = watch.watch(first->data());

  SecretText copy = *first;  // a block of its own
  ASSERT_NE(copy.data(), first->data());
  // Saved before the move, since copy.data() is null afterwards and the block could no longer be
  // identified through it.
  const char* const copyBytes = copy.data();
  const auto copyBlock = watch.watch(copyBytes);

  SecretText moved = std::move(copy);  // hands the block over
  EXPECT_EQ(moved.data(), copyBytes);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy.data(), nullptr);
  EXPECT_EQ(moved, *first);
  EXPECT_EQ(moved.view(), kPIN);

  first.reset();
  EXPECT_EQ(watch.fate(firstBlock), Fate::freedWiped);
  // The copied block now belongs to moved, so destroying first must leave it alone.
  EXPECT_EQ(watch.fate(copyBlock), Fate::notFreed);

  moved = SecretText(kPIN + "-other");  // the old block goes on assignment
  EXPECT_EQ(watch.fate(copyBlock), Fate::freedWiped);
  const auto otherBlock = watch.watch(moved.data());
  // clear() has to give the block back, not merely set the length to zero; the watch would
  // otherwise report it as not freed.
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(watch.fate(otherBlock), Fate::freedWiped);
}

TEST(SecretTextTest, TakingFromAStringWipesTheString) {
  // Long enough to live in a heap block of the string's own.
  const std::string pin = "pin-long-enough-for-the-heap-0123456789";
  FreedBlockWatch watch(pin);
  std::string source = pin;
  const auto sourceBlock = watch.watch(source.data());
  // Declared outside the scope below so that the block's fate can be asked for after taken has
  // been destroyed.
  std::size_t takenBlock = 0;
  {
    const SecretText taken = SecretText::takeFrom(source);
    EXPECT_EQ(taken.view(), pin);
    EXPECT_TRUE(source.empty());
    takenBlock = watch.watch(taken.data());
  }
  EXPECT_EQ(watch.fate(takenBlock), Fate::freedWiped);
  // An emptied std::string may keep its buffer, so swapping with a temporary is what actually
  // frees it. The wipe must already have happened by then.
  std::string().swap(source);  // lets go of the old block
  EXPECT_EQ(watch.fate(sourceBlock), Fate::freedWiped);
}

TEST(SecretTextTest, TheSignRoutesBuffersHoldNoPINOnceTheRequestIsDone) {
  const std::string challenge = "5f0c2d5e-8b1a-4c47-9d0e-3a6f2b7c9e14";
  test::FakeAPIRuntime runtime;
  // Accepts whatever ticket it is given. The challenge, purpose and origin it reports are the same
  // ones the request below carries.
  runtime.onVerify = [&](auto, auto, auto) {
    VerifiedAgentTicketContext context;
    context.claims.jti = "jti-1";
    context.claims.purpose = "pdf_signing";
    context.claims.challengeID = challenge;
    context.claims.actions = {"sign"};
    context.requestOrigin = "https://shop.example";
    return VerificationOutcome::verified(context);
  };
  const Router router(AgentServerConfiguration{"127.0.0.1", 0, "/api/v1", "1.0.3", {}},
                      makeAPIRoutes(runtime));
  RouterRequest request{
      "POST", "/api/v1/sign", {{"Origin", "https://shop.example"}}, "", "127.0.0.1"};
  request.body = nlohmann::json{
      {"challenge_id", challenge},
      {"nonce", std::string(32, 'a')},
      {"purpose", "pdf_signing"},
      {"payload_hash", std::string(64, 'a')},
      {"certificate_id", std::string(64, 'b')},
      {"pin", kPIN}}.dump();

  // Created once the body is built, when the temporary JSON objects that also held the PIN are
  // already gone.
  FreedBlockWatch watch(kPIN);
  // The body is far too long to sit inside the string object, so moving the request hands this
  // heap block along and the address stays the right one to follow.
  const auto bodyBlock = watch.watch(request.body.data());
  std::optional<std::size_t> pinBlock;
  // The sign request's PIN exists only while the route runs, so its block has to be registered
  // from inside the callback.
  runtime.onSign = [&](const SignRequest& signing) {
    EXPECT_EQ(signing.pin.view(), kPIN);
    pinBlock = watch.watch(signing.pin.data());
    SignResult result;
    result.challengeID = signing.challengeID;
    return result;
  };
  const RouterResponse response = test::route(router, std::move(request));
  EXPECT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.body.find(kPIN), std::string::npos);
  // Unset would mean onSign was not reached, leaving no PIN block to ask about.
  ASSERT_TRUE(pinBlock);
  EXPECT_EQ(watch.fate(bodyBlock), Fate::freedWiped) << "the request body";
  EXPECT_EQ(watch.fate(*pinBlock), Fate::freedWiped) << "the sign request's PIN";
}

}  // namespace
}  // namespace velkor
