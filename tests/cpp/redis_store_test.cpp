// RedisStore: URL forms, reply conversion, and the store against a real
// redis-server of its own (pool reuse, concurrency, restarts, time-outs,
// authentication, databases, Unix sockets).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "store/redis_store.hpp"
#include "redis_test_server.hpp"
#include "store/redis_wire.hpp"

using namespace std::chrono_literals;
using netrove::RedisProtocol;
using netrove::RedisUrl;
using netrove::StoreOptions;
using netrove::testing::RedisTestServer;

namespace {

std::string url_error(std::string_view url) {
  auto r = netrove::parse_redis_url(url);
  return r.ok() ? std::string("<parsed>") : r.error().message;
}

RedisUrl parsed(std::string_view url) {
  auto r = netrove::parse_redis_url(url);
  if (!r.ok()) ADD_FAILURE() << url << ": " << r.error().message;
  return r.ok() ? r.value() : RedisUrl{};
}

// "<tag><i>", a field name.
std::string field_name(const char* tag, int i) {
  std::string out(tag);
  out += std::to_string(i);
  return out;
}

// Short waits for tests that provoke failures on purpose.
StoreOptions quick() {
  StoreOptions o;
  o.connect_timeout = 300ms;
  o.command_timeout = 300ms;
  o.open_attempts = 2;
  o.backoff_factor = 10ms;
  return o;
}

std::shared_ptr<netrove::RedisStore> open_ok(const std::string& url, const StoreOptions& o = {}) {
  auto r = netrove::open_store(url, o);
  if (!r.ok()) {
    ADD_FAILURE() << url << ": " << r.error().message;
    return nullptr;
  }
  return r.value();
}

}  // namespace

// ---------------------------------------------------------------------------
// URL parsing

TEST(RedisUrlParse, TcpFormsAndDefaults) {
  RedisUrl u = parsed("redis://127.0.0.1");
  EXPECT_EQ(u.transport, RedisUrl::Transport::tcp);
  EXPECT_EQ(u.host, "127.0.0.1");
  EXPECT_EQ(u.port, 6379);
  EXPECT_EQ(u.db, 0);
  EXPECT_FALSE(u.user);
  EXPECT_FALSE(u.password);
  EXPECT_EQ(u.protocol, RedisProtocol::resp2);

  u = parsed("redis://al%69ce:p%40ss%3Aw@cache.local:7000/3");
  EXPECT_EQ(u.host, "cache.local");
  EXPECT_EQ(u.port, 7000);
  EXPECT_EQ(u.user, "alice");
  EXPECT_EQ(u.password, "p@ss:w");
  EXPECT_EQ(u.db, 3);

  u = parsed("redis://:secret@h/");
  EXPECT_FALSE(u.user);
  EXPECT_EQ(u.password, "secret");
  EXPECT_EQ(u.db, 0);

  u = parsed("redis://user:@h:");  // empty password and port: absent / default
  EXPECT_EQ(u.user, "user");
  EXPECT_FALSE(u.password);
  EXPECT_EQ(u.port, 6379);

  EXPECT_EQ(parsed("redis://h//12//").db, 12);  // slashes trimmed at both ends
  EXPECT_EQ(parsed("redis://h/-1").db, -1);     // an integer; the server judges it
  EXPECT_EQ(parsed("REDIS://H:1").host, "H");   // scheme case does not matter
  EXPECT_EQ(parsed("  redis://h  ").host, "h");
  EXPECT_EQ(parsed("redis://h/2#frag").db, 2);

  u = parsed("redis://[::1]:6380/1");
  EXPECT_EQ(u.host, "::1");
  EXPECT_EQ(u.port, 6380);
  EXPECT_EQ(u.db, 1);
  EXPECT_EQ(parsed("redis://u:p@w@h").password, "p@w");  // the last "@" ends the userinfo
}

TEST(RedisUrlParse, UnixForms) {
  RedisUrl u = parsed("redis+unix:///run/redis/redis.sock?db=2&user=bob&pass=s%26t+x");
  EXPECT_EQ(u.transport, RedisUrl::Transport::unix_socket);
  EXPECT_EQ(u.socket_path, "/run/redis/redis.sock");
  EXPECT_EQ(u.db, 2);
  EXPECT_EQ(u.user, "bob");
  EXPECT_EQ(u.password, "s&t x");

  u = parsed("unix:///tmp/a%20b.sock");
  EXPECT_EQ(u.socket_path, "/tmp/a b.sock");
  EXPECT_EQ(u.db, 0);
  EXPECT_FALSE(u.user);
  EXPECT_FALSE(u.password);
  EXPECT_EQ(parsed("unix:/tmp/x.sock?db=5&db=6").db, 6);  // the last value counts
  EXPECT_EQ(parsed("unix://localhost/tmp/x.sock").socket_path, "/tmp/x.sock");
}

