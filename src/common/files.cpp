#include "common/files.hpp"

#include <fstream>
#include <random>

#include "common/text.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLeftoverSuffix = ".tmp";

// ".<name>.<random>.tmp" beside `target`: hidden in the folders of people's settings, and a
// name no other writer picks, so two writers at once each write their own file and the last
// rename wins whole.
fs::path temporary_beside(const fs::path& target) {
  thread_local std::mt19937_64 random(std::random_device{}());
  fs::path name = target.parent_path();
  name /= fs::path(".").native() + target.filename().native() + fs::path(".").native() +
          fs::path(std::to_string(random())).native() + fs::path(kLeftoverSuffix).native();
  return name;
}

// Removes the temporary file unless it was moved into place.
struct TemporaryFile {
  fs::path path;
  bool kept = false;
  ~TemporaryFile() {
    std::error_code ignored;  // a leftover temporary file is all that can remain
    if (!kept) fs::remove(path, ignored);
  }
};

}  // namespace

std::expected<void, std::string> write_file_atomically(const fs::path& target,
                                                       std::string_view text,
                                                       std::optional<fs::perms> mode) {
  TemporaryFile temporary{temporary_beside(target)};
  std::error_code ec;
  {
    std::ofstream out(temporary.path, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("cannot write " + path_text(temporary.path));
    // Private before the first byte: the text may be someone's settings with their tokens.
    fs::permissions(temporary.path, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ec);
    if (ec)
      return std::unexpected("cannot set the mode of " + path_text(temporary.path) + ": " +
                             ec.message());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return std::unexpected("cannot write " + path_text(temporary.path));
  }
  if (mode) {
    fs::permissions(temporary.path, *mode, fs::perm_options::replace, ec);
    if (ec)
      return std::unexpected("cannot set the mode of " + path_text(temporary.path) + ": " +
                             ec.message());
  }
  ec = replace_file(temporary.path, target);
  if (ec) return std::unexpected("cannot replace " + path_text(target) + ": " + ec.message());
  temporary.kept = true;
  return {};
}

bool is_rewrite_leftover(const fs::path& name, const fs::path& target_name) {
  const auto prefix = fs::path(".").native() + target_name.native() + fs::path(".").native();
  const auto suffix = fs::path(kLeftoverSuffix).native();
  const auto& text = name.native();
  return text.size() > prefix.size() + suffix.size() && text.starts_with(prefix) &&
         text.ends_with(suffix);
}

}  // namespace nuv
