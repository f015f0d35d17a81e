// files::save_file, the one way every writer saves a file: what it keeps of
// the file it replaces, where it writes in place instead, and what it refuses.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include "files/fs_util.hpp"
#include "files_support_test.hpp"

namespace {

using files_test::TempDir;
namespace fs = std::filesystem;
using nalvo::files::AtName;
using nalvo::files::SaveOptions;

// While it lives, the calling thread runs without the privileges that let
// root write anywhere, give files away and set any attribute (as any other
// user runs).
class WithoutPrivileges {
 public:
  // Does nothing unless the effective user is root. When either system call fails, dropped_ stays
  // false and the destructor leaves the thread's capabilities alone.
  WithoutPrivileges() {
    if (::geteuid() != 0) return;
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    // Working on a copy keeps saved_ as it was read, which is what the destructor hands back.
    __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
    // These capabilities all have numbers below 32, so their bits lie in the first of the two
    // words: CAP_SYS_ADMIN is 21 and clears bit 1u << 21 of less[0]. Only the effective set
    // shrinks. The permitted set must stay whole, or the destructor could not raise the privileges
    // again.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_CHOWN, CAP_SYS_ADMIN})
      less[0].effective &= ~(1u << cap);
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

// Looks at the name itself, so a link is reported as a link. The result of lstat is not checked: a
// missing path gives an all-zero struct, with inode 0 and a mode that is neither a regular file
// nor a link, and the expectations on it then fail.
struct stat lstat_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// Full paths of files, folders and links. Links to folders are listed but not entered, so a link
// such as er-link adds one name and not the contents behind it.
std::vector<std::string> every_name_below(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().string());
  return out;
}

// An extended attribute of a path (not followed), or nothing.
std::optional<std::string> attr_of(const std::string& path, const std::string& name) {
  // A value longer than 4096 bytes makes lgetxattr fail, and is then reported as nothing, just
  // like an absent attribute.
  std::string value(4096, '\0');
  const ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
  if (n < 0) return std::nullopt;
  // The length comes from the call and not from a terminating zero, because binary values such as
  // ACLs and capabilities hold zero bytes.
  value.resize(static_cast<size_t>(n));
  return value;
}

// Sets the attribute on the path itself, not on a link's target; flags 0 means create or
// overwrite. A failure is recorded but does not stop the layout. The test stops later, when it
// finds an attribute listed in attrs missing before the save.
void set_attr(const std::string& path, const std::string& name, const std::string& value) {
  if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
    ADD_FAILURE() << "cannot set " << name << " on " << path << ": " << std::strerror(errno);
}

// A POSIX ACL as the kernel takes it (system.posix_acl_access): the owner may
// read and write, `user` nothing at all, the group and others read. Without it
// `user` reads the file as one of the others.
std::string acl_shutting_out(uint32_t user) {
  // Two 16-bit fields and one 32-bit field make 8 bytes without padding, so the array can be
  // copied out as raw bytes: 4 bytes of version and 5 entries of 8 give 44.
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  constexpr uint32_t kNoId = ~0u;
  // The entries stand in ascending order of tag, as the kernel demands. Only the entry for `user`
  // carries a real id; the others hold kNoId.
  const Entry entries[] = {{0x01, 6, kNoId}, {0x02, 0, user}, {0x04, 4, kNoId}, {0x10, 4, kNoId}, {0x20, 4, kNoId}};
  const uint32_t version = 2;
  std::string out(reinterpret_cast<const char*>(&version), sizeof version);
  out.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return out;
}

// File capabilities (security.capability): binding low ports.
std::string capabilities() {
  // Five 32-bit words, 20 bytes: the revision first, then the capability bits.
  // CAP_NET_BIND_SERVICE is 10, so the second word is 1u << 10, or 0x400.
  const uint32_t data[5] = {VFS_CAP_REVISION_2, 1u << CAP_NET_BIND_SERVICE, 0, 0, 0};
  return std::string(reinterpret_cast<const char*>(data), sizeof data);
}

// An integrity hash as IMA keeps it (security.ima): a SHA-256 digest.
std::string integrity_hash() {
  // Two leading bytes and 32 bytes of filler, 34 in all. The filler is not computed from any text;
  // the test only compares the value before and after the save.
  std::string out = {'\x04', '\x04'};
  out.append(32, '\x5a');
  return out;
}

// A folder that others share (/tmp's mode: sticky, anyone may add names),
// with a link in it to `target` that belongs to `link_owner`.
void shared_folder_link(const TempDir& t, mode_t mode, uid_t folder_owner, uid_t link_owner,
                        const std::string& target) {
  // The mode is set by chmod after the folder is made, so the umask cannot take bits such as the
  // write bit for others out of 01777.
  fs::create_directories(t / "shared");
  (void)::chown((t / "shared").c_str(), folder_owner, folder_owner);
  ::chmod((t / "shared").c_str(), mode);
  // A relative target is resolved from the folder that holds the link, so "../target.txt" names a
  // file directly in the scratch folder. The target need not exist, and lchown then changes the
  // owner of the link and not of the target.
  fs::create_symlink(target, t / "shared/link");
  if (::lchown((t / "shared/link").c_str(), link_owner, link_owner) != 0) ADD_FAILURE() << "lchown";
}

// What a successful save must do to the holder's inode: kReplaced wants a different number (a new
// file renamed into place), kSame the same number (written in place), kAny is not checked.
enum class Inode { kAny, kReplaced, kSame };

// One row of the table that the first test runs. An empty error means the save must succeed, and
// mode, inode, also, owner, attrs and attrs_gone are compared only then. The links are checked
// after a refusal too.
struct Case {
  std::string what;
  std::function<void(const TempDir&)> lay_out;
  std::string path;  // saved through this path, below the scratch folder
  SaveOptions options = {};
  std::optional<std::string> refuse_links = std::nullopt;
  bool unprivileged = false;
  std::string error = "";   // empty: saved
  std::string holder = "";  // the file that holds the new text (or, after an error, still the old one)
  // Compared under 07777, so set-id and sticky bits count as well. The default 0 suits only rows
  // that expect an error.
  mode_t mode = 0;          // the holder's mode afterwards
  Inode inode = Inode::kAny;
  std::vector<std::string> links = {};  // names that stay links
  std::vector<std::string> also = {};   // other names of the holder
  std::optional<uid_t> owner = std::nullopt;
  // The layout must really set these: the test asserts that each one is present before the save.
  std::vector<std::string> attrs = {};       // extended attributes the holder keeps as they were
  std::vector<std::string> attrs_gone = {};  // and those it no longer has
  bool needs_root = false;                   // laid out with root's privileges
};

// Sets three fields and leaves the rest of SaveOptions at their defaults.
SaveOptions options(AtName at_name, std::optional<mode_t> exact_mode = std::nullopt, std::string temp_name = "") {
  SaveOptions o;
  o.at_name = at_name;
  o.exact_mode = exact_mode;
  o.temp_name = std::move(temp_name);
  return o;
}

// Lays out a file with the text the checks later look for as "old text". The chmod is needed
// because the umask would lower the mode: under 022 a plain create asking for 0666 gives 0644.
void put(const std::string& path, mode_t mode = 0644) {
  files_test::write(path, "old text");
  ::chmod(path.c_str(), mode);
}

// The table is built once, on the first call, and the layouts run again in a fresh folder for each
// pass. The expected owners are fixed at that first call from the effective user.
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
             // The chown comes last and may fail: only root can give a file away, so the row
             // expects the owner 65534 only when root runs the test.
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
             // Followed from "abs": its absolute target is deep/rel, whose "../er-link/target.txt"
             // is taken from deep and leads to er-link, a link to deep/er, and so to
             // deep/er/target.txt. Resolving the relative step from any other folder would miss
             // the file.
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
             // A rename over one.txt would leave sub/two.txt with the old text and split the file
             // in two. The row therefore wants the same inode, seen through both names.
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
             // Mode 0555 stops even the owner from adding a name, but not root with
             // CAP_DAC_OVERRIDE, hence unprivileged. The test opens "ro" again after the checks.
             fs::create_directories(t / "ro");
             ::chmod((t / "ro").c_str(), 0555);
           },
       .path = "ro/new.txt",
       .unprivileged = true,
       .error = "Permission denied (os error 13)"},
      {.what = "a folder that takes no new file: a file in it that may be written is written in place",
       .lay_out =
           [](const TempDir& t) {
             // The file has to be made before its folder is closed. Its own mode 0666 permits
             // writing, while the folder permits neither a temporary file nor a rename.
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
             // Under root the file belongs to 65534, and 0666 still lets the thread write it. A
             // replacement would belong to the saver, and giving it to 65534 takes CAP_CHOWN,
             // which has been dropped.
             put(t / "theirs.txt", 0666);
             (void)::chown((t / "theirs.txt").c_str(), 65534, 65534);
           },
       .path = "theirs.txt",
       .unprivileged = true,
       .holder = "theirs.txt",
       .mode = 0666,
       .inode = Inode::kSame,
       .owner = ::geteuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt},
      {.what = "extended attributes and an ACL that shuts out a named user are kept",
       .lay_out =
           [](const TempDir& t) {
             // The ACL is set after the chmod in put, since a later chmod would alter its entries.
             // Its owner, mask and others entries are 6, 4 and 4, so the mode still reads 0644.
             put(t / "f.txt", 0644);
             set_attr(t / "f.txt", "user.keep", "kept value");
             set_attr(t / "f.txt", "system.posix_acl_access", acl_shutting_out(65534));
           },
       .path = "f.txt",
       .holder = "f.txt",
       .mode = 0644,
       .inode = Inode::kReplaced,
       .attrs = {"user.keep", "system.posix_acl_access"}},
      {.what = "an attribute the host may not give a new file: written in place, every attribute kept",
       .lay_out =
           [](const TempDir& t) {
             // The label is set while root still has CAP_SYS_ADMIN, which Linux asks for to set
             // such a security attribute. The save runs without it, so a new file could not carry
             // the label.
             put(t / "labelled.txt", 0666);
             set_attr(t / "labelled.txt", "user.keep", "kept value");
             set_attr(t / "labelled.txt", "security.nalvo-label", "a label");
           },
       .path = "labelled.txt",
       .unprivileged = true,
       .holder = "labelled.txt",
       .mode = 0666,
       .inode = Inode::kSame,
       .attrs = {"user.keep", "security.nalvo-label"},
       .needs_root = true},
      {.what = "an integrity hash, which a write keeps current: written in place",
       .lay_out =
           [](const TempDir& t) {
             // This save keeps root's privileges, so it is the attribute itself and not a lack of
             // rights that leads to writing in place.
             put(t / "hashed.txt", 0644);
             set_attr(t / "hashed.txt", "security.ima", integrity_hash());
           },
       .path = "hashed.txt",
       .holder = "hashed.txt",
       .mode = 0644,
       .inode = Inode::kSame,
       .attrs = {"security.ima"},
       .needs_root = true},
      {.what = "a file's capabilities do not pass to a new text, as with any write",
       .lay_out =
           [](const TempDir& t) {
             // The capabilities must be set after the text, because Linux removes them from a file
             // that is written. The neighbouring user.keep shows that the other attributes still
             // pass to the new file.
             put(t / "tool", 0755);
             set_attr(t / "tool", "security.capability", capabilities());
             set_attr(t / "tool", "user.keep", "kept value");
           },
       .path = "tool",
       .holder = "tool",
       .mode = 0755,
       .inode = Inode::kReplaced,
       .attrs = {"user.keep"},
       .attrs_gone = {"security.capability"},
       .needs_root = true},
      {.what = "a link of another user in a sticky folder anyone may write is not followed",
       .lay_out =
           [](const TempDir& t) {
             // The folder belongs to 0 and the link to 65534, so the link's owner is neither the
             // folder's owner nor the user who saves. Root could write target.txt itself; the
             // refusal is about the link.
             put(t / "target.txt");
             shared_folder_link(t, 01777, 0, 65534, "../target.txt");
           },
       .path = "shared/link",
       .error = "Permission denied (os error 13)",
       .holder = "target.txt",
       .links = {"shared/link"},
       .needs_root = true},
      {.what = "a link of another user in a sticky folder anyone may write is not followed to a missing file",
       .lay_out = [](const TempDir& t) { shared_folder_link(t, 01777, 0, 65534, "../made.txt"); },
       .path = "shared/link",
       .error = "Permission denied (os error 13)",
       .links = {"shared/link"},
       .needs_root = true},
      {.what = "a link of the owner of a sticky folder anyone may write is followed",
       .lay_out =
           [](const TempDir& t) {
             // As in the refused rows, the link is not the saver's own, but here it has the same
             // owner as the folder, and that is enough for it to be followed.
             put(t / "target.txt");
             shared_folder_link(t, 01777, 65534, 65534, "../target.txt");
           },
       .path = "shared/link",
       .holder = "target.txt",
       .mode = 0644,
       .inode = Inode::kReplaced,
       .links = {"shared/link"},
       .needs_root = true},
      {.what = "a link of another user in a sticky folder only its owner may write is followed",
       .lay_out = [](const TempDir& t) { shared_folder_link(t, 01755, 0, 65534, "../made.txt"); },
       .path = "shared/link",
       .holder = "made.txt",
       .mode = 0644,
       .links = {"shared/link"},
       .needs_root = true},
      {.what = "a loop of links",
       .lay_out =
           [](const TempDir& t) {
             // a names b and b names a, so following them never reaches a file.
             fs::create_symlink("b", t / "a");
             fs::create_symlink("a", t / "b");
           },
       .path = "a",
       .error = "Too many levels of symbolic links (os error 40)"},
      {.what = "a link where links are refused",
       .lay_out =
           [](const TempDir& t) {
             // The text given in refuse_links comes back unchanged as the error, and the target
             // keeps its old text.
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
             // The link's target has mode 0644 and the exact mode is 0600, so a save that followed
             // the link or copied its target's mode would be noticed. The holder is "state"
             // itself, which must end as a regular file.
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
  // The umask is fixed for the expected modes of new files: 0666 without 022 is 0644.
  const mode_t umask_before = ::umask(022);
  for (bool unnamed : {true, false}) {
    nalvo::files::use_unnamed_temp_files(unnamed);
    for (const Case& c : cases()) {
      SCOPED_TRACE(c.what + (unnamed ? " (unnamed temporary file)" : " (named temporary file)"));
      // Skips only this row, so that the others still run for an ordinary user.
      if (c.needs_root && ::geteuid() != 0) continue;
      TempDir t;
      c.lay_out(t);
      // Taken after the layout; a refused save must leave exactly this list of names.
      const std::vector<std::string> before = every_name_below(t.path());
      const std::string holder = c.holder.empty() ? "" : t / c.holder;
      // A holder that does not exist yet gives 0 as well, through the zeroed struct of lstat_of.
      const ino_t inode_before = holder.empty() ? 0 : lstat_of(holder).st_ino;
      std::vector<std::optional<std::string>> attrs_before;
      for (const auto& name : c.attrs) {
        attrs_before.push_back(attr_of(holder, name));
        // Without this, an attribute that was never set would compare as nothing before and
        // nothing after, and the row would pass without testing anything.
        ASSERT_TRUE(attrs_before.back().has_value()) << name;
      }
      nalvo::Status saved = nalvo::ok_status();
      {
        // The privileges are dropped for this block alone: the layout before it and the checks
        // after it run with the full set.
        std::optional<WithoutPrivileges> plain;
        if (c.unprivileged) plain.emplace();
        const std::string path = t / c.path;
        // The location is spelled out here so that it can carry the row's refuse_links.
        saved = nalvo::files::save_file({AT_FDCWD, path, path, c.refuse_links}, "new text", c.options);
      }
      if (!c.error.empty()) {
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error(), c.error);
        if (!holder.empty()) {
          EXPECT_EQ(files_test::slurp(holder), "old text");
        }
        // Neither a temporary file nor the file a refused link names, such as made.txt, may have
        // appeared.
        EXPECT_EQ(every_name_below(t.path()), before);
      } else {
        ASSERT_TRUE(saved.ok()) << saved.error();
        // The holder is not followed, so S_ISREG also proves that a link in its place was really
        // replaced.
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
        for (size_t i = 0; i < c.attrs.size(); ++i) {
          EXPECT_EQ(attr_of(holder, c.attrs[i]), attrs_before[i]) << c.attrs[i];
        }
        for (const auto& name : c.attrs_gone) EXPECT_EQ(attr_of(holder, name), std::nullopt) << name;
      }
      for (const auto& link : c.links) EXPECT_TRUE(S_ISLNK(lstat_of(t / link).st_mode)) << link;
      // The row is picked by the start of its description, so rewording "replacing" there would
      // silently drop this check.
      if (c.what.rfind("replacing", 0) == 0) {
        EXPECT_EQ(files_test::slurp(t / "target.txt"), "old text");
      }
      // The search covers the full path, including the scratch folder's own name. It catches the
      // row's "state.tmp" as well as names with "nalvo-tmp".
      for (const auto& name : every_name_below(t.path())) {
        EXPECT_EQ(name.find("nalvo-tmp"), std::string::npos) << name;
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
      }
      ::chmod((t / "ro").c_str(), 0755);  // so that the scratch folder can go
    }
  }
  // The switch outlives this test, so it is set to true again for whatever runs next.
  nalvo::files::use_unnamed_temp_files(true);
  ::umask(umask_before);
}

