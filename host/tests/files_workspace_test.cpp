/*
 * Checks the directory listing and the whole-file read and write against real entries in a fresh
 * temporary folder per test. The listing answers with an empty list when its argument cannot be
 * listed, so its tests compare entries, order and spelling. Reading and writing do fail, and their
 * tests compare the exact error text. Contents are planted and inspected with the support helpers
 * as well, so a mistake shared by read and write cannot cancel itself out.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "files/files.hpp"
#include "files_support_test.hpp"

namespace {

using files_test::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

// Reduces each entry to its name and folder flag in the order received, so one comparison covers
// order and omissions too.
std::vector<std::pair<std::string, bool>> listing(const std::string& folder) {
  auto r = nalvo::read_directory(folder);
  EXPECT_TRUE(r.ok());
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& e : *r) out.emplace_back(e["name"].get<std::string>(), e["is_dir"].get<bool>());
  return out;
}

TEST(ReadDirectory, FoldersFirstThenByteOrderAndHiddenNamesLeftOut) {
  TempDir t;
  // Names that merely contain or resemble the hidden ones, such as targets, Target and
  // node_modules2, must stay: whole names count, case included.
  for (const char* f : {"banana", "Cherry", "apple", "applet", "10", "my_node_modules", "targets", "Target",
                        "node_modules2", ".env", "target", "node_modules"})
    files_test::write(t / f, "x");
  for (const char* d : {"zeta", "Alpha", ".git", "src"}) fs::create_directory(t / d);
  // The first loop made target and node_modules as plain files, which have to go before folders of
  // the same names can be created.
  fs::remove(t / "target");
  fs::create_directory(t / "target");
  fs::remove(t / "node_modules");
  fs::create_directory(t / "node_modules");
  // A link to a folder is not a folder here: it sorts among the files.
  fs::create_directory_symlink(t / "zeta", t / "b-link");

  // Bytes decide within each group: 1 is 0x31, C 0x43, T 0x54 and a 0x61, so upper case precedes
  // lower case. The hyphen, 0x2D, puts b-link before banana.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"Alpha", true},  {"src", true},           {"zeta", true},     {"10", false},
      {"Cherry", false}, {"Target", false},      {"apple", false},   {"applet", false},
      {"b-link", false}, {"banana", false},      {"my_node_modules", false},
      {"node_modules2", false}, {"targets", false},
  };
  EXPECT_EQ(listing(t.path()), expected);
}

TEST(ReadDirectory, EntryPathsJoinTheArgumentAsSent) {
  TempDir t;
  files_test::write(t / "a/f.txt", "");
  // Only a missing slash is added: a/ yields a/f.txt, and the doubled slash in the third form is
  // kept.
  for (const std::string& arg : {t / "a", t / "a/", t.path() + "//a"}) {
    auto r = nalvo::read_directory(arg);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u) << arg;
    std::string sep = arg.back() == '/' ? "" : "/";
    EXPECT_EQ((*r)[0].dump(), json({{"is_dir", false}, {"name", "f.txt"}, {"path", arg + sep + "f.txt"}}).dump());
  }
  // Keys are written in byte order.
  EXPECT_EQ(nalvo::read_directory(t / "a")->dump().find("{\"is_dir\""), 1u);
}

TEST(ReadDirectory, NeverFailsAndReplacesInvalidNameBytes) {
  TempDir t;
  files_test::write(t / "file", "x");
  files_test::write(t / "bad\xFFname", "x");
  for (const std::string& arg : {t / "missing", t / "file", std::string(), std::string("a\0b", 3)}) {
    auto r = nalvo::read_directory(arg);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty()) << arg;
  }
  auto r = nalvo::read_directory(t.path());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  // The byte 0xFF never occurs in UTF-8; it comes back as U+FFFD, three bytes for one, so the
  // answered path no longer names the file on disk.
  EXPECT_EQ((*r)[0]["name"], "bad\xEF\xBF\xBDname");
  EXPECT_EQ((*r)[0]["path"], t.path() + "/bad\xEF\xBF\xBDname");
}

TEST(FileContent, ReadsAndWritesBytesExactly) {
  TempDir t;
  const std::string texts[] = {"", "line\r\nend\n", "\xEF\xBB\xBFwith bom", "caf\xC3\xA9 \xF0\x9F\x98\x80"};
  for (const auto& text : texts) {
    const std::string p = t / "one/two/f.txt";  // parents created on the first write
    ASSERT_TRUE(nalvo::write_file_content(p, text).ok());
    EXPECT_EQ(files_test::slurp(p), text);
    auto back = nalvo::read_file_content(p);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, text);
  }
  // A shorter write truncates.
  ASSERT_TRUE(nalvo::write_file_content(t / "one/two/f.txt", "long text").ok());
  // Nine bytes give way to two; without truncation the file would read "abng text".
  ASSERT_TRUE(nalvo::write_file_content(t / "one/two/f.txt", "ab").ok());
  EXPECT_EQ(files_test::slurp(t / "one/two/f.txt"), "ab");
}

TEST(FileContent, FailuresAnswerTheirOwnTexts) {
  TempDir t;
  files_test::write(t / "latin1.txt", "caf\xE9");
  files_test::write(t / "file", "x");
  fs::create_directory(t / "dir");
  ::mkfifo((t / "fifo").c_str(), 0600);
  const std::string nul("a\0b", 3);

  struct Case {
    std::string what;
    nalvo::Result<std::string> got;
    std::string expected;
  };
  // The reads run here, while the array is built. The FIFO has no writer and /dev/zero has no end,
  // so both must be refused by file type, not by trying to read them through.
  const Case reads[] = {
      {"not utf-8", nalvo::read_file_content(t / "latin1.txt"), "stream did not contain valid UTF-8"},
      {"missing", nalvo::read_file_content(t / "nope"), "No such file or directory (os error 2)"},
      {"folder", nalvo::read_file_content(t / "dir"), "Is a directory (os error 21)"},
      {"fifo", nalvo::read_file_content(t / "fifo"), "não é um arquivo regular: " + (t / "fifo")},
      {"device", nalvo::read_file_content("/dev/zero"), "não é um arquivo regular: /dev/zero"},
      {"nul", nalvo::read_file_content(t / nul), "caminho recusado: contém um byte NUL: " + t.path() + "/a\\0b"},
  };
  for (const auto& c : reads) {
    ASSERT_FALSE(c.got.ok()) << c.what;
    EXPECT_EQ(c.got.error(), c.expected) << c.what;
  }

  const std::pair<std::string, std::string> writes[] = {
      {t / "dir", "Is a directory (os error 21)"},
      {t / "fifo", "não é um arquivo regular: " + (t / "fifo")},
      {t / "file/below", "File exists (os error 17)"},          // the parent is a file
      {t / "file/deeper/x", "Not a directory (os error 20)"},  // a file on the way
      {t / nul, "caminho recusado: contém um byte NUL: " + t.path() + "/a\\0b"},
  };
  for (const auto& [path, expected] : writes) {
    auto r = nalvo::write_file_content(path, "data");
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), expected) << path;
  }
  // A path cut at its NUL byte would have created this file.
  EXPECT_FALSE(files_test::exists_no_follow(t / "a"));
  EXPECT_EQ(files_test::slurp(t / "file"), "x");
}

TEST(FileContent, FifoWithAWaitingReaderIsRefusedWithoutBlocking) {
  TempDir t;
  const std::string fifo = t / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Hold the FIFO open for reading so that an open for writing would succeed.
  int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  auto w = nalvo::write_file_content(fifo, "data");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "não é um arquivo regular: " + fifo);
  char c;
  // 0 means that no writer is left and -1 that nothing can be read now; a 1 would show a delivered
  // byte.
  EXPECT_LE(::read(rd, &c, 1), 0);  // nothing was written into it
  ::close(rd);
}

}  // namespace