TEST(RedisUrlParse, ProtocolKey) {
  EXPECT_EQ(parsed("redis://h?protocol=3").protocol, RedisProtocol::resp3);
  EXPECT_EQ(parsed("redis://h/?protocol=resp3").protocol, RedisProtocol::resp3);
  EXPECT_EQ(parsed("redis://h?protocol=2").protocol, RedisProtocol::resp2);
  EXPECT_EQ(parsed("unix:///s?protocol=resp2").protocol, RedisProtocol::resp2);
  EXPECT_EQ(parsed("unix:///s?protocol=3").protocol, RedisProtocol::resp3);
  EXPECT_EQ(url_error("redis://h?protocol=4"), "Redis error: Invalid protocol version");
}

TEST(RedisUrlParse, ErrorTexts) {
  const std::string kDid = "Redis error: Redis URL did not parse";
  for (const char* bad : {"", "   ", "not a url", "127.0.0.1:6379", "http://h", "redis-x://h", "1redis://h",
                          "redis://h:70000", "redis://h:6x", "redis://[::1", "redis://[nope]", "redis://h h",
                          "redis://h\n/1", "redis://a<b"})
    EXPECT_EQ(url_error(bad), kDid) << '"' << bad << '"';

  EXPECT_EQ(url_error("rediss://h"), "Redis error: can't connect with TLS, the feature is not enabled");
  EXPECT_EQ(url_error("REDISS://h:6380/0"), "Redis error: can't connect with TLS, the feature is not enabled");
  for (const char* bad : {"redis://h/abc", "redis://h/1/2", "redis://h/1.5", "redis://h/+-1",
                          "redis://h/99999999999999999999", "unix:///s?db=x", "unix:///s?db="})
    EXPECT_EQ(url_error(bad), "Redis error: Invalid database number") << bad;
  EXPECT_EQ(url_error("redis://%FF@h"), "Redis error: Username is not valid UTF-8 string");
  EXPECT_EQ(url_error("redis://u:%C3%28@h"), "Redis error: Password is not valid UTF-8 string");
  EXPECT_EQ(url_error("redis:///1"), "Redis error: Missing hostname");
  EXPECT_EQ(url_error("redis:h"), "Redis error: Missing hostname");
  EXPECT_EQ(url_error("unix://host/tmp/s"), "Redis error: Missing path");
  EXPECT_EQ(url_error("unix:relative.sock"), "Redis error: Missing path");
  EXPECT_EQ(url_error("redis+unix://"), "Redis error: Missing path");
}

TEST(RedisStoreOpen, BackoffDoublesFromTwoHundredMilliseconds) {
  std::chrono::milliseconds total{0};
  const std::chrono::milliseconds expected[] = {200ms, 400ms, 800ms, 1600ms, 3200ms};
  for (unsigned attempt = 1; attempt < netrove::kOpenAttempts; ++attempt) {
    EXPECT_EQ(netrove::open_backoff(attempt, netrove::kBackoffFactor), expected[attempt - 1]);
    total += netrove::open_backoff(attempt, netrove::kBackoffFactor);
  }
  EXPECT_EQ(total, 6200ms);
  EXPECT_EQ(netrove::kOpenAttempts, 6u);
}

// ---------------------------------------------------------------------------
// HGETALL reply conversion, on hand-built replies

namespace {

struct FakeReply {
  redisReply r{};
  std::string text;
  std::vector<redisReply*> children;

  static FakeReply str(std::string s, int type = REDIS_REPLY_STRING) {
    FakeReply f;
    f.text = std::move(s);
    f.r.type = type;
    return f;
  }
  static FakeReply num(long long v) {
    FakeReply f;
    f.r.type = REDIS_REPLY_INTEGER;
    f.r.integer = v;
    return f;
  }
  static FakeReply of(int type) {
    FakeReply f;
    f.r.type = type;
    return f;
  }
  // Fixes the pointers once the reply sits at its final address.
  redisReply* get() {
    r.str = text.data();
    r.len = text.size();
    return &r;
  }
};

// An aggregate reply over `items` (kept alive by the caller).
redisReply aggregate(int type, std::vector<FakeReply>& items, std::vector<redisReply*>& ptrs) {
  ptrs.clear();
  for (auto& i : items) ptrs.push_back(i.get());
  redisReply r{};
  r.type = type;
  r.elements = ptrs.size();
  r.element = ptrs.data();
  return r;
}

}  // namespace

