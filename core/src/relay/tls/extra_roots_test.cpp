// The trust a process starts with: the embedded roots, plus the certificates
// of the PEM file ZORVIK_EXTRA_ROOTS names. The settings are made once per
// process, so every case runs in a fresh one (the "threadsafe" death-test
// style starts the test program again for the statement).
#include "relay/tls/client_config.hpp"
#include "relay/tls/tls_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace zorvik::tls {
namespace {

// Exits 0 when the process's first trust settings hold `extra` roots beyond
// the embedded ones, 1 otherwise.
[[noreturn]] void expect_extra_roots(const char* path, std::size_t extra) {
  if (path != nullptr) ::setenv("ZORVIK_EXTRA_ROOTS", path, 1);
  const auto trust = current_trust();
  const bool ok = trust && trust->roots &&
                  trust->roots->size() == RootStore::builtin()->size() + extra;
  std::_Exit(ok ? 0 : 1);
}

// A death-test child runs this test again from its start, then leaves through
// _Exit: it must not make files of its own, which nothing would remove. The
// parent makes the folder and names it to its children in this variable.
constexpr const char* kSharedDirVariable = "ZORVIK_TEST_EXTRA_ROOTS_DIR";

TEST(ExtraRootsDeathTest, EnvironmentFileAddsToTheEmbeddedRoots) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<zorvik::testing::TempDir> owned;
  std::string folder;
  if (const char* inherited = std::getenv(kSharedDirVariable)) {
    folder = inherited;
  } else {
    owned.emplace();
    ASSERT_FALSE(owned->path().empty());
    testing::TestPki pki(*owned);
    ASSERT_TRUE(pki.ok);
    owned->write("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
    folder = owned->path().string();
    ::setenv(kSharedDirVariable, folder.c_str(), 1);
  }
  const std::string ca_file = folder + "/ca.pem";
  const std::string garbage = folder + "/garbage.pem";
  const std::string missing = folder + "/missing.pem";

  struct Case {
    const char* name;
    const char* path;
    std::size_t extra;
  };
  // Anything unusable adds nothing (and never drops the embedded roots).
  const Case cases[] = {
      {"a CA file", ca_file.c_str(), 1},
      {"unset", nullptr, 0},
      {"empty", "", 0},
      {"a missing file", missing.c_str(), 0},
      {"a malformed file", garbage.c_str(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(expect_extra_roots(c.path, c.extra), ::testing::ExitedWithCode(0), "");
  }
  if (owned) ::unsetenv(kSharedDirVariable);
}

}  // namespace
}  // namespace zorvik::tls
