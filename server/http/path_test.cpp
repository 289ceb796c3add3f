/*
 * Checks the parsing, cleaning and escaping of paths, and the check of Host values, mostly through
 * tables of input and expected result. Target cases go through one helper that parses each into a
 * fresh Target. Two tests check functions against each other instead: isCleanPath() against
 * cleanPath() over every short path, and escapePath() against parseTarget() as a round trip.
 */
#include "server/http/path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace server {
namespace {

struct TargetCase {
  std::string_view target;
  bool isConnect;
  bool ok;
  bool hasPath;
  // A string built with an explicit length can hold the NUL of the "/a\0b" case, where a bare
  // literal would end early.
  std::string path;
  std::string rawQuery;
};

void ExpectTargets(const TargetCase* begin, const TargetCase* end) {
  for (const TargetCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(testing::Message() << '"' << c->target << "\" connect=" << c->isConnect);
    Target t;
    parseTarget(c->target, c->isConnect, t);
    EXPECT_EQ(t.ok, c->ok);
    // For a malformed target only `ok` is compared, so the remaining values in such a case have no
    // effect.
    if (!c->ok) continue;
    EXPECT_EQ(t.hasPath, c->hasPath);
    EXPECT_EQ(t.path, c->path);
    EXPECT_EQ(t.rawQuery, c->rawQuery);
  }
}

TEST(ParseTarget, Forms) {
  const TargetCase cases[] = {
      // Origin form.
      {"/", false, true, true, "/", ""},
      {"/a/b?q=1&r", false, true, true, "/a/b", "q=1&r"},
      {"/a?", false, true, true, "/a", ""},
      {"/a?b?c=/d", false, true, true, "/a", "b?c=/d"},
      {"//a/../b", false, true, true, "//a/../b", ""},  // cleaning is not parsing's job
      {"/a", true, true, true, "/a", ""},
      // Absolute form: the scheme and authority go.
      {"http://example.com:8080/a/b?q", false, true, true, "/a/b", "q"},
      {"HTTPS://h/x", false, true, true, "/x", ""},
      {"svn+ssh.v-2://h/x", false, true, true, "/x", ""},
      {"http://example.com", false, true, true, "", ""},
      {"http://example.com?q=/x", false, true, true, "", "q=/x"},
      {"http://user@h:1/%7Euser", false, true, true, "/~user", ""},
      {"http://h:1/a", true, true, true, "/a", ""},
      // Asterisk form.
      {"*", false, true, true, "*", ""},
      // Authority form, for CONNECT only.
      {"example.com:443", true, true, false, "", ""},
      {"[::1]:443", true, true, false, "", ""},
  };
  ExpectTargets(std::begin(cases), std::end(cases));
}

// "example.com:443" begins like a scheme, but "://" does not follow, so it passes only as an
// authority and only for CONNECT. An authority needs a host, a port of digits and no '/' or '?'.
// The asterisk form must be the whole target, which rules out "*?q".
TEST(ParseTarget, Unrecognised) {
  const TargetCase cases[] = {
      {"", false, false, false, "", ""},
      {"", true, false, false, "", ""},
      {"foo", false, false, false, "", ""},
      {"foo", true, false, false, "", ""},
      {"example.com:443", false, false, false, "", ""},
      {"example.com:", true, false, false, "", ""},
      {":443", true, false, false, "", ""},
      {"example.com:http", true, false, false, "", ""},
      {"h:1/a", true, false, false, "", ""},
      {"*x", false, false, false, "", ""},
      {"*?q", false, false, false, "", ""},
      {"://h/a", false, false, false, "", ""},
      {"1http://h/a", false, false, false, "", ""},
      {"http:/h/a", false, false, false, "", ""},
      {"a/b", false, false, false, "", ""},
      // A fragment is never sent.
      {"/a#f", false, false, false, "", ""},
      {"/a?q#f", false, false, false, "", ""},
      {"http://h/a#f", false, false, false, "", ""},
      {"#", false, false, false, "", ""},
  };
  ExpectTargets(std::begin(cases), std::end(cases));
}

// The query is split off before decoding, so "%3F" puts a '?' into the path without starting a
// query. Decoding is a single pass: in "/%2541" the "%25" becomes '%', and "41" is then copied as
// plain text.
TEST(ParseTarget, DecodesThePathOnly) {
  const TargetCase cases[] = {
      {"/a%20b", false, true, true, "/a b", ""},
      {"/%41%62%2f%2F", false, true, true, "/Ab//", ""},
      {"/%aF%Af", false, true, true, "/\xaf\xaf", ""},
      {"/%25", false, true, true, "/%", ""},
      {"/%2541", false, true, true, "/%41", ""},  // decoded once
      {"/%C3%BC", false, true, true, "/\xc3\xbc", ""},
      {"/a+b", false, true, true, "/a+b", ""},
      {"/a?x=%zz&y=%41+", false, true, true, "/a", "x=%zz&y=%41+"},
      {"http://h/%3F?%3F", false, true, true, "/?", "%3F"},
      {"/a%00b", false, true, true, std::string("/a\0b", 4), ""},  // a path like any other
  };
  ExpectTargets(std::begin(cases), std::end(cases));
}

// Both bytes after a '%' must be hex digits, so the blank and the sign in "/% 1" and "/%-1" are
// refused, though a general number parser might take them. "/%4" fails earlier, with only two
// bytes left where an escape needs three.
TEST(ParseTarget, MalformedEscapes) {
  for (std::string_view target : {"/%", "/%4", "/a%2", "/%zz", "/%g1", "/%1g", "/% 1", "/%-1",
                                  "/%%41", "http://h/%4?q", "/%4?1"}) {
    Target t;
    parseTarget(target, false, t);
    EXPECT_FALSE(t.ok) << target;
  }
}

// A ".." cuts the result back to its last slash but never below "/": "/a/b/../../../c" goes
// through "/a/b", "/a", "/" and "/" again before "/c". The trailing slash depends on the last byte
// of the input, so "/a/." gives "/a" while "/a/b/../" gives "/a/".
TEST(CleanPath, Cleans) {
  const struct {
    std::string_view path;
    std::string_view clean;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b/"},
      {"*", "/*"},
      {"/arena", "/arena"},
      {"/arena/", "/arena/"},
      {"/a//b", "/a/b"},
      {"///a///b///", "/a/b/"},
      {"/./a/", "/a/"},
      {"/a/.", "/a"},
      {"/a/./b/./", "/a/b/"},
      {"/.", "/"},
      {".", "/"},
      {"/a/../b", "/b"},
      {"/x/../arena", "/arena"},
      {"/../arena", "/arena"},
      {"..", "/"},
      {"/..", "/"},
      {"/../..//a", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/b/../../../c", "/c"},
      {"/abc/def/../../g", "/g"},
      {"/a/b/c/../../d/", "/a/d/"},
      {"/...", "/..."},
      {"/.a/..b/a.", "/.a/..b/a."},
      {"/..a/../b", "/b"},
  };
  for (const auto& c : cases) {
    const std::string clean = cleanPath(c.path);
    EXPECT_EQ(clean, c.clean) << '"' << c.path << '"';
    EXPECT_EQ(cleanPath(clean), clean) << "not canonical: " << clean;
  }
}

// Every path of up to 7 bytes from the bytes that matter to cleaning.
TEST(CleanPath, IsCleanPathAgreesWithCleanPath) {
  // The 'a' stands for every byte that is neither a slash nor a dot, since cleaning treats those
  // alike.
  constexpr std::string_view kBytes = "/.a";
  std::string path;
  std::size_t checked = 0;
  // The lambda receives itself as `self` because it cannot name itself. All levels share `path`,
  // so each push needs its pop to leave the string empty for the next length.
  auto all = [&](auto& self, std::size_t length) -> void {
    if (path.size() == length) {
      EXPECT_EQ(isCleanPath(path), cleanPath(path) == path) << '"' << path << '"';
      ++checked;
      return;
    }
    for (char c : kBytes) {
      path.push_back(c);
      self(self, length);
      path.pop_back();
    }
  };
  for (std::size_t length = 0; length <= 7; ++length) all(all, length);
  // The sum of the powers of three from 1 to 2187, which shows that no path was skipped.
  EXPECT_EQ(checked, std::size_t{3280});
}

TEST(EscapePath, Escapes) {
  const struct {
    std::string path;
    std::string escaped;
  } cases[] = {
      {"", ""},
      {"/arena", "/arena"},
      {"/AZaz09-._~!$&'()*+,;=:@/", "/AZaz09-._~!$&'()*+,;=:@/"},
      {"/a b", "/a%20b"},
      {"/%41", "/%2541"},
      {"/?#[]", "/%3F%23%5B%5D"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\x01\x1f\x7f\xff", "%01%1F%7F%FF"},
      {std::string("/\0", 2), "/%00"},
      {"/\xc3\xbc", "/%C3%BC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapePath(c.path), c.escaped) << c.path;
  }
}

TEST(EscapePath, DecodesBackToThePath) {
  for (std::string_view path : {"/a b/c", "/100%/?q#f", "/\xc3\xbc\x7f", "/%2F/"}) {
    // Kept in a named string because a Target may view the text it was parsed from. "/100%/?q#f"
    // becomes "/100%25/%3Fq%23f"; left raw, the '?' would start a query and the '#' would make the
    // target malformed.
    const std::string escaped = escapePath(path);
    Target t;
    parseTarget(escaped, false, t);
    ASSERT_TRUE(t.ok) << path;
    EXPECT_EQ(t.path, path);
    EXPECT_EQ(t.rawQuery, "");
  }
}

// Unlike escapePath(), this keeps '?' and any '%' that two hex digits follow, so a query already
// escaped is not escaped twice. In "%4&" the '&' is no hex digit, so the '%' alone becomes "%25"
// and the rest is copied.
TEST(EscapeQuery, KeepsWhatAQueryHolds) {
  const struct {
    std::string query;
    std::string escaped;
  } cases[] = {
      {"q=1&r", "q=1&r"},
      {"AZaz09-._~!$&'()*+,;=:@/?", "AZaz09-._~!$&'()*+,;=:@/?"},
      {"a=%41%2f", "a=%41%2f"},                  // escapes kept as sent
      {"100%&%4&%zz", "100%25&%254&%25zz"},      // a '%' that starts no escape
      {"\xc3\xbc \x01\x7f", "%C3%BC%20%01%7F"},  // raw UTF-8, blanks, controls
      {"\"#<>[\\]^`{|}", "%22%23%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeQuery(c.query), c.escaped) << c.query;
}

// The name and the port may each be empty, hence ":80" and "a:".
TEST(IsValidHost, Values) {
  for (std::string_view host : {"", "test", "test:8080", "a.example.com", "127.0.0.1:1", "[::1]",
                                "[::1]:5000", "[v1.x]", "a-b_c~d", "a%2Fb", ":80", "a:"}) {
    EXPECT_TRUE(isValidHost(host)) << host;
  }
  // After the first colon outside brackets only digits may follow, which refuses "a:1:2", and
  // after a closing bracket only a colon may, which refuses "[::1]x".
  for (std::string_view host : {"a b", "a/b", "u@a", "a\xc3\xbc", "a:b", "a:1:2", "[::1", "[]",
                                "[::1]x", "[a b]", "a%2", "a%zz", "a?b", "a#b", "\x01"}) {
    EXPECT_FALSE(isValidHost(host)) << host;
  }
}

}  // namespace
}  // namespace server
