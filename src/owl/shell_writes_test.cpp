#include "owl/shell_writes.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "tests/support/temp_home.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;

struct PatchCase {
  const char* what;
  const char* patch;
  std::vector<std::string> files;
};

TEST(PatchFiles, EveryHeaderCodexApplies) {
  const PatchCase cases[] = {
      {"update",
       "*** Begin Patch\n*** Update File: src/a.cpp\n@@\n-x\n+y\n*** End Patch\n",
       {"src/a.cpp"}},
      {"add", "*** Begin Patch\n*** Add File: new.txt\n+hello\n*** End Patch", {"new.txt"}},
      {"delete", "*** Begin Patch\n*** Delete File: old.txt\n*** End Patch\n", {"old.txt"}},
      {"move: both names",
       "*** Begin Patch\n*** Update File: a.cpp\n*** Move to: b/c.cpp\n@@\n-x\n+y\n*** End Patch",
       {"a.cpp", "b/c.cpp"}},
      {"indented header",
       "*** Begin Patch\n  *** Update File: src/a.cpp\n@@\n*** End Patch",
       {"src/a.cpp"}},
      {"tab before a header",
       "*** Begin Patch\n\t*** Delete File: gone.cpp\n*** End Patch",
       {"gone.cpp"}},
      {"trailing blanks and CRLF",
       "*** Begin Patch\r\n*** Update File: a.cpp  \r\n*** Add File: b.cpp\t\r\n*** End Patch",
       {"a.cpp", "b.cpp"}},
      {"several files, absolute and relative",
       "*** Begin Patch\n*** Add File: /abs/x.h\n+x\n*** Update File: y.cpp\n@@\n-a\n+b\n"
       "*** Delete File: z.cpp\n*** End Patch\n",
       {"/abs/x.h", "y.cpp", "z.cpp"}},
      {"no header", "*** Begin Patch\n*** End Patch\n", {}},
      {"a header without a name", "*** Update File: \n", {}},
      {"a look-alike inside a hunk is still not a header of another kind",
       "*** Update File: a.cpp\n@@\n-*** Add File:x\n",
       {"a.cpp"}},
  };
  for (const PatchCase& c : cases) EXPECT_EQ(patch_files(c.patch), c.files) << c.what;
}

// Paths compared whatever their separators ("C:/a\\b" and "C:\\a\\b" on Windows are one).
std::string same_form(const fs::path& path) {
  return path_text(fs::path(path).lexically_normal().make_preferred());
}

struct ShellCase {
  const char* command;
  std::vector<std::string> writes;  // relative to the test's directory, or from its root
};

