// The redirect rule and the router that follows it.
#include "router/router.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace karvo {
namespace {

TEST(RouterRedirect, FollowsTheRuleTable) {
  struct Case {
    const char* path;
    RouteInputs inputs;
    const char* expected;
  };
  const Case cases[] = {
      // No consent: everything goes to the consent screen.
      {"/", {.consent = false, .subscriptionEmpty = false}, "/consent"},
      {"/key", {.consent = false, .subscriptionEmpty = true}, "/consent"},
      {"/report", {.consent = false, .subscriptionEmpty = false}, "/consent"},
      {"/consent", {.consent = false, .subscriptionEmpty = true}, "/consent"},
      // Consent given, no subscription: the key screen.
      {"/consent", {.consent = true, .subscriptionEmpty = true}, "/key"},
      {"/", {.consent = true, .subscriptionEmpty = true}, "/key"},
      {"/report", {.consent = true, .subscriptionEmpty = true}, "/key"},
      {"/loading", {.consent = true, .subscriptionEmpty = true, .loadingPending = true}, "/key"},
      // Consent given with a subscription.
      {"/consent", {.consent = true, .subscriptionEmpty = false}, "/"},
      {"/", {.consent = true, .subscriptionEmpty = false}, "/"},
      {"/key", {.consent = true, .subscriptionEmpty = false}, "/key"},
      {"/report", {.consent = true, .subscriptionEmpty = false}, "/report"},
      // Start-up for a stored subscription shows the loading screen instead of home.
      {"/", {.consent = true, .subscriptionEmpty = false, .loadingPending = true}, "/loading"},
      {"/loading", {.consent = true, .subscriptionEmpty = false, .loadingPending = false}, "/"},
      {"/key", {.consent = true, .subscriptionEmpty = false, .loadingPending = true}, "/key"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Router::redirect(QString::fromUtf8(c.path), c.inputs), QString::fromUtf8(c.expected))
        << c.path << " consent=" << c.inputs.consent << " empty=" << c.inputs.subscriptionEmpty
        << " loading=" << c.inputs.loadingPending;
  }
}

TEST(RouterTest, RouteIsReCheckedWhenTheStateMoves) {
  Router router(nullptr);
  QProperty<bool> consent(false);
  QProperty<bool> empty(true);
  router.bindableConsent().setBinding([&] { return consent.value(); });
  router.bindableSubscriptionEmpty().setBinding([&] { return empty.value(); });
  QSignalSpy moved(&router, &Router::routeChanged);

  // Nothing is shown before start-up has restored the subscription.
  EXPECT_EQ(router.route(), QString());
  router.bindableStarted().setValue(true);
  EXPECT_EQ(router.route(), "/consent");

  consent = true;  // agreeing moves on to the key screen
  EXPECT_EQ(router.route(), "/key");
  empty = false;  // an import succeeded
  router.go("/");
  EXPECT_EQ(router.route(), "/");
  empty = true;  // forgetting the subscription on the home screen
  EXPECT_EQ(router.route(), "/key");
  EXPECT_EQ(moved.count(), 4);
}

TEST(RouterTest, LoadingFinishedGoesHomeAndTransitionsFollowTheEntryAnimation) {
  Router router(nullptr);
  router.bindableConsent().setValue(true);
  router.bindableSubscriptionEmpty().setValue(false);
  router.bindableLoadingPending().setValue(true);
  router.bindableStarted().setValue(true);
  EXPECT_EQ(router.route(), "/loading");
  router.loadingFinished();
  EXPECT_EQ(router.route(), "/");
  EXPECT_EQ(router.transitionMs(), 0);

  router.go("/key");
  EXPECT_EQ(router.transitionMs(), 0);
  router.bindableEntryGrowing().setValue(true);
  router.go("/");
  EXPECT_EQ(router.transitionMs(), Router::kHomeAfterKeyMs);
  router.bindableEntryGrowing().setValue(false);
  router.go("/key");
  router.go("/report");
  EXPECT_EQ(router.transitionMs(), Router::kBackFromKeyMs);
}

}  // namespace
}  // namespace karvo
