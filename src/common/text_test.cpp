/*
 * Tests the text helpers against their edge cases with table-driven loops. It checks that trimming
 * removes exactly the White_Space characters, covers read_text_file across file kinds and size
 * caps, and checks that write_empty_marker touches nothing but a regular file of its own. Each
 * file-system case builds its entry with make_entry in a fresh TempHome, so cases never see each
 * other's files. Cases that need FIFOs or symbolic links compile only off Windows, and calls that
 * could block on a FIFO run under nuv_test::returns_within, so a hang becomes a failure.
 */
#include "common/text.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/perch.hpp"
#include "tests/support/temp_home.hpp"

#ifndef _WIN32
#include <sys/stat.h>

#include "tests/support/fifo.hpp"
#endif

namespace nuv {
namespace {

namespace fs = std::filesystem;

// White_Space characters go from both ends; look-alikes that are not White_Space stay.
TEST(TrimUnicodeSpace, TrimsExactlyTheWhiteSpaceCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  // The look-alike cases pin the edge of is_white_space: U+200B, U+FEFF and U+180E are outside its
  // set and must survive at both ends. The last case shows that an ill-formed byte halts trimming
  // from either side, while the spaces around it are still removed.
  const Case cases[] = {
      {"ascii", " \t\r\n\v\fa b\t ", "a b"},
      {"U+0085 next line", "\u0085a\u0085", "a"},
      {"U+00A0 no-break space", "\u00a0a\u00a0", "a"},
      {"U+1680 ogham space mark", "\u1680a\u1680", "a"},
      {"U+2000..U+200A", "\u2000\u2005a\u200a", "a"},
      {"U+2028 U+2029", "\u2028a\u2029", "a"},
      {"U+202F narrow no-break space", "\u202fa\u202f", "a"},
      {"U+205F medium mathematical space", "\u205fa\u205f", "a"},
      {"U+3000 ideographic space", "\u3000a\u3000", "a"},
      {"U+200B zero width space is kept", "\u200ba\u200b", "\u200ba\u200b"},
      {"U+FEFF byte-order mark is kept", "\ufeffa\ufeff", "\ufeffa\ufeff"},
      {"U+180E mongolian vowel separator is kept", "\u180ea\u180e", "\u180ea\u180e"},
      {"inner white space stays", " a\u2028b ", "a\u2028b"},
      {"only white space", "\u0085\u1680\u202f\u205f", ""},
      {"ill-formed bytes are no white space", " \xff ", "\xff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode_space(c.text), c.trimmed) << c.name;
  }
}

enum class Entry { Missing, File, Directory, Fifo, LinkToFile, LinkToDevNull, LinkToFifo };

struct ReadCase {
  const char* name;
  Entry entry;
  std::string content;  // of the file, or of the file a link names
  // This is the cap passed to read_text_file; small values let the boundary be tested with short
  // contents.
  std::size_t limit;
  std::optional<std::string> expected;
};

// Builds `entry` at `path`; a link's target lies beside it.
void make_entry(const fs::path& path, Entry entry, const std::string& content) {
  // Every link kind uses this one target name, which the callers also pass to returns_within.
  const fs::path target = path.parent_path() / "target";
  switch (entry) {
    case Entry::Missing:
      break;
    case Entry::File:
      nuv_test::write_file(path, content);
      break;
    case Entry::Directory:
      fs::create_directories(path);
      break;
#ifndef _WIN32
    case Entry::Fifo:
      nuv_test::make_fifo(path);
      break;
    case Entry::LinkToFile:
      nuv_test::write_file(target, content);
      fs::create_symlink(target, path);
      break;
    case Entry::LinkToDevNull:
      fs::create_symlink("/dev/null", path);
      break;
    case Entry::LinkToFifo:
      nuv_test::make_fifo(target);
      fs::create_symlink(target, path);
      break;
#else
    // On Windows every FIFO and link kind lands here and fails the test, so those cases are only
    // added off Windows.
    default:
      FAIL() << "no such entry on this platform";
#endif
  }
}

TEST(ReadTextFile, ReadsOnlyRegularFilesUpToTheCap) {
  // The cap cases bracket the limit: 8 bytes under a limit of 8 are read, 9 are refused, and the
  // same holds at kRecordSizeLimit.
  std::vector<ReadCase> cases = {
      {"file", Entry::File, "{\"a\":1}\n", kRecordSizeLimit, "{\"a\":1}\n"},
      {"empty file", Entry::File, "", kRecordSizeLimit, ""},
      {"not UTF-8", Entry::File, "a\xff", kRecordSizeLimit, std::nullopt},
      {"missing", Entry::Missing, "", kRecordSizeLimit, std::nullopt},
      {"directory", Entry::Directory, "", kRecordSizeLimit, std::nullopt},
      {"exactly the cap", Entry::File, "12345678", 8, "12345678"},
      {"one byte over the cap", Entry::File, "123456789", 8, std::nullopt},
      {"the record cap", Entry::File, std::string(kRecordSizeLimit, ' '), kRecordSizeLimit,
       std::string(kRecordSizeLimit, ' ')},
      {"over the record cap", Entry::File, std::string(kRecordSizeLimit + 1, ' '), kRecordSizeLimit,
       std::nullopt},
  };
#ifndef _WIN32
  // The FIFO and device entries can be opened but must be refused as not being regular files, also
  // when reached through a link.
  cases.push_back({"FIFO", Entry::Fifo, "", kRecordSizeLimit, std::nullopt});
  cases.push_back({"link to a file", Entry::LinkToFile, "x", kRecordSizeLimit, "x"});
  cases.push_back({"link to /dev/null", Entry::LinkToDevNull, "", kRecordSizeLimit, std::nullopt});
  cases.push_back({"link to a FIFO", Entry::LinkToFifo, "", kRecordSizeLimit, std::nullopt});
#endif
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const nuv_test::TempHome home;
    const fs::path path = home.path() / "info.json";
    make_entry(path, c.entry, c.content);
    std::optional<std::string> read;
#ifdef _WIN32
    read = read_text_file(path, c.limit);
#else
    // A reader that waits for a FIFO's writer would never return; bounded, it fails instead.
    ASSERT_TRUE(nuv_test::returns_within([&] { read = read_text_file(path, c.limit); },
                                         {path, home.path() / "target"}));
#endif
    EXPECT_EQ(read, c.expected);
  }
}

#ifndef _WIN32

struct MarkerCase {
  const char* name;
  Entry entry;
  bool written;
};

// The marker is created or emptied only as a regular file of its own; whatever else stands at
// its name stays as it was, and a link's target keeps its content.
TEST(WriteEmptyMarker, WritesOnlyARegularFileNeverThroughALink) {
  // A link to a regular file still counts as not written, because the marker never follows a link,
  // whatever the link names.
  const MarkerCase cases[] = {
      {"missing", Entry::Missing, true},
      {"file with content", Entry::File, true},
      {"directory", Entry::Directory, false},
      {"FIFO", Entry::Fifo, false},
      {"link to a file", Entry::LinkToFile, false},
      {"link to a FIFO", Entry::LinkToFifo, false},
  };
  for (const MarkerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const nuv_test::TempHome home;
    const fs::path path = home.path() / ".has-messages";
    const fs::path target = home.path() / "target";
    make_entry(path, c.entry, "precious");
    // symlink_status records the entry itself, so a link is compared as a link rather than as its
    // target.
    const fs::file_type kind_before = fs::symlink_status(path).type();
    bool written = false;
    ASSERT_TRUE(
        nuv_test::returns_within([&] { written = write_empty_marker(path); }, {path, target}));
    EXPECT_EQ(written, c.written);
    if (c.written) {
      EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular);
      EXPECT_EQ(nuv_test::read_file(path), "");
    } else {
      // A refused entry must keep its kind, so a refusal that replaced the entry would fail here.
      EXPECT_EQ(fs::symlink_status(path).type(), kind_before);
    }
    if (c.entry == Entry::LinkToFile) {
      EXPECT_EQ(nuv_test::read_file(target), "precious");
    }
  }
}

// A dangling link must not cause a file to be created where it points, and the link itself must
// stay in place.
TEST(WriteEmptyMarker, ADanglingLinkCreatesNothing) {
  const nuv_test::TempHome home;
  const fs::path path = home.path() / "poison";
  fs::create_symlink(home.path() / "elsewhere", path);
  EXPECT_FALSE(write_empty_marker(path));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.path() / "elsewhere")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
}

#endif

}  // namespace
}  // namespace nuv
