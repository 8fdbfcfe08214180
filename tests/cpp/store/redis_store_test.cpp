// RedisStore: the URL grammar as one table, then the store against the
// program's own redis-server: the hash commands, the pool's rules (reuse,
// a forked child's own connections, the generation check), time-outs on a
// stopped server, and the open failures.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <map>
#include <thread>

#include "netrove/text.hpp"
#include "store/hybrid_engine.hpp"
#include "store/redis_store.hpp"
#include "store/redis_wire.hpp"
#include "support/redis_server.hpp"

using namespace std::chrono_literals;
using netrove::StoreOptions;
using netrove::testing::RedisServer;

namespace {

// A parsed URL in one line, or its error text.
std::string show(std::string_view url) {
  auto r = netrove::parse_redis_url(url);
  if (!r.ok()) return r.error().message;
  const netrove::RedisUrl& u = r.value();
  std::string s = u.transport == netrove::RedisUrl::Transport::tcp ? u.host + ":" + std::to_string(u.port)
                                                                   : "unix " + u.socket_path;
  s += " db=" + std::to_string(u.db);
  if (u.user) s += " user=" + *u.user;
  if (u.password) s += " pass=" + *u.password;
  if (u.protocol == netrove::RedisProtocol::resp3) s += " resp3";
  return s;
}

StoreOptions quick() {
  StoreOptions o;
  o.connect_timeout = o.command_timeout = o.fetch_timeout = 300ms;
  o.open_attempts = 2;
  o.backoff_factor = 10ms;
  return o;
}

std::shared_ptr<netrove::RedisStore> open_ok(const std::string& url, const StoreOptions& o = quick()) {
  auto r = netrove::open_store(url, o);
  if (!r.ok()) throw std::runtime_error(url + ": " + r.error().message);
  return r.value();
}

std::string error_of(const netrove::StoreStatus& s) { return s.ok() ? "<ok>" : s.error().message; }

class Store : public ::testing::Test {
 protected:
  void SetUp() override { server.flush(); }
  RedisServer& server = RedisServer::get();
  std::string hget(const std::string& f) { return server.text({"HGET", "netrove:entries", f}); }
};

}  // namespace