TEST(RedisReplyConversion, NilAndFlatArrays) {
  FakeReply nil = FakeReply::of(REDIS_REPLY_NIL);
  auto none = netrove::entries_from_reply(*nil.get());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());

  std::vector<FakeReply> items;
  items.push_back(FakeReply::str("10.0.0.0/8"));
  items.push_back(FakeReply::str(R"({"value":"a","attributes":{}})"));
  items.push_back(FakeReply::str("k", REDIS_REPLY_STATUS));
  items.push_back(FakeReply::num(-42));
  std::vector<redisReply*> ptrs;
  redisReply arr = aggregate(REDIS_REPLY_ARRAY, items, ptrs);
  auto pairs = netrove::entries_from_reply(arr);
  ASSERT_TRUE(pairs.ok());
  ASSERT_EQ(pairs.value().size(), 2u);
  EXPECT_EQ(pairs.value()[0].first, "10.0.0.0/8");
  EXPECT_EQ(pairs.value()[0].second, R"({"value":"a","attributes":{}})");
  EXPECT_EQ(pairs.value()[1].first, "k");
  EXPECT_EQ(pairs.value()[1].second, "-42");

  std::vector<FakeReply> empty;
  redisReply no_items = aggregate(REDIS_REPLY_ARRAY, empty, ptrs);
  auto zero = netrove::entries_from_reply(no_items);
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero.value().empty());
}

TEST(RedisReplyConversion, EverythingElseIsNotMapCompatible) {
  const std::string kNotMap = "Redis error: Response type not map compatible";
  auto error_of = [](const redisReply& r) {
    auto out = netrove::entries_from_reply(r);
    return out.ok() ? std::string("<ok>") : out.error().message;
  };
  std::vector<redisReply*> ptrs;

  std::vector<FakeReply> odd;
  odd.push_back(FakeReply::str("a"));
  odd.push_back(FakeReply::str("b"));
  odd.push_back(FakeReply::str("c"));
  EXPECT_EQ(error_of(aggregate(REDIS_REPLY_ARRAY, odd, ptrs)), kNotMap);

  std::vector<FakeReply> nil_value;
  nil_value.push_back(FakeReply::str("a"));
  nil_value.push_back(FakeReply::of(REDIS_REPLY_NIL));
  EXPECT_EQ(error_of(aggregate(REDIS_REPLY_ARRAY, nil_value, ptrs)), kNotMap);

  std::vector<FakeReply> nested;
  nested.push_back(FakeReply::of(REDIS_REPLY_ARRAY));
  nested.push_back(FakeReply::str("v"));
  EXPECT_EQ(error_of(aggregate(REDIS_REPLY_ARRAY, nested, ptrs)), kNotMap);

  FakeReply integer = FakeReply::num(3);
  EXPECT_EQ(error_of(*integer.get()), kNotMap);
  FakeReply status = FakeReply::str("OK", REDIS_REPLY_STATUS);
  EXPECT_EQ(error_of(*status.get()), kNotMap);
  FakeReply bulk = FakeReply::str("a");
  EXPECT_EQ(error_of(*bulk.get()), kNotMap);
  FakeReply err = FakeReply::str("ERR x", REDIS_REPLY_ERROR);
  EXPECT_EQ(error_of(*err.get()), kNotMap);
}

#if HIREDIS_MAJOR >= 1
TEST(RedisReplyConversion, Resp3MapsGivePairs) {
  std::vector<FakeReply> items;
  items.push_back(FakeReply::str("f"));
  items.push_back(FakeReply::str("v", REDIS_REPLY_VERB));
  std::vector<redisReply*> ptrs;
  auto pairs = netrove::entries_from_reply(aggregate(REDIS_REPLY_MAP, items, ptrs));
  ASSERT_TRUE(pairs.ok());
  ASSERT_EQ(pairs.value().size(), 1u);
  EXPECT_EQ(pairs.value()[0], (std::pair<std::string, std::string>("f", "v")));
  items.pop_back();
  EXPECT_FALSE(netrove::entries_from_reply(aggregate(REDIS_REPLY_MAP, items, ptrs)).ok());
}
#endif

