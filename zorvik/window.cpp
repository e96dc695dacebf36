/*
 * Shows an undecorated GTK window with a WebKit view, and links the page in it to the App in both
 * directions. Page requests arrive as script messages and are answered by App methods or by
 * actions on the window; events go the other way, queued to the GTK main loop by the thread that
 * emits them. Run builds the window, registers it with the App and blocks in gtk_main until the
 * page asks to quit or the window is destroyed.
 */
#include "zorvik/window.h"

#include <cstring>
#include <string_view>

namespace zorvik {
namespace {

constexpr char kScheme[] = "zorvik";
constexpr char kStartPage[] = "zorvik://app/index.html";
constexpr char kHandler[] = "zorvik";
constexpr char kResourceRoot[] = "/zorvik/page";  // the built page inside the program's resources
constexpr char kIcon[] = "/zorvik/icon.png";
constexpr int kWidth = 540;
constexpr int kHeight = 140;
// GdkRGBA takes parts from 0 to 1, hence the division. The style sheet in Run repeats the same
// colour as 27, 38, 54; change both together.
constexpr GdkRGBA kBackground = {27 / 255.0, 38 / 255.0, 54 / 255.0, 1.0};

// Picks the type by the end of the path, and case counts. The order of the table does not matter:
// "a.woff2" does not end with ".woff". An unknown ending gives the general binary type.
const char* mimeType(std::string_view path) {
    struct Kind {
        std::string_view suffix;
        const char* mime;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html"},      {".js", "text/javascript"}, {".css", "text/css"},
        {".svg", "image/svg+xml"},   {".png", "image/png"},      {".woff2", "font/woff2"},
        {".woff", "font/woff"},
    };
    for (const Kind& kind : kinds)
        if (path.ends_with(kind.suffix)) return kind.mime;
    return "application/octet-stream";
}

// Serves zorvik://app/PATH from the page embedded in the program; nothing is read from disk.
void servePage(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    if (path.empty() || path == "/") path = "/index.html";
    // The path begins with a slash, so "/index.html" becomes "/zorvik/page/index.html". The lookup
    // returns a reference that is released at the end.
    GBytes* bytes = g_resources_lookup_data((kResourceRoot + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), mimeType(path));
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Only the embedded page is ever shown: every navigation elsewhere and every new window is refused.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // FALSE leaves the decision to WebKit's default handling; TRUE means that it was made here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || g_str_has_prefix(uri, "zorvik://app/") == FALSE) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // no menu (it would offer reloading and inspecting)
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<App*>(self)->log().Line("The frontend resource is ready.\n");
}

// The child watch has already collected the exit status when this is called, so no zombie stays
// behind.
void onChildEnded(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

// One event on its way to the main loop. It owns a reference to the view, so the view object still
// exists when sendEvent runs; sendEvent drops the reference and deletes the struct.
struct PendingEvent {
    WebKitWebView* view;
    std::string name;
    std::string payload;
};

void onEventDone(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);  // the page was not ready: it asks for the state before it mounts
}

// Runs once on the main loop for each event that Emit queued, and removes itself by its return
// value.
gboolean sendEvent(gpointer data) {
    auto* pending = static_cast<PendingEvent*>(data);
    // The texts go in as arguments, never as script source; GVariant strings must be UTF-8.
    gchar* payload = g_utf8_make_valid(pending->payload.c_str(), static_cast<gssize>(pending->payload.size()));
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(pending->name.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload));
    g_free(payload);
    webkit_web_view_call_async_javascript_function(pending->view, "window.zorvikShell.emit(name, payload);", -1,
                                                   g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                   onEventDone, nullptr);
    g_object_unref(pending->view);
    delete pending;
    return G_SOURCE_REMOVE;
}

// Gives empty text when the value is no object, or when the member is missing or not a string, so
// the caller needs one check for all of these.
std::string memberText(JSCValue* value, const char* name) {
    if (!jsc_value_is_object(value)) return {};
    JSCValue* member = jsc_value_object_get_property(value, name);
    std::string text;
    if (member && jsc_value_is_string(member)) {
        gchar* s = jsc_value_to_string(member);
        text = s;
        g_free(s);
    }
    if (member) g_object_unref(member);
    return text;
}

}  // namespace

Window::Window(App& app) : app_(app) {}

Window::~Window() {
    // Destroying the window runs the "destroy" handler from Run, which clears window_; if the user
    // closed it earlier, the pointer is already null and nothing is destroyed twice.
    if (window_) gtk_widget_destroy(window_);
}

void Window::Emit(std::string_view event, std::string payload) {
    if (!view_) return;
    // g_idle_add may be called from any thread, while WebKit may be used only on the GTK thread,
    // so the event is copied and handed over. Idle calls of equal priority run in the order they
    // were added, which keeps the events in order.
    g_idle_add(sendEvent, new PendingEvent{WEBKIT_WEB_VIEW(g_object_ref(view_)), std::string(event), std::move(payload)});
}

