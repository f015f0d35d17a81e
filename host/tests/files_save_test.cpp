// files::save_file, the one way every writer saves a file: what it keeps of
// the file it replaces, where it writes in place instead, and what it refuses.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "files/fs_util.hpp"
#include "files_support_test.hpp"

namespace {

using files_test::TempDir;
namespace fs = std::filesystem;
using nalvo::files::AtName;
using nalvo::files::SaveOptions;

// While it lives, the calling thread runs without the privileges that let
// root write anywhere and give files away (as any other user runs).
class WithoutPrivileges {
 public:
  WithoutPrivileges() {
    if (::geteuid() != 0) return;
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_CHOWN}) less[0].effective &= ~(1u << cap);
    dropped_ = ::syscall(SYS_capset, &header_, less) == 0;
  }
  ~WithoutPrivileges() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

std::vector<std::string> every_name_below(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().string());
  return out;
}

enum class Inode { kAny, kReplaced, kSame };

struct Case {
  std::string what;
  std::function<void(const TempDir&)> lay_out;
  std::string path;  // saved through this path, below the scratch folder
  SaveOptions options = {};
  std::optional<std::string> refuse_links = std::nullopt;
  bool unprivileged = false;
  std::string error = "";   // empty: saved
  std::string holder = "";  // the file that holds the new text (or, after an error, still the old one)
  mode_t mode = 0;          // the holder's mode afterwards
  Inode inode = Inode::kAny;
  std::vector<std::string> links = {};  // names that stay links
  std::vector<std::string> also = {};   // other names of the holder
  std::optional<uid_t> owner = std::nullopt;
};

SaveOptions options(AtName at_name, std::optional<mode_t> exact_mode = std::nullopt, std::string temp_name = "") {
  SaveOptions o;
  o.at_name = at_name;
  o.exact_mode = exact_mode;
  o.temp_name = std::move(temp_name);
  return o;
}

void put(const std::string& path, mode_t mode = 0644) {
  files_test::write(path, "old text");
  ::chmod(path.c_str(), mode);
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {.what = "a new file takes the mode a plain create gives",
       .lay_out = [](const TempDir&) {},
       .path = "new.txt",
       .holder = "new.txt",
       .mode = 0644},
      {.what = "an existing file keeps its mode and owner",
       .lay_out =
           [](const TempDir& t) {
             put(t / "f.txt", 0640);
             (void)::chown((t / "f.txt").c_str(), 65534, 65534);
           },
       .path = "f.txt",
       .holder = "f.txt",
       .mode = 0640,
       .inode = Inode::kReplaced,
       .owner = ::geteuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt},
      {.what = "a relative link stays a link and its target has the text",
       .lay_out =
           [](const TempDir& t) {
             put(t / "sub/target.txt", 0600);
             fs::create_symlink("sub/target.txt", t / "link");
           },
       .path = "link",
       .holder = "sub/target.txt",
       .mode = 0600,
       .inode = Inode::kReplaced,
       .links = {"link"}},
      {.what = "a chain of links, absolute then relative through a folder link",
       .lay_out =
           [](const TempDir& t) {
             put(t / "deep/er/target.txt");
             fs::create_directory_symlink(t / "deep/er", t / "er-link");
             fs::create_symlink("../er-link/target.txt", t / "deep/rel");
             fs::create_symlink(t / "deep/rel", t / "abs");
           },
       .path = "abs",
       .holder = "deep/er/target.txt",
       .mode = 0644,
       .inode = Inode::kReplaced,
       .links = {"abs", "deep/rel", "er-link"}},
      {.what = "a link to a missing file creates the file it names",
       .lay_out = [](const TempDir& t) { fs::create_symlink("made.txt", t / "dangling"); },
       .path = "dangling",
       .holder = "made.txt",
       .mode = 0644,
       .links = {"dangling"}},
      {.what = "a file with two names is written in place and stays one file",
       .lay_out =
           [](const TempDir& t) {
             put(t / "one.txt", 0640);
             fs::create_directories(t / "sub");
             fs::create_hard_link(t / "one.txt", t / "sub/two.txt");
           },
       .path = "one.txt",
       .holder = "one.txt",
       .mode = 0640,
       .inode = Inode::kSame,
       .also = {"sub/two.txt"}},
      {.what = "a folder that takes no new file: a new file is refused",
       .lay_out =
           [](const TempDir& t) {
             fs::create_directories(t / "ro");
             ::chmod((t / "ro").c_str(), 0555);
           },
       .path = "ro/new.txt",
       .unprivileged = true,
       .error = "Permission denied (os error 13)"},
      {.what = "a folder that takes no new file: a file in it that may be written is written in place",
       .lay_out =
           [](const TempDir& t) {
             put(t / "ro/f.txt", 0666);
             ::chmod((t / "ro").c_str(), 0555);
           },
       .path = "ro/f.txt",
       .unprivileged = true,
       .holder = "ro/f.txt",
       .mode = 0666,
       .inode = Inode::kSame},
      {.what = "a file that may not be written is refused",
       .lay_out = [](const TempDir& t) { put(t / "locked.txt", 0444); },
       .path = "locked.txt",
       .unprivileged = true,
       .error = "Permission denied (os error 13)",
       .holder = "locked.txt"},
      {.what = "a file whose owner the host may not set is written in place, its owner kept",
       .lay_out =
           [](const TempDir& t) {
             put(t / "theirs.txt", 0666);
             (void)::chown((t / "theirs.txt").c_str(), 65534, 65534);
           },
       .path = "theirs.txt",
       .unprivileged = true,
       .holder = "theirs.txt",
       .mode = 0666,
       .inode = Inode::kSame,
       .owner = ::geteuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt},
      {.what = "a loop of links",
       .lay_out =
           [](const TempDir& t) {
             fs::create_symlink("b", t / "a");
             fs::create_symlink("a", t / "b");
           },
       .path = "a",
       .error = "Too many levels of symbolic links (os error 40)"},
      {.what = "a link where links are refused",
       .lay_out =
           [](const TempDir& t) {
             put(t / "target.txt");
             fs::create_symlink("target.txt", t / "link");
           },
       .path = "link",
       .refuse_links = "refused: a link",
       .error = "refused: a link",
       .holder = "target.txt",
       .links = {"link"}},
      {.what = "replacing: a link is replaced, its target left alone; the exact mode set",
       .lay_out =
           [](const TempDir& t) {
             put(t / "target.txt", 0644);
             fs::create_symlink("target.txt", t / "state");
           },
       .path = "state",
       .options = options(AtName::kReplace, 0600, "state.tmp"),
       .holder = "state",
       .mode = 0600},
      {.what = "creating: a name already taken is refused",
       .lay_out = [](const TempDir& t) { put(t / "taken.txt"); },
       .path = "taken.txt",
       .options = options(AtName::kCreate),
       .error = "File exists (os error 17)",
       .holder = "taken.txt",
       .inode = Inode::kSame},
      {.what = "a folder in the file's place",
       .lay_out = [](const TempDir& t) { fs::create_directories(t / "dir/inside"); },
       .path = "dir",
       .options = options(AtName::kReplace),
       .error = "Is a directory (os error 21)"},
  };
  return all;
}