// ---------------------------------------------------------------------------
// Against a server with a password on 127.0.0.1

class RedisStoreTcp : public ::testing::Test {
 protected:
  RedisTestServer server{RedisTestServer::Options{true, "s3cret pass", 0}};
  std::string url() const { return "redis://:s3cret%20pass@127.0.0.1:" + std::to_string(server.port()); }
};

TEST_F(RedisStoreTcp, MissingHashFetchesEmpty) {
  auto store = open_ok(url());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->url(), url());
  EXPECT_EQ(store->endpoint().password, "s3cret pass");
  auto entries = store->fetch_entries();
  ASSERT_TRUE(entries.ok()) << entries.error().message;
  EXPECT_TRUE(entries.value().empty());
  EXPECT_EQ(server.integer({"EXISTS", "netrove:entries"}), 0);
}

TEST_F(RedisStoreTcp, HsetHdelAndFetchRoundTrip) {
  auto store = open_ok(url());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->hset_entry("10.0.0.0/8", "first").ok());
  ASSERT_TRUE(store->hset_entry("10.0.0.0/8", "second").ok());  // one field, the second text
  ASSERT_TRUE(store->hset_entry("2001:db8::/32", std::string("bin\0ary", 7)).ok());
  EXPECT_EQ(server.integer({"HLEN", "netrove:entries"}), 2);
  EXPECT_EQ(server.text({"HGET", "netrove:entries", "10.0.0.0/8"}), "second");
  EXPECT_EQ(server.text({"HGET", "netrove:entries", "2001:db8::/32"}), std::string("bin\0ary", 7));

  auto entries = store->fetch_entries();
  ASSERT_TRUE(entries.ok());
  std::map<std::string, std::string> got(entries.value().begin(), entries.value().end());
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"10.0.0.0/8", "second"},
                                                     {"2001:db8::/32", std::string("bin\0ary", 7)}}));

  EXPECT_TRUE(store->hdel_entry("10.0.0.0/8").ok());
  EXPECT_TRUE(store->hdel_entry("192.0.2.0/24").ok());  // not stored: still success
  EXPECT_EQ(server.integer({"HLEN", "netrove:entries"}), 1);
}

TEST_F(RedisStoreTcp, ErrorRepliesAreErrorsAndKeepTheConnection) {
  auto store = open_ok(url());
  ASSERT_TRUE(store);
  server.command({"SET", "netrove:entries", "a string"});
  const auto before = server.connections_received();
  auto fetched = store->fetch_entries();
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().message.rfind("Redis error: WRONGTYPE", 0), 0u) << fetched.error().message;
  auto set = store->hset_entry("f", "v");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().message.rfind("Redis error: WRONGTYPE", 0), 0u);
  EXPECT_FALSE(store->hdel_entry("f").ok());
  EXPECT_EQ(server.connections_received(), before);  // no reconnect after an error reply
  EXPECT_EQ(store->idle_connections(), 1u);
}

// Fault 1: one connection per command.  The pool makes one connection
// serve every command; the old way opens one per command.
TEST_F(RedisStoreTcp, PoolReusesOneConnectionForSequentialCommands) {
  const auto start = server.connections_received();
  auto store = open_ok(url());
  ASSERT_TRUE(store);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(store->hset_entry(field_name("f", i), "v").ok());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(store->hdel_entry(field_name("f", i)).ok());
  ASSERT_TRUE(store->fetch_entries().ok());
  EXPECT_EQ(server.connections_received() - start, 1);
  EXPECT_EQ(store->idle_connections(), 1u);
  EXPECT_EQ(server.integer({"HLEN", "netrove:entries"}), 100);

  StoreOptions unpooled;
  unpooled.pooled = false;
  const auto mid = server.connections_received();
  auto old_way = open_ok(url(), unpooled);
  ASSERT_TRUE(old_way);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(old_way->hset_entry(field_name("g", i), "v").ok());
  EXPECT_EQ(server.connections_received() - mid, 51);
  EXPECT_EQ(old_way->idle_connections(), 0u);
}

