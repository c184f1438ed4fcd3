#include "kevoproxy/transform/redact.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"

namespace kevo::transform {
namespace {

// n letters and digits, mixed case.
std::string alnum(size_t n) {
  static const std::string kChars = "aB3dE5gH7jK9mN1pQ2sT4vW6yZ8";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kChars[i % kChars.size()];
  return s;
}
std::string hex(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "0123456789abcdefABCDEF"[i % 22];
  return s;
}

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

void checkAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(redactText(c.in), c.want) << c.name;
    // The prefiltered path and the plain patterns must agree on every case.
    EXPECT_EQ(redactTextUnfiltered(c.in), c.want) << c.name << " (unfiltered)";
    std::string inPlace = c.in;
    EXPECT_EQ(redactTextInPlace(inPlace), c.want != c.in) << c.name;
    EXPECT_EQ(inPlace, c.want) << c.name;
  }
}

// Each token form: a match, and a near miss that must stay as it is.
TEST(RedactText, TokenForms) {
  const std::string R = "[REDACTED]";
  checkAll({
      {"aws key id", "id AKIA" + hex(16) + " x", "id " + R + " x"},
      {"aws lower case", "akia" + alnum(16), R},
      {"aws exactly 16: the 17th stays", "AKIA" + alnum(16) + "Z", R + "Z"},
      {"aws 15 is too short", "AKIA" + alnum(15) + " ", "AKIA" + alnum(15) + " "},
      {"github token", "t=ghp_" + alnum(20), "t=" + R},
      {"github token other letters", "gho_" + alnum(24) + " ghs_" + alnum(20), R + " " + R},
      {"github token unknown letter", "ghx_" + alnum(30), "ghx_" + alnum(30)},
      {"github token 19", "ghp_" + alnum(19), "ghp_" + alnum(19)},
      {"github fine-grained", "github_pat_11A" + alnum(20) + "_" + alnum(10), R},
      {"github fine-grained 19", "github_pat_" + alnum(19), "github_pat_" + alnum(19)},
      {"gitlab", "glpat-" + alnum(10) + "-_" + alnum(8), R},
      {"gitlab 19", "glpat-" + alnum(19), "glpat-" + alnum(19)},
      {"slack", "xoxb-1234-5678-" + alnum(4), R},
      {"slack unknown letter", "xoxc-1234567890", "xoxc-1234567890"},
      {"slack 9", "xoxp-123456789 ", "xoxp-123456789 "},
      {"anthropic takes hyphens", "sk-ant-api03-" + alnum(20) + "-AA", R},
      {"anthropic 19 after prefix", "sk-ant-" + alnum(19), "sk-ant-" + alnum(19)},
      {"stripe live", "sk_live_" + alnum(10), R},
      {"stripe test", "SK_TEST_" + alnum(24), R},
      {"stripe other mode", "sk_prod_" + alnum(10), "sk_prod_" + alnum(10)},
      {"stripe restricted live", "rk_live_" + alnum(10), R},
      {"stripe restricted test", "rk_test_" + alnum(10), "rk_test_" + alnum(10)},
      {"openai style", "sk-" + alnum(48) + ".", R + "."},
      {"openai style 19", "sk-" + alnum(19), "sk-" + alnum(19)},
      {"openai style stops at hyphen", "sk-proj-" + alnum(30), "sk-proj-" + alnum(30)},
      {"google", "key=AIza" + alnum(30) + "_-abc", "key=" + R},
      {"google 34", "AIza" + alnum(34) + " ", "AIza" + alnum(34) + " "},
      {"twilio", "SK" + hex(32), R},
      {"twilio non-hex", "SK" + hex(31) + "g", "SK" + hex(31) + "g"},
      {"sendgrid", "SG." + alnum(16) + "." + alnum(22), R},
      {"sendgrid short second", "SG." + alnum(16) + "." + alnum(15),
       "SG." + alnum(16) + "." + alnum(15)},
      {"npm", "npm_" + alnum(36), R},
      {"npm 35", "npm_" + alnum(35) + " ", "npm_" + alnum(35) + " "},
      {"pypi", "pypi-AgEIcHlwaS5vcmc" + alnum(30), R},
      {"pypi 39", "pypi-" + alnum(39), "pypi-" + alnum(39)},
      {"docker", "dckr_pat_" + alnum(20), R},
      {"docker 19", "dckr_pat_" + alnum(19), "dckr_pat_" + alnum(19)},
      {"jwt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.SflKxwRJSMeKKF2QT4", R},
      {"jwt short third", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.abcdefg",
       "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.abcdefg"},
      {"bearer", "Authorization: Bearer " + alnum(16) + ".a=b-c_", "Authorization: " + R},
      {"bearer any white space", "bearer \t\n " + alnum(20), R},
      {"bearer 19", "Bearer " + alnum(19), "Bearer " + alnum(19)},
      {"bearer needs white space", "Bearer" + alnum(30), "Bearer" + alnum(30)},
      {"pem header only",
       "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n-----END RSA PRIVATE KEY-----",
       R + "\nMIIEpAIBAAKCAQEA\n-----END RSA PRIVATE KEY-----"},
      {"pem plain", "-----BEGIN PRIVATE KEY-----", R},
      {"pem openssh", "x -----BEGIN OPENSSH PRIVATE KEY----- y", "x " + R + " y"},
      {"pem public key", "-----BEGIN PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----"},
      {"postgres url", "db postgres://app:pw@db:5432/x?ssl=1 next", "db " + R + " next"},
      {"postgresql url", "postgresql://h/d", R},
      {"mongodb+srv url", "MONGODB+SRV://u:p@cluster/db", R},
      {"url ends at quote", R"({"url":"redis://:pw@cache:6379/0"})", R"({"url":")" + R + R"("})"},
      {"url ends at single quote", "'amqps://u:p@mq'", "'" + R + "'"},
      {"mysql and amqp", "mysql://a amqp://b", R + " " + R},
      {"http url stays", "https://user:pw@example.com/x", "https://user:pw@example.com/x"},
      {"scheme needs slashes", "postgres:/x", "postgres:/x"},
  });
}

// Order and extent: at one position the first form wins, inside words too.
TEST(RedactText, MatchesAreLeftmostFirstAndUnanchored) {
  const std::string R = "[REDACTED]";
  checkAll({
      {"inside a word", "xyzAKIA" + alnum(16), "xyz" + R},
      {"bearer swallows a jwt", "Bearer eyJhbGciOiJIUzI1.eyJzdWIiOiIx.sigsigsigsig", R},
      {"adjacent tokens", "ghp_" + alnum(20) + " " + "npm_" + alnum(36), R + " " + R},
      {"token in a url masked as url", "redis://x:ghp_" + alnum(20) + "@h", R},
      {"no secrets", "ordinary build log: 3 passed, 0 failed",
       "ordinary build log: 3 passed, 0 failed"},
      {"empty", "", ""},
  });
}

TEST(RedactText, AssignmentPattern) {
  const std::string R = "[REDACTED]";
  checkAll({
      {"key already masked by a token form", "export MY_API_KEY=sk-" + alnum(48),
       "export MY_API_KEY=" + R},
      {"json password", R"({"password": "Abcdefgh123456"})", R"({"password": ")" + R + R"("})"},
      {"json password too short", R"({"password": "Abc12"})", R"({"password": "Abc12"})"},
      {"value stops at a period: short run", "db_token=abc.defghijklmnopqrstuv",
       "db_token=abc.defghijklmnopqrstuv"},
      {"value stops at a period: long run", "db_token=abcdefghijklmnopq.rest",
       "db_token=" + R + ".rest"},
      {"exactly 12", "secret: abcdefghijkl", "secret: " + R},
      {"11 is too short", "secret: abcdefghijk", "secret: abcdefghijk"},
      {"single quotes", "'api_key' = 'abcd/efgh+ijkl='", "'api_key' = '" + R + "'"},
      {"separator on the next line", "token:\n  abcdefghijklmnop", "token:\n  " + R},
      {"key words", "passwd=abcdefghijklmn pwd=abcdefghijklmn ACCESS-KEY=abcdefghijklmn",
       "passwd=" + R + " pwd=" + R + " ACCESS-KEY=" + R},
      {"key words 2", "private_key: abcdefghijklmn apikey=abcdefghijklmn Api-Key=abcdefghijklmn",
       "private_key: " + R + " apikey=" + R + " Api-Key=" + R},
      {"key word inside a name", "client_secret_value=abcdefghijklmnop",
       "client_secret_value=" + R},
      {"name without a key word", "username=abcdefghijklmnop keyboard=abcdefghijklmnop",
       "username=abcdefghijklmnop keyboard=abcdefghijklmnop"},
      {"no separator", "token abcdefghijklmnop", "token abcdefghijklmnop"},
      {"value must follow", "token= [abcdefghijklmnop]", "token= [abcdefghijklmnop]"},
      {"masked stays masked", "token=" + R, "token=" + R},
      {"two in a row", "a_token=abcdefghijklmn;b_secret=abcdefghijklmn",
       "a_token=" + R + ";b_secret=" + R},
  });
}

// U+017F and U+212A fold to s and k; the prefilter must not lose those matches.
TEST(RedactText, NonAsciiCaseVariants) {
  const std::string R = "[REDACTED]";
  const std::string longS = "\xC5\xBF", kelvin = "\xE2\x84\xAA";
  checkAll({
      {"long s in prefix", longS + "k-" + alnum(20), R},
      {"kelvin in prefix", "A" + kelvin + "IA" + alnum(16), R},
      {"kelvin in a key word", "api_" + kelvin + "ey=abcdefghijklmn", "api_" + kelvin + "ey=" + R},
      {"other non-ascii text", "caf\xC3\xA9 token=abcdefghijklmn \xE2\x80\xA6",
       "caf\xC3\xA9 token=" + R + " \xE2\x80\xA6"},
  });
}

// Real command outputs, as they are and with secrets spliced in at every line start:
// the prefiltered path must give the bytes the plain patterns give.
TEST(RedactText, PrefilterAgreesOnCapturedOutputs) {
  const std::string secrets[] = {"token = abcdefghijklmnop ", "sk-" + alnum(24) + " ",
                                 "postgres://u:p@h/db ", "Bearer " + alnum(24) + " "};
  int files = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(KEVO_TESTDATA) + "/digest")) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    std::string spliced;
    size_t k = 0;
    for (char c : text) {
      spliced += c;
      if (c == '\n') spliced += secrets[k++ % std::size(secrets)];
    }
    for (const std::string& t : {text, spliced})
      EXPECT_EQ(redactText(t), redactTextUnfiltered(t)) << e.path();
    ++files;
  }
  EXPECT_GT(files, 0);
}

