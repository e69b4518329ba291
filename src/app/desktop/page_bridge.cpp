// The channel between the page and the program: the scripts injected into the page, its command
// calls answered through the bridge, its outside links, and the core's events delivered to it.
#include "app/desktop/files.hpp"
#include "app/desktop/shell.hpp"
#include "util/json.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere::app::desktop {
namespace {

constexpr const char* handler_name = "quillmere";
constexpr const char* open_handler_name = "quillmereOpen";

// Installed before any script of the page runs: the channel bridge.ts looks for, and the listener
// registry that events are delivered into.
constexpr const char* native_channel_script = R"JS((() => {
  if (window.__quillmereNative) return;
  const handler = window.webkit.messageHandlers.quillmere;
  const listeners = new Map();
  const channel = {
    invoke(command, args) {
      const message = JSON.stringify({ cmd: String(command), args: args ?? {} });
      return handler.postMessage(message).then((text) => {
        const reply = JSON.parse(text);
        if (Object.prototype.hasOwnProperty.call(reply, "error")) throw reply.error;
        return reply.ok;
      });
    },
    listen(event, callback) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (payload) => callback(payload);
      set.add(entry);
      return () => { set.delete(entry); };
    },
  };
  const emit = (event, payload) => {
    for (const entry of [...(listeners.get(event) ?? [])]) {
      try { entry(payload); } catch (error) { console.error(error); }
    }
  };
  Object.defineProperty(window, "__quillmereNative", { value: Object.freeze(channel) });
  Object.defineProperty(window, "__quillmereEmit", { value: emit });
})();)JS";

// Attached once the document is ready: target="_blank" links to the four outside schemes go to
// the system's default handler instead of a window of ours. The composed path reaches into the
// shadow root that holds a mail's HTML, where event.target only names its host.
constexpr const char* link_script = R"JS((() => {
  const attach = () => {
    document.body.addEventListener("click", (event) => {
      const node = event.composedPath().find((item) => item instanceof HTMLAnchorElement);
      if (!node) return;
      const href = node.href;
      if (href && /^(https?:\/\/|mailto:|tel:)/i.test(href) && node.target === "_blank") {
        event.preventDefault();
        window.webkit.messageHandlers.quillmereOpen.postMessage(href);
      }
    });
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", attach);
  else attach();
})();)JS";

struct ReplyUnref {
    void operator()(WebKitScriptMessageReply* reply) const {
        webkit_script_message_reply_unref(reply);
    }
};
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>;

std::string message_text(JSCValue* value) {
    if (!jsc_value_is_string(value))
        return {};
    GString_ text(jsc_value_to_string(value));
    return text ? std::string(text.get()) : std::string();
}

} // namespace

void Shell::create_content_manager() {
    ucm_.reset(webkit_user_content_manager_new());
    const char* allow[] = {"quillmere://app/*", nullptr};
    auto* channel =
        webkit_user_script_new(native_channel_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm_.get(), channel);
    webkit_user_script_unref(channel);
    auto* links =
        webkit_user_script_new(link_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
    webkit_user_content_manager_add_script(ucm_.get(), links);
    webkit_user_script_unref(links);

    webkit_user_content_manager_register_script_message_handler_with_reply(
        ucm_.get(), handler_name, nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        ucm_.get(), open_handler_name, nullptr);
    g_signal_connect(ucm_.get(), "script-message-with-reply-received::quillmere",
                     G_CALLBACK(&Shell::on_call), this);
    g_signal_connect(ucm_.get(), "script-message-with-reply-received::quillmereOpen",
                     G_CALLBACK(&Shell::on_open), this);
}

// The bridge answers only the page of our own origin in the main frame: scripts are only
// injected there, and the main frame never leaves the origin.
bool Shell::page_is_ours() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri && std::string_view(uri).starts_with(app_origin) &&
           classify_uri(uri) == Destination::app;
}

gboolean Shell::on_call(WebKitUserContentManager*, JSCValue* value,
                        WebKitScriptMessageReply* reply, gpointer data) {
    auto& self = *static_cast<Shell*>(data);
    GObjectPtr<JSCContext> context(
        static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value))));
    ReplyPtr held(webkit_script_message_reply_ref(reply));
    auto respond = [context = std::move(context), held = std::move(held)](const Reply& result) {
        util::Json envelope = util::Json::object();
        if (result)
            envelope["ok"] = *result;
        else
            envelope["error"] = result.error();
        const auto text = util::dump_json(envelope);
        GObjectPtr<JSCValue> answer(jsc_value_new_string(context.get(), text.c_str()));
        webkit_script_message_reply_return_value(held.get(), answer.get());
    };

    if (!self.page_is_ours()) {
        respond(std::unexpected(std::string("commands are only answered for the app's page")));
        return TRUE;
    }
    const auto call = util::Json::parse(message_text(value), nullptr, false);
    if (call.is_discarded() || !call.is_object() || !call.contains("cmd") ||
        !call["cmd"].is_string()) {
        respond(std::unexpected(std::string("malformed command call")));
        return TRUE;
    }
    auto command = call["cmd"].get<std::string>();
    auto args = call.contains("args") ? call["args"] : util::Json::object();
    if (!args.is_object()) {
        respond(std::unexpected("the arguments of " + command + " are not an object"));
        return TRUE;
    }
    if (!self.core_) {
        self.waiting_calls_.push_back({std::move(command), std::move(args), std::move(respond)});
        return TRUE;
    }
    self.dispatch(std::move(command), std::move(args), std::move(respond));
    return TRUE;
}

void Shell::dispatch(std::string command, util::Json args, Respond respond) {
    auto queue = queue_;
    core_->bridge()->invoke(
        std::move(command), std::move(args),
        [queue, respond = std::move(respond)](Reply result) mutable {
            // Synchronous commands reply on the main thread, asynchronous ones on a runtime
            // thread; WebKit may only be touched on the main thread.
            queue->post([respond = std::move(respond), result = std::move(result)]() mutable {
                respond(result);
            });
        });
}

gboolean Shell::on_open(WebKitUserContentManager*, JSCValue* value,
                        WebKitScriptMessageReply* reply, gpointer data) {
    auto& self = *static_cast<Shell*>(data);
    const auto href = message_text(value);
    if (self.page_is_ours() && classify_uri(href) == Destination::external)
        self.open_external(href);
    GObjectPtr<JSCValue> nothing(jsc_value_new_null(jsc_value_get_context(value)));
    webkit_script_message_reply_return_value(reply, nothing.get());
    return TRUE;
}

// Each event of the core goes to the page's listeners through the emit function the channel
// script defined; new mail also counts towards the next notification.
void Shell::forward_events() {
    auto queue = queue_;
    subscription_ = core_->events()->subscribe(
        [queue, this](std::string_view name, const util::Json& payload) {
            std::string script = "window.__quillmereEmit && window.__quillmereEmit(" +
                                 util::dump_json(util::Json(std::string(name))) + ", " +
                                 util::dump_json(payload) + ");";
            queue->post([this, script = std::move(script), mail = name == "new-email"] {
                webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr);
                if (mail)
                    mail_arrived();
            });
        });
}

// The page's calls that came before the core, in the order they came.
void Shell::answer_waiting_calls() {
    auto waiting = std::move(waiting_calls_);
    for (auto& call : waiting)
        dispatch(std::move(call.command), std::move(call.args), std::move(call.respond));
}

} // namespace quillmere::app::desktop