TEST_F(RedisStoreTcp, ConcurrentCommandsAllLandOnFewConnections) {
  auto store = open_ok(url());
  ASSERT_TRUE(store);
  const auto start = server.connections_received();
  constexpr int kThreads = 8, kEach = 250;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string field = std::to_string(t) + ":" + std::to_string(i);
        if (!store->hset_entry(field, "v" + field).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.integer({"HLEN", "netrove:entries"}), kThreads * kEach);
  EXPECT_EQ(server.text({"HGET", "netrove:entries", "7:249"}), "v7:249");
  EXPECT_LE(server.connections_received() - start, kThreads);  // at most one more per thread
  EXPECT_LE(store->idle_connections(), static_cast<std::size_t>(kThreads));
  EXPECT_GE(store->idle_connections(), 1u);
}

// A restarted server has closed every pooled connection: the first command
// after the restart fails on a stale socket, is retried on a fresh one and
// succeeds.
TEST_F(RedisStoreTcp, StaleConnectionsAfterRestartAreReplaced) {
  auto store = open_ok(url(), quick());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->hset_entry("a", "1").ok());
  server.restart();
  ASSERT_EQ(store->idle_connections(), 1u);
  auto again = store->hset_entry("b", "2");
  EXPECT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(server.text({"HGET", "netrove:entries", "b"}), "2");
  EXPECT_EQ(store->idle_connections(), 1u);
}

TEST_F(RedisStoreTcp, KilledServerFailsCommandsThenRecovers) {
  auto store = open_ok(url(), quick());
  ASSERT_TRUE(store);
  server.kill();
  auto set = store->hset_entry("a", "1");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().message.rfind("Redis error: ", 0), 0u);
  EXPECT_FALSE(store->hdel_entry("a").ok());
  EXPECT_FALSE(store->fetch_entries().ok());
  EXPECT_EQ(store->idle_connections(), 0u);
  server.restart();
  EXPECT_TRUE(store->hset_entry("a", "1").ok());
  EXPECT_EQ(server.text({"HGET", "netrove:entries", "a"}), "1");
}

// Fault 2: no time-outs.  A stopped server accepts connections in the
// kernel but never answers; commands must come back with an error.
TEST_F(RedisStoreTcp, StoppedServerTimesOut) {
  auto store = open_ok(url(), quick());
  ASSERT_TRUE(store);
  server.pause();
  const auto t0 = std::chrono::steady_clock::now();
  auto set = store->hset_entry("a", "1");  // pooled connection: command time-out
  auto del = store->hdel_entry("a");       // fresh connection: AUTH times out
  const auto waited = std::chrono::steady_clock::now() - t0;
  server.resume();
  ASSERT_FALSE(set.ok());
  ASSERT_FALSE(del.ok());
  EXPECT_NE(set.error().message.find("Timed out"), std::string::npos) << set.error().message;
  EXPECT_NE(del.error().message.find("Timed out"), std::string::npos) << del.error().message;
  EXPECT_LT(waited, 10s);  // bounded; without time-outs this never returns
  auto after = store->hset_entry("b", "2");
  EXPECT_TRUE(after.ok()) << after.error().message;
}

TEST_F(RedisStoreTcp, AuthenticationFailuresFailTheOpenAtOnce) {
  const std::string base = "127.0.0.1:" + std::to_string(server.port());
  auto wrong = netrove::open_store("redis://:nope@" + base);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message.rfind("Redis error: WRONGPASS", 0), 0u) << wrong.error().message;
  auto none = netrove::open_store("redis://" + base);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message.rfind("Redis error: NOAUTH", 0), 0u) << none.error().message;
}

TEST_F(RedisStoreTcp, DatabaseFromThePath) {
  auto store = open_ok(url() + "/3");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->hset_entry("f", "in three").ok());
  EXPECT_EQ(server.integer({"EXISTS", "netrove:entries"}), 0);
  server.command({"SELECT", "3"});
  EXPECT_EQ(server.text({"HGET", "netrove:entries", "f"}), "in three");

  auto out_of_range = netrove::open_store(url() + "/99");
  ASSERT_FALSE(out_of_range.ok());
  EXPECT_EQ(out_of_range.error().message, "Redis error: ERR DB index is out of range");
  auto not_a_number = netrove::open_store(url() + "/abc");
  ASSERT_FALSE(not_a_number.ok());
  EXPECT_EQ(not_a_number.error().message, "Redis error: Invalid database number");
}

