#pragma once

// Helpers for tests that run the built launcher as a process.

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct Outcome {
    int status = -1; // as reported by waitpid
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string cwd;                        // empty: the test's own
    mode_t umask = 022;
    std::optional<std::vector<std::string>> env; // none: the test's own environment
    int stdoutFd = -1;                      // -1: captured into Outcome::out
    int stderrFd = -1;                      // -1: captured into Outcome::err
    bool noArgv = false;                    // start the program with an empty argument vector
    std::optional<std::string> argv0;       // argument zero, when not the program's path
};

// Runs `argv` (argv[0] is the program, found through PATH when it has no
// "/") and waits for it.
Outcome run(const std::vector<std::string>& argv, const RunOptions& options = {});

// The launcher under test, with `args` after its name.
std::vector<std::string> launcher(std::vector<std::string> args);

bool exitedWith(int status, int code);
bool killedBy(int status, int signal);

// A fresh directory under /tmp that every user may enter, removed afterwards.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
bool exists(const std::string& path);

// The lines of `text`, without their line feeds.
std::vector<std::string> lines(const std::string& text);

// Whether `key` is what the key generator makes: 64 characters of standard
// Base64 that decode to exactly 48 bytes.
bool isGeneratedKey(const std::string& key);

inline constexpr const char* successLine = "read vantorel key success!\n";