// The umask decides a new file's mode, as for a plain create; the state
// file's exact mode is given whatever the umask.
TEST(SaveFile, ANewFileTakesItsModeFromTheUmask) {
  // Pairs of umask and expected mode, each 0666 with the mask's bits removed: 077 leaves 0600, and
  // 002 leaves 0664.
  const std::pair<mode_t, mode_t> cases[] = {{022, 0644}, {077, 0600}, {002, 0664}};
  for (const auto& [mask, mode] : cases) {
    // The umask belongs to the whole process, so it is put back straight after the two saves and
    // before the expectations.
    const mode_t before = ::umask(mask);
    TempDir t;
    ASSERT_TRUE(nalvo::files::save_file(nalvo::files::file_at_path(t / "f"), "x").ok());
    // With the umask 022 a plain save gives 0644 and with 002 it gives 0664, so 0600 in those
    // rounds can only come from the exact mode.
    ASSERT_TRUE(nalvo::files::save_file(nalvo::files::file_at_path(t / "exact"), "x", options(AtName::kWrite, 0600)).ok());
    ::umask(before);
    EXPECT_EQ(lstat_of(t / "f").st_mode & 07777, mode) << std::oct << mask;
    EXPECT_EQ(lstat_of(t / "exact").st_mode & 07777, 0600u) << std::oct << mask;
  }
}