TEST_F(RedisStoreTcp, ProtocolThreeReadsTheSameEntries) {
  auto store = open_ok(url() + "?protocol=3");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->hset_entry("10.0.0.0/8", "x").ok());
  ASSERT_TRUE(store->hset_entry("n", "7").ok());
  auto entries = store->fetch_entries();
  ASSERT_TRUE(entries.ok()) << entries.error().message;
  std::map<std::string, std::string> got(entries.value().begin(), entries.value().end());
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"10.0.0.0/8", "x"}, {"n", "7"}}));
  // hiredis 1.x speaks RESP3 when asked (HGETALL then answers with a map);
  // 0.14 has no RESP3 and stays on RESP2.
  const std::string clients = server.text({"CLIENT", "LIST"});
#if HIREDIS_MAJOR >= 1
  EXPECT_NE(clients.find("resp=3"), std::string::npos) << clients;
#else
  EXPECT_EQ(clients.find("resp=3"), std::string::npos) << clients;
#endif
}

TEST(RedisStoreOpen, UnreachableServerFailsAfterItsAttempts) {
  const int port = netrove::testing::free_port();  // nothing listens there
  StoreOptions o = quick();
  o.open_attempts = 3;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = netrove::open_store("redis://127.0.0.1:" + std::to_string(port), o);
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Redis error: Connection refused");
  EXPECT_GE(waited, 20ms + 40ms);  // waited out both back-offs

  auto tls = netrove::open_store("rediss://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().message, "Redis error: can't connect with TLS, the feature is not enabled");
  auto sock = netrove::open_store("unix:///nonexistent/netrove.sock", o);
  ASSERT_FALSE(sock.ok());
  EXPECT_EQ(sock.error().message, "Redis error: No such file or directory");
}

// The retries are real: a server that comes up during the back-off is found.
TEST(RedisStoreOpen, ServerStartingLateIsReachedByARetry) {
  const int port = netrove::testing::free_port();
  auto r = std::async(std::launch::async, [port] {
    return netrove::open_store("redis://127.0.0.1:" + std::to_string(port));  // default policy
  });
  std::this_thread::sleep_for(300ms);
  RedisTestServer late(RedisTestServer::Options{true, "", port});
  auto opened = r.get();
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_TRUE(opened.value()->hset_entry("f", "v").ok());
  EXPECT_EQ(late.text({"HGET", "netrove:entries", "f"}), "v");
}

// ---------------------------------------------------------------------------
// Unix socket, ACL user, no TCP at all

class RedisStoreUnix : public ::testing::Test {
 protected:
  void SetUp() override {
    server.command({"ACL", "SETUSER", "netrove", "on", ">user secret", "~*", "+@all"});
  }
  RedisTestServer server{RedisTestServer::Options{false, "", 0}};
};

TEST_F(RedisStoreUnix, RedisPlusUnixWithDbUserAndPass) {
  auto store = open_ok("redis+unix://" + server.socket_path() + "?db=2&user=netrove&pass=user+secret");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->endpoint().user, "netrove");
  ASSERT_TRUE(store->hset_entry("10.0.0.0/8", "v").ok());
  EXPECT_EQ(server.integer({"EXISTS", "netrove:entries"}), 0);
  server.command({"SELECT", "2"});
  EXPECT_EQ(server.text({"HGET", "netrove:entries", "10.0.0.0/8"}), "v");
  auto entries = store->fetch_entries();
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries.value().size(), 1u);

  auto wrong = netrove::open_store("redis+unix://" + server.socket_path() + "?user=netrove&pass=bad");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message.rfind("Redis error: WRONGPASS", 0), 0u);
}

TEST_F(RedisStoreUnix, UnixSchemeAndDefaultUser) {
  auto store = open_ok("unix://" + server.socket_path() + "?db=1");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->hset_entry("f", "one").ok());
  server.command({"SELECT", "1"});
  EXPECT_EQ(server.text({"HGET", "netrove:entries", "f"}), "one");

  auto bare = open_ok("unix:" + server.socket_path());
  ASSERT_TRUE(bare);
  ASSERT_TRUE(bare->hset_entry("g", "zero").ok());
  server.command({"SELECT", "0"});
  EXPECT_EQ(server.text({"HGET", "netrove:entries", "g"}), "zero");
}

TEST_F(RedisStoreUnix, StoppedServerTimesOutOnTheSocketToo) {
  auto store = open_ok("unix://" + server.socket_path(), quick());
  ASSERT_TRUE(store);
  server.pause();
  auto set = store->hset_entry("a", "1");
  auto fetched = store->fetch_entries();
  server.resume();
  EXPECT_FALSE(set.ok());
  EXPECT_FALSE(fetched.ok());
  EXPECT_TRUE(store->hset_entry("a", "1").ok());
}
