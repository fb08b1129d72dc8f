// Who may call what: the origin rule, the compiled-in service list and the address scope
// of the HTTP fetch service.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/access.h"
#include "shell/shell.h"

namespace korvanel::shell {
namespace {

TEST(ShellAccess, UrlScopeAllowsHttpsAnywhereAndPlainHttpOnlyToLocalhost) {
    struct Row {
        const char* url;
        bool allowed;
    };
    const Row rows[] = {
        {"https://api.korvanel.com/api/v2/sync/status", true},
        {"https://api.korvanel.com:8443/api/v2/file-events?page=1&limit=100#top", true},
        {"https://10.0.0.7/", true},
        {"https://[2001:db8::1]:444/x", true},
        {"HTTPS://API.KORVANEL.COM/Path", true},
        {"https://user:pw@api.korvanel.com/", true},
        {"http://localhost/", true},
        {"http://localhost", true},
        {"http://localhost:8080/api/v2/auth/login", true},
        {"http://localhost:1/?q=1", true},
        {"HTTP://LOCALHOST:8080/x", true},
        {"http://127.0.0.1:8080/", false},
        {"http://[::1]:8080/", false},
        {"http://localhost.:8080/", false},
        {"http://localhost.@evil/", false},
        {"http://localhost@evil.example/", false},
        {"http://localhost:8080@evil.example/", false},
        {"http://evil.example/?http://localhost/", false},
        {"http://sub.localhost/", false},
        {"http://localhost.evil.example/", false},
        {"http://api.korvanel.com/", false},
        {"ftp://localhost/", false},
        {"ws://localhost:8080/", false},
        {"file:///etc/passwd", false},
        {"file://localhost/etc/passwd", false},
        {"korvanel://localhost/index.html", false},
        {"javascript:alert(1)", false},
        {"data:text/plain,hello", false},
        {"", false},
        {"/api/v2/sync/status", false},
        {"localhost:8080/x", false},
        {"//localhost:8080/x", false},
        {"https://", false},
        {"http://localhost:99999/", false},
        {"http://local\thost/", false},
    };
    for (const Row& row : rows) {
        auto status = check_url_scope(row.url);
        EXPECT_EQ(status.ok(), row.allowed) << row.url;
        if (!row.allowed) {
            EXPECT_EQ(status.error(), std::string("url not allowed on the configured scope: ") + row.url);
        }
    }
    // An embedded NUL must not let a shorter, allowed address stand in for the whole.
    std::string nul("https://api.korvanel.com/\0http://evil", 37);
    EXPECT_FALSE(check_url_scope(nul).ok());
}

TEST(ShellAccess, OwnOriginIsOurSchemeAndHostOnly) {
    struct Row {
        const char* url;
        bool own;
    };
    const Row rows[] = {
        {"korvanel://localhost/index.html", true},
        {"korvanel://localhost/", true},
        {"korvanel://localhost", true},
        {"KORVANEL://LOCALHOST/index.html#/settings", true},
        {"korvanel://localhost:8080/", false},
        {"korvanel://evil/index.html", false},
        {"korvanel://localhost@evil/", false},
        {"korvanel://user@localhost/", false},
        {"http://localhost/index.html", false},
        {"https://localhost/", false},
        {"file:///index.html", false},
        {"about:blank", false},
        {"", false},
    };
    for (const Row& row : rows) EXPECT_EQ(is_own_origin(row.url), row.own) << row.url;
}

TEST(ShellAccess, CallsAreAuthorisedByOriginWindowAndServiceList) {
    const std::string own = "korvanel://localhost/index.html";
    const std::string other = "https://evil.example/";
    struct Row {
        const char* label;
        std::string page;
        const char* name;
        bool allowed;
    };
    const Row rows[] = {
        // Program commands: any window of ours, our origin only. Unknown commands pass
        // here so that the dispatcher answers them with its not-found text.
        {"main", own, "ui_ready", true},
        {"other", own, "list_folder", true},
        {"main", own, "no_such_command", true},
        {"main", other, "ui_ready", false},
        {"main", other, "tokens_load", false},
        // Shell services: window "main", our origin and a listed name.
        {"main", own, "shell:http_fetch", true},
        {"main", own, "shell:exit", true},
        {"other", own, "shell:http_fetch", false},
        {"main", other, "shell:http_fetch", false},
        {"main", own, "shell:set_title", false},
        {"main", own, "shell:execute", false},
        {"main", own, "shell:HTTP_FETCH", false},
        {"main", own, "shell:", false},
    };
    for (const Row& row : rows) {
        auto status = authorize_call(row.label, row.page, row.name);
        EXPECT_EQ(status.ok(), row.allowed) << row.label << " " << row.page << " " << row.name;
        if (!row.allowed) {
            EXPECT_EQ(status.error(), std::string("Command ") + row.name + " not allowed by ACL");
        }
    }
}

TEST(ShellAccess, EveryListedServiceIsRegisteredAndNothingElse) {
    ShellTable table;
    register_services(table);
    std::vector<std::string> listed(granted_services.begin(), granted_services.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(table.names(), listed);
}

}  // namespace
}  // namespace korvanel::shell