TEST(RedisUrl, GrammarTable) {
  const std::string kDid = "Redis error: Redis URL did not parse", kDb = "Redis error: Invalid database number";
  const std::pair<const char*, std::string> cases[] = {
      {"redis://127.0.0.1", "127.0.0.1:6379 db=0"},
      {"redis://al%69ce:p%40ss%3Aw@cache.local:7000/3", "cache.local:7000 db=3 user=alice pass=p@ss:w"},
      {"redis://:secret@h/", "h:6379 db=0 pass=secret"},
      {"redis://user:@h:", "h:6379 db=0 user=user"},  // empty password and port: absent, default
      {"redis://h//12//", "h:6379 db=12"},
      {"redis://h/-1", "h:6379 db=-1"},  // an integer; the server judges it
      {"REDIS://H:1", "H:1 db=0"},
      {"  redis://h  ", "h:6379 db=0"},
      {"redis://h/2#frag", "h:6379 db=2"},
      {"redis://[::1]:6380/1", "::1:6380 db=1"},
      {"redis://u:p@w@h", "h:6379 db=0 user=u pass=p@w"},  // the last "@" ends the userinfo
      {"redis+unix:///run/r.sock?db=2&user=bob&pass=s%26t+x", "unix /run/r.sock db=2 user=bob pass=s&t x"},
      {"unix:///tmp/a%20b.sock", "unix /tmp/a b.sock db=0"},
      {"unix:/tmp/x.sock?db=5&db=6", "unix /tmp/x.sock db=6"},
      {"unix://localhost/tmp/x.sock", "unix /tmp/x.sock db=0"},
      {"redis://h/?protocol=resp3", "h:6379 db=0 resp3"},
      {"unix:///s?protocol=3", "unix /s db=0 resp3"},
      {"redis://h?protocol=2", "h:6379 db=0"},
      {"redis://h?protocol=4", "Redis error: Invalid protocol version"},
      {"", kDid}, {"not a url", kDid}, {"127.0.0.1:6379", kDid}, {"http://h", kDid}, {"redis://h:70000", kDid},
      {"redis://h:6x", kDid}, {"redis://[::1", kDid}, {"redis://h h", kDid}, {"redis://a<b", kDid},
      {"rediss://h", "Redis error: can't connect with TLS, the feature is not enabled"},
      {"redis://h/abc", kDb}, {"redis://h/1/2", kDb}, {"redis://h/99999999999999999999", kDb}, {"unix:///s?db=", kDb},
      {"redis://%FF@h", "Redis error: Username is not valid UTF-8 string"},
      {"redis://u:%C3%28@h", "Redis error: Password is not valid UTF-8 string"},
      {"redis:///1", "Redis error: Missing hostname"},
      {"unix://host/tmp/s", "Redis error: Missing path"},
      {"unix:relative.sock", "Redis error: Missing path"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(show(url), want) << '"' << url << '"';
}

TEST_F(Store, HashCommandsRoundTripAndErrorRepliesKeepTheConnection) {
  auto store = open_ok(server.tcp_url() + "?protocol=3");  // HGETALL answers with a map
  const std::string binary("bin\0ary", 7);
  ASSERT_EQ(error_of(store->hset_entry("10.0.0.0/8", "first")), "<ok>");
  ASSERT_EQ(error_of(store->hset_entry("10.0.0.0/8", "second")), "<ok>");
  ASSERT_EQ(error_of(store->hset_entry("2001:db8::/32", binary)), "<ok>");
  ASSERT_EQ(error_of(store->hset_entry("gone", "x")), "<ok>");
  ASSERT_EQ(error_of(store->hdel_entry("gone")), "<ok>");
  ASSERT_EQ(error_of(store->hdel_entry("never stored")), "<ok>");
  auto entries = store->fetch_entries();
  ASSERT_TRUE(entries.ok()) << entries.error().message;
  EXPECT_EQ(std::map(entries.value().begin(), entries.value().end()),
            (std::map<std::string, std::string>{{"10.0.0.0/8", "second"}, {"2001:db8::/32", binary}}));
  EXPECT_EQ(hget("2001:db8::/32"), binary);

  server.command({"SET", "netrove:entries", "a string"});
  const auto before = server.connections();
  EXPECT_EQ(error_of(store->hset_entry("f", "v")).rfind("Redis error: WRONGTYPE", 0), 0u);
  EXPECT_FALSE(store->fetch_entries().ok());
  EXPECT_EQ(server.connections(), before);  // an error reply is no reason to reconnect
  EXPECT_EQ(store->idle_connections(), 1u);
}

TEST_F(Store, OneConnectionServesEveryCommandUnlessUnpooled) {
  const auto start = server.connections();
  auto store = open_ok(server.tcp_url());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(store->hset_entry(std::to_string(i), "v").ok());
  EXPECT_EQ(server.connections() - start, 1);
  StoreOptions unpooled = quick();
  unpooled.pooled = false;
  auto old_way = open_ok(server.tcp_url(), unpooled);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(old_way->hset_entry(std::to_string(i), "w").ok());
  EXPECT_EQ(server.connections() - start, 1 + 21);
  EXPECT_EQ(old_way->idle_connections(), 0u);
}

// Killed connections: the first command fails on a stale socket, is retried
// once on a fresh one and succeeds.
TEST_F(Store, ConnectionsKilledByTheServerAreReplaced) {
  auto store = open_ok(server.tcp_url());
  ASSERT_TRUE(store->hset_entry("a", "1").ok());
  server.command({"CLIENT", "KILL", "TYPE", "normal"});
  EXPECT_EQ(error_of(store->hset_entry("b", "2")), "<ok>");
  EXPECT_EQ(hget("b"), "2");
  EXPECT_EQ(store->idle_connections(), 1u);
}

// A forked child must not talk on the parent's sockets: its first command
// opens a connection of its own.
TEST_F(Store, AForkedChildOpensItsOwnConnection) {
  auto store = open_ok(server.tcp_url());
  ASSERT_EQ(store->idle_connections(), 1u);
  const auto before = server.connections();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(store->hset_entry("child", "1").ok() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(hget("child"), "1");
  EXPECT_EQ(server.connections(), before + 1);
  EXPECT_EQ(error_of(store->hset_entry("parent", "2")), "<ok>");  // the parent's socket is still in step
  EXPECT_EQ(server.connections(), before + 1);
}

// A connection lent out before a failure is closed when it comes back, not
// pooled: a slow fetch is in flight on the idle connection while a second
// command times out on a fresh one, which bumps the generation.
TEST_F(Store, AConnectionOpenedBeforeAFailureIsNotTakenBack) {
  StoreOptions o = quick();
  o.fetch_timeout = 20s;
  auto store = open_ok(server.tcp_url(), o);
  ASSERT_EQ(store->idle_connections(), 1u);
  server.pause();
  auto fetch = std::async(std::launch::async, [&] { return store->fetch_entries().ok(); });
  while (store->idle_connections() != 0) std::this_thread::sleep_for(1ms);  // the fetch holds it
  const auto timed_out = error_of(store->hset_entry("a", "1"));
  server.resume();
  EXPECT_TRUE(fetch.get());
  EXPECT_NE(timed_out.find("Timed out"), std::string::npos) << timed_out;
  EXPECT_EQ(store->idle_connections(), 0u);
}

// A stopped server accepts connections in the kernel and never answers:
// commands on a pooled and on a fresh connection come back with an error.
TEST_F(Store, StoppedServerFailsCommandsWithATimeOut) {
  auto tcp = open_ok(server.tcp_url());
  auto unix = open_ok("unix://" + server.socket_path() + "?db=1");
  server.pause();
  const std::string set = error_of(tcp->hset_entry("a", "1")), again = error_of(tcp->hdel_entry("a"));
  const bool fetched = unix->fetch_entries().ok();
  server.resume();
  EXPECT_NE(set.find("Timed out"), std::string::npos) << set;
  EXPECT_NE(again.find("Timed out"), std::string::npos) << again;
  EXPECT_FALSE(fetched);
  EXPECT_EQ(error_of(tcp->hset_entry("b", "2")), "<ok>");
  EXPECT_EQ(error_of(unix->hset_entry("b", "3")), "<ok>");
  server.command({"SELECT", "1"});
  EXPECT_EQ(hget("b"), "3");
  server.command({"SELECT", "0"});
}

TEST_F(Store, DatabasesUsersAndOpenFailures) {
  server.command({"ACL", "SETUSER", "netrove", "on", ">user secret", "~*", "+@all"});
  auto store = open_ok("redis+unix://" + server.socket_path() + "?db=2&user=netrove&pass=user+secret");
  ASSERT_TRUE(store->hset_entry("f", "in two").ok());
  EXPECT_EQ(hget("f"), "<nil>");
  server.command({"SELECT", "2"});
  EXPECT_EQ(hget("f"), "in two");
  server.command({"SELECT", "0"});
  server.command({"ACL", "DELUSER", "netrove"});

  auto open_error = [](const std::string& url) {
    auto r = netrove::open_store(url, quick());
    return r.ok() ? "<opened>" : r.error().message;
  };
  const std::string tcp = server.tcp_url();
  EXPECT_EQ(open_error(tcp + "/99"), "Redis error: ERR DB index is out of range");
  EXPECT_EQ(open_error("redis://nobody:x@127.0.0.1:" + std::to_string(server.port())).rfind("Redis error: WRONGPASS", 0), 0u);
  EXPECT_EQ(open_error("redis://127.0.0.1:" + std::to_string(netrove::testing::free_port())),
            "Redis error: Connection refused");
  EXPECT_EQ(open_error("unix:///nonexistent/netrove.sock"), "Redis error: No such file or directory");
  EXPECT_EQ(open_error("rediss://127.0.0.1"), "Redis error: can't connect with TLS, the feature is not enabled");
}

// The pairs of a reply, read the two ways: streamed as hiredis parses it
// (command_pairs) and from the reply object (visit_entries).  Both must give
// the same pairs or the same error, and leave the connection in step.
TEST_F(Store, PairsStreamedWhileParsedMatchTheReplyObject) {
  auto endpoint = netrove::parse_redis_url(server.tcp_url());
  ASSERT_TRUE(endpoint.ok());
  auto opened = netrove::Connection::open(endpoint.value(), 1s, 1s);
  ASSERT_TRUE(std::holds_alternative<netrove::Connection>(opened));
  netrove::Connection& conn = std::get<netrove::Connection>(opened);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  auto shown = [](const std::variant<netrove::StoreStatus, netrove::WireError>& r, const Pairs& pairs) {
    if (auto* e = std::get_if<netrove::WireError>(&r)) return "wire " + e->detail;
    std::string s = error_of(std::get<netrove::StoreStatus>(r));
    for (const auto& [f, v] : pairs) s += " " + f + "=" + v;
    return s;
  };
  const char* const scripts[] = {
      "return {'a','1','b','2'}", "return {'a', 5}", "return {}", "return false",   // pairs, none, nil
      "return {'a','1','b'}", "return {'a', {'b','c'}}", "return {'a', false}",    // odd, nested, nil element
      "return {'x','y', {'n'}, 'z'}", "return 7", "return 'text'",                 // bad after a pair; not arrays
      "return redis.error_reply('no such thing')",                                   // an error reply
  };
  for (const char* script : scripts) {
    const std::vector<std::string_view> argv = {"EVAL", script, "0"};
    Pairs object, streamed;
    std::variant<netrove::StoreStatus, netrove::WireError> by_object = netrove::WireError{};
    auto reply = conn.command(argv);
    if (auto* e = std::get_if<netrove::WireError>(&reply)) {
      by_object = *e;
    } else {
      by_object = netrove::visit_entries(*std::get<netrove::ReplyPtr>(reply),
                                         [&](std::string_view f, std::string_view v) { object.emplace_back(f, v); });
    }
    std::size_t visited = 0;
    const auto by_stream = conn.command_pairs(
        argv, [&](std::string_view f, std::string_view v) { streamed.emplace_back(f, v); }, &visited);
    // visit_entries checks the whole reply first; the stream may have
    // visited pairs before the fault.
    const bool failed = !std::holds_alternative<netrove::StoreStatus>(by_stream) ||
                        !std::get<netrove::StoreStatus>(by_stream).ok();
    if (failed) streamed.clear();
    EXPECT_EQ(shown(by_stream, streamed), shown(by_object, object)) << script;
    EXPECT_EQ(visited, failed ? visited : object.size()) << script;
    auto ping = conn.command({"PING"});
    ASSERT_TRUE(std::holds_alternative<netrove::ReplyPtr>(ping)) << script;  // still in step
  }
}

// A hash far larger than the reader's buffer, with many distinct values:
// every pair arrives whole, and a hybrid engine over it holds what was
// written (its start-up keeps record texts past the views it is handed).
TEST_F(Store, ALargeHashIsFetchedWholeAndLoadsIntoAHybridEngine) {
  constexpr int kFields = 120000, kValues = 9000;
  server.command({"EVAL",
                  "for i = 0, tonumber(ARGV[1]) - 1 do redis.call('HSET', KEYS[1], "
                  "(i % 200) .. '.' .. math.floor(i / 200) % 250 .. '.' .. math.floor(i / 50000) .. '.0/24', "
                  "'{\"value\":\"v' .. (i % tonumber(ARGV[2])) .. '\",\"attributes\":{\"pad\":\"' .. "
                  "string.rep('p', 60 + i % 40) .. '\"}}') end",
                  "1", "netrove:entries", std::to_string(kFields), std::to_string(kValues)});
  auto store = open_ok(server.tcp_url(), StoreOptions{});
  std::map<std::string, std::string> got;
  std::size_t visits = 0;
  ASSERT_EQ(error_of(store->fetch_entries([&](std::string_view f, std::string_view v) {
              got.emplace(f, v);
              ++visits;
            })),
            "<ok>");
  EXPECT_EQ(visits, std::size_t(kFields));
  ASSERT_EQ(got.size(), std::size_t(kFields));
  for (int i = 0; i < kFields; i += 997) {
    const std::string field = std::to_string(i % 200) + "." + std::to_string(i / 200 % 250) + "." +
                              std::to_string(i / 50000) + ".0/24";
    const std::string want = "{\"value\":\"v" + std::to_string(i % kValues) + "\",\"attributes\":{\"pad\":\"" +
                             std::string(60 + i % 40, 'p') + "\"}}";
    ASSERT_EQ(got[field], want) << field;
  }
  netrove::EngineConfig c;
  c.enable_redis = true;
  c.redis_url = server.tcp_url();
  std::string error;
  auto hybrid = netrove::HybridEngine::start(c, StoreOptions{}, error);
  ASSERT_TRUE(hybrid) << error;
  EXPECT_EQ(hybrid->len(), std::size_t(kFields));
  for (int i = 0; i < kFields; i += 991) {
    const auto a = netrove::parse_address(std::to_string(i % 200) + "." + std::to_string(i / 200 % 250) + "." +
                                          std::to_string(i / 50000) + ".7");
    ASSERT_TRUE(a);
    const auto m = hybrid->lookup(*a);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->value, "v" + std::to_string(i % kValues));
    EXPECT_EQ(m->attributes.at("pad"), std::string(60 + i % 40, 'p'));
  }
}
