// The frameless window: a GTK window holding one web view that shows the embedded page. The page
// reaches the App only through the three bound methods (script message handler "zorvik", each call
// answered through the message's reply) and receives the two events; besides these it may ask the
// shell to quit or to start moving the window.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <string>

#include "zorvik/app.h"

namespace zorvik {

class Window final : public WindowContext {
public:
    explicit Window(App& app);
    ~Window() override;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Builds the window, calls the start-up hook, loads the page and runs until the window ends.
    std::expected<void, std::string> Run();

    void Emit(std::string_view event, std::string payload) override;
    void Adopt(pid_t child) override;

private:
    static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer self);
    static gboolean onButtonPress(GtkWidget*, GdkEventButton* event, gpointer self);
    void answer(JSCValue* value, WebKitScriptMessageReply* reply);
    void quit();
    void drag();

    App& app_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool running_ = false;
    // The last press of a mouse button in the page, from which a drag of the window starts.
    guint pressButton_ = 0;
    gint pressX_ = 0, pressY_ = 0;
    guint32 pressTime_ = 0;
};

}  // namespace zorvik
