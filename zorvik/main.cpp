// Zorvik: the window shown while the product upgrades itself. It follows the status file that the
// upgrade script rewrites, shows each status and error, and starts the desktop client on success.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zorvik/app.h"
#include "zorvik/log.h"
#include "zorvik/watcher.h"
#include "zorvik/window.h"

namespace {

zorvik::Timings timings() {
    zorvik::Timings t;
#ifdef ZORVIK_TEST_BUILD
    // Only the test build reads this: "RETRY_MS,WAIT_MS" shortens the pauses of the watch task.
    if (const char* v = std::getenv("ZORVIK_TEST_TIMINGS")) {
        unsigned long retry = 0, wait = 0;
        if (std::sscanf(v, "%lu,%lu", &retry, &wait) == 2) {
            t.retry = std::chrono::milliseconds(retry);
            t.wait = std::chrono::milliseconds(wait);
        }
    }
#endif
    return t;
}

}  // namespace

int main() {
    zorvik::Paths paths;
    zorvik::Log log;
    if (auto opened = log.Open(paths.log); !opened) {
        std::fprintf(stderr, "Error: %s\n", opened.error().c_str());
        return 1;
    }
    zorvik::App app(log, paths);
    log.Line("----------Koravel upgrade ui started----------\n");

    zorvik::Watcher watcher(app, timings());
    watcher.Start();

    int status = 0;
    {
        zorvik::Window window(app);
        auto ran = window.Run();
        if (!ran) {
            std::fprintf(stderr, "Error: %s\n", ran.error().c_str());
            status = 1;
        }
        // Shut-down hook.
        log.Line("Koravel upgrade ui exit.\n");
        log.Line(std::string(43, '-') + "\n");
        app.Startup(nullptr);
        watcher.Join();
    }
    log.Close();
    return status;
}
