#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "support/semver.h"

namespace korvanel {

// One page file stored Brotli-compressed in the executable.
struct PageFile {
    std::string_view path;  // "/index.html", "/assets/…"
    std::string_view content_type;
    std::span<const std::uint8_t> brotli;
    std::size_t size = 0;  // decompressed
};

// The page files linked into this executable (generated from the page build; test
// executables link an empty set).
std::span<const PageFile> embedded_page_files();

struct WindowEntry {
    std::string label = "main";
    std::string title;
    std::string url = "index.html";
    int width = 1080;
    int height = 700;
    int min_width = 760;
    int min_height = 480;
    bool visible = false;
    bool center = true;
    bool resizable = true;
    bool decorations = true;
    bool transparent = true;
    bool drag_drop = true;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
};

// The compiled-in configuration, built once per run before the application exists.
struct Context {
    std::string product_name;
    std::string identifier;
    SemVer version;
    WindowEntry window;
    std::string content_security_policy;
    std::span<const PageFile> page_files;
    UpdaterSettings updater;
};

// Builds the context from the compiled-in manifest. Does no input or output; fails only
// on a build fault (a version that does not parse).
Result<Context> build_context();

// Looks a page file up by its path ("/index.html"); nullptr when it is not one of ours.
const PageFile* find_page_file(const Context& context, std::string_view path);

}  // namespace korvanel
