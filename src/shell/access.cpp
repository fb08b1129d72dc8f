#include "shell/access.h"

#include <algorithm>

#include <fmt/format.h>

#include "shell/url.h"

namespace korvanel::shell {

std::string acl_refusal_text(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }

std::string scope_refusal_text(std::string_view url) {
    return fmt::format("url not allowed on the configured scope: {}", url);
}

bool is_service_name(std::string_view name) { return name.substr(0, service_prefix.size()) == service_prefix; }

bool is_granted_service(std::string_view name) {
    return std::find(granted_services.begin(), granted_services.end(), name) != granted_services.end();
}

bool is_own_origin(std::string_view page_url) {
    auto url = parse_url(page_url);
    return url && url->scheme == own_scheme && url->host == own_host && !url->port && !url->has_user_info;
}

Status authorize_call(std::string_view window_label, std::string_view page_url, std::string_view name) {
    if (!is_own_origin(page_url)) return fail(acl_refusal_text(name));
    if (!is_service_name(name)) return ok();
    if (window_label != main_window_label || !is_granted_service(name)) return fail(acl_refusal_text(name));
    return ok();
}

Status check_url_scope(std::string_view url) {
    auto parsed = parse_url(url);
    if (parsed && !parsed->host.empty()) {
        if (parsed->scheme == "https") return ok();
        // Only the name localhost: the loopback addresses themselves are outside the
        // scope, and user information cannot smuggle another host past this test
        // because the host is the one libcurl itself found.
        if (parsed->scheme == "http" && parsed->host == "localhost") return ok();
    }
    return fail(scope_refusal_text(url));
}

}  // namespace korvanel::shell