// A file mounted over its name (a single-file bind mount, as containers and
// development containers make) cannot be replaced by a rename: it is written
// where it is and stays mounted, whether it comes from the folder's own file
// system or another one. Told before the rename where the kernel says so, and
// from the rename's refusal where it does not (the check turned off).
TEST(SaveFile, AFileMountedOverItsNameIsWrittenWhereItIs) {
  if (!files_test::own_mount_namespace()) GTEST_SKIP() << "mounting is not allowed here";
  TempDir t;
  fs::create_directories(t / "other");
  fs::create_directories(t / "ws");
  // The second source lies on this tmpfs and so on another device than ws, while the first shares
  // the file system of ws.
  files_test::Mounted other("none", t / "other", "tmpfs", 0, "size=1m");
  ASSERT_TRUE(other.ok());
  const std::pair<std::string, std::string> sources[] = {{"from the same file system", t / "src.txt"},
                                                         {"from another file system", t / "other/src.txt"}};
  for (bool check : {true, false}) {
    for (bool unnamed : {true, false}) {
      for (const auto& [what, source] : sources) {
        SCOPED_TRACE(what + (check ? "" : ", found by the rename's refusal") +
                     (unnamed ? " (unnamed temporary file)" : " (named temporary file)"));
        nalvo::files::use_mount_point_check(check);
        nalvo::files::use_unnamed_temp_files(unnamed);
        // Laid out again in each round, because the round before left "new text" in the source.
        put(source, 0640);
        // A bind mount of a file needs an existing file to cover. This empty one lies hidden below
        // the mount.
        files_test::write(t / "ws/f.txt", "");
        files_test::Mounted over(source, t / "ws/f.txt", nullptr, MS_BIND);
        ASSERT_TRUE(over.ok());
        // While the mount stands, ws/f.txt shows the inode of the source, so one number serves to
        // check both names.
        const ino_t inode = lstat_of(source).st_ino;
        const nalvo::Status saved = nalvo::files::save_file(nalvo::files::file_at_path(t / "ws/f.txt"), "new text");
        ASSERT_TRUE(saved.ok()) << saved.error();
        EXPECT_EQ(files_test::slurp(source), "new text");
        // Seeing the source's inode through the mounted name shows that the file was not replaced
        // and is still mounted.
        EXPECT_EQ(lstat_of(t / "ws/f.txt").st_ino, inode);
        EXPECT_EQ(lstat_of(source).st_mode & 07777, 0640u);
        EXPECT_EQ(every_name_below(t / "ws"), std::vector<std::string>{t / "ws/f.txt"});
      }
    }
  }
  nalvo::files::use_mount_point_check(true);
  nalvo::files::use_unnamed_temp_files(true);
}