json::Array messages(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->isArray());
  return v ? v->arr() : json::Array{};
}

TEST(RedactSecretsIn, MasksOnlyToolTraffic) {
  const std::string key = "sk-" + alnum(30);
  std::string body = R"([
    {"role":"system","content":"@"},
    {"role":"user","content":"@"},
    {"role":"assistant","content":"@","tool_calls":[
      {"id":"1","function":{"name":"bash","arguments":"{\"cmd\":\"echo @\"}"}},
      {"id":"2","function":{"name":"bash","arguments":"ls"}},
      {"id":"3","function":{"name":"bash","arguments":""}}]},
    {"role":"tool","tool_call_id":"1","content":"@"},
    {"role":"tool","tool_call_id":"2","content":[
      {"type":"text","text":"@"},{"type":"text","text":"clean"},{"text":5},"@"]},
    {"role":"tool","tool_call_id":"3","content":"last @"}
  ])";
  for (size_t p; (p = body.find('@')) != std::string::npos;) body.replace(p, 1, key);
  json::Array m = messages(body);
  EXPECT_EQ(redactSecretsIn(m), 4);
  for (int i : {0, 1}) EXPECT_EQ(m[i].find("content")->str(), key);
  EXPECT_EQ(m[2].find("content")->str(), key);
  const auto& calls = m[2].find("tool_calls")->arr();
  EXPECT_EQ(calls[0].find("function")->find("arguments")->str(), R"({"cmd":"echo [REDACTED]"})");
  EXPECT_EQ(calls[1].find("function")->find("arguments")->str(), "ls");
  EXPECT_EQ(m[3].find("content")->str(), "[REDACTED]");
  const auto& parts = m[4].find("content")->arr();
  EXPECT_EQ(parts[0].find("text")->str(), "[REDACTED]");
  EXPECT_EQ(parts[1].find("text")->str(), "clean");
  EXPECT_EQ(parts[3].str(), key);  // not an object: passed over
  EXPECT_EQ(m[5].find("content")->str(), "last [REDACTED]");
  // A second pass finds nothing left.
  EXPECT_EQ(redactSecretsIn(m), 0);
}

TEST(RedactSecretsIn, OddShapesAreReadAsEmpty) {
  const std::string key = "ghp_" + alnum(30);
  const std::string body =
      R"([null, 5, "text", {"content":"@"}, {"role":7,"content":"@"},
          {"role":"tool","content":null}, {"role":"tool","content":12},
          {"role":"tool","content":{"text":"@"}},
          {"role":"assistant","tool_calls":{"function":{"arguments":"@"}}},
          {"role":"assistant","tool_calls":[null,{"function":"@"},{"function":{"arguments":7}}]},
          {"role":"TOOL","content":"@"}])";
  std::string b = body;
  for (size_t p; (p = b.find('@')) != std::string::npos;) b.replace(p, 1, key);
  json::Array m = messages(b);
  const json::Array before = m;
  EXPECT_EQ(redactSecretsIn(m), 0);
  EXPECT_EQ(json::writeCompact(json::Value(m)), json::writeCompact(json::Value(before)));
}

}  // namespace
}  // namespace kevo::transform
