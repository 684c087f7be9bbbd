/*
 * Checks the visitor rules from the bottom up: password hashes of each accepted scheme, then the
 * combined verdict on address and login, the cache of passed logins, and the challenge header. The
 * hashes below all belong to one password, so the tests can swap schemes without changing the
 * login. The verdict test shares one cache across its steps, and its later checks rely on logins
 * that passed in the earlier ones.
 */
#include "server/visitor_access.h"

#include <gtest/gtest.h>

#include "text/base64.h"

namespace {

using server::visitorVerdict;

// Each of "open sesame", as mkpasswd (yescrypt, sha512-crypt) and htpasswd -B write them.
const std::string yescryptHash =
    "$y$j9T$oCAya1/DD.buXfpPQ4aql/$SU7kvsCJLWBJevRRN8RqCe/h6FYawLPcXocM47J9Zt1";
const std::string bcrypt2b = "$2b$05$7dqnvnJknfnd945xHTlRd.eznLTCC8s.WksXzyQhsCo7Q5aZY9WQ2";
const std::string bcrypt2y = "$2y$05$zxCSte4q8yNJLEAk2QckLOe.K5O9GEDvDCHZSEY4w/KVDv0PaYmDC";
const std::string sha512Hash =
    "$6$J4yePg1fufUsB8kA$TnVA2I7WRB62W9IOILoOKzUmC7iELh7x6n9o9aSWrMnnYSf/GcuCj/pwYSSnZ5dj6/"
    "1C1KffkOHkcWY18oAYO1";

TEST(ServerVisitorAccess, PasswordsAgainstEachScheme) {
  for (const auto& hash : {yescryptHash, bcrypt2b, bcrypt2y, sha512Hash}) {
    // An empty result means there is no reason to refuse the hash, so false is the good outcome
    // here.
    EXPECT_FALSE(server::unusableHash(hash)) << hash;
    EXPECT_TRUE(server::passwordMatches("open sesame", hash)) << hash;
    // The trailing space must count: a password is compared as given, without trimming.
    EXPECT_FALSE(server::passwordMatches("open sesame ", hash)) << hash;
    EXPECT_FALSE(server::passwordMatches("", hash)) << hash;
    // crypt(3) would stop at the NUL and compare "open sesame" only.
    EXPECT_FALSE(server::passwordMatches(std::string("open sesame\0x", 13), hash)) << hash;
  }
}

// Builds the header value from the whole "name:password" text; passing "ann" alone yields valid
// base64 without a colon.
std::string basic(std::string_view userAndPassword) {
  return "Basic " + text::base64Encode(userAndPassword);
}

TEST(ServerVisitorAccess, AllowListThenBasicAuth) {
  server::visitorRules rules;
  rules.users = {{"ann", yescryptHash}, {"bob", bcrypt2y}};
  rules.allow = *server::parseCidrList("127.0.0.0/8,::1");
  server::loginCache cache;
  // A single slot makes a leak visible: if one check kept it, the next that needs a hash would be
  // busy instead of getting its expected verdict.
  server::hashSlots slots(1);
  const auto ann = basic("ann:open sesame");
  const auto bob = basic("bob:open sesame");
  const auto wrong = basic("ann:open sesame!");
  const auto stranger = basic("eve:open sesame");
  // "Basic " is six characters, so substr(6) leaves just the base64 part to put behind the altered
  // scheme.
  const auto lowerCase = "basic   " + ann.substr(6);
  const auto noColon = basic("ann");
  const auto local = server::parseIp("127.0.0.1");
  struct {
    const char* name;
    std::optional<server::ipAddress> visitor;
    // These views point into the strings declared above, which must outlive the table.
    std::vector<std::string_view> authorization;
    visitorVerdict expected;
  } cases[] = {
      {"right password", local, {ann}, visitorVerdict::allowed},
      {"the other user, over IPv6", server::parseIp("::1"), {bob}, visitorVerdict::allowed},
      {"scheme without case, extra spaces", local, {lowerCase}, visitorVerdict::allowed},
      {"wrong password", local, {wrong}, visitorVerdict::unauthorized},
      {"unknown user", local, {stranger}, visitorVerdict::unauthorized},
      {"no credentials", local, {}, visitorVerdict::unauthorized},
      {"two Authorization fields", local, {ann, ann}, visitorVerdict::unauthorized},
      {"another scheme", local, {"Bearer abc"}, visitorVerdict::unauthorized},
      {"not base64", local, {"Basic !!!"}, visitorVerdict::unauthorized},
      {"no colon", local, {noColon}, visitorVerdict::unauthorized},
      {"outside the allow-list, even with the password",
       server::parseIp("192.0.2.1"),
       {ann},
       visitorVerdict::forbidden},
      {"unknown address", std::nullopt, {ann}, visitorVerdict::forbidden},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server::checkVisitor(rules, c.visitor, c.authorization, cache, slots), c.expected)
        << c.name;

  // Without users the allow-list alone decides; without either, everyone may visit.
  server::visitorRules onlyAllow;
  onlyAllow.allow = rules.allow;
  EXPECT_EQ(server::checkVisitor(onlyAllow, local, {}, cache, slots), visitorVerdict::allowed);
  EXPECT_EQ(
      server::checkVisitor(server::visitorRules{}, server::parseIp("192.0.2.1"), {}, cache, slots),
      visitorVerdict::allowed);

  // With every hash slot taken, a login already checked still passes; any other is put off.
  server::hashSlots none(0);
  // Passes without a slot because the table above already put this login in the same cache; with a
  // fresh cache it would be busy.
  EXPECT_EQ(server::checkVisitor(rules, local, {ann}, cache, none), visitorVerdict::allowed);
  EXPECT_EQ(server::checkVisitor(rules, local, {bob}, cache, none), visitorVerdict::allowed);
  EXPECT_EQ(server::checkVisitor(rules, local, {wrong}, cache, none), visitorVerdict::busy);
  // An unknown name needs a slot just as a wrong password does, so the two get the same verdict
  // here as well as in the table.
  EXPECT_EQ(server::checkVisitor(rules, local, {stranger}, cache, none), visitorVerdict::busy);
  // Without credentials there is nothing to hash, so the refusal does not depend on a free slot.
  EXPECT_EQ(server::checkVisitor(rules, local, {}, cache, none), visitorVerdict::unauthorized);
  // Slots are given back: one slot served every case above in turn.
  EXPECT_TRUE(slots.tryTake());
}

TEST(ServerVisitorAccess, PassedLoginsAreRememberedByHashAndCredentials) {
  server::loginCache cache;
  EXPECT_FALSE(cache.knows(yescryptHash, "Basic x"));
  cache.remember(yescryptHash, "Basic x");
  EXPECT_TRUE(cache.knows(yescryptHash, "Basic x"));
  EXPECT_FALSE(cache.knows(yescryptHash, "Basic y"));
  // A new hash for the user (a changed password) is not answered from the old one.
  EXPECT_FALSE(cache.knows(bcrypt2b, "Basic x"));
  // Full, it starts over instead of growing.
  for (std::size_t i = 0; i < server::loginCache::capacity; ++i)
    cache.remember(yescryptHash, "Basic " + std::to_string(i));
  // The loop adds 4096 distinct values to the one already held, one more than capacity, and none
  // of them is "Basic x", so the entry can't have been put back after the cache was emptied.
  EXPECT_FALSE(cache.knows(yescryptHash, "Basic x"));
}

TEST(ServerVisitorAccess, Challenge) {
  EXPECT_EQ(server::basicChallenge("demo.t.example"),
            "Basic realm=\"demo.t.example\", charset=\"UTF-8\"");
}

}  // namespace
