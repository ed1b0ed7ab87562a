// The tool's home directory, the owlery of perches inside it, and the path builders.
// Every call reads the environment and the file system again; nothing is cached.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nuv {

// A fatal path or clock error: it ends the operation that met it. what() is the
// fixed message, ": " and the cause.
class FatalError : public std::runtime_error {
 public:
  FatalError(std::string_view message, std::string_view cause);
};

// The home directory (NUV_HOME, else LOCALAPPDATA/nuv, else USERPROFILE/AppData/Local/nuv;
// on POSIX then $XDG_DATA_HOME/nuv, then $HOME/.local/share/nuv), created when missing.
// Throws FatalError when no location is usable or it cannot be created.
std::filesystem::path home_dir();

// home/owlery, created when missing; throws FatalError "Failed to create owlery directory".
std::filesystem::path owlery_dir();

// home/status, created when missing; throws FatalError "Failed to create status directory".
std::filesystem::path status_dir();

// owlery/<id>; creates nothing below the owlery. Only for valid perch ids: any other id
// throws std::invalid_argument and is never joined.
std::filesystem::path perch_dir(std::string_view id);

// owlery/<id>/ready; creates nothing below the owlery. Only for valid perch ids (as perch_dir).
std::filesystem::path ready_path(std::string_view id);

// True when the environment variable `name` (ASCII) is set and its value is valid Unicode
// text; an empty value counts. The same reading as the home lookup's, for other variables.
bool env_is_text(std::string_view name);

// Which file system's names a perch id must survive unchanged.
enum class IdRules { Posix, Windows };

// The rules of the platform this build runs on.
#ifdef _WIN32
inline constexpr IdRules kPlatformIdRules = IdRules::Windows;
#else
inline constexpr IdRules kPlatformIdRules = IdRules::Posix;
#endif

// The longest perch id, in bytes of UTF-8.
inline constexpr std::size_t kMaxPerchIdBytes = 128;

// True when `id` is exactly one normal path component of at most kMaxPerchIdBytes bytes: not
// empty, not "." or "..", and free of "/", "\\", ":" and NUL. Under the Windows rules also none of
// the names that Win32 rewrites into another one: an id ending in "." or " " (the ending is
// dropped), a reserved device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9 and COM/LPT with a
// superscript 1, 2 or 3), in any letter case and also before an extension ("nul.txt"), and an id
// with one of < > " | ? * or a character below U+0020.
bool is_valid_perch_id(std::string_view id, IdRules rules);

// is_valid_perch_id under the rules of this platform.
bool is_valid_perch_id(std::string_view id);

}  // namespace nuv
