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
        if (*outcome == autoupdate::NowOutcome::NothingOffered) {
            reply->resolve(OrderedJson());
            return;
        }
        // Restarting: the call stays unanswered while the program goes. Any answer on
        // the way out (the failure an unanswered call gets) would show the page an error
        // for an update that went in.
        reply->abandon();
    });
}

}  // namespace korvanel::commands
