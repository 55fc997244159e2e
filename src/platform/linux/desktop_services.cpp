#include "platform/linux/desktop_services.h"

#include <memory>

namespace platform::linux_gtk {

using TextDone = Callback<std::optional<std::string>>;

void DesktopClipboard::readText(TextDone done) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_text(
      clipboard,
      [](GtkClipboard*, const gchar* text, gpointer data) {
        std::unique_ptr<TextDone> finish(static_cast<TextDone*>(data));
        (*finish)(text ? std::optional<std::string>(text) : std::nullopt);
      },
      new TextDone(std::move(done)));
}

void DesktopClipboard::writeText(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // A clipboard manager, where there is one, keeps the text once the app has quit.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
}

std::optional<Failure> DesktopClipboard::writePng(const std::string& bytes) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  const bool read = loader != nullptr &&
                    gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error) &&
                    gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* image = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<Failure> failure;
  if (image == nullptr) {
    failure = Failure{std::string("the image is not a PNG the desktop can read") + (error ? std::string(": ") + error->message : "")};
  } else {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_image(clipboard, image);
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  }
  if (error) g_error_free(error);
  // A loader that failed mid-way must still be closed before it goes.
  if (loader) {
    if (!read) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  }
  return failure;
}

std::optional<Failure> DesktopOpener::open(const std::string& address) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) return std::nullopt;
  Failure failure{std::string("cannot open ") + address + ": " + error->message};
  g_error_free(error);
  return failure;
}

void GtkDialogs::askYesNo(const std::string& title, const std::string& message, Callback<bool> done) {
  GtkWidget* dialog = gtk_message_dialog_new(parent_, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO,
                                             "%s", message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                     std::unique_ptr<Callback<bool>> finish(static_cast<Callback<bool>*>(data));
                     gtk_widget_destroy(GTK_WIDGET(self));
                     (*finish)(response == GTK_RESPONSE_YES);
                   }),
                   new Callback<bool>(std::move(done)));
  gtk_widget_show(dialog);
}

namespace {

// Hands the chosen file's path to `done` when the dialog answers, then closes it.
void answerWithPath(GtkWidget* dialog, Callback<std::optional<std::string>> done) {
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                     std::unique_ptr<Callback<std::optional<std::string>>> finish(
                         static_cast<Callback<std::optional<std::string>>*>(data));
                     std::optional<std::string> path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self))) {
                         path = chosen;
                         g_free(chosen);
                       }
                     }
                     gtk_widget_destroy(GTK_WIDGET(self));
                     (*finish)(std::move(path));
                   }),
                   new Callback<std::optional<std::string>>(std::move(done)));
  gtk_widget_show(dialog);
}

}  // namespace

void GtkDialogs::chooseFile(const std::string& title, Callback<std::optional<std::string>> done) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? "Choose a file" : title.c_str(), parent_,
                                                  GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  answerWithPath(dialog, std::move(done));
}

void GtkDialogs::chooseSaveFile(const std::string& title, const std::string& suggestedName,
                                Callback<std::optional<std::string>> done) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? "Save" : title.c_str(), parent_,
                                                  GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  gtk_file_chooser_set_current_folder(chooser, documents != nullptr ? documents : g_get_home_dir());
  if (!suggestedName.empty()) gtk_file_chooser_set_current_name(chooser, suggestedName.c_str());
  answerWithPath(dialog, std::move(done));
}

}  // namespace platform::linux_gtk
