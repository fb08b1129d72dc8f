#include "commands/update.h"

#include "autoupdate/autoupdate.h"
#include "core/dispatcher.h"

namespace korvanel::commands {

void register_update_commands(CommandTable& table) {
    table.add_replying("update_now", Runs::Task, [](App& app, const Args&, const platform::ReplyPtr& reply) {
        auto outcome = autoupdate::install_if_available(app);
        if (!outcome) {
            reply->reject(outcome.error());
            return;
        }
        if (*outcome == autoupdate::NowOutcome::NothingOffered) reply->resolve(OrderedJson());
        // Restarting: the page must not take a late answer for "nothing to install", so
        // the call stays unanswered while the program goes.
    });
}

}  // namespace korvanel::commands