// Overwriting a file where it is can need new room on the disk even when the
// text does not grow: on copy-on-write file systems, under quotas, and in the
// holes of a sparse file, which stand for them here on a small tmpfs. A write
// in place that runs out of room half way puts the old text back, then
// answers the error.
TEST(SaveFile, AWriteInPlaceThatRunsOutOfRoomPutsTheOldTextBack) {
  if (!files_test::own_mount_namespace()) GTEST_SKIP() << "mounting is not allowed here";
  TempDir t;
  // The small file system covers the scratch folder itself, so the layouts and any temporary file
  // share its 256 KiB.
  files_test::Mounted small("none", t.path(), "tmpfs", 0, "size=256k");
  ASSERT_TRUE(small.ok());
  constexpr size_t kSize = 1 << 20;
  // 64 KiB of text, then a hole to 1 MiB: it takes 64 KiB of the 256 KiB.
  const std::string old_text = std::string(64 << 10, 'o') + std::string(kSize - (64 << 10), '\0');
  // As long as the old text but without its hole: 1 MiB of real data, where at most 192 KiB are
  // still free after the first 64.
  const std::string new_text(kSize, 'n');
  // Growing the file with resize_file adds length but takes no room, and the hole reads back as
  // the zero bytes that old_text ends with.
  auto lay_sparse = [&](const std::string& path) {
    files_test::write(path, old_text.substr(0, 64 << 10));
    fs::resize_file(path, kSize);
  };
  struct Case {
    std::string what;
    std::function<void()> lay_out;
    std::string saved;
    std::vector<std::string> names;  // the names of the file
  };
  const Case cases[] = {
      {"a file with two names",
       [&] {
         lay_sparse(t / "one.txt");
         fs::create_hard_link(t / "one.txt", t / "two.txt");
       },
       t / "one.txt", {t / "one.txt", t / "two.txt"}},
      {"a file mounted over its name", [&] { lay_sparse(t / "src.txt"); }, t / "ws/f.txt",
       {t / "src.txt", t / "ws/f.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from an empty file system, since files left by the row before would take
    // part of the 256 KiB.
    for (const auto& e : fs::directory_iterator(t.path())) fs::remove_all(e.path());
    c.lay_out();
    std::optional<files_test::Mounted> over;
    // The row for the mounted file is recognised by its path. Its mount point must exist before
    // the bind mount, and src.txt was laid out just above.
    if (c.saved == t / "ws/f.txt") {
      files_test::write(c.saved, "");
      over.emplace(t / "src.txt", c.saved, nullptr, MS_BIND);
      ASSERT_TRUE(over->ok());
    }
    const nalvo::Status saved = nalvo::files::save_file(nalvo::files::file_at_path(c.saved), new_text);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "No space left on device (os error 28)");
    // Compared inside EXPECT_TRUE so that a failure prints the name and not two texts of 1 MiB.
    // Every name is read, as each must show the restored text.
    for (const auto& name : c.names) EXPECT_TRUE(files_test::slurp(name) == old_text) << name;
  }
}

}  // namespace
