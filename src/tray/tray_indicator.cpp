#include "tray/tray_indicator.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tray/tray_controller.hpp"

namespace quorvel::tray {
namespace {

// Owns one GObject reference.
template <typename T>
class ObjectRef {
 public:
  explicit ObjectRef(T* object) : object_(object) {}
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ~ObjectRef() {
    if (object_ != nullptr) {
      g_object_unref(object_);
    }
  }
  T* get() const { return object_; }

 private:
  T* object_;
};

class GtkTrayView;

// What a menu item's "activate" handler needs to know.
struct ItemBinding {
  GtkTrayView* view;
  MenuItemId id;
};

class GtkTrayView final : public TrayView {
 public:
  // Takes over the indicator's reference.
  GtkTrayView(AppIndicator* indicator, std::shared_ptr<EngineControl> engine, LoginItem& login)
      : indicator_(indicator), controller_(std::move(engine), login, *this) {
    app_indicator_set_title(indicator_.get(), std::string(kTrayTitle).c_str());
    build_menu(login.is_enabled());
    app_indicator_set_menu(indicator_.get(), GTK_MENU(menu_));
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
  }
  GtkTrayView(const GtkTrayView&) = delete;
  GtkTrayView& operator=(const GtkTrayView&) = delete;
  ~GtkTrayView() override {
    if (timer_ != 0) {
      g_source_remove(timer_);
    }
  }

  void run() {
    controller_.start();
    arm_timer();
    gtk_main();
  }

  void show_status(const StatusTexts& texts) override {
    gtk_menu_item_set_label(GTK_MENU_ITEM(status_item_), std::string(texts.menu_text).c_str());
    // Panels show the indicator's title as its tool tip.
    app_indicator_set_title(indicator_.get(), std::string(texts.tool_tip).c_str());
  }

  void show_login_enabled(bool enabled) override {
    // Setting the state activates the item again; that is not a click.
    g_signal_handler_block(login_item_, login_handler_);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(login_item_), enabled ? TRUE : FALSE);
    g_signal_handler_unblock(login_item_, login_handler_);
  }

  void close() override { gtk_main_quit(); }

 private:
  void build_menu(bool login_enabled) {
    menu_ = gtk_menu_new();  // owned by the indicator once set
    for (const MenuEntry& entry : menu_layout()) {
      GtkWidget* widget = nullptr;
      const std::string label(entry.label);
      switch (entry.kind) {
        case MenuEntryKind::kSeparator:
          gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
          continue;
        case MenuEntryKind::kItem:
          widget = gtk_menu_item_new_with_label(label.c_str());
          break;
        case MenuEntryKind::kCheckItem:
          widget = gtk_check_menu_item_new_with_label(label.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), login_enabled ? TRUE : FALSE);
          break;
      }
      bindings_.push_back(std::make_unique<ItemBinding>(ItemBinding{this, entry.id}));
      const gulong handler =
          g_signal_connect(widget, "activate", G_CALLBACK(on_activate), bindings_.back().get());
      if (entry.id == MenuItemId::kStatus) {
        status_item_ = widget;
      } else if (entry.id == MenuItemId::kStartAtLogin) {
        login_item_ = widget;
        login_handler_ = handler;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }
    gtk_widget_show_all(menu_);
  }

  // Sleeps until the next status check, whatever woke the loop last.
  void arm_timer() {
    if (timer_ != 0) {
      g_source_remove(timer_);
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(controller_.next_check() -
                                                                   TrayController::Clock::now());
    const auto milliseconds = static_cast<guint>(std::max<std::int64_t>(0, wait.count()));
    timer_ = g_timeout_add(milliseconds, on_timer, this);
  }

  static void on_activate(GtkMenuItem* /*item*/, gpointer data) {
    const auto* binding = static_cast<ItemBinding*>(data);
    binding->view->controller_.on_menu_item(binding->id);
    binding->view->arm_timer();
  }

  static gboolean on_timer(gpointer data) {
    auto* view = static_cast<GtkTrayView*>(data);
    view->timer_ = 0;
    view->controller_.on_wake();
    view->arm_timer();
    return G_SOURCE_REMOVE;
  }

  ObjectRef<AppIndicator> indicator_;
  TrayController controller_;
  GtkWidget* menu_ = nullptr;
  GtkWidget* status_item_ = nullptr;
  GtkWidget* login_item_ = nullptr;
  gulong login_handler_ = 0;
  std::vector<std::unique_ptr<ItemBinding>> bindings_;
  guint timer_ = 0;
};

}  // namespace

Status run_indicator(const std::filesystem::path& icon, std::shared_ptr<EngineControl> engine,
                     LoginItem& login) {
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return Error{"cannot open the display"};
  }
  // The icon is named by its absolute path: both the StatusNotifierItem and the XEmbed
  // fallback take a file that way. (An icon theme path would serve too, but the library's
  // search-path handling reads past the end of GTK's array.)
  AppIndicator* indicator =
      app_indicator_new("quorvel-tray", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) {
    return Error{"cannot create the tray icon"};
  }
  GtkTrayView view(indicator, std::move(engine), login);
  view.run();
  return {};
}

}  // namespace quorvel::tray
