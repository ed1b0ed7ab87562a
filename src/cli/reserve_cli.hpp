// The reservation commands of the command line: reserve (with --wait, --force), release,
// reservations (with --check-staged, the commit check, and --check [--fix], the store's health),
// claim and unclaim. Each add_* declares its words on a subcommand, each run_* runs it after
// parsing, prints the outcome (JSON, or text for people) and returns the exit code: 0 done, 1 a
// conflict, a failure, a wait that ran out, a commit check that could not check, or an unhealthy
// store; 2 no owl id (neither --id nor OWL) or words that do not go together.
#pragma once

namespace CLI {
class App;
}

namespace nuv::cli {

void add_reserve(CLI::App& app);
int run_reserve(bool text);
void add_release(CLI::App& app);
int run_release(bool text);
void add_reservations(CLI::App& app);
int run_reservations(bool text);
void add_claim(CLI::App& app);
int run_claim(bool text);
void add_unclaim(CLI::App& app);
int run_unclaim(bool text);

}  // namespace nuv::cli
