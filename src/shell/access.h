#pragma once

// Who may call what. The page reaches the program through one channel that carries two
// kinds of calls: the program's own commands, and services of the shell itself whose
// names begin with "shell:". Both are refused outright unless the page was served by us;
// shell services are further limited to a compiled-in list and to the window "main", and
// the HTTP fetch service checks every address against a fixed scope.

#include <array>
#include <string>
#include <string_view>

#include "support/result.h"

namespace korvanel::shell {

// The page is served from korvanel://localhost/… by the embedded file scheme.
inline constexpr std::string_view own_scheme = "korvanel";
inline constexpr std::string_view own_host = "localhost";
inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view service_prefix = "shell:";

// Every shell service that exists. Only what the page itself calls is here; the host
// uses the other desktop capabilities natively, so granting them to the page would only
// widen what a compromised page could do.
inline constexpr std::array<std::string_view, 13> granted_services = {
    "shell:app_version",       "shell:autostart_disable", "shell:autostart_enable", "shell:autostart_is_enabled",
    "shell:documents_dir",     "shell:exit",              "shell:hostname",         "shell:http_fetch",
    "shell:os_version",        "shell:path_join",         "shell:pick_folder",      "shell:start_dragging",
    "shell:toggle_maximize",
};

std::string acl_refusal_text(std::string_view name);
std::string scope_refusal_text(std::string_view url);

bool is_service_name(std::string_view name);
bool is_granted_service(std::string_view name);

// True for a page address (or a bare origin) on our own scheme and host, with no port
// and no user information.
bool is_own_origin(std::string_view page_url);

// Decides whether one call from the page may go on at all, before anything runs.
// Program commands need our own origin (an unknown command then gets the dispatcher's
// not-found answer); shell services also need the window "main" and a granted name.
Status authorize_call(std::string_view window_label, std::string_view page_url, std::string_view name);

// The address scope of the HTTP fetch service: "https://*/*" (any host, any port, any
// path) and "http://localhost:*/*" (plain HTTP to the host localhost only, any port or
// none). The address is parsed with libcurl, the same parser that later sends the
// request, so that the checked host is the host that is contacted.
Status check_url_scope(std::string_view url);

}  // namespace korvanel::shell