// Run from a directory holding "dir/" (so a move into it lands below it) and "file".
TEST(ShellWriteTargets, WritesReadsAndUnknowns) {
  nuv_test::TempHome home;
  const fs::path cwd = fs::weakly_canonical(home.path());
  fs::create_directories(cwd / "dir");
  const ShellCase cases[] = {
      // Redirections, with and without spaces, with descriptors.
      {"echo x > a.txt", {"a.txt"}},
      {"echo x>a.txt", {"a.txt"}},
      {"echo x >> a.txt", {"a.txt"}},
      {"echo x >| a.txt", {"a.txt"}},
      {"make &> log.txt", {"log.txt"}},
      {"make &>>log.txt", {"log.txt"}},
      {"make 2>err.txt 1>out.txt", {"err.txt", "out.txt"}},
      {"make >&all.txt", {"all.txt"}},
      {"make > out.txt 2>&1", {"out.txt"}},
      {"make 2>&1 >&- <&0", {}},
      {"cat <<'EOF' > gen.h\n#define X 1\nEOF\n", {"gen.h"}},
      {"printf '%s' \"a b\" > 'with space.txt'", {"with space.txt"}},
      {"echo x > /abs/file.txt", {"/abs/file.txt"}},
      // Commands that write what they name.
      {"tee a.txt", {"a.txt"}},
      {"make | tee -a log1 log2", {"log1", "log2"}},
      {"sed -i s/a/b/ a.cpp", {"a.cpp"}},
      {"sed -i.bak -e s/a/b/ a.cpp b.cpp", {"a.cpp", "b.cpp"}},
      {"sed --in-place -f script.sed a.cpp", {"a.cpp"}},
      {"sed -Ei 's/a/b/' a.cpp", {"a.cpp"}},
      {"sed -n -i -- 's/a/b/' a.cpp", {"a.cpp"}},
      {"mv a.cpp b.cpp", {"a.cpp", "b.cpp"}},
      {"mv -f a.cpp b.cpp dir", {"a.cpp", "b.cpp", "dir/a.cpp", "dir/b.cpp"}},
      {"mv a.cpp dir/", {"a.cpp", "dir/a.cpp"}},
      {"mv -t dir src/a.cpp", {"src/a.cpp", "dir/a.cpp"}},
      {"cp a.cpp b.cpp", {"b.cpp"}},
      {"cp -r src/lib dir", {"dir/lib"}},
      {"cp --target-directory=dir a.cpp", {"dir/a.cpp"}},
      {"cp -T a.cpp dir", {"dir"}},
      {"rm a.cpp", {"a.cpp"}},
      {"rm -rf build src/old.cpp", {"build", "src/old.cpp"}},
      {"rm -- -weird", {"-weird"}},
      {"rmdir empty; unlink link", {"empty", "link"}},
      {"truncate -s 0 a.log", {"a.log"}},
      {"truncate --size=0 a.log b.log", {"a.log", "b.log"}},
      {"touch -d yesterday stamp", {"stamp"}},
      {"dd if=/dev/zero of=disk.img bs=1 count=1", {"disk.img"}},
      {"git checkout -- a.cpp b.cpp", {"a.cpp", "b.cpp"}},
      {"git checkout main -- a.cpp", {"a.cpp"}},
      {"git restore a.cpp", {"a.cpp"}},
      {"git restore --source HEAD~1 --worktree a.cpp", {"a.cpp"}},
      {"git -C sub restore a.cpp", {"sub/a.cpp"}},
      {"git rm -q a.cpp", {"a.cpp"}},
      {"git mv a.cpp b.cpp", {"a.cpp", "b.cpp"}},
      {"apply_patch \"*** Begin Patch\n*** Update File: p.cpp\n*** End Patch\"", {"p.cpp"}},
      {"apply_patch <<'EOF'\n*** Begin Patch\n  *** Delete File: q.cpp\n*** End Patch\nEOF",
       {"q.cpp"}},
      // Lists, pipelines, subshells, wrappers, directories changed on the way.
      {"make && sed -i s/x/y/ a.cpp || rm b.cpp; echo ok", {"a.cpp", "b.cpp"}},
      {"(cd sub && rm a.cpp); rm b.cpp", {"sub/a.cpp", "b.cpp"}},
      {"cd sub; cd deeper && echo x > a.txt", {"sub/deeper/a.txt"}},
      {"cd /abs && rm a.cpp", {"/abs/a.cpp"}},
      {"LANG=C sudo -u root env A=1 nohup rm a.cpp &", {"a.cpp"}},
      {"timeout 5 tee out", {"out"}},
      {"if true; then rm a.cpp; fi", {"a.cpp"}},
      {"{ echo a; echo b; } > both.txt", {"both.txt"}},
      {"for f in x; do echo $f > fixed.txt; done", {"fixed.txt"}},
      {"bash -c 'echo x > inner.txt'", {"inner.txt"}},
      {"sh -lc \"cd sub && rm a.cpp\"", {"sub/a.cpp"}},
      {"/bin/rm a.cpp", {"a.cpp"}},
      // Reads write nothing.
      {"cat a.cpp", {}},
      {"grep -rn 'x > y' src", {}},
      {"sed s/a/b/ a.cpp > /dev/null", {"/dev/null"}},
      {"sed -n 1,10p a.cpp", {}},
      {"cp a.cpp", {}},
      {"git checkout main", {}},
      {"git restore --staged a.cpp", {}},
      {"git rm --cached a.cpp", {}},
      {"git diff a.cpp; git log -- a.cpp", {}},
      {"echo 'rm a.cpp' && echo \"> b.cpp\"", {}},
      {"wc -l < a.cpp", {}},
      // What the guard cannot read names nothing.
      {"echo x > $OUT", {}},
      {"echo x > \"$DIR/a.cpp\"", {}},
      {"rm $(git ls-files)", {}},
      {"rm `cat list`", {}},
      {"rm *.cpp", {}},
      {"rm ~/notes.txt", {}},
      {"eval \"rm a.cpp\"", {}},
      {"bash -c \"$CMD\"", {}},
      {"bash ./script.sh a.cpp", {}},
      {"$EDITOR a.cpp", {}},
      {"xargs rm < list", {}},
      {"cd $SOMEWHERE && rm a.cpp; rm /abs/b.cpp", {"/abs/b.cpp"}},
      {"echo 'unterminated > a.cpp", {}},
  };
  for (const ShellCase& c : cases) {
    std::vector<std::string> expected;
    for (const std::string& write : c.writes)
      expected.push_back(same_form(cwd / path_from_utf8(write)));
    std::vector<std::string> got;
    for (const std::string& write : shell_write_targets(c.command, cwd))
      got.push_back(same_form(path_from_utf8(write)));
    EXPECT_EQ(got, expected) << c.command;
  }
}

}  // namespace
}  // namespace nuv