// Each case with the temporary file unnamed (O_TMPFILE) and named. No case
// leaves a temporary file behind.
TEST(SaveFile, KeepsWhatTheFileHasAndRefusesWhatItMayNot) {
  const mode_t umask_before = ::umask(022);
  for (bool unnamed : {true, false}) {
    nalvo::files::use_unnamed_temp_files(unnamed);
    for (const Case& c : cases()) {
      SCOPED_TRACE(c.what + (unnamed ? " (unnamed temporary file)" : " (named temporary file)"));
      TempDir t;
      c.lay_out(t);
      const std::vector<std::string> before = every_name_below(t.path());
      const std::string holder = c.holder.empty() ? "" : t / c.holder;
      const ino_t inode_before = holder.empty() ? 0 : lstat_of(holder).st_ino;
      nalvo::Status saved = nalvo::ok_status();
      {
        std::optional<WithoutPrivileges> plain;
        if (c.unprivileged) plain.emplace();
        const std::string path = t / c.path;
        saved = nalvo::files::save_file({AT_FDCWD, path, path, c.refuse_links}, "new text", c.options);
      }
      if (!c.error.empty()) {
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error(), c.error);
        if (!holder.empty()) {
          EXPECT_EQ(files_test::slurp(holder), "old text");
        }
        EXPECT_EQ(every_name_below(t.path()), before);
      } else {
        ASSERT_TRUE(saved.ok()) << saved.error();
        const struct stat st = lstat_of(holder);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(files_test::slurp(holder), "new text");
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        if (c.inode == Inode::kReplaced) {
          EXPECT_NE(st.st_ino, inode_before);
        } else if (c.inode == Inode::kSame) {
          EXPECT_EQ(st.st_ino, inode_before);
        }
        if (c.owner) {
          EXPECT_EQ(st.st_uid, *c.owner);
        }
        for (const auto& name : c.also) {
          EXPECT_EQ(lstat_of(t / name).st_ino, st.st_ino) << name;
          EXPECT_EQ(files_test::slurp(t / name), "new text") << name;
        }
      }
      for (const auto& link : c.links) EXPECT_TRUE(S_ISLNK(lstat_of(t / link).st_mode)) << link;
      if (c.what.rfind("replacing", 0) == 0) {
        EXPECT_EQ(files_test::slurp(t / "target.txt"), "old text");
      }
      for (const auto& name : every_name_below(t.path())) {
        EXPECT_EQ(name.find("nalvo-tmp"), std::string::npos) << name;
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
      }
      ::chmod((t / "ro").c_str(), 0755);  // so that the scratch folder can go
    }
  }
  nalvo::files::use_unnamed_temp_files(true);
  ::umask(umask_before);
}

// The umask decides a new file's mode, as for a plain create; the state
// file's exact mode is given whatever the umask.
TEST(SaveFile, ANewFileTakesItsModeFromTheUmask) {
  const std::pair<mode_t, mode_t> cases[] = {{022, 0644}, {077, 0600}, {002, 0664}};
  for (const auto& [mask, mode] : cases) {
    const mode_t before = ::umask(mask);
    TempDir t;
    ASSERT_TRUE(nalvo::files::save_file(nalvo::files::file_at_path(t / "f"), "x").ok());
    ASSERT_TRUE(nalvo::files::save_file(nalvo::files::file_at_path(t / "exact"), "x", options(AtName::kWrite, 0600)).ok());
    ::umask(before);
    EXPECT_EQ(lstat_of(t / "f").st_mode & 07777, mode) << std::oct << mask;
    EXPECT_EQ(lstat_of(t / "exact").st_mode & 07777, 0600u) << std::oct << mask;
  }
}

}  // namespace