// The watch is served by the default main loop, which reaps the child when it ends.
void Window::Adopt(pid_t child) { g_child_watch_add(child, onChildEnded, nullptr); }

gboolean Window::onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer self) {
    static_cast<Window*>(self)->answer(value, reply);
    // TRUE tells WebKit that the message is handled and the reply is given by answer.
    return TRUE;
}

// A message holds either "call" for an App method or "shell" for a window action; if both are
// there, "call" wins. Each path replies once, with a value or an error. The App methods run on the
// GTK thread, so the window stands still until they return.
void Window::answer(JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* context = jsc_value_get_context(value);
    std::string call = memberText(value, "call");
    JSCValue* result = nullptr;
    if (call == "StartKoravelUI") {
        result = jsc_value_new_number(context, app_.StartKoravelUI());
    } else if (call == "GetStatus") {
        result = jsc_value_new_string(context, app_.GetStatus().c_str());
    } else if (call == "GetErrTag") {
        result = jsc_value_new_string(context, app_.GetErrTag().c_str());
    } else if (!call.empty()) {
        webkit_script_message_reply_return_error_message(reply, "no such method");
        return;
    } else {
        std::string shell = memberText(value, "shell");
        if (shell == "quit") {
            // This only asks the main loop to end; control comes back here, and the reply below is
            // still given.
            quit();
        } else if (shell == "drag") {
            drag();
        } else {
            webkit_script_message_reply_return_error_message(reply, "no such request");
            return;
        }
        // The actions have no result, but the page still needs a reply to its message.
        result = jsc_value_new_null(context);
    }
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
}

// Keeps button, screen position and time of the press, because GTK needs them to begin a move and
// the page's "drag" message arrives later without them.
gboolean Window::onButtonPress(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* w = static_cast<Window*>(self);
    w->pressButton_ = event->button;
    w->pressX_ = static_cast<gint>(event->x_root);
    w->pressY_ = static_cast<gint>(event->y_root);
    w->pressTime_ = event->time;
    return FALSE;  // the page gets the press as well
}

void Window::drag() {
    // The button is 0 as long as nothing was pressed, and then there is no press to start a move
    // from.
    if (window_ && pressButton_ != 0)
        gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(pressButton_), pressX_, pressY_, pressTime_);
}

void Window::quit() {
    // The flag lets gtk_main_quit through once for a running loop: a quit from the page is
    // followed by the window's destruction, which calls this again.
    if (running_) {
        running_ = false;
        gtk_main_quit();
    }
}

std::expected<void, std::string> Window::Run() {
    GError* error = nullptr;
    if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
        // GTK can fail without setting an error, so there is a text for that case.
        std::string text = error ? error->message : "cannot open the display";
        if (error) g_error_free(error);
        return std::unexpected(text);
    }

    // An ephemeral context keeps cookies, cache and other page data out of the disk.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, kScheme, servePage, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message can arrive unheard. The part after
    // "::" must equal kHandler.
    g_signal_connect(content, "script-message-with-reply-received::zorvik", G_CALLBACK(onMessage), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "enable-javascript", TRUE, "javascript-can-open-windows-automatically", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, nullptr);
#ifdef ZORVIK_TEST_BUILD
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif

    // The context and the content manager can be set only while the view is built, hence
    // g_object_new with properties. The view takes its own references, so the three are released
    // right after.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    webkit_web_view_set_background_color(view_, &kBackground);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
    g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), nullptr);
    // This handler gets the App and not the window, matching the cast in onLoadChanged.
    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), &app_);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(onButtonPress), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Zorvik");
    gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
    // The default size alone could be made smaller; the size request sets the same numbers as the
    // minimum.
    gtk_widget_set_size_request(window_, kWidth, kHeight);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: rgba(27, 38, 54, 1); }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    // A missing icon is no error: the window opens without it.
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(kIcon, nullptr)) {
        gtk_window_set_icon(GTK_WINDOW(window_), icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // The swapped form passes the window object as the first argument, and the plus sign turns the
    // lambda into the plain function pointer that G_CALLBACK casts. Clearing window_ first keeps
    // drag and the destructor from using a destroyed widget.
    g_signal_connect_swapped(window_, "destroy", G_CALLBACK(+[](gpointer self) {
                                 auto* w = static_cast<Window*>(self);
                                 w->window_ = nullptr;
                                 w->quit();
                             }),
                             this);

    // Comes after view_ is set, since Emit drops events as long as there is no view, and before
    // the page is loaded, so its first calls find the App connected.
    app_.Startup(this);
    webkit_web_view_load_uri(view_, kStartPage);
    gtk_widget_show_all(window_);
    // Set before the loop starts; otherwise quit would do nothing and gtk_main would not return.
    running_ = true;
    gtk_main();
    running_ = false;
    return {};
}

}  // namespace zorvik
