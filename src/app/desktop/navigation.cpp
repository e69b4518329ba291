// What the window's page loads and where it may go: the quillmere:// scheme that serves the
// embedded page, the navigation policy, links handed to the system's handler, and downloads.
#include "app/desktop/files.hpp"
#include "app/desktop/shell.hpp"
#include "app/page_assets.hpp"
#include "util/log.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace quillmere::app::desktop {
namespace {

gboolean decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    std::filesystem::path dir =
        special ? special : std::filesystem::path(g_get_home_dir()) / "Downloads";
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    const auto path = unique_path(dir, safe_file_name(suggested ? suggested : ""));
    GString_ uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    if (!uri) {
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, uri.get());
    return TRUE;
}

void download_failed(WebKitDownload*, GError* error, gpointer) {
    log::lib().warn("Download failed: {}", error ? error->message : "");
}

// One embedded file per request, with its media type and the page's security policy.
void serve(WebKitURISchemeRequest* request) {
    const auto& page = embedded_page();
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request)
                           ? webkit_uri_scheme_request_get_path(request)
                           : "/";
    if (path.empty() || path == "/")
        path = "/index.html";
    const PageFile* file =
        classify_uri(uri ? uri : "") == Destination::app ? page.find(path) : nullptr;
    if (!file) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: not found",
                                    uri ? uri : path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The files are part of the executable: the stream reads them in place.
    GObjectPtr<GInputStream> stream(
        g_memory_input_stream_new_from_data(file->body.data(), file->body.size(), nullptr));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(file->body.size())));
    // Setting the headers replaces all of them, the content type included: both go together.
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type",
                                 std::string(file->media_type).c_str());
    soup_message_headers_replace(headers, "Content-Security-Policy",
                                 std::string(page.csp).c_str());
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(),
                                                std::string(file->media_type).c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace

void Shell::register_page_scheme() {
    webkit_web_context_register_uri_scheme(
        context_.get(), "quillmere",
        +[](WebKitURISchemeRequest* request, gpointer) { serve(request); }, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context_.get()), "quillmere");
}

void Shell::handle_downloads() {
    g_signal_connect(context_.get(), "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                         g_signal_connect(download, "decide-destination",
                                          G_CALLBACK(&decide_destination), nullptr);
                         g_signal_connect(download, "failed",
                                          G_CALLBACK(&download_failed), nullptr);
                     }),
                     nullptr);
}

void Shell::open_external(const std::string& link) {
    // Every way out of the window passes here, so no mailto: field but the harmless ones
    // reaches the mail program.
    const std::string uri = safe_mailto(link);
    if (!opened_log_.empty()) {
        std::ofstream(opened_log_, std::ios::app) << uri << '\n';
        return;
    }
    GObjectPtr<GdkAppLaunchContext> launch(
        gdk_display_get_app_launch_context(gtk_widget_get_display(window_)));
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), G_APP_LAUNCH_CONTEXT(launch.get()), nullptr,
        +[](GObject*, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
                log::lib().warn("Could not open a link: {}", error ? error->message : "");
                g_clear_error(&error);
            }
        },
        nullptr);
}

// The main frame stays on the app's origin; outside links open in the default handler and
// everything else is dropped, so no remote page ever gets the bridge.
gboolean Shell::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                              WebKitPolicyDecisionType type, gpointer data) {
    auto& self = *static_cast<Shell*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
            webkit_policy_decision_download(decision);
            return TRUE;
        }
        return FALSE;
    }
    auto* navigation = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri_text =
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(navigation));
    const std::string uri = uri_text ? uri_text : "";
    const auto destination = classify_uri(uri);
    if (destination == Destination::app &&
        type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    // The mail's preview: a sandboxed frame the page writes itself (srcdoc), without scripts,
    // so it reaches nothing; only a frame can hold such a document.
    if (uri == "about:srcdoc" && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    webkit_policy_decision_ignore(decision);
    if (destination == Destination::external)
        self.open_external(uri);
    return TRUE;
}

} // namespace quillmere::app::desktop
