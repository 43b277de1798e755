// The control-API secret: its alphabet and length, and which stored values are kept.
#include "state/clash_secret.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <set>

#include "async/blocking_wait.h"
#include "subscription/in_memory_secure_items.h"

namespace karvo {
namespace {

// Checks the generator over 200 draws, then ensureClashSecret over an in-memory store: whether a
// stored value survives, that the store ends up holding the returned secret, and that a failing
// store does not stop one from being made. The tests that wait on a coroutine first call
// ensureEventLoop, which creates the application object unless one exists. Its argc and argv are
// static because QCoreApplication keeps referring to them for as long as it lives.
void ensureEventLoop() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "karvo_controller_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

TEST(ClashSecret, ThirtyTwoLettersOrDigitsAndNeverTheSameTwice) {
  std::set<std::string> seen;
  std::set<char> characters;
  for (int i = 0; i < 200; ++i) {
    const std::string secret = generateClashSecret();
    ASSERT_EQ(secret.size(), 32u);
    for (const char c : secret) {
      // The cast matters: isalnum is undefined for a negative char.
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << secret;
      characters.insert(c);
    }
    seen.insert(secret);
  }
  EXPECT_EQ(seen.size(), 200u);
  // 6,400 draws from 62 characters: every character shows up (a skewed or truncated alphabet
  // would leave some out).
  EXPECT_EQ(characters.size(), 62u);
}

TEST(ClashSecret, KeepsOnlyAStoredSecretOfExactlyThirtyTwoCharacters) {
  ensureEventLoop();
  struct Case {
    std::optional<std::string> stored;
    bool kept;
  };
  const std::vector<Case> cases = {
      {std::string(32, 'a'), true},
      {std::string(31, 'a'), false},
      {std::string(33, 'a'), false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    InMemorySecureItems store;
    if (c.stored) store.setItem(kClashSecretKey, *c.stored);
    const std::string secret = blockingWait(ensureClashSecret(store));
    ASSERT_EQ(secret.size(), 32u);
    // Compares a string with an optional, which is unequal when the optional is empty, so the case
    // without a stored value also expects false.
    EXPECT_EQ(secret == c.stored, c.kept) << c.stored.value_or("(none)");
    // Stops the test before the next line would dereference a missing item.
    ASSERT_NE(store.item(kClashSecretKey), nullptr);
    EXPECT_EQ(store.item(kClashSecretKey)->value, secret);
  }
}

TEST(ClashSecret, AFailingStoreStillGivesASecret) {
  ensureEventLoop();
  for (const char* operation : {"read", "write"}) {
    InMemorySecureItems store;
    store.failOperation(operation, "locked");
    const std::string secret = blockingWait(ensureClashSecret(store));
    EXPECT_EQ(secret.size(), 32u) << operation;
  }
}

}  // namespace
}  // namespace karvo
