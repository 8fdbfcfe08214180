// parse_redis_url: the Redis URL forms a store accepts.
//
//   redis://user:pass@host:port/db?protocol=3
//   \___/   \_______/ \__/ \__/ \_/ \________/
//   scheme  userinfo  host port path  query       (#fragment ignored)
//
//   redis+unix:///run/redis.sock?db=1&user=u&pass=p
//   unix:/run/redis.sock
//
// Cases, in the order they are decided:
//   1. Blanks at both ends are dropped; a blank or control byte inside, or
//      no "scheme:" prefix, is "Redis URL did not parse".
//   2. The scheme (case-insensitive) must be redis, rediss, redis+unix or
//      unix; anything else did not parse.
//   3. "//" starts an authority that runs to the next "/"; its userinfo is
//      everything before the last "@", its host a bracketed IPv6 literal or
//      a name, its port decimal 0..65535 (empty = 6379).  A malformed
//      authority did not parse.
//   4. The query is form-encoded ("+" is a blank, %XX a byte); when a key
//      repeats, the last value counts.
//   5. TCP: no host is "Missing hostname"; then "rediss" is refused (no TLS
//      in this build); then db from the path, user, password, protocol.
//   6. Unix: the socket is the percent-decoded path, which must be absolute,
//      under an empty or "localhost" host ("Missing path" otherwise); db,
//      user and pass come from the query; then protocol.
#include <cctype>
#include <charconv>
#include <map>
#include <string>

#include <arpa/inet.h>

#include "store/redis_url.hpp"
#include "text/utf8.hpp"

namespace netrove {

namespace {

constexpr std::string_view kDidNotParse = "Redis URL did not parse";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX becomes the byte XX; a "%" not followed by two hex digits stays.
// With `plus_is_space` (query strings) "+" becomes a blank.
std::string percent_decode(std::string_view s, bool plus_is_space = false) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && s[i] == '+') ? ' ' : s[i];
  }
  return out;
}

// A decimal 64-bit integer with an optional sign, nothing else.
std::optional<std::int64_t> parse_db(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<RedisProtocol> parse_protocol(const std::map<std::string, std::string>& query) {
  const auto it = query.find("protocol");
  if (it == query.end()) return RedisProtocol::resp2;
  if (it->second == "2" || it->second == "resp2") return RedisProtocol::resp2;
  if (it->second == "3" || it->second == "resp3") return RedisProtocol::resp3;
  return std::nullopt;
}

// Bytes that may not appear in a host name.
bool forbidden_in_host(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7F) return true;
  switch (c) {
    case '#': case '/': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

struct Authority {
  std::string_view user, password, host;  // raw, still percent-encoded
  bool has_password = false;
  std::optional<std::uint16_t> port;
};

// Case 3.  Nothing when the authority is malformed.
std::optional<Authority> split_authority(std::string_view a) {
  Authority out;
  if (const auto at = a.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = a.substr(0, at);
    a.remove_prefix(at + 1);
    const auto colon = info.find(':');
    out.user = info.substr(0, colon);
    if (colon != std::string_view::npos) {
      out.password = info.substr(colon + 1);
      out.has_password = true;
    }
  }
  std::string_view port_text;
  bool has_port = false;
  if (!a.empty() && a.front() == '[') {
    const auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = a.substr(1, close - 1);
    std::string literal(out.host);
    in6_addr tmp;
    if (inet_pton(AF_INET6, literal.c_str(), &tmp) != 1) return std::nullopt;
    a.remove_prefix(close + 1);
    if (!a.empty()) {
      if (a.front() != ':') return std::nullopt;
      port_text = a.substr(1);
      has_port = true;
    }
  } else {
    const auto colon = a.find(':');
    out.host = a.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = a.substr(colon + 1);
      has_port = true;
    }
    for (char c : out.host)
      if (forbidden_in_host(c)) return std::nullopt;
  }
  if (has_port && !port_text.empty()) {
    unsigned v = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > 65535) return std::nullopt;
    }
    out.port = static_cast<std::uint16_t>(v);
  }
  return out;
}

// Case 4.
std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    out[std::move(key)] = std::move(value);
  }
  return out;
}

}  // namespace

StoreResult<RedisUrl> parse_redis_url(std::string_view url) {
  // 1. Trim, reject blanks and controls inside.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!url.empty() && blank(url.front())) url.remove_prefix(1);
  while (!url.empty() && blank(url.back())) url.remove_suffix(1);
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return StoreError::redis(kDidNotParse);

  // 2. Scheme.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
    return StoreError::redis(kDidNotParse);
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return StoreError::redis(kDidNotParse);
    scheme += static_cast<char>(std::tolower(u));
  }
  const bool tcp = scheme == "redis" || scheme == "rediss";
  const bool unix_socket = scheme == "redis+unix" || scheme == "unix";
  if (!tcp && !unix_socket) return StoreError::redis(kDidNotParse);

  std::string_view rest = url.substr(colon + 1);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  // 3. Authority and path.
  Authority auth;
  std::string_view path = rest;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    const auto parsed = split_authority(rest.substr(0, slash));
    if (!parsed) return StoreError::redis(kDidNotParse);
    auth = *parsed;
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  const auto params = parse_query(query);  // 4.

  RedisUrl out;
  if (tcp) {
    // 5. TCP.
    if (auth.host.empty()) return StoreError::redis("Missing hostname");
    if (scheme == "rediss") return StoreError::redis("can't connect with TLS, the feature is not enabled");
    out.transport = RedisUrl::Transport::tcp;
    out.host = std::string(auth.host);
    out.port = auth.port.value_or(6379);
    std::string_view db = path;
    while (!db.empty() && db.front() == '/') db.remove_prefix(1);
    while (!db.empty() && db.back() == '/') db.remove_suffix(1);
    if (!db.empty()) {
      const auto n = parse_db(db);
      if (!n) return StoreError::redis("Invalid database number");
      out.db = *n;
    }
    if (!auth.user.empty()) {
      std::string user = percent_decode(auth.user);
      if (!valid_utf8(user)) return StoreError::redis("Username is not valid UTF-8 string");
      out.user = std::move(user);
    }
    if (auth.has_password && !auth.password.empty()) {
      std::string password = percent_decode(auth.password);
      if (!valid_utf8(password)) return StoreError::redis("Password is not valid UTF-8 string");
      out.password = std::move(password);
    }
  } else {
    // 6. Unix socket.
    if ((!auth.host.empty() && auth.host != "localhost") || path.empty() || path.front() != '/')
      return StoreError::redis("Missing path");
    out.transport = RedisUrl::Transport::unix_socket;
    out.socket_path = percent_decode(path);
    if (const auto it = params.find("db"); it != params.end()) {
      const auto n = parse_db(it->second);
      if (!n) return StoreError::redis("Invalid database number");
      out.db = *n;
    }
    if (const auto it = params.find("user"); it != params.end()) out.user = it->second;
    if (const auto it = params.find("pass"); it != params.end()) out.password = it->second;
  }
  const auto protocol = parse_protocol(params);
  if (!protocol) return StoreError::redis("Invalid protocol version");
  out.protocol = *protocol;
  return out;
}

}  // namespace netrove
