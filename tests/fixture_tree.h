// Small helpers for tests that lay out a Windows installation in a
// temporary directory and run against it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fixture {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed at the end.
struct TempTree {
    fs::path root;
    TempTree() {
        std::string pattern = (fs::temp_directory_path() / "kestrane-test-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
    }
    ~TempTree() {
        std::error_code ignored;
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root, ignored);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    fs::path file(const fs::path& relative, const std::string& content = "") const {
        const fs::path path = root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    fs::path directory(const fs::path& relative) const {
        fs::create_directories(root / relative);
        return root / relative;
    }
};

// Sets (or, with nullopt, removes) an environment variable for one scope.
struct ScopedEnv {
    std::string name;
    std::optional<std::string> previous;
    ScopedEnv(std::string variable, const std::optional<std::string>& value) : name(std::move(variable)) {
        if (const char* old = std::getenv(name.c_str())) previous = old;
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    ~ScopedEnv() {
        if (previous) ::setenv(name.c_str(), previous->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

// Makes `directory` current for one scope.
struct ScopedCurrentDirectory {
    fs::path previous = fs::current_path();
    explicit ScopedCurrentDirectory(const fs::path& directory) { fs::current_path(directory); }
    ~ScopedCurrentDirectory() { fs::current_path(previous); }
};

}  // namespace fixture
