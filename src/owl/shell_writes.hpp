// Which files a tool call would write, read from its text before it runs: the headers of a
// patch in Codex's apply_patch form, and the commands of a shell line that plainly write a
// file. Reading stops where the text stops telling: a script, an eval, a variable, a
// substitution or a pattern names nothing, and the call is not judged by it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nuv {

// The files a patch in Codex's apply_patch form names, in order: the name after each
// "*** Add File: ", "*** Update File: ", "*** Delete File: " and "*** Move to: " header, the
// line trimmed of white space first as Codex does.
std::vector<std::string> patch_files(std::string_view patch);

// The files `command` (one shell command line, as bash reads it) plainly writes, absolute:
// relative names are joined to `cwd`, followed through the `cd` and `git -C` it makes. The
// writes read are redirections to a file (>, >>, >|, &>, &>>, <>, >&FILE), tee, sed -i, the
// sources (mv) and the destination (mv, cp) of a move or copy, rm, rmdir, unlink, truncate,
// touch, dd of=, git checkout -- P, git restore P, git rm and git mv, apply_patch, and the
// same inside sh/bash -c with a literal script; across &&, ||, ;, |, & and parentheses.
// Anything else (an unknown command, a word the shell would expand, text that does not split)
// adds nothing.
std::vector<std::string> shell_write_targets(std::string_view command,
                                             const std::filesystem::path& cwd);

}  // namespace nuv
