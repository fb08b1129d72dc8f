#include "startup/run.h"
#include "support/libcurl.h"

int main(int argc, char** argv) {
    // Nothing before the first window needs libcurl: it loads beside the start-up.
    korvanel::libcurl::start_loading();
    return korvanel::run(argc, argv);
}
