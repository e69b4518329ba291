// The desktop window: GTK application, the web view with the embedded page, the page's native
// channel to the command bridge and its events, the menu, links, downloads and the login item.
#pragma once

#include "app/startup.hpp"

namespace quillmere::app::desktop {

// Runs the window until the application ends; returns the exit status. A fatal start writes
// "<text>: <cause>" to standard error and exits with status 1.
//
// With QUILLMERE_AUTOMATION=1 in the environment, WebKitWebDriver may drive the window (browser
// name "quillmere"); only then QUILLMERE_OPENED_LOG, when set, receives one line per URI that
// would be opened in the default handler instead of opening it, and QUILLMERE_NOTIFIED_LOG one
// line per new-mail notification instead of posting it.
int run_window(const Options& options, int argc, char** argv);

} // namespace quillmere::app::desktop
