#include "process/redaction.h"

#include <thread>

#include <gtest/gtest.h>

namespace ravel {
namespace {

struct Case {
    char const* name;
    std::string input;
    std::string want;
};

TEST(Redaction, MasksEachKindOfSecret) {
    std::string const pem =
        "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nabc+/=\n-----END RSA PRIVATE KEY-----";
    std::string const pem2 = "-----BEGIN PRIVATE KEY-----\nQQ==\n-----END PRIVATE KEY-----";
    Case const cases[] = {
        {"plain text", "nothing to see: tokens are counted, ßäö ✓", "nothing to see: tokens are counted, ßäö ✓"},
        {"pem blocks", "before\n" + pem + "\nmiddle " + pem2 + " after",
         "before\n[REDACTED PRIVATE KEY]\nmiddle [REDACTED PRIVATE KEY] after"},
        {"pem any case", "-----begin openssh private key-----\nx\n-----end openssh private key-----",
         "[REDACTED PRIVATE KEY]"},
        {"public key stays", "-----BEGIN PUBLIC KEY-----\nx\n-----END PUBLIC KEY-----",
         "-----BEGIN PUBLIC KEY-----\nx\n-----END PUBLIC KEY-----"},
        {"url credentials", "clone https://alice:s3cr3t@github.com/o/r.git now",
         "clone https://[REDACTED]@github.com/o/r.git now"},
        {"url scheme case", "POSTGRES+SSL://u:p@db:5432/x", "POSTGRES+SSL://[REDACTED]@db:5432/x"},
        {"url user only", "https://alice@github.com/o/r", "https://alice@github.com/o/r"},
        {"bearer", "Authorization: Bearer abcdefgh.ijk", "Authorization: Bearer [REDACTED]"},
        {"bearer case kept", "auth: bEaReR\t  abcDEF12~+/=", "auth: bEaReR [REDACTED]"},
        {"bearer too short", "Bearer abcdefg", "Bearer abcdefg"},
        {"basic", "Basic dXNlcjpwYXNzd29yZA==", "Basic [REDACTED]"},
        {"openai key", "key sk-proj_ABCdef123456 end", "key [REDACTED] end"},
        {"anthropic key", "sk-ant-api03-abcdefghijkl", "[REDACTED]"},
        {"github token", "ghp_abcdefghijkl1234 and gho_ABCDEFGHIJKL", "[REDACTED] and [REDACTED]"},
        {"prefix wrong case", "GHP_abcdefghijkl1234 SK-abcdefghijklmn", "GHP_abcdefghijkl1234 SK-abcdefghijklmn"},
        {"aws key", "id AKIAABCDEFGHIJKLMNOP.", "id [REDACTED]."},
        {"aws 15 chars", "AKIAABCDEFGHIJKLMNO", "AKIAABCDEFGHIJKLMNO"},
        {"aws inside word", "xAKIAABCDEFGHIJKLMNOP", "xAKIAABCDEFGHIJKLMNOP"},
        {"env assignment", "OPENAI_api_key=abc123;next=1 MY_PASSWORD: hunter2, x",
         "OPENAI_api_key=[REDACTED];next=1 MY_PASSWORD: [REDACTED], x"},
        {"json fields", R"({"password": "p\"w}d", "token":'t', "user": "bob", "client_secret" : "x"})",
         R"({"password": [REDACTED], "token":[REDACTED], "user": "bob", "client_secret" : [REDACTED]})"},
        {"escaped json", R"(payload "{\"api_key\": \"abc def\", \"n\": 1}")",
         R"(payload "{\"api_key\": \"[REDACTED]\", \"n\": 1}")"},
        {"inside a word", "my_password=x", "my_password=[REDACTED]"},
        {"underscore start", "_password=x", "_password=[REDACTED]"},
        {"unclosed quote", "secret=\"abc def", "secret=[REDACTED] def"},
        {"key of the pem kind", "private-key: none", "private-key: [REDACTED]"},
        {"no value", "password: ", "password: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redact_secrets(c.input), c.want);
    }
}

TEST(Redaction, MasksTheCredentialsOfLogLines) {
    // Lines as the application log writes them, and the token formats a log
    // tail must never show.
    Case const cases[] = {
        {"authorization header", "GET /v1 Authorization: Bearer abc123def456 done",
         "GET /v1 Authorization: Bearer [REDACTED] done"},
        {"password in its own word", "login password: hunter2 ok", "login password: [REDACTED] ok"},
        {"password key in capitals", "PASSWORD=\"hunter2\" next", "PASSWORD=[REDACTED] next"},
        {"query token, later parameter kept", "fetch https://h.example/cb?token=abc123&page=2 done",
         "fetch https://h.example/cb?token=[REDACTED]&page=2 done"},
        {"query api key", "https://h/x?a=1&api_key=K123&b=2", "https://h/x?a=1&api_key=[REDACTED]&b=2"},
        {"query access token", "https://h/x?access_token=ya29.abc#frag", "https://h/x?access_token=[REDACTED]#frag"},
        {"query bare key", "https://maps.example/x?key=AIzaSyD-123&q=cafe",
         "https://maps.example/x?key=[REDACTED]&q=cafe"},
        {"query secret and password", "u?client_secret=s1&password=p2&auth=a3",
         "u?client_secret=[REDACTED]&password=[REDACTED]&auth=[REDACTED]"},
        {"query signature", "https://b.s3/x?X-Amz-Signature=abc123&X-Amz-Date=1",
         "https://b.s3/x?X-Amz-Signature=[REDACTED]&X-Amz-Date=1"},
        {"plain query stays", "https://h/search?q=token&page=2", "https://h/search?q=token&page=2"},
        {"url user info", "remote https://user:pa55@git.example/r.git", "remote https://[REDACTED]@git.example/r.git"},
        {"underscore secret key", "sk_live_0123456789abcdefgh", "[REDACTED]"},
        {"public key prefix", "pk-lf-0123456789abcdefgh", "[REDACTED]"},
        {"fine-grained github token", "github_pat_11ABCDEFG0123456789", "[REDACTED]"},
        {"slack tokens", "xoxb-123456789012-abc xoxp-123456789012-abc", "[REDACTED] [REDACTED]"},
        {"aws temporary key id", "(ASIAABCDEFGHIJKLMNOP)", "([REDACTED])"},
        {"json web token", "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-_x end", "jwt [REDACTED] end"},
        {"short or lower-case prefixes stay", "sk_live_short asiaabcdefghijklmnop eyJabc",
         "sk_live_short asiaabcdefghijklmnop eyJabc"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redact_secrets(c.input), c.want);
    }
}

TEST(Redaction, LongValuesAreMaskedLikeShortOnes) {
    // Long quoted values (keys, certificates, tokens) once exhausted the
    // matcher and left the whole pass undone.
    std::string const long_value(200000, 'a');
    std::string const escaped = std::string(50000, 'b') + "\\\"" + std::string(50000, 'c');
    Case const cases[] = {
        {"long quoted", "{\"password\": \"" + long_value + "\", \"token\": \"t\"}",
         "{\"password\": [REDACTED], \"token\": [REDACTED]}"},
        {"long with escapes", "secret='" + escaped + "' x", "secret=[REDACTED] x"},
        {"long bare", "API_KEY=" + long_value + " next", "API_KEY=[REDACTED] next"},
        {"long escaped json", "{\\\"api_key\\\": \\\"" + long_value + "\\\"}", "{\\\"api_key\\\": \\\"[REDACTED]\\\"}"},
        {"long pem", "-----BEGIN PRIVATE KEY-----\n" + long_value + "\n-----END PRIVATE KEY-----", "[REDACTED PRIVATE KEY]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redact_secrets(c.input), c.want);
    }
}

TEST(Redaction, IllFormedTextPassesThroughAndThreadsShareThePatterns) {
    std::string bad = "\xff\xfe token=abc \xc3";
    EXPECT_EQ(redact_secrets(bad), "\xff\xfe token=[REDACTED] \xc3");
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (redact_secrets("Bearer abcdefghijkl") != "Bearer [REDACTED]") ++wrong;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ravel
