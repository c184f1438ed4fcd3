#include "kevoproxy/digest/build_test.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace kevo::digest {
namespace {

using testing::fixture;
using testing::withCRLF;

TEST(KeepLineDigests, Table) {
  using Digest = std::string (*)(std::string_view);
  struct Case {
    const char* name;
    Digest digest;
    std::string in, want;
  } cases[] = {
      {"pytest", pytestOut,
       "collected 12 items\n\ntests/test_a.py ..F.........  [100%]\n"
       "______________________ test_x ______________________\n\n"
       "    def test_x():\n>       assert 1 == 2\nE   assert 1 == 2\n"
       "e   lower-case e lines count too\n"
       "FAILED tests/test_a.py::test_x - assert ...\n"
       "==== 1 failed, 11 passed in 0.52s ====\n",
       "collected 12 items\n______________________ test_x ______________________\n"
       "E   assert 1 == 2\ne   lower-case e lines count too\n"
       "FAILED tests/test_a.py::test_x - assert ...\n==== 1 failed, 11 passed in 0.52s ===="},
      {"jest", jestOut,
       "PASS src/a.test.js\n  ✓ works (3 ms)\nFAIL src/b.test.js\n  ● b › adds\n\n"
       "    expect(received).toBe(expected)\n\n    Expected: 3\n    Received: 4\n\n"
       "      at Object.<anonymous> (src/b.test.js:4:17)\n\n"
       "Test Suites: 1 failed, 1 passed, 2 total\nTests:       1 failed, 1 passed, 2 total\n"
       "Snapshots:   0 total\nTime:        0.512 s\nRan all test suites.\n",
       "PASS src/a.test.js\nFAIL src/b.test.js\n● b › adds\nexpect(received).toBe(expected)\n"
       "Expected: 3\nReceived: 4\nTest Suites: 1 failed, 1 passed, 2 total\n"
       "Tests:       1 failed, 1 passed, 2 total\nSnapshots:   0 total\nTime:        0.512 s"},
      {"go test", goTestOut,
       "=== RUN   TestA\n--- PASS: TestA (0.00s)\n    --- PASS: TestA/sub (0.00s)\n"
       "    b_test.go:12: boom\n--- FAIL: TestB (0.00s)\nFAIL\nexit status 1\n",
       "b_test.go:12: boom\n--- FAIL: TestB (0.00s)\nFAIL\nexit status 1"},
      {"npm", npmInstallOut,
       "npm WARN deprecated left-pad@1.3.0: use String.prototype.padStart()\n"
       "npm http fetch GET 200 https://registry.npmjs.org/left-pad 259ms\n"
       "npm ERR! code ERESOLVE\n"
       "added 120 packages, and audited 121 packages in 3s\n"
       "12 packages are looking for funding\n  run `npm fund` for details\n"
       "found 0 vulnerabilities\n"
       "2 Moderate Vulnerabilities\n",
       "npm WARN deprecated left-pad@1.3.0: use String.prototype.padStart()\n"
       "npm ERR! code ERESOLVE\nadded 120 packages, and audited 121 packages in 3s\n"
       "found 0 vulnerabilities\n2 Moderate Vulnerabilities"},
      {"docker", dockerBuildOut,
       "#1 [internal] load build definition from Dockerfile\n#1 transferring dockerfile: 2B done\n"
       "=> [1/4] FROM base\n#5 [2/4] RUN make\n#5 0.512 cc -c a.c\n"
       "#5 1.02 a.c:3: Error: bad thing\n#6 exporting layers\n#6 naming to docker.io/x done\n"
       "Successfully built 1a2b3c\nsuccessfully built (lower case is no step)\n",
       "#1 [internal] load build definition from Dockerfile\n=> [1/4] FROM base\n"
       "#5 [2/4] RUN make\n#5 1.02 a.c:3: Error: bad thing\n#6 naming to docker.io/x done\n"
       "Successfully built 1a2b3c"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.digest(c.in), c.want) << c.name;
}

TEST(KeepLineDigests, RealPytest) {
  EXPECT_EQ(pytestOut(fixture("pytest_fail.txt")),
            "collected 9 items\n"
            "__________________________________ test_total __________________________________\n"
            "E       assert 6 == 7\n"
            "__________________________________ test_split __________________________________\n"
            "E       AssertionError: assert ['a', 'b', 'c'] == ['a', 'b', 'd']\n"
            "E         At index 2 diff: 'c' != 'd'\n"
            "E         Use -v to get more diff\n"
            "FAILED tests/test_calc.py::test_total - assert 6 == 7\n"
            "FAILED tests/test_text.py::test_split - AssertionError: assert ['a', 'b', 'c'...\n"
            "========================= 2 failed, 7 passed in 0.05s ==========================");
  EXPECT_EQ(pytestOut(fixture("pytest_pass.txt")),
            "============================== 9 passed in 0.02s ===============================");
}

TEST(BuildNoise, CompilerLog) {
  EXPECT_EQ(buildNoise("   Compiling serde 1.0.200\n   Compiling app 0.1.0\n"
                       "error[E0425]: cannot find value `x`\n"
                       " --> src/lib.rs:2:5\n  |\n2 |     x\n  |     ^ not found\n\n\n"
                       "warning: deprecated call\n"
                       "[ 45%] Building CXX object a.o\n"
                       "Progress: resolved 10\nnpm notice New version\nPASS\n"
                       "done\n\n\n"),
            "error[E0425]: cannot find value `x`\n --> src/lib.rs:2:5\n  |\n2 |     x\n"
            "  |     ^ not found\n\ndone");
}

TEST(BuildNoise, ErrorDetailBudget) {
  std::string in = "--- FAIL: TestB (0.00s)\n";
  for (int i = 1; i <= 7; ++i) in += "    --- PASS: TestB/" + std::to_string(i) + " (0.00s)\n";
  in += "\tgone after the noise line\n";
  std::string want = "--- FAIL: TestB (0.00s)";
  for (int i = 1; i <= 6; ++i) want += "\n    --- PASS: TestB/" + std::to_string(i) + " (0.00s)";
  want += "\n\tgone after the noise line";  // indented, but judged on its own: not noise
  EXPECT_EQ(buildNoise(in), want);

  // The budget ends at a line that is not indented.
  EXPECT_EQ(buildNoise("error: a\nnext\n    --- PASS: x\n"), "error: a\nnext");
  // "panic: " and "Error" start error lines too.
  EXPECT_EQ(buildNoise("panic: boom\n\t=== RUN x\n"), "panic: boom\n\t=== RUN x");
}

TEST(BuildNoise, RealLogs) {
  const std::string make = buildNoise(fixture("make_gxx_error.txt"));
  EXPECT_EQ(make.find("%]"), std::string::npos);
  EXPECT_TRUE(make.starts_with("/tmp/dfx/cm/src/main.cpp: In function"));
  EXPECT_NE(make.find("error: ‘undefined_total’ was not declared in this scope"),
            std::string::npos);

  const std::string cargo = buildNoise(fixture("cargo_error.txt"));
  EXPECT_EQ(cargo.find("Compiling"), std::string::npos);
  EXPECT_TRUE(
      cargo.starts_with("error[E0425]: cannot find value `count` in this scope\n"
                        " --> app/src/main.rs:8:24\n"));
  EXPECT_TRUE(
      cargo.ends_with("error: could not compile `app` (bin \"app\") due to 2 previous errors"));
}

TEST(FormerFaults, BuildNoiseKeepsLinesOfCRLFText) {
  EXPECT_EQ(buildNoise("error: a\r\n  Compiling x\r\nnote: b"), "error: a\nnote: b");
  EXPECT_EQ(buildNoise("error: a\r\n\r\n\r\nlast\r"), "error: a\n\nlast");
  EXPECT_EQ(buildNoise("step 10%\rstep 100%\r\nok\r\n"), "step 100%\nok");
  for (const char* name : {"make_gxx_error.txt", "cargo_error.txt"})
    EXPECT_EQ(buildNoise(withCRLF(fixture(name))), buildNoise(fixture(name))) << name;
  EXPECT_EQ(pytestOut(withCRLF(fixture("pytest_fail.txt"))), pytestOut(fixture("pytest_fail.txt")));
}

}  // namespace
}  // namespace kevo::digest
