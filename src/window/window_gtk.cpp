// The dashboard window on Linux: a GTK 3 top-level window holding one WebKitGTK web view. Built as the
// window module, a shared object the executable loads when it has a display. Everything here runs on the
// main thread, which start-up keeps for the window.
#include <csignal>
#include <cstddef>
#include <string>

#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include "window/window.hpp"
#include "window/window_module.hpp"

namespace tsb::window {

// The application icon PNG, built into the module (empty when the tree had none).
extern const unsigned char kAppIconPng[];
extern const std::size_t kAppIconPngSize;

namespace {

// The page is the only thing in the window: it takes the keys whenever the window is active, so the
// operator can type into it without clicking first.
void onActiveChanged(GtkWindow* window, GParamSpec*, gpointer view) {
  if (gtk_window_is_active(window)) gtk_widget_grab_focus(GTK_WIDGET(view));
}

// Returning TRUE keeps the browser's own menu (reload, inspect, back) away from the operator.
gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

// A Ctrl+C in a terminal reaches the whole process group, the browser's web and network processes
// included, and would leave a dead page in a window that is meant to stay open. Those processes are
// started from this thread and inherit its signal mask, so the stop signals are blocked here. The bridge
// still gets them: the kernel hands them to one of its other threads, started before the window, whose
// handler wakes the stop listener.
void keepStopSignalsFromBrowser() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

class GtkWebWindow final : public Window {
 public:
  GtkWebWindow(const WindowSettings& settings, const std::string& appName);
  ~GtkWebWindow() override;
  GtkWebWindow(const GtkWebWindow&) = delete;
  GtkWebWindow& operator=(const GtkWebWindow&) = delete;

  void* nativeHandle() const override { return window_; }
  void navigate(const std::string& url) override {
    if (view_ != nullptr) webkit_web_view_load_uri(view_, url.c_str());
  }
  void run() override;

 private:
  static void onDestroy(GtkWidget*, gpointer self);

  GtkWidget* window_ = nullptr;  // null once destroyed
  WebKitWebView* view_ = nullptr;
  // Owns the web and network processes: dropping it after the window has gone lets them end with us.
  WebKitWebContext* context_ = nullptr;
  bool running_ = false;
};

GtkWebWindow::GtkWebWindow(const WindowSettings& settings, const std::string& appName) {
  // The executable's file name names the browser profile folders, as the browser runtime on Windows does
  // with its profile folder.
  gchar* dataDir = g_build_filename(g_get_user_data_dir(), appName.c_str(), nullptr);
  gchar* cacheDir = g_build_filename(g_get_user_cache_dir(), appName.c_str(), nullptr);
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", dataDir, "base-cache-directory", cacheDir, nullptr);
  g_free(dataDir);
  g_free(cacheDir);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
  WebKitSettings* web = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(web, FALSE);
  g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), settings.width, settings.height);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(onActiveChanged), view_);
  // Closing the window (delete-event's default) destroys it, which ends run().
  g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
  // Asked before the window is shown, it appears iconified (where the window manager supports it).
  if (settings.minimized) gtk_window_iconify(GTK_WINDOW(window_));
  gtk_widget_show_all(window_);
}

GtkWebWindow::~GtkWebWindow() {
  if (window_ != nullptr) gtk_widget_destroy(window_);
  g_object_unref(context_);
}

void GtkWebWindow::onDestroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  w->window_ = nullptr;
  w->view_ = nullptr;
  if (w->running_) gtk_main_quit();
}

void GtkWebWindow::run() {
  if (window_ == nullptr) return;
  running_ = true;
  gtk_main();
  running_ = false;
}

Result<std::unique_ptr<Window>> createGtkWindow(const WindowSettings& settings, const std::string& appName) {
  // GTK would otherwise switch the whole process to the user's locale, and with it the decimal point of
  // every number the bridge formats or parses.
  gtk_disable_setlocale();
  if (g_get_prgname() == nullptr) g_set_prgname(appName.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open display");
  keepStopSignalsFromBrowser();
  return std::make_unique<GtkWebWindow>(settings, appName);
}

void setGtkWindowIcon(void* nativeHandle) {
  if (nativeHandle == nullptr || kAppIconPngSize == 0) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool written = gdk_pixbuf_loader_write(loader, kAppIconPng, kAppIconPngSize, nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);  // also after a failed write
  // The window takes its own reference; the loader's goes with the loader. An icon that does not decode
  // leaves the default one.
  GdkPixbuf* icon = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (icon != nullptr) gtk_window_set_icon(GTK_WINDOW(nativeHandle), icon);
  g_object_unref(loader);
}

}  // namespace

}  // namespace tsb::window

// The module's only exported symbol (it is built with hidden visibility).
extern "C" __attribute__((visibility("default"))) const tsb::window::ModuleApi* tsb_window_module() {
  static const tsb::window::ModuleApi api{&tsb::window::createGtkWindow, &tsb::window::setGtkWindowIcon};
  return &api;
}
