/*
 * Drives nalvo::save_upload against the real file system, comparing the returned path, stored
 * bytes, permission bits or error text. A fixture redirects TMPDIR to a scratch folder before each
 * test and restores it afterwards, so uploads land in a nalvo-uploads folder inside that scratch
 * folder. Tests reach that folder through folder(), either to inspect what was stored or to plant
 * something in its place before the call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "files/files.hpp"
#include "files_support_test.hpp"
#include "platform/base64.hpp"

namespace {

using files_test::TempDir;
namespace fs = std::filesystem;

// Points the temporary folder at a scratch folder for the test's duration.
class Uploads : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied because setenv may invalidate the pointer from getenv; had_ tells an
    // unset variable from an empty one.
    if (const char* old = std::getenv("TMPDIR")) saved_ = old, had_ = true;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_)
      ::setenv("TMPDIR", saved_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  std::string folder() const { return tmp / "nalvo-uploads"; }
  // Uses lstat, so a link reports its own bits, not its target's; 0 means nothing is there.
  static mode_t mode_of(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  // Constructed before SetUp runs, so it is created under the original temporary folder.
  TempDir tmp;
  std::string saved_;
  bool had_ = false;
};

TEST_F(Uploads, BadBase64IsRefusedBeforeAnythingIsCreated) {
  // In "aGl=", l has index 37 (binary 100101): its last two bits belong to no byte and must be
  // zero, as they are in k (36).
  const std::pair<std::string, std::string> cases[] = {
      {"aGk", "upload inválido: Invalid padding"},
      {"aGk=\n", "upload inválido: Invalid symbol 10, offset 4."},
      {"aGl=", "upload inválido: Invalid last symbol 108, offset 2."},
      {"a", "upload inválido: Invalid input length: 1"},
  };
  for (const auto& [b64, expected] : cases) {
    auto r = nalvo::save_upload("f.txt", b64);
    ASSERT_FALSE(r.ok()) << b64;
    EXPECT_EQ(r.error(), expected);
  }
  EXPECT_FALSE(files_test::exists_no_follow(folder()));
}

TEST_F(Uploads, StoresExactBytesUnderAFreshPrefixInAPrivateFolder) {
  // The explicit length matters: the text starts with a NUL and would otherwise be empty.
  const std::string bytes("\x00\xFF\x10png\r\n", 8);
  const std::pair<std::string, std::string> cases[] = {
      {"photo.png", "photo.png"},
      {"a/b\\c.txt", "a_b_c.txt"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"", ""},
      {"photo.png", "photo.png"},  // the same name again: a second file
  };
  std::set<std::string> paths;
  for (const auto& [name, stored] : cases) {
    auto r = nalvo::save_upload(name, nalvo::base64_encode(bytes));
    ASSERT_TRUE(r.ok()) << name << ": " << r.error();
    const fs::path p(*r);
    EXPECT_EQ(p.parent_path().string(), folder()) << *r;
    const std::string file = p.filename().string();
    // Eight hex digits and a dash make 9, so photo.png gives 18 characters and an empty name just
    // 9.
    ASSERT_EQ(file.size(), 9 + stored.size()) << *r;
    EXPECT_EQ(file.find_first_not_of("0123456789abcdef"), 8u) << *r;
    EXPECT_EQ(file.substr(8), "-" + stored) << *r;
    EXPECT_EQ(files_test::slurp(*r), bytes);
    EXPECT_EQ(mode_of(*r), 0600u);
    paths.insert(*r);
  }
  // Equal counts prove that the repeated photo.png got a path of its own.
  EXPECT_EQ(paths.size(), std::size(cases));
  EXPECT_EQ(mode_of(folder()), 0700u);

  auto empty = nalvo::save_upload("empty.bin", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(fs::file_size(*empty), 0u);
}

TEST_F(Uploads, RefusesAFolderThatIsNotOursOrNotReal) {
  TempDir elsewhere;
  struct Case {
    std::string what;
    std::function<bool()> plant;  // false: cannot be set up here
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"a link to another folder", [&] { fs::create_directory_symlink(elsewhere.path(), folder()); return true; },
       "pasta de uploads recusada, não é uma pasta real: " + folder()},
      {"a plain file", [&] { files_test::write(folder(), "x"); return true; },
       "pasta de uploads recusada, não é uma pasta real: " + folder()},
      {"our own folder left open to others", [&] { fs::create_directory(folder()); return ::chmod(folder().c_str(), 0777) == 0; }, ""},
      {"another user's folder",
       [&] {
         fs::create_directory(folder());
         return ::chown(folder().c_str(), 65534, 65534) == 0;  // needs root
       },
       "pasta de uploads recusada, pertence a outro usuário: " + folder()},
  };
  for (const auto& c : cases) {
    // Removes a planted link itself, not the folder it points to.
    fs::remove_all(folder());
    // Without root the chown fails and that case is skipped.
    if (!c.plant()) continue;
    auto r = nalvo::save_upload("f.txt", "aGk=");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_EQ(mode_of(folder()), 0700u) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
  // Nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(Uploads, NameWithNulIsRefused) {
  // Length 6 keeps the text after the NUL; the error shows that byte as a backslash and a 0.
  auto r = nalvo::save_upload(std::string("a\0.txt", 6), "aGk=");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "caminho recusado: contém um byte NUL: a\\0.txt");
}

}  // namespace
