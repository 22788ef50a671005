#include <gtest/gtest.h>

#include <QString>
#include <algorithm>
#include <string>

#include "app/QtSecretText.h"
#include "fixtures/FreedBlockWatch.h"

namespace velkor {
namespace {

using test::FreedBlockWatch;
using Fate = FreedBlockWatch::Fate;

// True when the `length` UTF-16 units at `block` are all zero.
bool allZero(const char16_t* block, qsizetype length) {
  return std::all_of(block, block + length, [](char16_t unit) { return unit == 0; });
}

TEST(QtSecretTextTest, ATakenPINLeavesOnlyZerosInTheFieldsBlockAndLivesInTheSecretAlone) {
  // ASCII, two- and three-byte UTF-8, and a surrogate pair (four bytes).
  for (const std::string pin : {"4711", "räksmörgås-0815", "€123456", "\xF0\x9F\x94\x91-2468"}) {
    SCOPED_TRACE(pin);
    QString field = QString::fromUtf8(pin.data(), static_cast<qsizetype>(pin.size()));
    ASSERT_TRUE(field.isDetached());
    // The test owns this block through `field`, which keeps it after the take.
    const auto* block = reinterpret_cast<const char16_t*>(field.constData());
    const qsizetype length = field.size();
    ASSERT_FALSE(allZero(block, length));

    FreedBlockWatch watch(pin);
    SecretText secret = takeSecretText(field);
    EXPECT_TRUE(field.isEmpty());
    ASSERT_EQ(reinterpret_cast<const char16_t*>(field.constData()), block);
    EXPECT_TRUE(allZero(block, length));
    EXPECT_EQ(secret.view(), pin);

    const auto secretBlock = watch.watch(secret.data());
    secret.clear();
    EXPECT_EQ(watch.fate(secretBlock), Fate::freedWiped);
  }
}

TEST(QtSecretTextTest, AFieldSharedWithAnotherTextIsLetGoOfNotWrittenInto) {
  // Writing into a shared block would detach it and wipe a fresh copy instead; the other holder
  // (the line edit the text came from) keeps its own.
  QString lineEditText = QStringLiteral("4711");
  QString field = lineEditText;
  SecretText secret = takeSecretText(field);
  EXPECT_EQ(secret.view(), "4711");
  EXPECT_TRUE(field.isEmpty());
  EXPECT_EQ(lineEditText, QStringLiteral("4711"));

  QString empty;
  EXPECT_TRUE(takeSecretText(empty).empty());
}

}  // namespace
}  // namespace velkor
