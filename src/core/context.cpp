#include "core/context.h"

#include "manifest.h"

namespace korvanel {

Result<Context> build_context() {
    Context context;
    context.product_name = manifest::product_name;
    context.identifier = manifest::identifier;
    auto version = SemVer::parse(manifest::version);
    if (!version) return fail(std::string("invalid version in manifest: ") + manifest::version);
    context.version = *version;
    context.window.title = manifest::product_name;
    context.content_security_policy = manifest::content_security_policy;
    context.page_files = embedded_page_files();
    // A build without a feed address (one made against the web API's local stand-in) has
    // no feed: it never looks for updates.
    if (*manifest::update_endpoint) context.updater.endpoints = {manifest::update_endpoint};
    context.updater.pubkey = manifest::update_pubkey;
    return context;
}

const PageFile* find_page_file(const Context& context, std::string_view path) {
    for (const PageFile& file : context.page_files)
        if (file.path == path) return &file;
    return nullptr;
}

}  // namespace korvanel
